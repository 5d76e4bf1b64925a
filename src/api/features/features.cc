/*
 * Keeps each feature's state in a registry whose one mutex guards every entry and a shared changed
 * flag. Handles check their arguments and pass each report to ReportLocked, which applies any Ok
 * replacement, resolves the Default severity, restarts stateStartingTs only when state or severity
 * differs, and raises the flag. SendLoop feeds ticks to a Publisher, which copies the whole set
 * under the lock and compares it with the last set it published. It calls the API outside the lock
 * and raises the flag again on failure, so a later tick retries.
 */
#include "api/features/features.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "base/gofmt.h"
#include "base/panic.h"
#include "log/log.h"

namespace zv::features {

using telemetry::Ts;

namespace {

// Next due time after a successful publication, or after a tick that found nothing different from
// the last published set.
constexpr uint32_t kPublishEvery = 15;  // seconds between publications
// When the first change after a quiet spell is seen at t, publication waits until t+3, so changes
// made in those seconds go out together.
constexpr uint32_t kQuietBatch = 3;     // collect a burst this long after a quiet spell
// A failed publication sets the due time to t+37; the re-raised flag makes that tick publish.
constexpr uint32_t kRetryAfter = 37;    // after a failed publication

// Used both as the current state and as the Ok replacement; in the latter, state Uninitialized
// means "no replacement".
struct FeatureState {
  ServiceState state = ServiceState::Uninitialized;
  ServiceStateSeverity severity = ServiceStateSeverity::Info;
  std::string extra;
};

// Accepts 0..3, so Default passes and is resolved later by ReportLocked.
bool ValidSeverity(ServiceStateSeverity s) { return static_cast<uint8_t>(s) <= 3; }

void CheckReport(ServiceState state, ServiceStateSeverity severity) {
  // Only 2..9 are reportable: 0, Uninitialized (1) and any cast value such as 10 panic.
  const auto s = static_cast<uint8_t>(state);
  // Uninitialized can be held but not reported.
  if (s < 2 || s > 9 || !ValidSeverity(severity)) throw Panic("invalid state");
}

// The state report that mirrors a stored check-in status.
struct Mirrored {
  std::string_view status;
  ServiceState state;
  std::string_view extra;
};
// Searched linearly by Mirror. The severity is always resolved from the state, so the
// TemporaryFailure rows get warn and the Failed rows get error.
constexpr Mirrored kMirrorTable[] = {
    {checkin::kStarted, ServiceState::Initializing, ""},
    {checkin::kOK, ServiceState::Ok, ""},
    {checkin::kWarn, ServiceState::TemporaryFailure, ""},
    {checkin::kError, ServiceState::TemporaryFailure, ""},
    {checkin::kTimeout, ServiceState::TemporaryFailure, "timeout"},
    {checkin::kUnfinished, ServiceState::TemporaryFailure, "incorrect or missing db credentials"},
    {checkin::kExitedOK, ServiceState::Cancelled, ""},
    {checkin::kExitedWarn, ServiceState::Failed, ""},
    {checkin::kExited, ServiceState::Failed, ""},
};

// Description and Ts are not compared, so changing only the description does not cause a
// publication.
bool SameAsPublished(const api::AgentFeature& a, const api::AgentFeature& b) {
  // Ts moves with every report and is not a change by itself.
  return a.State == b.State && a.Severity == b.Severity && a.StateExtra == b.StateExtra &&
         a.Attributes == b.Attributes;
}

}  // namespace

std::string_view String(ServiceState s) {
  switch (s) {
    case ServiceState::Uninitialized:
      return "Uninitialized";
    case ServiceState::Unsupported:
      return "Unsupported";
    case ServiceState::Disabled:
      return "Disabled";
    case ServiceState::Initializing:
      return "Initializing";
    case ServiceState::Cancelled:
      return "Cancelled";
    case ServiceState::Ok:
      return "Ok";
    case ServiceState::SetupRequired:
      return "SetupRequired";
    case ServiceState::TemporaryFailure:
      return "TemporaryFailure";
    case ServiceState::Failed:
      return "Failed";
  }
  // Reached only by a value outside the enumerators, such as a cast 0 or 10.
  return "?";
}

std::string_view String(ServiceStateSeverity s) {
  switch (s) {
    case ServiceStateSeverity::Info:
      return "info";
    case ServiceStateSeverity::Warn:
      return "warn";
    case ServiceStateSeverity::Error:
      return "error";
    case ServiceStateSeverity::Default:
      // Default falls through to "?"; ReportLocked resolves it before storing, so stored
      // severities print as a word.
      break;
  }
  return "?";
}

ServiceStateSeverity DefaultSeverity(ServiceState s) {
  switch (s) {
    case ServiceState::Uninitialized:
    case ServiceState::Unsupported:
    case ServiceState::Disabled:
    case ServiceState::Initializing:
    case ServiceState::Cancelled:
    case ServiceState::Ok:
      return ServiceStateSeverity::Info;
    case ServiceState::SetupRequired:
    case ServiceState::TemporaryFailure:
      return ServiceStateSeverity::Warn;
    case ServiceState::Failed:
      return ServiceStateSeverity::Error;
  }
  // Reached only by values outside the enumerators; callers may then store Default.
  return ServiceStateSeverity::Default;
}

struct Registry::Impl {
  explicit Impl(Clock& c) : clock(c) {}

  struct Entry {
    std::string name;
    std::string description;
    FeatureState current;
    // Set by OverrideOkState; it is consulted only when an Ok report arrives.
    FeatureState ok_state;  // state Uninitialized: no replacement
    std::map<std::string, std::string> attributes;
    // stateStartingTs marks when the current state and severity began; stateLastTs moves on every
    // report and attribute change.
    Ts stateStartingTs;
    Ts stateLastTs;
    uint32_t totalReports = 0;
  };

  // One state report (already checked) under mu.
  void ReportLocked(Entry& e, ServiceState state, ServiceStateSeverity severity,
                    std::string_view extra) {
    if (state == ServiceState::Ok && e.ok_state.state != ServiceState::Uninitialized) {
      state = e.ok_state.state;
      severity = e.ok_state.severity;
      extra = e.ok_state.extra;
    }
    if (severity == ServiceStateSeverity::Default) severity = DefaultSeverity(state);
    const Ts now = Ts::Now(clock);
    // The extra alone is not a change: TemporaryFailure "timeout" arriving while already
    // TemporaryFailure with "" keeps "".
    if (state != e.current.state || severity != e.current.severity) {
      e.current.state = state;
      e.current.severity = severity;
      // Ok never keeps an extra text.
      e.current.extra = state == ServiceState::Ok ? std::string() : std::string(extra);
      e.stateStartingTs = now;
      changed = true;
    }
    // A repeated identical report updates only the timestamp and count and leaves the changed flag
    // alone.
    e.stateLastTs = now;
    ++e.totalReports;
  }

  Clock& clock;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Entry>> features;  // guarded by mu
  bool changed = false;                                    // guarded by mu
};

namespace {

using Entry = Registry::Impl::Entry;

// Holds the Entry by shared_ptr and the registry by raw pointer; the mirror callback keeps the
// handle itself alive through shared_from_this.
class FeatureHandle final : public Feature, public std::enable_shared_from_this<FeatureHandle> {
 public:
  FeatureHandle(Registry::Impl* reg, std::shared_ptr<Entry> entry)
      : reg_(reg), entry_(std::move(entry)) {}

  void MirrorCheckin(checkin::State& checkinState) override {
    // shared_from_this works because Register creates every handle with make_shared.
    checkinState.Subscribe(
        [self = shared_from_this()](const std::string& status) { self->Mirror(status); });
  }

  void OverrideOkState(ServiceState state, ServiceStateSeverity severity,
                       const std::string& extra) override {
    const auto s = static_cast<uint8_t>(state);
    // Unlike CheckReport this accepts Uninitialized (1), which clears the replacement.
    if (s == 0 || s > 9 || !ValidSeverity(severity)) throw Panic("invalid state");
    std::lock_guard<std::mutex> lk(reg_->mu);
    // Neither changes the current state nor raises the flag; it takes effect at the next Ok
    // report.
    entry_->ok_state = FeatureState{state, severity, extra};
  }

  void SetAttribute(const std::string& key, const std::string& value) override {
    if (key.empty()) throw Panic("blank attributes not allowed");
    std::lock_guard<std::mutex> lk(reg_->mu);
    auto it = entry_->attributes.find(key);
    // An unchanged value returns before the flag is raised, so it cannot cause a publication.
    if (it != entry_->attributes.end() && it->second == value) return;
    entry_->attributes[key] = value;
    entry_->stateLastTs = Ts::Now(reg_->clock);
    reg_->changed = true;
  }

  void SetState(ServiceState state) override {
    SetStateExtra(state, ServiceStateSeverity::Default, "");
  }

  void SetStateExtra(ServiceState state, ServiceStateSeverity severity,
                     const std::string& extra) override {
    CheckReport(state, severity);
    std::lock_guard<std::mutex> lk(reg_->mu);
    reg_->ReportLocked(*entry_, state, severity, extra);
  }

  void SetStateIf(ServiceState expected, ServiceState state, ServiceStateSeverity severity,
                  const std::string& extra) override {
    CheckReport(state, severity);
    std::lock_guard<std::mutex> lk(reg_->mu);
    // The test and the report share one lock hold, so no other report can change the state between
    // them.
    if (entry_->current.state == expected) reg_->ReportLocked(*entry_, state, severity, extra);
  }

  void SetStateIfNot(ServiceState excluded, ServiceState state, ServiceStateSeverity severity,
                     const std::string& extra) override {
    CheckReport(state, severity);
    std::lock_guard<std::mutex> lk(reg_->mu);
    if (entry_->current.state != excluded) reg_->ReportLocked(*entry_, state, severity, extra);
  }

 private:
  // Runs inside the check-in handle's lock.
  void Mirror(const std::string& status) {
    // The registry lock is taken only for a matching status; an unknown one is logged without it.
    for (const Mirrored& m : kMirrorTable) {
      if (m.status == status) {
        std::lock_guard<std::mutex> lk(reg_->mu);
        reg_->ReportLocked(*entry_, m.state, ServiceStateSeverity::Default, m.extra);
        return;
      }
    }
    log::Warnln("MirrorCheckin: unknown checkin state", status);
  }

  Registry::Impl* const reg_;
  const std::shared_ptr<Entry> entry_;
};

}  // namespace

Registry::Registry(Clock& clock) : impl_(std::make_unique<Impl>(clock)) {}

Registry::~Registry() = default;

std::shared_ptr<Feature> Registry::Register(const std::string& name,
                                            const std::string& description) {
  auto e = std::make_shared<Entry>();
  e->name = name;
  e->description = description;
  std::lock_guard<std::mutex> lk(impl_->mu);
  e->stateStartingTs = e->stateLastTs = Ts::Now(impl_->clock);
  // Replacing a name leaves earlier handles writing to the old Entry, which is no longer in the
  // map and so is not published.
  impl_->features[name] = e;
  impl_->changed = true;
  // Handles get the raw Impl pointer, which is valid only while this Registry lives.
  return std::make_shared<FeatureHandle>(impl_.get(), std::move(e));
}

std::optional<FeatureSnapshot> Registry::Get(const std::string& name) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->features.find(name);
  if (it == impl_->features.end()) return std::nullopt;
  const Entry& e = *it->second;
  // Copied field by field under the lock, so the snapshot is consistent.
  return FeatureSnapshot{e.name,          e.description, e.current.state,   e.current.severity,
                         e.current.extra, e.attributes,  e.stateStartingTs, e.stateLastTs,
                         e.totalReports};
}

bool Registry::Changed() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->changed;
}

void Registry::SendLoop(std::string_view agentName, uint64_t hostID, ApiClient& client,
                        Channel<TimePoint>& ticks) {
  // The publisher, with its due time and last published set, lives only for this loop, which ends
  // when Recv returns no tick.
  Publisher p(*this, std::string(agentName), hostID, client);
  while (std::optional<TimePoint> tick = ticks.Recv()) p.Tick(*tick);
}

Publisher::Publisher(Registry& registry, std::string agentName, uint64_t hostID, ApiClient& client)
    : registry_(registry),
      agent_name_(std::move(agentName)),
      host_id_(hostID),
      client_(client),
      due_(Ts::Now(registry.impl_->clock) + kPublishEvery) {}

void Publisher::Tick(TimePoint tick) {
  const Ts t = Ts::FromTime(tick);
  // Every tick before the due time is ignored, even when changes are waiting.
  if (t < due_) return;
  Registry::Impl& reg = *registry_.impl_;
  std::vector<api::AgentFeature> list;
  {
    std::lock_guard<std::mutex> lk(reg.mu);
    if (!reg.changed) {
      // Quiet: look at every tick from now on, so that the first change
      // after the quiet spell is published soon.
      quiet_ = true;
      return;
    }
    // Example with ticks each second: nothing changed at 15 sets quiet_. A change seen at 40 sets
    // due to 43 and leaves the flag raised. The tick at 43 publishes.
    if (quiet_) {
      quiet_ = false;
      due_ = t + kQuietBatch;
      return;
    }
    // Cleared before the copy is sent; reports made during the API call raise it again for the
    // next due tick.
    reg.changed = false;
    list.reserve(reg.features.size());
    for (const auto& [_, e] : reg.features) {
      list.push_back(api::AgentFeature{e->name, e->description,
                                       std::string(String(e->current.state)),
                                       std::string(String(e->current.severity)), e->current.extra,
                                       e->attributes, e->stateLastTs});
    }
  }

  // Used only to choose the log text and to skip the call; the full list is always what gets sent.
  std::vector<api::AgentFeature> changed;
  for (const auto& f : list) {
    auto it = last_.find(f.Name);
    if (it == last_.end() || !SameAsPublished(it->second, f)) changed.push_back(f);
  }
  // The flag was raised but nothing differs from the last publication, for example a state that
  // went away and came back, so no call is made.
  if (changed.empty()) {
    due_ = t + kPublishEvery;
    return;
  }
  // True on the first publication, when last_ is empty.
  if (changed.size() == list.size()) {
    log::Printf("features.SendLoop: {}", FormatFeatures(list));
  } else {
    log::Printf("features.SendLoop changed: {}", FormatFeatures(changed));
  }
  // The registry lock is not held here.
  api::Reply r = client_.PublishFeatures(host_id_, agent_name_, list);
  if (r.ok()) {
    // last_ becomes exactly the list that was sent; on failure it keeps the previous set.
    last_.clear();
    for (auto& f : list) last_.emplace(f.Name, std::move(f));
    due_ = t + kPublishEvery;
    return;
  }
  log::Warnln("SendLoop error:", r.error.message());
  {
    std::lock_guard<std::mutex> lk(reg.mu);
    // Raised again so the tick at t+37 rebuilds and sends the list; quiet_ is false, so it is not
    // delayed further.
    reg.changed = true;
  }
  due_ = t + kRetryAfter;
}

std::string FormatFeatures(const std::vector<api::AgentFeature>& features) {
  std::string out = "[]api.AgentFeature{";
  for (size_t i = 0; i < features.size(); ++i) {
    const auto& f = features[i];
    if (i > 0) out += ", ";
    // Ts is printed as the hexadecimal number of seconds.
    fmt::format_to(std::back_inserter(out),
                   "api.AgentFeature{{Name:{}, Description:{}, State:{}, Severity:{}, "
                   "StateExtra:{}, Attributes:{}, Ts:{:#x}}}",
                   Quote(f.Name), Quote(f.Description), Quote(f.State), Quote(f.Severity),
                   Quote(f.StateExtra),
                   f.Attributes.empty() ? std::string("map[string]string(nil)")
                                        : FormatMapLiteral(f.Attributes),
                   f.Ts.seconds());
  }
  out += "}";
  return out;
}

Registry& Default() {
  // Never destroyed: tasks may still report while the process exits.
  static Registry* const registry = new Registry(Clock::Real());
  return *registry;
}

std::shared_ptr<Feature> Register(const std::string& name, const std::string& description) {
  return Default().Register(name, description);
}

void SendLoop(std::string_view agentName, uint64_t hostID, ApiClient& client,
              Channel<TimePoint>& ticks) {
  Default().SendLoop(agentName, hostID, client, ticks);
}

AgentFeatures RegisterAgentFeatures(Registry& registry, const AgentFeatureOptions& o) {
  AgentFeatures f;
  f.db_connection = registry.Register("DB Connection", "DB Connection");
  f.db_connection->SetState(ServiceState::Initializing);

  f.query_samples = registry.Register("Query Samples", "Query samples");
  // Disabled only when sampling is off and dynamic sample text is not allowed. Otherwise it starts
  // Initializing.
  f.query_samples->SetState(o.disable_sampling && !o.dyn_sample_text ? ServiceState::Disabled
                                                                     : ServiceState::Initializing);
  // The first true option wins: disable_sampling, then disable_sampling_text, then the comment
  // pattern.
  std::string mode = o.disable_sampling            ? "disabled"
                     : o.disable_sampling_text     ? "metadata"
                     : o.query_comment_pattern_set ? "comments"
                                                   : "enabled";
  f.query_samples->SetAttribute("default", mode);
  f.query_samples->SetAttribute("dyn", o.dyn_sample_text ? "allowed" : "forbidden");
  f.query_samples->SetAttribute("sdv", o.security_gateway ? "on" : "off");
  // Until the dynamic sample text is switched on, working uploads still show
  // the feature as getting ready.
  if (o.dyn_sample_text) {
    f.query_samples->OverrideOkState(ServiceState::Initializing, ServiceStateSeverity::Default, "");
  }
  return f;
}

void SetDynamicSampleText(Feature& querySamples, bool enabled) {
  if (enabled) {
    // Removes the replacement, so later Ok reports show as Ok.
    querySamples.OverrideOkState(ServiceState::Uninitialized, ServiceStateSeverity::Default, "");
    querySamples.SetAttribute("dyn", "enabled");
  } else {
    querySamples.OverrideOkState(ServiceState::Initializing, ServiceStateSeverity::Default, "");
    querySamples.SetAttribute("dyn", "allowed");
  }
  // What the uploads reported was under the old mode; until they report
  // under the new one the feature is getting ready again.
  querySamples.SetState(ServiceState::Initializing);
}

ProgramFeatures RegisterProgramFeatures(Registry& registry, const ProgramFeatureOptions& o) {
  ProgramFeatures f;
  f.query_metrics = registry.Register("Query Metrics", "Off-host query metrics");
  // Only the exact string "false" disables; an empty or any other value starts Initializing.
  f.query_metrics->SetState(o.enable_offhost == "false" ? ServiceState::Disabled
                                                        : ServiceState::Initializing);
  f.db_processlist = registry.Register("DB Processlist", "Processlist");
  // A fractional value such as 0.5 also disables.
  f.db_processlist->SetState(o.get_processlist_secs < 1 ? ServiceState::Disabled
                                                        : ServiceState::Initializing);
  f.cloudwatch_metrics = registry.Register("CloudWatch Metrics", "CloudWatch metrics");
  f.cloudwatch_metrics->SetState(o.enable_cloudwatch == "false" ? ServiceState::Disabled
                                                                : ServiceState::Initializing);
  return f;
}

}  // namespace zv::features

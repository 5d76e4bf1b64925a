// Feature states: a feature is one user-visible capability of the agent (the
// database connection, query samples, query metrics, the processlist,
// CloudWatch metrics). Each has a state, a severity, an extra text and
// attributes. The registry keeps them, lets tasks change them directly or by
// mirroring a task's check-in, and a publisher sends the whole set to the
// API when something has changed: bursts of changes are batched, a
// publication happens at most every 15 seconds, a failed one is retried 37
// seconds later.
//
// Thread-safety: every operation may be called from any task. One registry
// lock guards every feature and the changed flag; the publisher never holds
// it while calling the API. A mirroring callback runs inside the check-in
// handle's own lock and then takes the registry lock, never the other way
// round. Handles must not outlive their registry (the process-wide one is
// never destroyed).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/checkin/checkin.h"
#include "api/client.h"
#include "api/payloads.h"
#include "base/channel.h"
#include "base/clock.h"
#include "telemetry/ts.h"

namespace zv::features {

enum class ServiceState : uint8_t {
  Uninitialized = 1,
  Unsupported = 2,
  Disabled = 3,
  Initializing = 4,
  Cancelled = 5,
  Ok = 6,
  SetupRequired = 7,
  TemporaryFailure = 8,
  Failed = 9,
};

// 0 as an argument means the state's default severity.
enum class ServiceStateSeverity : uint8_t {
  Default = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
};

// The texts the API receives ("Ok", "info", ...); "?" for any other value.
std::string_view String(ServiceState s);
std::string_view String(ServiceStateSeverity s);
// info for the states up to Ok, warn for SetupRequired and TemporaryFailure,
// error for Failed; Default for values outside the table.
ServiceStateSeverity DefaultSeverity(ServiceState s);

// The handle returned by Register. Invalid arguments are programming errors
// and panic (zv::Panic).
class Feature {
 public:
  virtual ~Feature() = default;
  // From now on every status stored for that check-in becomes a state
  // report (replacing any earlier subscriber of the check-in).
  virtual void MirrorCheckin(checkin::State& checkinState) = 0;
  // Every later Ok report becomes this state instead; Uninitialized removes
  // the replacement. Panics with "invalid state" for a state of 0 or above 9
  // or a severity above 3.
  virtual void OverrideOkState(ServiceState state, ServiceStateSeverity severity,
                               const std::string& extra) = 0;
  // Panics with "blank attributes not allowed" for an empty key; setting the
  // current value changes nothing.
  virtual void SetAttribute(const std::string& key, const std::string& value) = 0;
  // SetStateExtra(state, Default, "").
  virtual void SetState(ServiceState state) = 0;
  // A report: the state and severity change only when one of them differs
  // (the extra with them). Panics with "invalid state" for a state outside
  // 2..9 or a severity above 3.
  virtual void SetStateExtra(ServiceState state, ServiceStateSeverity severity,
                             const std::string& extra) = 0;
  // SetStateExtra only while the current state is `expected`.
  virtual void SetStateIf(ServiceState expected, ServiceState state, ServiceStateSeverity severity,
                          const std::string& extra) = 0;
  // SetStateExtra only while the current state is not `excluded`.
  virtual void SetStateIfNot(ServiceState excluded, ServiceState state,
                             ServiceStateSeverity severity, const std::string& extra) = 0;
};

// What the publisher needs of the API.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api::Reply PublishFeatures(uint64_t hostID, std::string_view agentName,
                                     const std::vector<api::AgentFeature>& features) = 0;
};

// The publisher's client over the API client's Agents group.
class AgentsClient final : public ApiClient {
 public:
  explicit AgentsClient(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}
  api::Reply PublishFeatures(uint64_t hostID, std::string_view agentName,
                             const std::vector<api::AgentFeature>& features) override {
    return client_->Agents.PublishFeatures(hostID, agentName, features);
  }

 private:
  std::shared_ptr<api::Client> client_;
};

// A copy of one feature, for inspection.
struct FeatureSnapshot {
  std::string name;
  std::string description;
  ServiceState state = ServiceState::Uninitialized;
  ServiceStateSeverity severity = ServiceStateSeverity::Info;
  std::string extra;
  std::map<std::string, std::string> attributes;
  telemetry::Ts stateStartingTs;
  telemetry::Ts stateLastTs;
  uint32_t totalReports = 0;
};

class Registry;

// The publisher, one tick at a time (SendLoop feeds it); used by one task.
class Publisher {
 public:
  // The first publication is due 15 seconds after now.
  Publisher(Registry& registry, std::string agentName, uint64_t hostID, ApiClient& client);
  // Handles the tick at `tick`: may build the list and publish it.
  void Tick(TimePoint tick);

 private:
  Registry& registry_;
  const std::string agent_name_;
  const uint64_t host_id_;
  ApiClient& client_;
  telemetry::Ts due_;
  bool quiet_ = false;
  std::map<std::string, api::AgentFeature> last_;  // the last published set, by name
};

class Registry {
 public:
  // `clock` gives every timestamp; it must outlive the registry.
  explicit Registry(Clock& clock = Clock::Real());
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A new feature in state Uninitialized (replacing one of the same name);
  // sets the changed flag.
  std::shared_ptr<Feature> Register(const std::string& name, const std::string& description);
  // Publishes on `ticks` until they end (see Publisher).
  void SendLoop(std::string_view agentName, uint64_t hostID, ApiClient& client,
                Channel<TimePoint>& ticks);

  std::optional<FeatureSnapshot> Get(const std::string& name) const;
  // Whether a change is waiting to be published.
  bool Changed() const;

  struct Impl;

 private:
  friend class Publisher;
  std::unique_ptr<Impl> impl_;
};

// The process-wide registry (on the real clock) and its shorthands.
Registry& Default();
std::shared_ptr<Feature> Register(const std::string& name, const std::string& description);
void SendLoop(std::string_view agentName, uint64_t hostID, ApiClient& client,
              Channel<TimePoint>& ticks);

// %#v of a feature list: []api.AgentFeature{api.AgentFeature{Name:"...", ...}}.
std::string FormatFeatures(const std::vector<api::AgentFeature>& features);

// The two features registered by the agent-wide set-up, from the option
// values they depend on.
struct AgentFeatureOptions {
  bool disable_sampling = false;
  bool disable_sampling_text = false;
  bool query_comment_pattern_set = false;  // query-comment-pattern is not empty
  bool dyn_sample_text = false;
  bool security_gateway = false;  // a security gateway is configured
};
struct AgentFeatures {
  std::shared_ptr<Feature> db_connection;  // "DB Connection"
  std::shared_ptr<Feature> query_samples;  // "Query Samples"
};
AgentFeatures RegisterAgentFeatures(Registry& registry, const AgentFeatureOptions& options);

// The dynamic sample-text switch of "Query Samples": enabled lets Ok through
// and sets dyn "enabled"; disabled turns Ok into Initializing again and sets
// dyn back to "allowed". Either way the state becomes Initializing.
void SetDynamicSampleText(Feature& querySamples, bool enabled);

// The three features the program registers after them.
struct ProgramFeatureOptions {
  std::string enable_offhost;       // "false" disables "Query Metrics"
  double get_processlist_secs = 1;  // below 1 disables "DB Processlist"
  std::string enable_cloudwatch;    // "false" disables "CloudWatch Metrics"
};
struct ProgramFeatures {
  std::shared_ptr<Feature> query_metrics;       // "Query Metrics"
  std::shared_ptr<Feature> db_processlist;      // "DB Processlist"
  std::shared_ptr<Feature> cloudwatch_metrics;  // "CloudWatch Metrics"
};
ProgramFeatures RegisterProgramFeatures(Registry& registry, const ProgramFeatureOptions& options);

}  // namespace zv::features

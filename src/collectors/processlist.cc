/*
 * Runs the processlist statement once per tick, turns each result row into the one reused
 * samplingEvent, and tallies it in the state, users, callers and query dimensions. Running rows
 * with text are digested through a cache kept per poll, and with sampling on they are offered to
 * the filter chain; a selected row is captured with its plan and its tags are sent. Poll fixes the
 * order: it prunes digests the previous poll did not use, advances the poll counter, clears the
 * dimensions, runs Row for each row, then emits every dimension as gauges scaled by the period.
 */
#include "collectors/processlist.h"

#include <fmt/format.h>

#include <span>
#include <utility>

#include "api/events/action.h"
#include "base/ident.h"
#include "collectors/names.h"
#include "digest/digest.h"
#include "digest/settings.h"
#include "log/log.h"

namespace zv::collectors {

namespace {

// Durations that are not positive are raised to one microsecond, so a row always adds some time.
constexpr Duration kMinDuration = std::chrono::microseconds(1);
// Caps the time one row adds per poll, whatever its status start time.
constexpr Duration kMaxRowDuration = std::chrono::seconds(1);
// What the cached digests may hold: texts, digests and a rough overhead per
// entry. A poll of thousands of distinct long texts digests the rest anew.
constexpr size_t kDigestCacheBytes = size_t{1} << 20;
// Added to each entry's text and digest sizes; PruneDigests subtracts the same sum.
constexpr size_t kDigestEntryOverhead = 128;

// Keeps fractions, e.g. 1500 ns gives 1.5.
double Micros(Duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void AddGauge(telemetry::Sample& sample, std::string name, double value) {
  sample.Add(telemetry::Specimen{std::move(name), value, telemetry::TypeGauge});
}

}  // namespace

Duration samplingEvent::EventDuration() const {
  Duration d = current_time - start_time;
  return d < Duration(1) ? kMinDuration : d;
}

// The default applies only after scrubbing, so a key that scrubs to nothing counts under `def`;
// e.g. an empty login goes under "unknown_user".
void incrementByDimension(Dimension& map, std::string_view key, std::string_view def, bool addTime,
                          Duration d) {
  std::string k = scrubMetricNameComponent(key);
  if (k.empty()) {
    if (def.empty()) return;
    k = std::string(def);
  }
  // The first use of a key inserts a zeroed msStat.
  msStat& s = map[std::move(k)];
  s.count += 1;
  if (addTime) s.time += d;
}

// Every gauge is multiplied by the period; e.g. count 41 with period 2 reports 82.
void dumpDimension(std::string_view name, const Dimension& map, int64_t period,
                   telemetry::Sample& sample) {
  const auto p = static_cast<double>(period);
  int64_t counts = 0;
  Duration times{0};
  for (const auto& [key, s] : map) {
    // Keys without a count get no gauges.
    if (s.count <= 0) continue;
    AddGauge(sample, fmt::format("mssql.processlist.{}.{}.count", name, key),
             static_cast<double>(s.count) * p);
    // The state dimension never has time, because Row passes addTime false for it.
    if (s.time > Duration(0)) {
      AddGauge(sample, fmt::format("mssql.processlist.{}.{}.time_us", name, key),
               Micros(s.time) * p);
    }
    counts += s.count;
    times += s.time;
  }
  // Totals appear only when some key was counted, and the time total only when some time was
  // added.
  if (counts >= 1) {
    AddGauge(sample, fmt::format("mssql.totals.processlist.{}.count", name),
             static_cast<double>(counts) * p);
    if (times >= Duration(1)) {
      AddGauge(sample, fmt::format("mssql.totals.processlist.{}.time_us", name), Micros(times) * p);
    }
  }
}

// Finds the parenthesis that closes the leading one by counting depth, so nested ones are skipped:
// "(@a decimal(10,2))SELECT 1" gives "SELECT 1". Text of five characters or fewer, text not
// starting with "(@", or unbalanced parentheses come back unchanged.
std::string_view StripParameterDeclaration(std::string_view text) {
  if (text.size() <= 5 || !text.starts_with("(@")) return text;
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')' && --depth == 0) {
      return text.substr(i + 1);
    }
  }
  return text;
}

std::string ProcesslistStatement(bool sampling) {
  // The column order must match the Scan calls in Row. The offsets are halved and end offset -1
  // means up to DATALENGTH, so SUBSTRING cuts out the current statement.
  std::string s =
      "SELECT GETDATE(), dmec.session_id, dmec.client_net_address, dmes.login_name, "
      "dmes.program_name, dmes.status, dmer.start_time, dmer.plan_handle, "
      "dmer.statement_start_offset, dmer.statement_end_offset"
      ", IIF(COALESCE(last_request_end_time,0) > last_request_start_time, last_request_end_time, "
      "last_request_start_time) AS status_start_time"
      ", SUBSTRING(dmest.text, (dmer.statement_start_offset/2)+1, ((CASE "
      "dmer.statement_end_offset WHEN -1 THEN DATALENGTH(dmest.text) ELSE "
      "dmer.statement_end_offset END - dmer.statement_start_offset)/2) + 1) AS query_text";
  // The database name is the last column, matching the extra Scan argument used when sampling.
  if (sampling) s += ", d.name";
  s += " FROM sys.dm_exec_connections AS dmec JOIN sys.dm_exec_requests AS dmer ON "
       "dmer.session_id = dmec.session_id AND dmer.status NOT IN ('Background','Sleeping') JOIN "
       "sys.dm_exec_sessions AS dmes ON dmes.session_id = dmec.session_id CROSS APPLY "
       "sys.dm_exec_sql_text(dmer.sql_handle) AS dmest";
  if (sampling) s += " JOIN sys.databases AS d ON d.database_id = dmes.database_id";
  s += " WHERE dmec.session_id IS NOT NULL";
  return s;
}

api::Reply EventQueueClient::Create(api::Event& event) {
  api::Reply r;
  // TrySend does not wait; a full or closed queue turns into an error reply and the event is lost.
  if (!queue_.TrySend(event)) r.error = MakeError("events queue full or closed; event dropped");
  return r;
}

Processlist::Processlist(const Env& env, ProcesslistOptions options, ProcesslistOutputs outputs)
    : env_(env),
      options_(options),
      out_(std::move(outputs)),
      log_(NewErrorLogger(kProcesslistTask, env)) {
  // Sampling needs both, and Sampling() tests only capture_, so capture_ stands for both being
  // set.
  if (out_.samples != nullptr && out_.filters != nullptr) {
    capture_ = std::make_unique<samples::SampleCapture>(
        *out_.samples,
        samples::CaptureOptions{.host = env_.host_id,
                                .max_sample_length = options_.max_sample_length,
                                .max_important_sample_length = options_.max_important_sample_length,
                                .max_plan_bytes = options_.max_plan_bytes});
  }
  // Built once, since whether sampling is on cannot change after construction.
  statement_ = ProcesslistStatement(Sampling());
  // Trimmed so the marker matches inside query texts; an empty marker turns IsOwnStatement off.
  own_marker_ = std::string(TrimSpace(env_.marker));
}

Processlist::~Processlist() = default;

bool Processlist::IsOwnStatement(std::string_view text) const {
  return !own_marker_.empty() && text.find(own_marker_) != std::string_view::npos;
}

Status Processlist::Row(db::Rows& rows, TimePoint tick) {
  samplingEvent& e = event_;
  std::optional<std::string> address, login, program, status, text, database;
  std::optional<TimePoint> start, status_start;
  std::optional<db::Bytes> handle;
  std::optional<int64_t> start_offset, end_offset;
  // Scan fills the arguments in the statement's column order.
  Status s = Sampling()
                 ? rows.Scan(e.current_time, e.session_id, address, login, program, status, start,
                             handle, start_offset, end_offset, status_start, text, database)
                 : rows.Scan(e.current_time, e.session_id, address, login, program, status, start,
                             handle, start_offset, end_offset, status_start, text);
  if (!s.ok()) return s;
  ++rows_;
  // Without this, a row that is not digested would keep the previous row's query id and tags.
  e.resetComputedFields();
  e.client_net_address = address.value_or("");
  e.login_name = login.value_or("");
  e.program_name = program.value_or("");
  e.session_status = status.value_or("");
  // Null start times fall back to the read time, so the derived durations clamp to one
  // microsecond.
  e.start_time = start.value_or(e.current_time);
  e.status_start_time = status_start.value_or(e.current_time);
  e.plan_handle = handle.value_or(db::Bytes{});
  e.statement_start_offset = start_offset.value_or(0);
  // -1 is the same "to the end" value the statement treats specially.
  e.statement_end_offset = end_offset.value_or(-1);
  e.database_name = database.value_or("");
  if (text) {
    std::string_view cut = StripParameterDeclaration(*text);
    // Copies only when a declaration was cut off; otherwise the scanned string is moved.
    if (cut.size() != text->size()) {
      e.query_text.assign(cut);
    } else {
      e.query_text = std::move(*text);
    }
  } else {
    e.query_text.clear();
  }

  std::string stateKey = scrubMetricNameComponent(e.session_status);
  if (stateKey.empty()) stateKey = "unknown";
  const bool running = stateKey == "running";
  // Clamped to between 1 µs and kMaxRowDuration; e.g. a status that began five seconds ago adds
  // one second.
  Duration d = e.current_time - e.status_start_time;
  if (d < Duration(1)) d = kMinDuration;
  if (d > kMaxRowDuration) d = kMaxRowDuration;

  incrementByDimension(state_, stateKey, "", false, d);
  // Users and callers add time only for running rows.
  incrementByDimension(users_, e.login_name, "unknown_user", running, d);
  incrementByDimension(callers_, e.client_net_address, "unknown", running, d);

  // The cache returns a reference that the next DigestOf call may overwrite, so the id and tags
  // are copied at once.
  if (running && !e.query_text.empty()) {
    const CachedDigest& r = DigestOf(e.query_text);
    e.query_tags = r.tags;
    e.query_id = r.id;
    // Id 0 puts the row in no query family and keeps it out of sampling below.
    if (e.query_id != 0) {
      // Sixteen hex digits, e.g. id 255 gives "00000000000000ff".
      std::string key = fmt::format("{:016x}", e.query_id);
      auto it = query_.find(key);
      // query_ is cleared each poll, so a family's digest is offered at most once per poll; the
      // Offer result is ignored.
      if (it == query_.end()) {
        if (out_.digests != nullptr) (void)out_.digests->Offer(e.query_id, r.digest);
        it = query_.emplace(std::move(key), msStat{}).first;
      }
      it->second.count += 1;
      it->second.time += d;
    }
  }

  // The marker text is checked besides the filters' marker tag, which
  // tag-blacklist may have removed.
  if (running && Sampling() && e.query_id != 0 && !IsOwnStatement(e.query_text)) {
    // filters is set whenever Sampling() is true.
    sampling::Result r = out_.filters->Check(tick, e);
    if (!r.Drop() && r.Sample()) Sample(tick, r);
  }
  return Status::Ok();
}

// Reads the plan with a separate query prefixed by the marker, so that statement is recognised as
// the agent's own.
void Processlist::Sample(TimePoint tick, sampling::Result result) {
  const samplingEvent& e = event_;
  std::string plan;
  if (!e.plan_handle.empty()) {
    std::string statement = env_.marker;
    statement += kPlanStatement;
    db::QueryOptions o;
    o.timeout = kStatementTimeout;
    o.canceller = env_.canceller;
    // The parameters fill @p1, @p2 and @p3 of kPlanStatement in that order.
    auto rows = env_.db->Query(
        statement, {e.plan_handle, e.statement_start_offset, e.statement_end_offset}, o);
    // A plan that cannot be read (evicted, encrypted, an error) leaves the
    // sample without one.
    if (rows) {
      db::Rows& r = **rows;
      if (r.Next()) {
        std::optional<std::string> p;
        // A plan is used only with exactly one column and a non-null value.
        if (r.Columns().size() == 1 && r.Scan(p).ok() && p) plan = std::move(*p);
      }
      (void)r.Close();
    }
  }
  // capture_ is set, because Row calls Sample only when sampling.
  capture_->sendSample(tick, result, e, e.program_name, plan);

  if (out_.tags == nullptr) return;
  auto put = [&](std::string key, std::string value) {
    (void)out_.tags->Send(queries::QueryTag{e.query_id, std::move(key), std::move(value)});
  };
  // User, origin and database tags are scrubbed, and empty ones are skipped.
  for (auto [key, value] : {std::pair<const char*, std::string_view>{"user", e.login_name},
                            {"origin", e.client_net_address},
                            {"db", e.database_name}}) {
    std::string v = scrubMetricNameComponent(value);
    if (!v.empty()) put(key, std::move(v));
  }
  // Digest tags with an empty scrubbed name are skipped; a value that scrubs to empty is still
  // sent.
  for (const digest::Tag& t : e.query_tags) {
    std::string name = scrubMetricNameComponent(t.Name);
    if (name.empty()) continue;
    put(std::move(name), scrubMetricNameComponent(t.Value));
  }
}

const Processlist::CachedDigest& Processlist::DigestOf(const std::string& text) {
  const uint32_t flags = digest::AgentDigestFlags().load();
  // The cached digests were made with the old flags, so a change of flags empties the cache.
  if (flags != digests_flags_) {
    digests_.clear();
    digests_bytes_ = 0;
    digests_flags_ = flags;
  }
  if (auto it = digests_.find(text); it != digests_.end()) {
    // Marks the entry as used in this poll, so PruneDigests keeps it.
    it->second.poll = poll_;
    return it->second;
  }
  // Digest takes a writable span, so the text is copied into the reused buffer and the map key
  // stays the caller's text.
  digest_buf_.assign(text);
  digest::DigestResult r = digest::Digest(std::span<char>(digest_buf_.data(), digest_buf_.size()),
                                          digest::SqlDigestFlags{flags});
  CachedDigest d;
  d.id = IDFromBytes(r.digest);
  d.digest.assign(r.digest);
  d.tags = std::move(r.tags);
  d.poll = poll_;
  // E.g. a 200-byte text with a 40-byte digest costs 368 bytes.
  const size_t cost = text.size() + d.digest.size() + kDigestEntryOverhead;
  // Over budget, the result goes into uncached_, which the next miss overwrites.
  if (digests_bytes_ + cost > kDigestCacheBytes) {
    uncached_ = std::move(d);
    return uncached_;
  }
  digests_bytes_ += cost;
  return digests_.emplace(text, std::move(d)).first->second;
}

void Processlist::PruneDigests() {
  for (auto it = digests_.begin(); it != digests_.end();) {
    // Entries whose poll equals poll_ were used by the last poll; Poll calls this before it
    // advances poll_.
    if (it->second.poll == poll_) {
      ++it;
      continue;
    }
    digests_bytes_ -= it->first.size() + it->second.digest.size() + kDigestEntryOverhead;
    it = digests_.erase(it);
  }
}

bool Processlist::Poll(TimePoint tick, checkin::State& state) {
  PruneDigests();
  ++poll_;
  event_.resetComputedFields();
  state_.clear();
  users_.clear();
  callers_.clear();
  query_.clear();
  rows_ = 0;

  action::TimerOptions to;
  to.MaxExpected = kProcesslistMaxExpected;
  // With no event client, timer reports go to a client that discards them.
  to.Client = out_.events ? out_.events : std::make_shared<eventreporter::DiscardEventClient>();
  to.clock = env_.clock;
  std::unique_ptr<action::Timer> timer =
      action::NewEWMATimer(nullptr, env_.host_id, kProcesslistAction, std::move(to), nullptr);
  auto rows = env_.Query(statement_, kStatementTimeout);
  // Stops the timer as soon as the query returns, so it measures the query and not the row loop.
  timer->Done();
  if (!rows) {
    // During shutdown a failure is neither logged nor reported through the check-in.
    if (env_.Stopping()) return false;
    log_->Update(rows.error());
    state.Error("");
    return false;
  }
  db::Rows& r = **rows;
  // Calls Row for each row; an error from Row or from reading ends the loop.
  Status s = rowsLoop(r, nullptr, nullptr, [&] { return Row(r, tick); });
  if (!s.ok()) {
    if (env_.Stopping()) return false;
    log_->Update(s.error());
    state.Error("");
    return false;
  }
  // A poll that read no rows counts as an error and sends no sample.
  if (rows_ == 0) {
    state.Error("");
    return false;
  }
  telemetry::Sample sample = SampleFor(env_, tick);
  // E.g. 41 rows with period 2 gives 82.
  AddGauge(sample, "mssql.processlist.rows.total.count",
           static_cast<double>(options_.period) * static_cast<double>(rows_));
  dumpDimension("state", state_, options_.period, sample);
  dumpDimension("users", users_, options_.period, sample);
  dumpDimension("callers", callers_, options_.period, sample);
  dumpDimension("query", query_, options_.period, sample);
  const bool sent = env_.samples->Send(std::move(sample));
  // The check-in is OK even when the send fails; only the return value shows that.
  state.Ok();
  return sent;
}

void getProcesslist(const Env& env, runtime::polytick::Subscriber& sub, TickQueue& ticks,
                    const ProcesslistOptions& options, const ProcesslistOutputs& outputs,
                    checkin::State& state) {
  if (options.period < 1) {
    log::Printf("getProcesslist is disabled");
    return;
  }
  // Clamped to 2^30 so that it fits in an int.
  sub.SetPeriod(static_cast<int>(std::min<int64_t>(options.period, 1 << 30)), 0);
  Processlist p(env, options, outputs);
  while (auto tick = ticks.Recv()) p.Poll(*tick, state);
}

void getProcesslistTask(const Env& env, checkin::Registry& registry,
                        runtime::polytick::Ticker& ticker, features::Feature* dbProcesslist,
                        const ProcesslistOptions& options, const ProcesslistOutputs& outputs) {
  std::shared_ptr<checkin::State> state =
      registry.StartWithTimeout(std::string(kProcesslistTask), Duration(0));
  // Tied to the check-in state for the whole task.
  checkin::ExitOnReturn exit(state);
  if (dbProcesslist != nullptr) dbProcesslist->MirrorCheckin(*state);
  std::shared_ptr<runtime::polytick::Subscriber> sub = ticker.Subscribe(state->Name());
  // Unsubscribes on every return path, including an early one from getProcesslist.
  struct Leave {
    runtime::polytick::Subscriber& s;
    ~Leave() { s.Unsubscribe(); }
  } leave{*sub};
  std::shared_ptr<TickQueue> ticks = sub->C();
  getProcesslist(env, *sub, *ticks, options, outputs, state.operator*());
}

}  // namespace zv::collectors

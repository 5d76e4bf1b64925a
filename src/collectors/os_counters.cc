/*
 * Reads performance counters and sys_info figures once a tick and turns them into samples. The
 * counter task waits for a variables snapshot, takes the object prefix from its Edition, and hands
 * a CounterRows to a Poller that feeds it the rows. Each row is named from the object text after
 * its colon and a cached digest of the counter name. The sys-info task does its own querying,
 * scanning and check-in reporting, scanning one row into slots in kSysInfoColumns order.
 */
#include "collectors/os_counters.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>

#include "collectors/names.h"
#include "telemetry/telemetry.h"

namespace zv::collectors {
namespace {

using telemetry::Sample;
using telemetry::Specimen;
using telemetry::TypeDerive;
using telemetry::TypeGauge;

std::string Lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return o;
}

// Each search resumes after the inserted text, so a replacement is never scanned again; "file(s)"
// with "(s)" to "s" becomes "files" in one step.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string Cut(std::string s) {
  if (s.size() > kMaxComponentBytes) s.resize(kMaxComponentBytes);
  return s;
}

std::optional<uint8_t> MetricType(int64_t cntr_type) {
  switch (cntr_type) {
    case kRawValue:
    case kLargeRawValue:
      return TypeGauge;
    case kCounter:
    case kBulkCount:
      return TypeDerive;
    default:
      return std::nullopt;
  }
}

// Turns each row of the counter statement into at most one point. The cache is held by reference
// and must outlive the collector.
class CounterRows final : public RowCollector {
 public:
  explicit CounterRows(CounterNameCache& cache) : cache_(cache) {}

  Status Row(db::Rows& rows, Sample& sample) override {
    std::string object, counter;
    double value = 0;
    int64_t type = 0;
    ZV_RETURN_IF_ERROR(rows.Scan(object, counter, value, type));
    if (value <= 0) return Status::Ok();
    std::string_view obj = object;
    // Only the text after the first colon names the object: "SQLServer:Memory Node" gives
    // memory_node, and text without a colon is used whole.
    if (size_t colon = obj.find(':'); colon != std::string_view::npos) {
      obj = obj.substr(colon + 1);
    }
    const std::string obj_name = scrubMetricNameComponent(obj);
    const CounterName& name = cache_.Get(counter);
    // Skipped counter names digest to empty components, as do objects that scrub to nothing;
    // either way the row is dropped without a log line.
    if (obj_name.empty() || name.counter.empty()) return Status::Ok();
    std::optional<uint8_t> metric_type = MetricType(type);
    if (!metric_type) {
      // The statement asks for known types only; a server that sends
      // another one loses that row, not the others.
      if (logErr_ != nullptr) logErr_->Update(Errorf("unsupported cntr_type {}", type));
      return Status::Ok();
    }
    std::string metric = "mssql.perf_counters." + obj_name + "." + name.counter;
    // Only a "kb" unit changes the point: 2 KB becomes 2048 under the suffix .bytes. Any other
    // unit, such as ms, is left out of the name.
    if (name.unit == "kb") {
      value *= 1024;
      metric += ".bytes";
    }
    sample.Add(Specimen{std::move(metric), value, *metric_type});
    return Status::Ok();
  }

 private:
  CounterNameCache& cache_;
};

// Waits for the first variables snapshot while ticks come; nothing once the
// tick queue is closed.
std::optional<Vars> WaitForVars(const VarsStore& store, TickQueue& ticks) {
  std::optional<std::monostate> ready;
  std::optional<TimePoint> tick;
  Select sel;
  sel.Recv(store.Ready(), ready).Recv(ticks, tick);
  for (;;) {
    // Wait returns the index of the case that fired; 0 is the store's ready signal, so the
    // snapshot is read at once.
    if (sel.Wait() == 0) return store.GetVars();
    // A received tick is dropped without a poll; an empty tick means the queue closed, which ends
    // the wait.
    if (!tick) return std::nullopt;
  }
}

// expr is both the selected column and the metric-name suffix; type picks gauge or derive.
struct SysInfoColumn {
  std::string_view expr;
  uint8_t type;
};

// In byte-wise order of their names, as the statement lists them.
constexpr std::array<SysInfoColumn, 9> kSysInfoColumns = {{
    {"committed_kb", TypeGauge},
    {"committed_target_kb", TypeGauge},
    {"max_workers_count", TypeGauge},
    {"ms_ticks", TypeGauge},
    {"process_kernel_time_ms", TypeDerive},
    {"process_user_time_ms", TypeDerive},
    {"scheduler_count", TypeGauge},
    {"scheduler_total_count", TypeGauge},
    {"sqlserver_start_time_ms_ticks", TypeGauge},
}};

}  // namespace

std::string ObjectPrefix(const Vars& vars) {
  auto it = vars.find("Edition");
  return it != vars.end() && it->second == "SQL Azure" ? "MSSQL$" : "SQLServer:";
}

std::string PerformanceCountersStatement(std::string_view object_prefix) {
  // The objects are joined with "','" inside one pair of quotes to form an SQL IN list. The
  // SUBSTRING after the colon matches how CounterRows strips the prefix.
  return fmt::format(
      "SELECT object_name, counter_name, SUM(cntr_value) AS v, cntr_type FROM "
      "sys.dm_os_performance_counters WHERE SUBSTRING(object_name,CHARINDEX(':',object_name)+1,99) "
      "IN ('{}') AND object_name LIKE '{}%' AND cntr_type IN ({},{},{},{}) AND counter_name IS NOT "
      "NULL  AND cntr_value <> 0 AND instance_name <> '_Total' AND "
      "(SUBSTRING(object_name,CHARINDEX(':',object_name)+1,99) <> 'Wait Statistics' OR "
      "instance_name = 'Waits started per second') GROUP BY object_name, counter_name, cntr_type",
      fmt::join(kPerformanceObjects, "','"), object_prefix, kRawValue, kLargeRawValue, kCounter,
      kBulkCount);
}

CounterName DigestCounterName(std::string_view raw) {
  const CounterName skip;
  // Example "Data File(s) Size (KB)": lowered and trimmed, the last "(" opens the unit kb. The
  // rest trims to "data file(s) size", "(s)" becomes "s", and scrubbing gives data_files_size.
  std::string s = Lower(TrimSpace(raw));
  if (s.empty() || s.front() == '(') return skip;
  const size_t open = s.rfind('(');
  std::string unit;
  // A ")" at the end needs an opening "(". A "(" elsewhere, as in "File(s) in use", is not a unit
  // and skips the name.
  if (s.back() == ')') {
    if (open == std::string::npos) return skip;
    unit = std::string(TrimSpace(std::string_view(s).substr(open + 1, s.size() - open - 2)));
    s = std::string(TrimSpace(std::string_view(s).substr(0, open)));
  } else if (open != std::string::npos) {
    return skip;
  }
  s = ReplaceAll(std::move(s), "(s)", "s");
  // Parentheses still left, such as the first group of "Usage (a)(b)", skip the name.
  if (s.find_first_of("()") != std::string::npos) return skip;
  s = ReplaceAll(std::move(s), "/sec", "");
  std::replace(s.begin(), s.end(), '.', ' ');
  return CounterName{Cut(telemetry::ScrubMetricNameComponent(TrimSpace(s))),
                     Cut(telemetry::ScrubMetricNameComponent(unit))};
}

const CounterName& CounterNameCache::Get(const std::string& raw) {
  auto it = names_.find(raw);
  // Skipped names are stored too, so each raw spelling is digested once; std::map keeps returned
  // references valid across later inserts.
  if (it == names_.end()) it = names_.emplace(raw, DigestCounterName(raw)).first;
  return it->second;
}

void getOsPerformanceCounters(const Env& env, TickQueue& ticks, checkin::State& state,
                              const VarsStore& store, CounterNameCache& cache) {
  std::optional<Vars> vars = WaitForVars(store, ticks);
  // The tick queue closed before any snapshot came, so the task returns without polling or
  // reporting to check-in.
  if (!vars) return;
  Poller p(env,
           PollPlan{.name = std::string(kPerformanceCountersTask),
                    .statement = PerformanceCountersStatement(ObjectPrefix(*vars)),
                    .empty_error = "getOsPerformanceCounters didn't find any counter"},
           std::make_unique<CounterRows>(cache));
  p.Run(ticks, state);
}

std::string SysInfoStatement() {
  std::string s = "SELECT ";
  for (size_t i = 0; i < kSysInfoColumns.size(); ++i) {
    if (i > 0) s += ", ";
    s += kSysInfoColumns[i].expr;
  }
  s += " FROM sys.dm_os_sys_info";
  return s;
}

void getOsSysInfo(const Env& env, TickQueue& ticks, checkin::State& state) {
  auto logErr = NewErrorLogger(kSysInfoTask, env);
  const std::string statement = SysInfoStatement();
  while (auto tick = ticks.Recv()) {
    std::array<std::optional<double>, kSysInfoColumns.size()> v;
    Status s = [&]() -> Status {
      ZV_ASSIGN_OR_RETURN(auto rows, env.Query(statement, kStatementTimeout));
      // Closer closes the rows on every return from the lambda, including a failed Scan.
      struct Closer {
        db::Rows& r;
        ~Closer() { (void)r.Close(); }
      } closer{*rows};
      if (!rows->Next()) {
        // Err is checked first, so a driver error is reported as itself rather than as "no rows".
        ZV_RETURN_IF_ERROR(rows->Err());
        return Errorf("sql: no rows in result set");
      }
      return std::apply([&](auto&... col) { return rows->Scan(col...); }, v);
    }();
    if (!s.ok()) {
      // Errors raised while the agent stops are neither logged nor reported to check-in.
      if (env.Stopping()) continue;
      logErr->Update(s);
      state.Error("");
      continue;
    }
    Sample sample = SampleFor(env, *tick);
    for (size_t i = 0; i < kSysInfoColumns.size(); ++i) {
      if (v[i] && *v[i] > 0) {
        sample.Add(Specimen{"mssql.status." + std::string(kSysInfoColumns[i].expr), *v[i],
                            kSysInfoColumns[i].type});
      }
    }
    if (sample.Points.empty()) {
      // A row of nothing but NULL and 0 is worth a look, not a log line.
      state.Error("");
      continue;
    }
    // A sample the queue refuses leaves the check-in unrefreshed.
    if (!env.samples->Send(std::move(sample))) continue;
    state.Ok();
  }
}

}  // namespace zv::collectors

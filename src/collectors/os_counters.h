// The performance-counter and system-information collectors.
//
// getOsPerformanceCounters reads a chosen subset of the server's performance
// counters once a tick and names each from its object and counter names:
// "mssql.perf_counters.<object>.<counter>", kilobyte counters converted to
// bytes under the suffix ".bytes". Raw counters are gauges, cumulative ones
// derives. Counters kept per instance are summed over their instances,
// except the "_Total" instance, which the server already sums (adding it
// would double every total), and under "Wait Statistics" only the instance
// "Waits started per second" is read: its other instances are times, or
// levels, of the same counter, and adding them would mix milliseconds with
// counts under one name.
//
// getOsSysInfo reads one row of process figures (memory commitment,
// schedulers, CPU times, ticks) as "mssql.status.<column>".
//
// Thread-safety: each worker runs in its own task. The counter-name cache
// is used by the performance-counter task only.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "collectors/collector.h"
#include "collectors/vars_store.h"

namespace zv::collectors {

inline constexpr std::string_view kPerformanceCountersTask = "getOsPerformanceCounters";
inline constexpr std::string_view kSysInfoTask = "getOsSysInfo";

// The performance objects read (the part of object_name after its ":").
inline constexpr std::string_view kPerformanceObjects[] = {
    "Databases",   "General Statistics", "Memory Broker Clerks",
    "Memory Node", "Transactions",       "Wait Statistics"};
// The counter types read: raw values (32 and 64 bits) and running counts.
inline constexpr int64_t kRawValue = 65536;
inline constexpr int64_t kLargeRawValue = 65792;
inline constexpr int64_t kCounter = 272696320;
inline constexpr int64_t kBulkCount = 272696576;

// "MSSQL$" when the variable Edition is exactly "SQL Azure", else
// "SQLServer:".
std::string ObjectPrefix(const Vars& vars);
// The counter statement (without the marker) for an object prefix.
std::string PerformanceCountersStatement(std::string_view object_prefix);

// The name and unit components of a counter name ("Data File(s) Size (KB)"
// gives data_files_size and kb); both empty for a name that is skipped.
struct CounterName {
  std::string counter;
  std::string unit;
  bool operator==(const CounterName&) const = default;
};
CounterName DigestCounterName(std::string_view raw);

// Counter names as the server spells them, digested once each. Entries are
// never removed: the server's set of counter names is small and fixed.
class CounterNameCache {
 public:
  const CounterName& Get(const std::string& raw);
  size_t size() const { return names_.size(); }

 private:
  std::map<std::string, CounterName, std::less<>> names_;
};

// The statement of getOsSysInfo (without the marker).
std::string SysInfoStatement();

// The workers. getOsPerformanceCounters first waits for the first variables
// snapshot in `store`; it returns without polling when the tick queue is
// closed meanwhile (the agent stopping, or never reading variables).
void getOsPerformanceCounters(const Env& env, TickQueue& ticks, checkin::State& state,
                              const VarsStore& store, CounterNameCache& cache);
void getOsSysInfo(const Env& env, TickQueue& ticks, checkin::State& state);

}  // namespace zv::collectors

// What aggr-sink writes: one JSON line per observation, and the once-a-second
// summary (observations per metric prefix, latest values of chosen names).
//
// Thread-safety: JsonLine is pure. A Summary may be fed and read from
// different threads (it has a lock).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "aggr-sink/decode.h"

namespace zv::aggrsink {

// {"host":7,"name":"mssql.x","ts":1700000000,"type":"g","value":12.25}; a
// value that is not finite is written as the text "NaN", "+Inf" or "-Inf",
// and bytes of the name that are not UTF-8 as U+FFFD.
std::string JsonLine(const Observation& o);

// The first two components of a dotted name ("mssql.waits.x" -> "mssql.waits").
std::string_view MetricPrefix(std::string_view name);

class Summary {
 public:
  // `watched`: names whose latest values each report shows.
  explicit Summary(std::vector<std::string> watched);

  void Add(const Observation& o);
  // The report of what arrived since the previous one, then starts afresh
  // (the latest values are kept).
  std::string Take();

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> watched_;
  std::map<std::string, uint64_t, std::less<>> per_prefix_;  // guarded by mu_
  std::map<std::string, Observation, std::less<>> latest_;   // guarded by mu_
  uint64_t total_ = 0;                                       // guarded by mu_
};

}  // namespace zv::aggrsink

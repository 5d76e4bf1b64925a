// The filter chain of the processlist, built once from the sampling options
// when the processlist task starts:
//   eligible → long-running → probability → error → limit → drop-unsampled
//   → pattern
// The long-running filter is left out for a threshold of 0 or less, the
// probability filter for an interval below 1 second or no slots, and the
// limit filter for a limit below 1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "config/agent_options.h"
#include "sampling/filter.h"
#include "sampling/pattern.h"

namespace zv::sampling {

// The option values the chain is built from (defaults as the options').
struct ChainOptions {
  double sample_min_family_time = 1;  // seconds
  double sample_interval = 360;       // seconds
  int64_t max_sample_slots = 7500;
  int64_t sample_rate_limit = 120;  // important samples per minute
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  // The SQL marker comment of the agent's own statements (empty: rely on
  // the marker tag alone).
  std::string sql_marker_comment;
  // Null: NewRandomSource().
  RandomSource random;
};

// The chain options from the agent's options and its SQL marker comment.
ChainOptions ChainOptionsFrom(const config::AgentOptions& options,
                              std::string_view sql_marker_comment);

struct ProcesslistChain {
  std::unique_ptr<FilterChain> chain;
  // The chain's pattern filter, for the sample uploader's own CanSample.
  std::shared_ptr<PatternFilter> pattern;
};

// Fails with the pattern error texts ("Invalid whitelist pattern: ...",
// "Invalid blacklist pattern: ..."), which stop the agent at start-up, or
// with "NewSketch unsupported size" for a slot count or limit too large.
zv::Result<ProcesslistChain> NewProcesslistChain(ChainOptions options);

}  // namespace zv::sampling

/*
 * Builds the processlist's filter chain from the sampling options. ChainOptionsFrom copies the
 * agent's option values, and NewProcesslistChain compiles the patterns and builds the optional
 * filters. It returns the first construction error it meets, or else the chain together with its
 * pattern filter.
 */
#include "sampling/processlist_chain.h"

#include <utility>
#include <vector>

#include "sampling/drop_unsampled.h"
#include "sampling/eligible.h"
#include "sampling/error_filter.h"
#include "sampling/limit.h"
#include "sampling/long_running.h"
#include "sampling/probability.h"

namespace zv::sampling {

ChainOptions ChainOptionsFrom(const config::AgentOptions& options,
                              std::string_view sql_marker_comment) {
  ChainOptions c;
  c.sample_min_family_time = options.sample_min_family_time;
  c.sample_interval = options.sample_interval;
  c.max_sample_slots = options.max_sample_slots;
  c.sample_rate_limit = options.sample_rate_limit;
  c.query_whitelist_pattern = options.query_whitelist_pattern;
  c.query_blacklist_pattern = options.query_blacklist_pattern;
  c.sql_marker_comment = std::string(sql_marker_comment);
  return c;
}

zv::Result<ProcesslistChain> NewProcesslistChain(ChainOptions options) {
  // The patterns first: theirs are the errors a user is most likely to meet.
  auto pattern = pattern::New(options.query_whitelist_pattern, options.query_blacklist_pattern);
  if (!pattern) return pattern.error();

  std::vector<std::shared_ptr<Filter>> filters;
  // The eligible filter is always first and is given the SQL marker comment.
  filters.push_back(std::make_shared<EligibleFilter>(std::move(options.sql_marker_comment)));
  if (options.sample_min_family_time > 0) {
    filters.push_back(std::make_shared<LongRunningFilter>(options.sample_min_family_time));
  }
  if (options.sample_interval >= 1 && options.max_sample_slots > 0) {
    auto probability = NewProbabilityFilter(options.sample_interval, options.max_sample_slots,
                                            std::move(options.random));
    if (!probability) return probability.error();
    filters.push_back(std::move(probability).value());
  }
  filters.push_back(std::make_shared<ErrorFilter>());
  // The limit sits after the long-running, probability and error filters, so it budgets what they
  // marked; a limit below 1 gives a DummyFilter.
  auto limit = limit::New(options.sample_rate_limit);
  if (!limit) return limit.error();
  filters.push_back(std::move(limit).value());
  filters.push_back(std::make_shared<DropUnsampledFilter>());
  // The same pattern filter ends the chain and is returned in out.pattern.
  filters.push_back(pattern.value());

  ProcesslistChain out;
  out.chain = NewFilterChain(std::move(filters));
  out.pattern = std::move(pattern).value();
  return out;
}

}  // namespace zv::sampling

// The processlist's filter chain, per check: the default chain over a
// processlist of `rows` running requests from 500 families, one poll per
// second of tick time, with 200-byte or 4 KB texts, without and with both
// query patterns set. Mostly short queries, one in fifty over the
// long-running threshold, one in a hundred without a measured duration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sampling/processlist_chain.h"
#include "sampling/sampling_testing.h"

namespace {

using zv::sampling::testing::FakeEvent;

std::vector<FakeEvent> Rows(int rows, size_t textBytes) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> families(500);
  for (auto& f : families) f = rng();
  std::vector<FakeEvent> out(rows);
  for (int i = 0; i < rows; ++i) {
    FakeEvent& e = out[i];
    e.id = families[rng() % families.size()];
    e.text = "SELECT o.id, o.total FROM orders o WHERE o.customer_id = " + std::to_string(i);
    while (e.text.size() < textBytes) e.text += " AND o.status <> 'cancelled'";
    e.text.resize(textBytes);
    if (i % 50 == 0) {
      e.duration = std::chrono::seconds(3);
    } else if (i % 100 == 1) {
      e.duration = zv::Duration(0);
    } else {
      e.duration = std::chrono::milliseconds(rng() % 900 + 1);
    }
  }
  return out;
}

void BM_FilterChainCheck(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const auto textBytes = static_cast<size_t>(state.range(1));
  zv::sampling::ChainOptions o;
  o.sql_marker_comment = "/*zvopts=sampleexplain*/ ";
  if (state.range(2) != 0) {
    o.query_whitelist_pattern = "(?i)select|update|insert|delete";
    o.query_blacklist_pattern = "(?i)password|credit_card";
  }
  o.random = zv::sampling::NewRandomSource(1);
  auto built = zv::sampling::NewProcesslistChain(o);
  if (!built.ok()) {
    state.SkipWithError(built.error().message().c_str());
    return;
  }
  auto& chain = *built->chain;
  const std::vector<FakeEvent> events = Rows(rows, textBytes);
  zv::TimePoint tick(std::chrono::seconds(1'700'000'000));
  size_t i = 0;
  int64_t sampled = 0;
  for (auto _ : state) {
    const zv::sampling::Result r = chain.Check(tick, events[i]);
    sampled += r.Sample() && !r.Drop();
    benchmark::DoNotOptimize(r);
    if (++i == events.size()) {
      i = 0;
      tick += std::chrono::seconds(1);  // the next poll
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["sampled_per_check"] =
      benchmark::Counter(static_cast<double>(sampled), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FilterChainCheck)
    ->ArgNames({"rows", "text", "patterns"})
    ->ArgsProduct({{1000, 10000}, {200, 4096}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();

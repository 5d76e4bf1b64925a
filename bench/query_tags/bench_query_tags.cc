// The query-tag processor, per tag, with the default sketch (max-tag-slots
// 1000000, about 40 MB): new pairs (each one unseen, a batch sent in dry
// run whenever the budget is full, so the batch and payload costs are
// counted) and pairs already seen (the steady state of a busy server whose
// tags repeat). The tick time moves one minute per send on a manual clock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "querytags/process_tags.h"

namespace {

using zv::queries::QueryTag;

std::vector<QueryTag> Tags(size_t n, uint64_t seed) {
  static const char* const kKeys[] = {"user", "client", "db", "app", "controller"};
  std::mt19937_64 rng(seed);
  std::vector<QueryTag> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i].Query = rng();
    out[i].Key = kKeys[i % 5];
    out[i].Value = "value-" + std::to_string(rng() % 100000000);
  }
  return out;
}

std::unique_ptr<zv::querytags::TagProcessor> Make(zv::ManualClock& clock) {
  zv::querytags::TagProcessorOptions o;
  o.agent_name = "zv-mssql-metrics";
  o.clock = &clock;
  o.dry_run = true;
  o.random = [] { return 0.5; };
  return zv::querytags::TagProcessor::New(std::move(o)).value();
}

void BM_NewTags(benchmark::State& state) {
  zv::ManualClock clock;
  auto p = Make(clock);
  const std::vector<QueryTag> tags = Tags(1 << 20, 1);
  size_t i = 0;
  for (auto _ : state) {
    if (p->buffered() >= p->budget()) {
      clock.Advance(std::chrono::seconds(61));
      p->OnTick(clock.Now());
    }
    p->OnTag(tags[i]);
    if (++i == tags.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewTags);

void BM_SeenTags(benchmark::State& state) {
  zv::ManualClock clock;
  auto p = Make(clock);
  const std::vector<QueryTag> tags = Tags(2000, 2);
  // Every pair into the sketch, sending whenever the budget is full.
  for (const QueryTag& t : tags) {
    if (p->buffered() >= p->budget()) {
      clock.Advance(std::chrono::seconds(61));
      p->OnTick(clock.Now());
    }
    p->OnTag(t);
  }
  clock.Advance(std::chrono::seconds(61));
  p->OnTick(clock.Now());
  size_t i = 0;
  for (auto _ : state) {
    p->OnTag(tags[i]);
    if (++i == tags.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SeenTags);

}  // namespace

BENCHMARK_MAIN();

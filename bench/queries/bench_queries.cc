// Digest-queue hand-over cost: QueueQueryDigest with one and two producer
// threads, for identifiers already handed over (the common case: every
// later sighting of a query family) and for new ones, while the sender
// task uploads to an API that answers at once, ticked every millisecond.
//
// BM_KnownIds: 10000 identifiers handed over beforehand, offered again in a
// scattered order. BM_NewIds/500: the agent's queue size; most new
// identifiers are refused (queue full) as the sender takes at most one
// batch per tick; the "queued" counter is the accepted share.
// BM_NewIds/500000: a hand-over queue with room, so every offer builds and
// queues a record (and the Lru of 20000 evicts its oldest).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "queries/digest_queue.h"

namespace {

using zv::queries::DigestQueue;
using zv::queries::OfferStatus;

constexpr uint32_t kLruCapacity = 20000;
const std::string kDigest =
    "select o.id, o.total from orders o where o.customer_id = ? and o.state in (...)";

class OkAPI : public zv::queries::QueriesAPI {
 public:
  zv::api::Reply BulkCreate(const std::vector<zv::api::Query>&) override { return {}; }
};

// The queue under test with its sender and a 1 ms ticker.
struct Rig {
  explicit Rig(int queueSize) {
    ticks = std::make_shared<zv::runtime::polytick::TickQueue>(1);
    queue = zv::queries::NewDigestQueue(queueSize, kLruCapacity, 1, std::make_shared<OkAPI>(),
                                        ticks, nullptr, registry);
    ticker = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        (void)ticks->TrySend(zv::Clock::Real().Now());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~Rig() {
    ticker.request_stop();
    ticker.join();
    ticks->Close();
    queue.reset();
  }

  zv::checkin::Registry registry;
  std::shared_ptr<zv::runtime::polytick::TickQueue> ticks;
  std::shared_ptr<DigestQueue> queue;
  std::jthread ticker;
};

Rig* g_rig = nullptr;

uint64_t Scatter(uint64_t i) { return (i * 0x9E3779B97F4A7C15ULL) | 1; }

void BM_KnownIds(benchmark::State& state) {
  constexpr uint64_t kKnown = 10000;
  if (state.thread_index() == 0) {
    zv::log::SetLevel(zv::log::kWarn);
    g_rig = new Rig(500);
    for (uint64_t i = 0; i < kKnown; ++i) {
      while (g_rig->queue->Offer(Scatter(i), kDigest) == OfferStatus::kQueueFull) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
  int64_t skipped = 0;
  for (auto _ : state) {
    const OfferStatus s = g_rig->queue->Offer(Scatter(i % kKnown), kDigest);
    skipped += s == OfferStatus::kSkipped;
    i += 31;
  }
  state.counters["skipped"] =
      benchmark::Counter(static_cast<double>(skipped), benchmark::Counter::kAvgIterations);
  if (state.thread_index() == 0) {
    delete g_rig;
    g_rig = nullptr;
  }
}
BENCHMARK(BM_KnownIds)->Threads(1)->Threads(2)->UseRealTime();

void BM_NewIds(benchmark::State& state) {
  if (state.thread_index() == 0) {
    zv::log::SetLevel(zv::log::kWarn);
    g_rig = new Rig(static_cast<int>(state.range(0)));
  }
  // Each producer has identifiers of its own that no run has used before.
  static std::atomic<uint64_t> run{0};
  uint64_t id = ((run.fetch_add(1) + 1) << 32) | 1;
  int64_t queued = 0;
  for (auto _ : state) {
    queued += g_rig->queue->Offer(id, kDigest) == OfferStatus::kQueued;
    ++id;
  }
  state.counters["queued"] =
      benchmark::Counter(static_cast<double>(queued), benchmark::Counter::kAvgIterations);
  if (state.thread_index() == 0) {
    delete g_rig;
    g_rig = nullptr;
  }
}
BENCHMARK(BM_NewIds)->Arg(500)->Threads(1)->Threads(2)->UseRealTime();
// A bounded number of offers keeps the queue's backlog (and memory) bounded.
BENCHMARK(BM_NewIds)->Arg(500000)->Iterations(200000)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Encode throughput of the two wire encodings (observations per second), and
// the allocations of the senders: their buffers come once, at construction,
// so the allocations per sample stay the same however many points and frames
// a sample has.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "aggregator/encode.h"
#include "aggregator/senders.h"

// Every allocation of the process is counted. (GCC cannot see that the
// operators below pair malloc with free.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<int64_t> g_allocs{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using zv::telemetry::Observation;
using zv::telemetry::Sample;
using zv::telemetry::Specimen;
using zv::telemetry::Ts;

const Ts kTs(1'700'000'000);

// Names and values like those of the server collectors.
Sample MakeSample(int n) {
  static const char* const kStems[] = {
      "mssql.waits.pageiolatch_sh.wait_time_us", "mssql.io_pending.tempdb.bytes",
      "mssql.perf.buffer_manager.page_life_expectancy", "host.db.master.file.data.reads",
      "mssql.processlist.running"};
  static const uint8_t kTypes[] = {'d', 'g', 'g', 'd', 'c'};
  Sample s = zv::telemetry::NewSample(123456789, kTs);
  for (int i = 0; i < n; ++i) {
    s.Add(Specimen{.Name = std::string(kStems[i % 5]) + "." + std::to_string(i),
                   .Value = i * 1234.5678 + 0.25,
                   .Type = kTypes[i % 5]});
  }
  return s;
}

// Discards what it is given.
class NullClient final : public zv::aggregator::Client {
 public:
  std::string Addr() const override { return "null"; }
  zv::Status Close() override { return zv::Status::Ok(); }
  bool IsPacketOriented() const override { return packet; }
  void Reset() override {}
  zv::aggregator::WriteResult Write(std::string_view b) override {
    ++writes;
    return {b.size(), zv::Status::Ok()};
  }
  bool packet = false;
  int64_t writes = 0;
};

void BM_EncodePlain(benchmark::State& state) {
  const std::vector<Observation> obs = MakeSample(1000).GetObservations();
  std::string buf;
  buf.reserve(zv::aggregator::kPlainBufferSize);
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const Observation& o : obs) {
      zv::aggregator::encodeObservation(o, buf);
      if (buf.size() >= zv::aggregator::kPlainFlushThreshold) {
        bytes += static_cast<int64_t>(buf.size());
        benchmark::DoNotOptimize(buf.data());
        buf.clear();
      } else {
        buf.push_back('\n');
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_EncodePlain);

void BM_EncodeBinary(benchmark::State& state) {
  const std::vector<Observation> obs = MakeSample(1000).GetObservations();
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  int64_t bytes = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    std::span<const Observation> rest(obs);
    while (!rest.empty()) {
      zv::aggregator::BinbufResult r = zv::aggregator::encodeObservationsBinbuf(rest, buf);
      benchmark::DoNotOptimize(buf.data());
      bytes += static_cast<int64_t>(r.length);
      ++frames;
      rest = rest.subspan(r.taken);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
  state.SetBytesProcessed(bytes);
  state.counters["obs_per_frame"] = static_cast<double>(state.iterations()) *
                                    static_cast<double>(obs.size()) / static_cast<double>(frames);
}
BENCHMARK(BM_EncodeBinary)
    ->Arg(zv::aggregator::kPacketFrameCapacity)
    ->Arg(zv::aggregator::kStreamFrameCapacity);

// One sender handling samples of range(0) points. Only the allocations made
// while the sender handles a sample are counted. The plain and stream senders
// get the same sample again, its self-metric removed after each send so that
// every send adds it anew as with a fresh sample; the datagram sender takes
// its samples by value, so it gets a fresh one (built with the timer paused).
template <typename Sender, bool kPacket>
void BM_Sender(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  NullClient client;
  client.packet = kPacket;
  const std::string self = zv::aggregator::SelfMetricName("zv-mssql-metrics");
  const zv::TimePoint next_second = kTs.Time() + std::chrono::seconds(1);  // samples are late

  const int64_t before_ctor = g_allocs.load();
  Sender sender(client, "zv-mssql-metrics", nullptr);
  const int64_t ctor_allocs = g_allocs.load() - before_ctor;

  Sample s = MakeSample(points);
  auto send = [&](bool timed) -> int64_t {
    if constexpr (kPacket) {
      if (timed) state.PauseTiming();
      Sample fresh = MakeSample(points);
      if (timed) state.ResumeTiming();
      const int64_t a = g_allocs.load(std::memory_order_relaxed);
      sender.OnSample(std::move(fresh), next_second);
      return g_allocs.load(std::memory_order_relaxed) - a;
    } else {
      (void)timed;
      const int64_t a = g_allocs.load(std::memory_order_relaxed);
      sender.Send(s);
      const int64_t n = g_allocs.load(std::memory_order_relaxed) - a;
      s.Points.erase(self);
      return n;
    }
  };
  const int64_t first_allocs = send(false);  // sizes the reused observation list

  const int64_t writes_before = client.writes;
  int64_t allocs = 0;
  for (auto _ : state) allocs += send(true);
  state.SetItemsProcessed(state.iterations() * (points + 1));
  state.counters["ctor_allocs"] = static_cast<double>(ctor_allocs);
  state.counters["first_allocs"] = static_cast<double>(first_allocs);
  state.counters["allocs_per_sample"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["writes_per_sample"] =
      static_cast<double>(client.writes - writes_before) / static_cast<double>(state.iterations());
}

void BM_PlainSender(benchmark::State& state) {
  BM_Sender<zv::aggregator::PlainSender, false>(state);
}
void BM_StreamSender(benchmark::State& state) {
  BM_Sender<zv::aggregator::StreamSender, false>(state);
}
void BM_PacketSender(benchmark::State& state) {
  BM_Sender<zv::aggregator::PacketSender, true>(state);
}
BENCHMARK(BM_PlainSender)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_StreamSender)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_PacketSender)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();

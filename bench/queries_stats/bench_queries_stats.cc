// The query statistics poller's own cost and memory:
// - BM_PollRows: one poll over rows already read (no driver), per row, with
//   warm identifiers (the ID provider's cache hit) and with new ones (a text
//   fetch from an in-memory database and a digest per row); "addrow" is the
//   row step alone, "poll" includes building the sample.
// - BM_BaselineBytes: heap bytes per baseline entry.
// - BM_Churn: heap in use over simulated hours of 100,000 new query families
//   an hour that go cold after a few seconds (manual clock, real ID
//   provider), sampled at the end of each hour.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "db/database.h"
#include "queries/id_provider.h"
#include "queries/poller.h"

namespace zv::queries {
namespace {

const TimePoint kTick = TimePoint(std::chrono::seconds(1'700'000'000));
const int64_t kBase = ServerTicks(db::Timestamp{2024, 5, 1, 11, 0, 0, 0});

size_t HeapInUse() { return mallinfo2().uordblks; }

// Answers the text statement from the handle (which carries the family
// number), records nothing.
class TextDatabase final : public db::Database {
 public:
  class OneRow final : public db::Rows {
   public:
    explicit OneRow(std::string text) : text_(std::move(text)) {}
    const std::vector<db::ColumnInfo>& Columns() const override { return cols_; }
    bool Next() override {
      if (done_) return false;
      done_ = true;
      value_ = db::Value(text_);
      return true;
    }
    const db::Value& Get(size_t) const override { return value_; }
    Status Err() const override { return Status::Ok(); }
    Status Close() override { return Status::Ok(); }

   protected:
    bool HasRow() const override { return done_; }

   private:
    std::vector<db::ColumnInfo> cols_ = {{"text", -10, true}};
    std::string text_;
    db::Value value_;
    bool done_ = false;
  };

  Result<std::unique_ptr<db::Rows>> Query(std::string_view, std::vector<db::Value> args,
                                          const db::QueryOptions&) override {
    const auto& h = std::get<db::Bytes>(args.at(0));
    uint64_t f = 0;
    for (size_t i = 0; i < 8 && i < h.size(); ++i) f = (f << 8) | h[i];
    // Letters: the digest puts ? for the digits of a name.
    std::string name;
    do {
      name += static_cast<char>('a' + f % 26);
      f /= 26;
    } while (f > 0);
    return std::unique_ptr<db::Rows>(
        std::make_unique<OneRow>("(@P1 int)SELECT c.name, c.total FROM dbo.adhoc_" + name +
                                 " AS c WHERE c.id = @P1 AND c.state = 'open'"));
  }
  Status Ping() override { return Status::Ok(); }
};

class NullSink final : public DigestSink {
 public:
  OfferStatus Offer(uint64_t, std::string_view) override { return OfferStatus::kQueued; }
  uint64_t DropGeneration() const override { return 0; }
};

dm_exec_query_stats_row Row(uint64_t family, int64_t seconds, int64_t count) {
  dm_exec_query_stats_row r;
  r.query_hash = family * 0x9E3779B97F4A7C15ull | 1;
  r.sql_handle.resize(44);
  for (size_t i = 0; i < 8; ++i) r.sql_handle[i] = static_cast<uint8_t>(family >> (56 - 8 * i));
  r.statement_start_offset = 0;
  r.statement_end_offset = -1;
  r.creation_time = TimestampFromServerTicks(kBase);
  r.last_execution_time = TimestampFromServerTicks(kBase + seconds * kServerTicksPerSecond);
  r.execution_count = count;
  r.total_worker_time = count * 100;
  return r;
}

PollerOptions Options(Clock* clock) {
  PollerOptions o;
  o.clock = clock;
  o.warn = [](const std::string&) {};
  o.info = [](const std::string&) {};
  o.uptime = [] { return 1000u; };
  return o;
}

// One poll of `rows` statements, each executed since the last poll.
void BM_PollRows(benchmark::State& state) {
  const auto rows = static_cast<uint64_t>(state.range(0));
  const bool warm = state.range(1) != 0;
  const bool whole = state.range(2) != 0;
  ManualClock clock(kTick);
  TextDatabase db;
  NullSink sink;
  IDProviderOptions io;
  io.clock = &clock;
  io.uptime = [] { return 1000u; };
  io.info = [](const std::string&) {};
  auto ids = newQueryIDProvider(db, &sink, io);
  SampleQueue samples(1);
  QueryStatsPoller p(db, samples, Options(&clock));
  p.SetIDProvider(ids.get());
  uint64_t first = 0;
  int64_t poll = 1;
  double points = 0;
  auto pollOnce = [&](bool timed) {
    std::vector<dm_exec_query_stats_row> batch;
    batch.reserve(rows);
    for (uint64_t f = 0; f < rows; ++f) batch.push_back(Row(first + f, poll, poll * 3));
    if (timed) state.ResumeTiming();
    p.Begin();
    for (const auto& r : batch) p.AddRow(r);
    if (whole) {
      telemetry::Sample sample = p.Commit(kTick + std::chrono::seconds(poll), Duration(0));
      if (timed) state.PauseTiming();
      points = static_cast<double>(sample.Points.size());
      if (timed) state.ResumeTiming();
    } else {
      if (timed) state.PauseTiming();
      (void)p.Commit(kTick + std::chrono::seconds(poll), Duration(0));
      if (timed) state.ResumeTiming();
    }
    if (timed) state.PauseTiming();
    ++poll;
    if (!warm) first += rows;  // new families every poll
  };
  pollOnce(false);  // baselines and identifiers
  for (auto _ : state) {
    state.PauseTiming();
    pollOnce(true);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows));
  if (whole) state.counters["points"] = points;
  state.SetLabel(std::string(warm ? "warm ids" : "new ids") + (whole ? ", poll" : ", addrow"));
}
BENCHMARK(BM_PollRows)
    ->Args({10000, 1, 0})
    ->Args({10000, 1, 1})
    ->Args({1000, 0, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Heap bytes per baseline entry, from 100,000 statements.
void BM_BaselineBytes(benchmark::State& state) {
  for (auto _ : state) {
    ManualClock clock(kTick);
    TextDatabase db;
    SampleQueue samples(1);
    class Ids final : public QueryIDProvider {
     public:
      std::pair<uint64_t, std::string_view> ID(const dm_exec_query_stats_row& r) override {
        return {r.query_hash, "select"};
      }
      void Close() override {}
    } ids;
    QueryStatsPoller p(db, samples, Options(&clock));
    p.SetIDProvider(&ids);
    std::vector<dm_exec_query_stats_row> batch;
    for (uint64_t f = 0; f < 100000; ++f) batch.push_back(Row(f, 1, 1));
    const size_t before = HeapInUse();
    p.Begin();
    for (const auto& r : batch) p.AddRow(r);
    (void)p.Commit(kTick, Duration(0));
    const size_t after = HeapInUse();
    state.counters["bytes_per_entry"] =
        static_cast<double>(after - before) / static_cast<double>(p.Baselines());
  }
}
BENCHMARK(BM_BaselineBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

// Hours of ad-hoc churn: 100,000 new families an hour (one every 36 ms),
// each running 5 s at one execution a second, then cold but cached for a
// minute, as the poll (with its margin) would read them.
void BM_Churn(benchmark::State& state) {
  const int hours = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ManualClock clock(kTick);
    TextDatabase db;
    NullSink sink;
    std::atomic<uint32_t> now{1000};
    IDProviderOptions io;
    io.clock = &clock;
    io.uptime = [&] { return now.load(); };
    io.info = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    const size_t start = HeapInUse();
    auto ids = newQueryIDProvider(db, &sink, io);
    SampleQueue samples(1);
    PollerOptions o = Options(&clock);
    o.uptime = [&] { return now.load(); };
    QueryStatsPoller p(db, samples, o);
    p.SetIDProvider(ids.get());
    constexpr double kPerSecond = 100000.0 / 3600;
    constexpr int kActive = 5, kMargin = 60;
    for (int t = 1; t <= hours * 3600; ++t) {
      p.Begin();
      // Families whose last execution is within the margin.
      auto lo = static_cast<uint64_t>(std::max(0.0, (t - kActive - kMargin) * kPerSecond));
      auto hi = static_cast<uint64_t>(t * kPerSecond);
      for (uint64_t f = lo; f < hi; ++f) {
        const double appeared = static_cast<double>(f) / kPerSecond;
        const auto ran = static_cast<int64_t>(std::min<double>(t - appeared, kActive));
        auto r = Row(f, static_cast<int64_t>(appeared) + ran, 1 + ran);
        r.creation_time = TimestampFromServerTicks(
            kBase + static_cast<int64_t>(appeared * kServerTicksPerSecond));
        p.AddRow(r);
      }
      (void)p.Commit(kTick + std::chrono::seconds(t), Duration(0));
      clock.Advance(std::chrono::seconds(1));
      now = 1000 + static_cast<uint32_t>(t);
      if (t % 3600 == 0) {
        // Let the provider finish an ageing pass the clock may have started.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double mb = static_cast<double>(HeapInUse() - start) / 1e6;
        state.counters["heap_mb_h" + std::to_string(t / 3600)] = mb;
        state.counters["baselines_h" + std::to_string(t / 3600)] =
            static_cast<double>(p.Baselines());
      }
    }
  }
}
BENCHMARK(BM_Churn)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zv::queries

BENCHMARK_MAIN();

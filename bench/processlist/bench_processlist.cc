// The processlist's cost per row (1,000 and 10,000 requests, 200-byte and
// 4 KB texts, every one a running query offered to a filter chain that takes
// none), and the encoding and gzip of one full sample queue (256 samples with
// 16 KB texts and 100 KB plans).
#include <benchmark/benchmark.h>

#include "api/json.h"
#include "collectors/processlist.h"
#include "db/fake_database.h"
#include "log/log.h"
#include "net/gzip.h"

namespace zv {
namespace {

class PassChecker final : public sampling::Checker {
 public:
  // Returns a default-constructed Result for every event, whatever its text or time.
  sampling::Result Check(TimePoint, const sampling::Event&) override { return {}; }
};

class NullDigests final : public queries::DigestSink {
 public:
  // Answers every offer with kSkipped, so no digest record is ever built.
  queries::OfferStatus Offer(uint64_t, std::string_view) override {
    return queries::OfferStatus::kSkipped;
  }
  uint64_t DropGeneration() const override { return 0; }
};

class NullState final : public checkin::State {
 public:
  void CondOk(bool) override {}
  void Error(const std::string&) override {}
  void Exit() override {}
  // Name returns a reference to the member name_, so the string lives as long as this object.
  std::string Get() const override { return ""; }
  const std::string& Name() const override { return name_; }
  void Ok() override {}
  void Subscribe(checkin::Callback) override {}
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}
  std::string name_ = "getProcesslist";
};

// Appends numbered clauses until the text reaches at least `bytes`, so it may run a little past
// the target. The family number changes the table name; rows use i % 100, giving 100 families.
std::string Text(size_t bytes, int family) {
  std::string t = "SELECT o.OrderID, o.CustomerID, o.Total FROM dbo.Orders" +
                  std::to_string(family) + " AS o WHERE o.CustomerID = 42 AND o.Note = 'x'";
  while (t.size() < bytes) t += " AND o.Col" + std::to_string(t.size()) + " = 7";
  return t;
}

void BM_ProcesslistRow(benchmark::State& st) {
  log::SetLevel(log::kWarn);
  const auto rows = static_cast<int>(st.range(0));
  const auto text_bytes = static_cast<size_t>(st.range(1));
  db::FakeDatabase fake;
  const TimePoint now = TimePoint(std::chrono::seconds(1'700'000'000));
  std::vector<std::vector<db::Value>> data;
  const std::vector<std::string> logins = {"app_web", "app_batch", "report_user"};
  // Each row holds 13 values, matching the 13 column names given to the fake result below.
  for (int i = 0; i < rows; ++i) {
    data.push_back({db::TimestampFromTimePoint(now), int64_t{60 + i},
                    std::string("10.20.0.") + std::to_string(i % 50), logins[i % 3],
                    std::string("checkout-svc"), std::string("running"),
                    db::TimestampFromTimePoint(now - std::chrono::milliseconds(i % 2000)),
                    db::Bytes(24, 6), int64_t{0}, int64_t{-1},
                    db::TimestampFromTimePoint(now - std::chrono::milliseconds(i % 2000)),
                    Text(text_bytes, i % 100), std::string("Sales")});
  }
  std::vector<std::string> names(13, "c");
  // The fake answers only this exact text, so the marker here must match env.marker or the poll
  // would not find its result.
  fake.Set(std::string("/*zvopts=sampleexplain*/ ") + collectors::ProcesslistStatement(true),
           db::FakeResult::Of(names, data));
  collectors::SampleQueue agg(4);
  collectors::Env env;
  env.db = &fake;
  env.samples = &agg;
  env.marker = "/*zvopts=sampleexplain*/ ";
  samples::QuerySampleQueue q(256);
  PassChecker chain;
  NullDigests digests;
  collectors::ProcesslistOutputs out;
  out.samples = &q;
  out.filters = &chain;
  out.digests = &digests;
  collectors::Processlist p(env, {}, out);
  NullState state;
  for (auto _ : st) {
    p.Poll(now, state);
    (void)agg.TryRecv();
  }
  // The counter is rows × iterations as a rate per second, inverted, which gives the time per row.
  st.counters["ns_per_row"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProcesslistRow)
    ->Args({1000, 200})
    ->Args({1000, 4096})
    ->Args({10000, 200})
    ->Args({10000, 4096})
    ->Unit(benchmark::kMillisecond);

void BM_EncodeAndGzipSamples(benchmark::State& st) {
  std::vector<api::QuerySample> batch(256);
  std::string plan =
      "<ShowPlanXML xmlns=\"http://schemas.microsoft.com/sqlserver/2004/07/showplan\">";
  while (plan.size() < 100'000) plan += "<RelOp NodeId=\"1\" PhysicalOp=\"Nested Loops\"/>\n";
  plan += "</ShowPlanXML>";
  // The plan is JSON-quoted once, outside the loop, so quoting is not part of the timed encoding.
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i].Query = i;
    batch[i].Text = Text(16'384, static_cast<int>(i));
    batch[i].Plan.bytes = api::json::QuoteString(plan);
  }
  size_t bytes = 0;
  for (auto _ : st) {
    api::json::Writer w;
    api::EncodeJSON(w, batch);
    auto gz = net::Gzip(w.str(), -1);
    // Only the last iteration's compressed size is reported.
    bytes = gz->size();
    benchmark::DoNotOptimize(bytes);
  }
  st.counters["gzip_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeAndGzipSamples)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zv

BENCHMARK_MAIN();

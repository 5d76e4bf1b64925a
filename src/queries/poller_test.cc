// The poller over an in-memory plan cache: which rows count, the deltas,
// the points, and the watermark and baselines across failed reads, clock
// steps and pruning.
#include "queries/poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "db/fake_database.h"

namespace zv::queries {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kMarker = "/*zvopts=sampleexplain*/ ";
const TimePoint kTick = TimePoint(std::chrono::seconds(1'700'000'000));
// The server's own clock: local time, an hour off the agent's.
const int64_t kServerBase = ServerTicks(db::Timestamp{2024, 5, 1, 11, 0, 0, 0});

db::Timestamp ServerAt(double seconds) {
  return TimestampFromServerTicks(kServerBase +
                                  static_cast<int64_t>(seconds * kServerTicksPerSecond));
}

db::Bytes HashBytes(uint64_t h) {
  db::Bytes b(8);
  for (size_t i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(h >> (8 * i));
  return b;
}

// One statement in the fake plan cache.
struct Stmt {
  uint64_t hash = 0;
  double created = 0;  // server seconds after kServerBase
  std::string handle = "batch";
  int64_t start = 0, end = -1;
  double last = 0;
  int64_t count = 0, time = 0;
};

Error Disconnected() {
  return Error("odbc.Error",
               "SQLFetch: [FreeTDS][SQL Server]Communication link failure (SQLSTATE 08S01, "
               "native error 20004)",
               "08S01")
      .WithNumber(20004);
}

// Identifiers: the hash itself (0 gives 0), verb by the hash's parity.
class FakeIDs final : public QueryIDProvider {
 public:
  std::pair<uint64_t, std::string_view> ID(const dm_exec_query_stats_row& row) override {
    std::lock_guard<std::mutex> lk(mu_);
    ++lookups;
    if (auto it = ids.find(row.query_hash); it != ids.end()) return {it->second, "update"};
    return {row.query_hash, row.query_hash % 2 == 0 ? "select" : ""};
  }
  Status TakeFetchError() override { return std::exchange(fetch_error, Status::Ok()); }
  void Close() override {}

  std::mutex mu_;
  std::map<uint64_t, uint64_t> ids;  // overrides
  int lookups = 0;
  Status fetch_error;
};

class PollerTest : public ::testing::Test {
 protected:
  PollerTest() {
    db_.SetHandler(std::string(kMarker) + std::string(kPollStatement),
                   [this](const std::vector<db::Value>& args) { return Plans(args); });
    db_.SetHandler(std::string(kMarker) + std::string(kStartStatement),
                   [this](const std::vector<db::Value>&) {
                     if (!start_error_.ok()) return db::FakeResult::Failing(start_error_.error());
                     return db::FakeResult::Of({""}, {{db::Value(ServerAt(start_))}});
                   });
    db_.SetHandler(std::string(kMarker) + std::string(kServerTimeStatement),
                   [this](const std::vector<db::Value>&) {
                     return db::FakeResult::Of({""}, {{db::Value(ServerAt(server_now_))}});
                   });
    o_.marker = kMarker;
    o_.host_id = 77;
    o_.clock = &clock_;
    o_.warn = [this](const std::string& m) { warnings_.push_back(m); };
    o_.uptime = [] { return 1000u; };
    o_.info = [this](const std::string& m) { info_.push_back(m); };
  }

  db::FakeResult Plans(const std::vector<db::Value>& args) {
    if (!poll_error_.ok()) return db::FakeResult::Failing(poll_error_.error());
    const auto& since = std::get<db::Timestamp>(args.at(0));
    params_.push_back(since);
    std::vector<std::vector<db::Value>> rows;
    for (const Stmt& s : cache_) {
      if (!(ServerTicks(ServerAt(s.last)) > ServerTicks(since))) continue;
      const std::string& h = s.handle;
      rows.push_back({db::Value(db::Bytes(h.begin(), h.end())), db::Value(s.start),
                      db::Value(s.end), db::Value(HashBytes(s.hash)),
                      db::Value(ServerAt(s.created)), db::Value(ServerAt(s.last)),
                      db::Value(s.count), db::Value(s.time)});
    }
    for (auto& r : extra_rows_) rows.push_back(r);
    auto res = db::FakeResult::Of(
        {"sql_handle", "statement_start_offset", "statement_end_offset", "query_hash",
         "creation_time", "last_execution_time", "execution_count", "total_worker_time"},
        std::move(rows));
    res.rows_error = rows_error_;
    return res;
  }

  std::unique_ptr<QueryStatsPoller> NewPoller() {
    auto p = std::make_unique<QueryStatsPoller>(db_, samples_, o_);
    p->SetIDProvider(&ids_);
    EXPECT_TRUE(p->Start(*state_).ok());
    return p;
  }

  // Polls for the tick `i` seconds after kTick; the sample sent, if any.
  std::optional<telemetry::Sample> PollAt(QueryStatsPoller& p, int i) {
    (void)p.Poll(kTick + std::chrono::seconds(i), *state_);
    return samples_.TryRecv();
  }

  static std::map<std::string, double> Points(const telemetry::Sample& s) {
    std::map<std::string, double> out;
    for (const auto& [name, sp] : s.Points) {
      EXPECT_EQ(sp.Type, telemetry::TypeGauge) << name;
      if (!name.starts_with("agents.")) out[name] = sp.Value;
    }
    return out;
  }
  static double Point(const telemetry::Sample& s, const std::string& name) {
    auto it = s.Points.find(name);
    return it == s.Points.end() ? -1 : it->second.Value;
  }
  static std::string Q(uint64_t id, const char* what) {
    return fmt::format("host.queries.q.{:016x}.{}", id, what);
  }

  db::FakeDatabase db_;
  SampleQueue samples_{100};
  ManualClock clock_{kTick};
  checkin::Registry registry_{clock_};
  std::shared_ptr<checkin::State> state_ =
      registry_.StartWithTimeout("GetQueryMetrics", Duration(0));
  PollerOptions o_;
  FakeIDs ids_;
  std::vector<Stmt> cache_;
  std::vector<std::vector<db::Value>> extra_rows_;
  double start_ = 100;
  double server_now_ = 200;
  Status start_error_, poll_error_, rows_error_;
  std::vector<db::Timestamp> params_;
  std::vector<std::string> warnings_, info_;
};

TEST_F(PollerTest, RowValidity) {
  struct Case {
    const char* name;
    Stmt stmt;
    bool valid;
  };
  const Case cases[] = {
      {"valid", {.hash = 2, .created = 50, .last = 99, .count = 1, .time = 5}, true},
      {"creation after last execution",
       {.hash = 2, .created = 99.5, .last = 99, .count = 1, .time = 5},
       false},
      {"no executions", {.hash = 2, .created = 50, .last = 99, .count = 0, .time = 5}, false},
      {"no worker time", {.hash = 2, .created = 50, .last = 99, .count = 3, .time = 0}, false},
      {"negative counter", {.hash = 2, .created = 50, .last = 99, .count = -3, .time = 7}, false},
      {"no hash", {.hash = 0, .created = 50, .last = 99, .count = 3, .time = 7}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_ = {c.stmt};
    extra_rows_.clear();
    auto p = NewPoller();
    auto s = PollAt(*p, 0);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(Point(*s, "agents.zv_mssql_metrics.qc.row_count"), 1);
    EXPECT_EQ(Point(*s, "agents.zv_mssql_metrics.qc.valid_row_count"), c.valid ? 1 : 0);
  }
  // The zero time, a NULL cell and a hash of the wrong length: not valid,
  // and the poll goes on.
  cache_.clear();
  auto row = [](db::Value hash, db::Value created, db::Value count) {
    return std::vector<db::Value>{db::Value(db::Bytes{1}), db::Value(int64_t{0}),
                                  db::Value(int64_t{-1}),  std::move(hash),
                                  std::move(created),      db::Value(ServerAt(99)),
                                  std::move(count),        db::Value(int64_t{5})};
  };
  extra_rows_ = {row(db::Value(HashBytes(4)), db::Value(db::Timestamp{}), db::Value(int64_t{1})),
                 row(db::Value(HashBytes(4)), db::Value(ServerAt(1)), db::Value()),
                 row(db::Value(db::Bytes{1, 2, 3}), db::Value(ServerAt(1)), db::Value(int64_t{1})),
                 row(db::Value(HashBytes(4)), db::Value(ServerAt(1)), db::Value(int64_t{1}))};
  auto p = NewPoller();
  auto s = PollAt(*p, 0);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(Point(*s, "agents.zv_mssql_metrics.qc.row_count"), 4);
  EXPECT_EQ(Point(*s, "agents.zv_mssql_metrics.qc.valid_row_count"), 1);
}

TEST_F(PollerTest, QueryHashIsLittleEndian) {
  cache_ = {{.hash = 0x0807060504030201, .created = 120, .last = 121, .count = 1, .time = 5}};
  auto p = NewPoller();
  ASSERT_TRUE(PollAt(*p, 0));
  cache_[0].last = 130;
  cache_[0].count = 2;
  auto s = PollAt(*p, 1);
  ASSERT_TRUE(s);
  // The fake identifier is the hash as the poller read it.
  EXPECT_EQ(Point(*s, Q(0x0807060504030201, "tput")), 1);
}

TEST_F(PollerTest, CountedOrNot) {
  // Poll 0 (first): A (cached before start) and B (after start) only set
  // baselines. Poll 1: C cached after start, first seen now: whole counters;
  // D cached before start, first seen now: baseline only; A and B deltas.
  cache_ = {{.hash = 2, .created = 10, .last = 101, .count = 10, .time = 1000},
            {.hash = 4, .created = 100.5, .last = 101, .count = 5, .time = 500}};
  auto p = NewPoller();
  auto first = PollAt(*p, 0);
  ASSERT_TRUE(first);
  EXPECT_THAT(Points(*first),
              (ElementsAre(std::pair<const std::string, double>{"host.totals.queries.time_us", 0},
                           std::pair<const std::string, double>{"host.totals.queries.tput", 0})));
  EXPECT_EQ(Point(*first, "agents.zv_mssql_metrics.qc.valid_row_count"), 2);
  EXPECT_EQ(state_->Get(), "OK");

  cache_[0] = {.hash = 2, .created = 10, .last = 102, .count = 13, .time = 1300};
  cache_[1] = {.hash = 4, .created = 100.5, .last = 102, .count = 6, .time = 600};
  cache_.push_back({.hash = 6, .created = 101.5, .last = 102, .count = 2, .time = 40});
  cache_.push_back({.hash = 8, .created = 50, .last = 102, .count = 7, .time = 70});
  auto s = PollAt(*p, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(Points(*s), (std::map<std::string, double>{
                            {Q(2, "tput"), 3},
                            {Q(2, "time_us"), 300},
                            {Q(4, "tput"), 1},
                            {Q(4, "time_us"), 100},
                            {Q(6, "tput"), 2},
                            {Q(6, "time_us"), 40},
                            {"host.totals.queries.tput", 6},
                            {"host.totals.queries.time_us", 440},
                            {"host.verbs.select.tput", 6},
                            {"host.verbs.select.time_us", 440},
                        }));
}

TEST_F(PollerTest, DeltasAcrossResetsAndCollisions) {
  // Two statements of one batch with the same hash and creation time (the
  // same statement twice, or literal variants compiled together), told
  // apart by their offsets; a third in another batch by its sql_handle.
  cache_ = {
      {.hash = 2, .created = 10, .start = 0, .end = 40, .last = 101, .count = 10, .time = 100},
      {.hash = 2, .created = 10, .start = 42, .end = 80, .last = 101, .count = 1, .time = 10},
      {.hash = 2, .created = 10, .handle = "other", .last = 101, .count = 50, .time = 500}};
  auto p = NewPoller();
  ASSERT_TRUE(PollAt(*p, 0));
  struct Step {
    const char* name;
    std::array<std::pair<int64_t, int64_t>, 3> counters;
    double tput, time;
  };
  const Step steps[] = {
      {"each grows", {{{12, 120}, {2, 20}, {51, 510}}}, 4, 40},
      {"read again unchanged", {{{12, 120}, {2, 20}, {51, 510}}}, 0, 0},
      // The first statement was recompiled in place (counters went down):
      // it sets its new baseline and counts nothing.
      {"one went down", {{{1, 10}, {3, 30}, {51, 510}}}, 1, 10},
      {"counted from the new baseline", {{{4, 40}, {3, 30}, {51, 510}}}, 3, 30},
      {"worker time down, count up", {{{5, 5}, {3, 30}, {51, 510}}}, 0, 0},
  };
  int i = 1;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    for (size_t k = 0; k < 3; ++k) {
      cache_[k].last = 101 + i;
      cache_[k].count = st.counters[k].first;
      cache_[k].time = st.counters[k].second;
    }
    auto s = PollAt(*p, i++);
    ASSERT_TRUE(s);
    for (const auto& [name, sp] : s->Points) EXPECT_GE(sp.Value, 0) << name;
    EXPECT_EQ(Point(*s, "host.totals.queries.tput"), st.tput);
    EXPECT_EQ(Point(*s, "host.totals.queries.time_us"), st.time);
    // Zero deltas send no per-query or per-verb points.
    EXPECT_EQ(s->Points.contains(Q(2, "tput")), st.tput > 0);
    EXPECT_EQ(s->Points.contains("host.verbs.select.tput"), st.tput > 0);
  }
}

TEST_F(PollerTest, RowsOfOneIdentifierAddUpWithTheirVerb) {
  ids_.ids = {{2, 99}, {4, 99}};  // two hashes of one batch: one identifier
  cache_ = {{.hash = 2, .created = 10, .last = 101, .count = 1, .time = 10},
            {.hash = 4, .created = 10, .last = 101, .count = 1, .time = 10},
            {.hash = 3, .created = 10, .last = 101, .count = 1, .time = 10}};
  auto p = NewPoller();
  ASSERT_TRUE(PollAt(*p, 0));
  for (Stmt& s : cache_) {
    s.last = 102;
    s.count += 2;
    s.time += 200;
  }
  auto s = PollAt(*p, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(Points(*s), (std::map<std::string, double>{
                            {Q(99, "tput"), 4},
                            {Q(99, "time_us"), 400},
                            {Q(3, "tput"), 2},
                            {Q(3, "time_us"), 200},
                            {"host.totals.queries.tput", 6},
                            {"host.totals.queries.time_us", 600},
                            {"host.verbs.update.tput", 4},
                            {"host.verbs.update.time_us", 400},
                            {"host.verbs.unknown.tput", 2},
                            {"host.verbs.unknown.time_us", 200},
                        }));
}

TEST_F(PollerTest, IdentifierZeroSkipsTheRow) {
  ids_.ids = {{2, 0}};
  cache_ = {{.hash = 2, .created = 120, .last = 121, .count = 1, .time = 10}};
  auto p = NewPoller();
  ASSERT_TRUE(PollAt(*p, 0));
  cache_[0].last = 122;
  cache_[0].count = 5;
  auto s = PollAt(*p, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(Point(*s, "agents.zv_mssql_metrics.qc.row_count"), 1);
  EXPECT_EQ(Point(*s, "agents.zv_mssql_metrics.qc.valid_row_count"), 0);
  EXPECT_EQ(p->Baselines(), 0u);
}

TEST_F(PollerTest, FailedReadLosesNothingAndCountsNothingTwice) {
  struct Case {
    const char* name;
    Status* where;
  };
  for (const Case c : {Case{"statement", &poll_error_}, Case{"mid-read", &rows_error_}}) {
    SCOPED_TRACE(c.name);
    cache_ = {{.hash = 2, .created = 10, .last = 101, .count = 10, .time = 100},
              {.hash = 4, .created = 10, .last = 101, .count = 10, .time = 100}};
    auto p = NewPoller();
    ASSERT_TRUE(PollAt(*p, 0));
    const db::Timestamp before = p->Watermark();
    for (Stmt& st : cache_) {
      st.last = 102;
      st.count += 2;
      st.time += 20;
    }
    // A statement new since the start: its first poll counts it whole, once.
    cache_.push_back({.hash = 6, .created = 101.5, .last = 102, .count = 3, .time = 30});
    *c.where = Disconnected();
    EXPECT_FALSE(PollAt(*p, 1).has_value());
    EXPECT_EQ(state_->Get(), "Error");
    EXPECT_EQ(p->Watermark(), before);
    EXPECT_EQ(p->Baselines(), 2u);
    *c.where = Status::Ok();
    auto s = PollAt(*p, 2);
    ASSERT_TRUE(s);
    EXPECT_EQ(state_->Get(), "OK");
    EXPECT_EQ(Point(*s, "host.totals.queries.tput"), 7);
    EXPECT_EQ(Point(*s, "host.totals.queries.time_us"), 70);
    EXPECT_EQ(p->Watermark(), ServerAt(102));
    s = PollAt(*p, 3);
    ASSERT_TRUE(s);
    EXPECT_EQ(Point(*s, "host.totals.queries.tput"), 0);
    EXPECT_EQ(db_.OpenRows(), 0);
  }
  EXPECT_THAT(warnings_, ElementsAre(HasSubstr("GetQueryMetrics error (20004)"),
                                     HasSubstr("GetQueryMetrics error (20004)")));
}

TEST_F(PollerTest, ReadsWithAMarginBelowTheServersWatermark) {
  // An execution that started at 101.5 ends after the poll at 102 saw its
  // start: its counters land while last_execution_time stays 101.5.
  cache_ = {{.hash = 2, .created = 10, .last = 101.5, .count = 10, .time = 100}};
  auto p = NewPoller();
  EXPECT_EQ(p->StartTime(), ServerAt(100));
  EXPECT_THAT(info_, ElementsAre("GetQueryMetrics MAX(last_execution_time) = 2024-05-01 "
                                 "11:01:40"));
  ASSERT_TRUE(PollAt(*p, 0));
  // The parameter is the server's own time, the margin below the watermark.
  EXPECT_EQ(params_.back(), ServerAt(100 - 60));
  EXPECT_EQ(p->Watermark(), ServerAt(101.5));
  cache_.push_back({.hash = 4, .created = 102, .last = 102.5, .count = 1, .time = 10});
  ASSERT_TRUE(PollAt(*p, 1));
  EXPECT_EQ(params_.back(), ServerAt(101.5 - 60));
  cache_[0].count = 11;  // the long execution ended
  cache_[0].time = 900;
  auto s = PollAt(*p, 2);
  ASSERT_TRUE(s);
  EXPECT_EQ(Point(*s, Q(2, "tput")), 1);
  EXPECT_EQ(Point(*s, Q(2, "time_us")), 800);
  EXPECT_FALSE(s->Points.contains(Q(4, "tput")));  // read again, nothing new
}

TEST_F(PollerTest, ServerClockSteppingBackResetsTheWatermark) {
  // Hash 4 was cached shortly before the step: afterwards its creation time
  // is after its last execution, and it still counts.
  cache_ = {{.hash = 2, .created = 10, .last = 4000, .count = 10, .time = 100},
            {.hash = 4, .created = 3500, .last = 4000, .count = 10, .time = 100}};
  start_ = 4000;
  auto p = NewPoller();
  ASSERT_TRUE(PollAt(*p, 0));
  // Small steps back stay within the margin: rows still come.
  cache_[0] = {.hash = 2, .created = 10, .last = 3990, .count = 12, .time = 120};
  cache_[1].last = 3990;
  auto s = PollAt(*p, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(Point(*s, Q(2, "tput")), 2);
  EXPECT_EQ(db_.Calls().back().query, std::string(kMarker) + std::string(kPollStatement));
  // An hour back: the rows fall below the window, the poll reads nothing
  // and asks the server's time.
  server_now_ = 400;
  cache_[0] = {.hash = 2, .created = 10, .last = 399, .count = 14, .time = 140};
  cache_[1] = {.hash = 4, .created = 3500, .last = 399, .count = 11, .time = 110};
  // A statement first seen now, cached after its last execution: not valid.
  cache_.push_back({.hash = 6, .created = 3600, .last = 401, .count = 1, .time = 10});
  s = PollAt(*p, 2);
  ASSERT_TRUE(s);
  EXPECT_EQ(Point(*s, "agents.zv_mssql_metrics.qc.row_count"), 0);
  EXPECT_EQ(p->Watermark(), ServerAt(400));
  EXPECT_THAT(info_.back(), HasSubstr("watermark reset"));
  s = PollAt(*p, 3);
  ASSERT_TRUE(s);
  EXPECT_EQ(Point(*s, Q(2, "tput")), 2);  // nothing lost, nothing twice
  EXPECT_EQ(Point(*s, Q(4, "tput")), 1);
  EXPECT_FALSE(s->Points.contains(Q(6, "tput")));
  EXPECT_EQ(Point(*s, "agents.zv_mssql_metrics.qc.valid_row_count"), 2);
  // A server whose clock did not move back is asked, but the watermark stays.
  cache_.clear();
  server_now_ = 401;
  ASSERT_TRUE(PollAt(*p, 4));
  EXPECT_EQ(p->Watermark(), ServerAt(400));
}

TEST_F(PollerTest, PrunedBaselinesComeBackWithoutTheirHistory) {
  o_.baseline_max_age = std::chrono::seconds(600);
  cache_ = {{.hash = 2, .created = 10, .last = 101, .count = 10, .time = 100},
            {.hash = 4, .created = 100.5, .last = 101, .count = 10, .time = 100}};
  auto p = NewPoller();
  ASSERT_TRUE(PollAt(*p, 0));
  EXPECT_EQ(p->Baselines(), 2u);
  // Both go cold; hash 2 keeps running.
  cache_.pop_back();
  for (int t = 1; t <= 700; t += 60) {
    cache_[0].last = 101 + t;
    ASSERT_TRUE(PollAt(*p, t));
  }
  EXPECT_EQ(p->Baselines(), 1u);
  EXPECT_EQ(p->PrunedBefore(), ServerTicks(ServerAt(100.5)));
  // It comes back with more executions: only its baseline is set, though it
  // was cached after the start.
  cache_.push_back({.hash = 4, .created = 100.5, .last = 900, .count = 15, .time = 150});
  auto s = PollAt(*p, 800);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Points.contains(Q(4, "tput")));
  // A statement cached after the mark counts from zero.
  cache_.push_back({.hash = 6, .created = 899, .last = 901, .count = 2, .time = 20});
  cache_[1].last = 901;
  cache_[1].count = 16;
  s = PollAt(*p, 801);
  ASSERT_TRUE(s);
  EXPECT_EQ(Point(*s, Q(4, "tput")), 1);
  EXPECT_EQ(Point(*s, Q(6, "tput")), 2);
}

TEST_F(PollerTest, BaselinesStayUnderTheirCap) {
  o_.max_baselines = 100;
  auto p = NewPoller();
  ASSERT_TRUE(PollAt(*p, 0));
  for (int t = 1; t <= 10; ++t) {
    cache_.clear();
    for (int k = 0; k < 30; ++k) {
      cache_.push_back({.hash = static_cast<uint64_t>(t * 100 + k) * 2,
                        .created = 100.0 + t,
                        .last = 100.0 + t,
                        .count = 1,
                        .time = 1});
    }
    ASSERT_TRUE(PollAt(*p, t));
    EXPECT_LE(p->Baselines(), 100u);
  }
}

TEST_F(PollerTest, RunEndsOnlyWhenItCannotStart) {
  // The start statement fails: the run ends at once with its error.
  start_error_ = Disconnected();
  TickQueue ticks(10);
  (void)ticks.TrySend(kTick);
  Status s = GetQueryMetrics(samples_, nullptr, ticks, db_, 20000, *state_, o_);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_EQ(ticks.Len(), 1u);
  // The first poll fails: the run ends.
  start_error_ = Status::Ok();
  poll_error_ = Disconnected();
  s = GetQueryMetrics(samples_, nullptr, ticks, db_, 20000, *state_, o_);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(ticks.Len(), 0u);
  // A later poll fails: the run goes on until the ticks end.
  poll_error_ = Status::Ok();
  for (int i = 0; i < 3; ++i) (void)ticks.TrySend(kTick + std::chrono::seconds(i));
  ticks.Close();
  int polls = 0;
  db_.SetHandler(std::string(kMarker) + std::string(kPollStatement),
                 [&](const std::vector<db::Value>& args) {
                   if (++polls == 2) return db::FakeResult::Failing(Disconnected());
                   return Plans(args);
                 });
  s = GetQueryMetrics(samples_, nullptr, ticks, db_, 20000, *state_, o_);
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(polls, 3);
  // Every statement carried the marker, the time-out and the canceller.
  for (const auto& call : db_.Calls()) {
    SCOPED_TRACE(call.query);
    EXPECT_TRUE(call.query.starts_with(kMarker));
    EXPECT_EQ(call.options.timeout, o_.statement_timeout);
  }
}

TEST_F(PollerTest, FailedTextFetchShowsOnTheCheckin) {
  cache_ = {{.hash = 2, .created = 10, .last = 101, .count = 10, .time = 100}};
  auto p = NewPoller();
  ids_.fetch_error = Errorf("SQLExecDirect: [FreeTDS][SQL Server]Query timeout expired");
  EXPECT_TRUE(PollAt(*p, 0).has_value());
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_THAT(warnings_, ElementsAre(HasSubstr("Query timeout expired")));
  EXPECT_TRUE(PollAt(*p, 1).has_value());
  EXPECT_EQ(state_->Get(), "OK");
}

}  // namespace
}  // namespace zv::queries

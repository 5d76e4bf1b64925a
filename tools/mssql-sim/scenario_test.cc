/*
 * Tests the scenario parser, the statement normalizer and the Engine that answers statements from
 * a parsed scenario. EngineTest builds an Engine bound to a ManualClock, so each value that
 * depends on time is checked by moving that clock and querying again. Every request from the
 * fixture comes from one fixed session identity, and the processlist expectations rely on it. The
 * engine tests walk through values that move with time, fault windows, the plan cache generators,
 * the processlist, login decisions, built-in statements, permissions and performance counters.
 */
#include "mssql-sim/scenario.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace zv::mssqlsim {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Parses JSON that a test expects to be valid; a parse error is recorded as a test failure, but an
// empty Scenario is still returned so the test can go on and report more.
Scenario Parse(std::string_view json) {
  auto s = ParseScenario(json);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s.value_or(Scenario());
}

TEST(ParseScenarioTest, ErrorsSayWhere) {
  // Each case pairs JSON that must be rejected with a substring of the message; matching a
  // substring lets the message carry its path prefix (such as "logins[0]: ") around the part that
  // is checked.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "a scenario is a JSON object"},
      {"{", "not valid JSON"},
      {R"({"statement": []})", "unknown key \"statement\""},
      {R"({"logins": [{"password": "x"}]})", "logins[0]: needs a user"},
      {R"({"statements": [{"name": "a", "columns": [["x", "int"]]}]})",
       "(a): needs either a text or a pattern"},
      {R"({"statements": [{"text": "x", "pattern": "y", "columns": [["x", "int"]]}]})",
       "either a text or a pattern"},
      {R"({"statements": [{"text": "x", "columns": [["x", "integer"]]}]})",
       "columns[0]: unknown column type \"integer\""},
      {R"({"statements": [{"text": "x", "columns": [["x", "int"]], "rows": [[1, 2]]}]})",
       "rows[0]: must be an array of 1 values"},
      {R"({"statements": [{"text": "x", "columns": [["x", "int"]], "rows": [["a"]]}]})",
       "rows[0][0]: value 'a' does not fit a int column"},
      {R"({"statements": [{"text": "x", "columns": [["x", "int"]], "rows": [[{"now": {}}]]}]})",
       "now does not fit a int column"},
      {R"({"statements": [{"text": "x", "columns": [["x", "int"]], "rows": [[{"counter": {"speed": 1}}]]}]})",
       "unknown key \"speed\""},
      {R"({"statements": [{"pattern": "(", "columns": [["x", "int"]]}]})", "pattern"},
      {R"({"statements": [{"text": "x", "generator": "magic"}]})", "unknown generator \"magic\""},
      {R"({"statements": [{"text": "x", "generator": "plan_cache", "columns": []}]})",
       "a generator makes its own columns"},
      {R"({"statements": [{"text": "x"}]})", "needs columns"},
      {R"({"faults": [{"kind": "boom"}]})",
       "must be error, slow, drop, refuse, closed, restart or reset"},
      {R"({"faults": [{"kind": "error"}]})", "needs a statement"},
      {R"({"faults": [{"kind": "slow", "statement": "*"}]})", "needs a delay"},
      {R"({"faults": [{"kind": "restart", "statement": "a"}]})", "apply to the whole server"},
      {R"({"faults": [{"kind": "closed", "statement": "a"}]})", "apply to the whole server"},
      {R"({"faults": [{"kind": "refuse", "at": 5, "until": 2}]})", "until cannot come before at"},
      {R"({"faults": [{"kind": "error", "statement": "*", "severity": 30}]})", "out of range"},
      {R"({"server": {"version": "sixteen"}})", "server.version"},
      {R"({"processlist": {"requests": 3}})", "requests need texts"},
      {R"({"plan_cache": [{"text": "SELECT 1", "statements": ["SELECT 2"]}]})",
       "\"SELECT 2\" is not in the text"},
      {R"({"plan_cache": [{"text": "a", "recompile_every": 5, "evict_every": 9}]})",
       "exclude each other"},
      {R"({"plan_cache": [{"text": "a", "evict_every": 5, "evicted_for": 9}]})",
       "evicted_for is within evict_every"},
      {R"({"plan_cache_extras": {"adhoc": {"text": "SELECT 1"}}})", "needs {family}"},
      {R"({"plan_cache_extras": {"invalid_rows": -1}})", "between 0 and 1000"},
      {R"({"server": {"utc_offset": 90000}})", "within 14 hours"},
  };
  // The trace names the offending JSON, and ASSERT_FALSE ends the whole test at the first input
  // that wrongly parses, since reading error() from a value would be invalid.
  for (auto [json, error] : cases) {
    SCOPED_TRACE(json);
    auto s = ParseScenario(json);
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message(), HasSubstr(error));
  }
}

TEST(NormalizeStatementTest, DropsTheMarkerAndAlignsParameterNames) {
  // The marker comment goes in its '=' and ':' forms and with no separator; whitespace around the
  // text is trimmed; other comments stay; @P followed by digits becomes @p, while @@PROCID and
  // @Param are left alone.
  const std::pair<const char*, const char*> cases[] = {
      {"/*zvopts=sampleexplain*/ SELECT 1", "SELECT 1"},
      {"/*zvopts:sampleexplain*/ SELECT 1", "SELECT 1"},
      {"/*zvoptssampleexplain*/SELECT 1", "SELECT 1"},
      {"  SELECT 1\n", "SELECT 1"},
      {"/* other */ SELECT 1", "/* other */ SELECT 1"},
      {"x > @P1 AND y = @P12 AND @@PROCID = @Param", "x > @p1 AND y = @p12 AND @@PROCID = @Param"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(NormalizeStatement(in), out) << in;
}

// The value a datetime column shows (1/300 s steps).
DateTime RoundToDatetimeForTest(DateTime t) {
  // Only the remainder within the day is scaled by 300, so the whole day count never goes through
  // the multiply; the day part is added back unchanged.
  int64_t days = t.ticks / kTicksPerDay;
  int64_t rest = t.ticks % kTicksPerDay;
  // Rounds the remainder to the nearest 1/300 s step: a remainder of 1.004 s gives 301.2 steps,
  // which rounds to 301.
  int64_t th = (rest * 300 + kTicksPerSecond / 2) / kTicksPerSecond;
  // Turns the steps back into ticks; adding 150 before dividing by 300 rounds to the nearest tick,
  // not down.
  return DateTime{days * kTicksPerDay + (th * kTicksPerSecond + 150) / 300};
}

// Runs engine requests against a scenario loaded per test, with time advanced only by hand.
class EngineTest : public ::testing::Test {
 protected:
  // Load may be called more than once; each call replaces the engine, which then starts again at
  // the clock's current time.
  void Load(std::string_view json) { engine_ = std::make_unique<Engine>(Parse(json), clock_); }

  // Every request runs as spid 51, login "mon", database "master", program "zv"; the processlist
  // and login tests compare against these values.
  ExecResult Run(std::string text, std::vector<Value> params = {}) {
    ExecRequest r;
    r.text = std::move(text);
    r.params = std::move(params);
    r.spid = 51;
    r.login = "mon";
    r.database = "master";
    r.program = "zv";
    return engine_->Execute(r);
  }

  // Gives only the first result set's rows, and an empty vector when the statement produced no
  // result set; a result that is not kOk is flagged but its rows are still returned.
  std::vector<std::vector<Value>> Rows(std::string text, std::vector<Value> params = {}) {
    ExecResult r = Run(std::move(text), std::move(params));
    EXPECT_EQ(r.kind, ExecResult::Kind::kOk) << r.error.text;
    if (r.results.empty()) return {};
    return r.results[0].rows;
  }

  void Advance(double seconds) { clock_.Advance(Seconds(seconds)); }

  // Declared before engine_ so it is destroyed after it: the Engine holds a reference to this
  // clock.
  ManualClock clock_;
  std::unique_ptr<Engine> engine_;
};

// Counter start 10, rate 2.5, step 100 gives 10 + 0 + 1 execution × 100 = 110 on the first query;
// host_uptime_at_start 100 s shows as 100000 in both tick columns.
TEST_F(EngineTest, ValuesMoveWithTime) {
  Load(R"j({"server": {"host_uptime_at_start": 100},
    "statements": [{"name": "v", "text": "SELECT v", "columns": [
      ["c", "bigint"], ["f", "float"], ["g", "float"], ["now", "datetime2(7)"],
      ["start", "datetime"], ["ticks", "bigint"], ["start_ticks", "bigint"]],
    "rows": [[{"counter": {"start": 10, "rate": 2.5, "step": 100}},
              {"counter": {"start": 0.5, "rate": 0.25}},
              {"gauge": {"min": 5, "max": 9, "period": 10}},
              {"now": {"offset": -1}}, {"start_time": {}}, {"ms_ticks": {}}, {"start_ticks": {}}]]}]})j");
  auto first = Rows("SELECT v")[0];
  EXPECT_EQ(first[0], Value(int64_t{110}));  // one execution
  EXPECT_EQ(first[1], Value(0.5));
  // The now value with offset -1 is the clock's time one second earlier.
  EXPECT_EQ(first[3],
            Value(DateTimeFromUnixNanos((clock_.Now() - Seconds(1)).time_since_epoch().count())));
  EXPECT_EQ(first[5], Value(int64_t{100000}));
  EXPECT_EQ(first[6], Value(int64_t{100000}));
  Advance(4);
  auto later = Rows("SELECT v")[0];
  // The float counter follows the same rule: 0.5 + 0.25 × 4 = 1.5; start_time and start_ticks do
  // not move, while ms_ticks grows by 4000.
  EXPECT_EQ(later[0], Value(int64_t{220}));  // 10 + 2.5 * 4 + 2 executions * 100
  EXPECT_EQ(later[1], Value(1.5));
  EXPECT_EQ(later[4], first[4]);
  EXPECT_EQ(later[5], Value(int64_t{104000}));
  EXPECT_EQ(later[6], Value(int64_t{100000}));
  // The gauge wanders within its bounds.
  std::set<double> seen;
  // 200 samples half a second apart cover ten gauge periods; more than 100 distinct values shows
  // the gauge keeps changing and is not stuck at a bound.
  for (int i = 0; i < 200; ++i) {
    Advance(0.5);
    double g = std::get<double>(Rows("SELECT v")[0][2]);
    EXPECT_GE(g, 5);
    EXPECT_LE(g, 9);
    seen.insert(g);
  }
  EXPECT_GT(seen.size(), 100u);
}

// Faults are windows on the timeline: at is inclusive and until is exclusive (19.9 s errors, 20 s
// does not); the slow fault repeats every 60 s for 5 s, so it covers 31 s and 92 s but not 35 s.
TEST_F(EngineTest, FaultsFollowTheTimeline) {
  Load(R"j({
    "statements": [
      {"name": "a", "text": "SELECT a", "columns": [["a", "bigint"]], "rows": [[{"counter": {"start": 0, "rate": 1}}]]},
      {"name": "b", "text": "SELECT b", "columns": [["b", "int"]], "rows": [[1]]}],
    "faults": [
      {"kind": "error", "statement": "a", "at": 10, "until": 20, "number": 1205, "message": "deadlock", "severity": 13},
      {"kind": "slow", "statement": "*", "at": 30, "every": 60, "duration": 5, "delay": 2.5},
      {"kind": "drop", "statement": "b", "at": 40, "duration": 1},
      {"kind": "refuse", "at": 50, "until": 55},
      {"kind": "restart", "at": 100, "down_for": 3}]})j");
  // One checkpoint: the offset in seconds from the start, the kinds expected for statements a and
  // b, a's expected delay, and whether new connections are refused.
  struct Step {
    double at;
    ExecResult::Kind a, b;
    double delay;
    bool refusing;
  };
  // The refuse fault covers 52 s; the restart at 100 s with down_for 3 refuses at 101 s and has
  // ended by 104 s; the drop fault affects only b, at 40.5 s.
  const Step steps[] = {
      {0, ExecResult::Kind::kOk, ExecResult::Kind::kOk, 0, false},
      {10, ExecResult::Kind::kError, ExecResult::Kind::kOk, 0, false},
      {19.9, ExecResult::Kind::kError, ExecResult::Kind::kOk, 0, false},
      {20, ExecResult::Kind::kOk, ExecResult::Kind::kOk, 0, false},
      {31, ExecResult::Kind::kOk, ExecResult::Kind::kOk, 2.5, false},
      {35, ExecResult::Kind::kOk, ExecResult::Kind::kOk, 0, false},
      {40.5, ExecResult::Kind::kOk, ExecResult::Kind::kDrop, 0, false},
      {52, ExecResult::Kind::kOk, ExecResult::Kind::kOk, 0, true},
      {92, ExecResult::Kind::kOk, ExecResult::Kind::kOk, 2.5, false},
      {101, ExecResult::Kind::kOk, ExecResult::Kind::kOk, 0, true},
      {104, ExecResult::Kind::kOk, ExecResult::Kind::kOk, 0, false},
  };
  const TimePoint start = clock_.Now();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    // Set rather than Advance, so each step's offset is absolute from the start and not
    // cumulative.
    clock_.Set(start + Seconds(s.at));
    ExecResult a = Run("SELECT a"), b = Run("SELECT b");
    EXPECT_EQ(a.kind, s.a);
    EXPECT_EQ(b.kind, s.b);
    EXPECT_EQ(a.delay, Seconds(s.delay));
    EXPECT_EQ(engine_->RefusingConnections(), s.refusing);
    if (a.kind == ExecResult::Kind::kError) {
      EXPECT_EQ(a.error.number, 1205);
      EXPECT_EQ(a.error.severity, 13);
    }
  }
  // The restart at 100 s dropped older connections and reset the counters.
  EXPECT_TRUE(engine_->DroppedSince(start + Seconds(99)));
  EXPECT_FALSE(engine_->DroppedSince(start + Seconds(100.5)));
  EXPECT_EQ(engine_->ServerStartTime(), start + Seconds(100));
  // The clock is still at 104 s, so the counter with start 0 and rate 1 shows 104 − 100 = 4 since
  // the restart.
  EXPECT_EQ(Rows("SELECT a")[0][0], Value(int64_t{4}));
}

TEST_F(EngineTest, ExecutionCountsRestartWithTheServer) {
  // A counter with only a step counts executions; the restart at 10 s starts the count over, so
  // the first query after it shows 1 again.
  Load(R"j({"statements": [{"name": "a", "text": "SELECT a", "columns": [["a", "int"]],
             "rows": [[{"counter": {"step": 1}}]]}],
            "faults": [{"kind": "restart", "at": 10}]})j");
  EXPECT_EQ(Rows("SELECT a")[0][0], Value(int64_t{1}));
  EXPECT_EQ(Rows("SELECT a")[0][0], Value(int64_t{2}));
  Advance(11);
  EXPECT_EQ(Rows("SELECT a")[0][0], Value(int64_t{1}));
}

// Columns of a plan_cache row as used here: 0 handle, 1 and 2 statement offsets, 3 an 8-byte hash,
// 4 creation time, 5 last execution time, 6 execution count, 7 worker time.
TEST_F(EngineTest, PlanCacheRowsGrowAndFollowTheWatermark) {
  Load(R"j({
    "plan_cache": [
      {"text": "SELECT 1 FROM busy", "executions_per_second": 10, "worker_time_us": 100},
      {"text": "SELECT 1 FROM idle", "worker_time_us": 5},
      {"text": "SELECT 1 FROM polled", "executions_per_poll": 3, "worker_time_us": 1},
      {"text": "(@P1 int)SELECT 1 FROM late WHERE x = @P1", "executions_per_second": 1, "appears_after": 60}],
    "statements": [
      {"name": "max", "text": "SELECT MAX", "generator": "plan_cache_max"},
      {"name": "stats", "text": "SELECT stats WHERE t > @p1", "generator": "plan_cache"},
      {"name": "text", "text": "SELECT text FROM x(@p1)", "generator": "sql_text"},
      {"name": "plan", "text": "SELECT plan FROM x(@p1,@p2,@p3)", "generator": "query_plan"}]})j");
  Advance(30);
  // The uppercase @P1 still finds the statement written with @p1, through normalization.
  auto all = Rows("SELECT stats WHERE t > @P1");
  ASSERT_THAT(all, SizeIs(3));
  EXPECT_EQ(all[0][6], Value(int64_t{301}));    // 1 + 10/s * 30 s
  EXPECT_EQ(all[0][7], Value(int64_t{30100}));  // worker time
  EXPECT_EQ(all[1][6], Value(int64_t{1}));
  // A polled entry gains executions_per_poll on each plan_cache query: the first poll gives 1 + 3.
  EXPECT_EQ(all[2][6], Value(int64_t{4}));  // 1 + 3 per poll
  EXPECT_EQ(std::get<Bytes>(all[0][3]).size(), 8u);
  EXPECT_LE(std::get<DateTime>(all[0][4]), std::get<DateTime>(all[0][5]));

  // The max generator's value equals the newest last-execution time, the busy entry's, and serves
  // as the watermark for the next query.
  Value watermark = Rows("SELECT MAX")[0][0];
  EXPECT_EQ(watermark, all[0][5]);
  // Nothing ran since the watermark until time moves on.
  auto since = Rows("SELECT stats WHERE t > @p1", {watermark});
  EXPECT_THAT(since, SizeIs(0));
  Advance(40);
  since = Rows("SELECT stats WHERE t > @p1", {watermark});
  // At 70 s: busy and polled ran again, idle did not, and late appeared at 60 s and ran 1 + 1/s ×
  // 10 s = 11 times.
  ASSERT_THAT(since, SizeIs(3));  // busy, polled, and the late one that appeared at 60 s
  EXPECT_EQ(since[2][6], Value(int64_t{11}));

  // The batch text and plan behind the handles.
  auto text = Rows("SELECT text FROM x(@p1)", {since[2][0]});
  ASSERT_THAT(text, SizeIs(1));
  // The text comes back whole, with its parameter declaration prefix; an unknown handle gives no
  // row, not an error.
  EXPECT_EQ(text[0][0], Value(std::string("(@P1 int)SELECT 1 FROM late WHERE x = @P1")));
  EXPECT_THAT(Rows("SELECT text FROM x(@p1)", {Bytes{1, 2, 3}}), SizeIs(0));
}

// What a real plan cache has: batches of several statements by offset,
// literal variants sharing a query_hash, evictions, recompiles, long
// executions, ad-hoc families that go cold, invalid rows, the agent's own
// statements, and a server clock in local time that steps back.
TEST_F(EngineTest, PlanCacheLikeARealOne) {
  // utc_offset 7200 puts server times two hours ahead; the clock step at 500 s moves them back an
  // hour.
  Load(R"j({
    "server": {"utc_offset": 7200, "clock_steps": [{"at": 500, "by": -3600}]},
    "plan_cache": [
      {"text": "SELECT a FROM t WHERE x = 1;\nUPDATE t SET y = 2;\nSELECT a FROM t WHERE x = 1",
       "statements": ["SELECT a FROM t WHERE x = 1", "UPDATE t SET y = 2", "SELECT a FROM t WHERE x = 1"],
       "executions_per_second": 1},
      {"text": "SELECT a FROM t WHERE x = 7", "executions_per_second": 1},
      {"text": "SELECT b FROM evicted", "executions_per_second": 1, "evict_every": 100, "evicted_for": 10},
      {"text": "SELECT c FROM recompiled", "executions_per_second": 1, "recompile_every": 100},
      {"text": "SELECT d FROM slow", "executions_per_second": 0.1, "execution_seconds": 3}],
    "plan_cache_extras": {"own_statements": true, "invalid_rows": 3,
      "adhoc": {"families_per_second": 2, "executions_per_second": 1, "active_for": 2, "cached_for": 10}},
    "statements": [
      {"name": "stats", "text": "SELECT stats WHERE t > @p1", "generator": "plan_cache"},
      {"name": "text", "text": "SELECT text FROM x(@p1)", "generator": "sql_text"}]})j");
  // Runs the plan_cache query with no watermark, which returns every row, and keeps the rows with
  // the given handle.
  auto byHandle = [&](const Bytes& h) {
    std::vector<std::vector<Value>> out;
    for (auto& r : Rows("SELECT stats WHERE t > @p1")) {
      if (std::get<Bytes>(r[0]) == h) out.push_back(r);
    }
    return out;
  };
  auto text = [&](const Value& handle) {
    auto rows = Rows("SELECT text FROM x(@p1)", {handle});
    return rows.empty() ? std::string("<none>") : std::get<std::string>(rows[0][0]);
  };
  Advance(50);
  auto rows = Rows("SELECT stats WHERE t > @p1");
  // Statement rows by batch: three of the batch, one variant, one evicted
  // plan, one recompiled, the slow one, ad-hoc families, invalid rows and
  // the statement itself.
  std::map<std::string, std::vector<std::vector<Value>>> batches;
  // Rows are grouped by the batch text behind their handle, so the three statements of one batch
  // end up together.
  for (auto& r : rows) batches[text(r[0])].push_back(r);
  const auto& batch =
      batches["SELECT a FROM t WHERE x = 1;\nUPDATE t SET y = 2;\nSELECT a FROM t WHERE x = 1"];
  ASSERT_THAT(batch, SizeIs(3));
  // Offsets are twice the character position: the first statement's 27 characters end at 54,
  // UPDATE starts at character 29 and so at 58, the repeat starts at character 49 and so at 98.
  EXPECT_EQ(batch[0][1], Value(int64_t{0}));
  EXPECT_EQ(batch[0][2], Value(int64_t{54}));
  EXPECT_EQ(batch[1][1], Value(int64_t{58}));
  EXPECT_EQ(batch[2][1], Value(int64_t{98}));
  // The same statement twice: one hash, one creation time, two offsets.
  EXPECT_EQ(batch[0][3], batch[2][3]);
  EXPECT_EQ(batch[0][4], batch[2][4]);
  EXPECT_NE(batch[0][3], batch[1][3]);
  // A literal variant in a batch of its own shares the query_hash.
  const auto& variant = batches["SELECT a FROM t WHERE x = 7"];
  ASSERT_THAT(variant, SizeIs(1));
  EXPECT_EQ(variant[0][3], batch[0][3]);
  EXPECT_NE(variant[0][0], batch[0][0]);
  // The agent's own statement is there.
  EXPECT_THAT(batches["SELECT stats WHERE t > @p1"], SizeIs(1));
  // Invalid rows: creation after the last execution, no executions, no time.
  int invalid = 0;
  // Only rows without text are checked; each of the three conditions alone makes a row invalid,
  // and exactly invalid_rows of them must match.
  for (auto& r : batches["<none>"]) {
    if (std::get<DateTime>(r[4]) > std::get<DateTime>(r[5]) || r[6] == Value(int64_t{0}) ||
        r[7] == Value(int64_t{0})) {
      ++invalid;
    }
  }
  EXPECT_EQ(invalid, 3);
  // Ad-hoc families cached in the last 12 s: 2 a second; their texts differ.
  int adhoc = 0;
  // Each distinct family text is one map key, so this counts families, not rows; the test expects
  // 25.
  for (auto& [t, r] : batches) adhoc += t.starts_with("SELECT name, total FROM dbo.adhoc_") ? 1 : 0;
  EXPECT_EQ(adhoc, 25);
  // Times are the server's local time, two hours ahead.
  const Value local = Value(
      DateTimeFromUnixNanos((clock_.Now() + std::chrono::hours(2)).time_since_epoch().count()));
  // GETDATE has datetime precision, so the expected local time is rounded to 1/300 s first.
  EXPECT_EQ(Rows("SELECT GETDATE()")[0][0],
            Value(RoundToDatetimeForTest(std::get<DateTime>(local))));

  // Eviction at 90 s: no rows, no text; back at 100 s as a new plan.
  const Bytes evicted = std::get<Bytes>(batches["SELECT b FROM evicted"][0][0]);
  const Value createdBefore = batches["SELECT b FROM evicted"][0][4];
  // With evict_every 100 and evicted_for 10 the plan is gone from 90 s to 100 s; at 95 s neither
  // stats nor text are found by its handle.
  Advance(45);  // 95 s
  EXPECT_THAT(byHandle(evicted), IsEmpty());
  EXPECT_EQ(text(Value(evicted)), "<none>");
  Advance(10);  // 105 s
  auto back = byHandle(evicted);
  ASSERT_THAT(back, SizeIs(1));
  EXPECT_GT(std::get<DateTime>(back[0][4]), std::get<DateTime>(createdBefore));
  // It came back at 100 s and ran 1 + 1/s × 5 s = 6 times by 105 s.
  EXPECT_EQ(back[0][6], Value(int64_t{6}));  // counting again from its new creation
  // The recompiled plan: a new creation time, counters from zero, same handle.
  auto re = batches["SELECT c FROM recompiled"];
  auto now = byHandle(std::get<Bytes>(re[0][0]));
  ASSERT_THAT(now, SizeIs(1));
  EXPECT_GT(std::get<DateTime>(now[0][4]), std::get<DateTime>(re[0][4]));
  // After the recompile at 100 s, the handle stays the same, the creation time is later, and the
  // count is below what it was at 50 s.
  EXPECT_LT(std::get<int64_t>(now[0][6]), std::get<int64_t>(re[0][6]));
  // Ad-hoc families that went cold left the cache with their texts.
  EXPECT_EQ(text(Value(std::get<Bytes>(
                batches["SELECT name, total FROM dbo.adhoc_dc WHERE id = 42"][0][0]))),
            "<none>");

  // The long execution: one every 10 s, 3 s each; at 105 s the eleven
  // started at 0, 10, ..., 100 have ended.
  const Bytes slowHandle = std::get<Bytes>(batches["SELECT d FROM slow"][0][0]);
  auto slow = byHandle(slowHandle);
  ASSERT_THAT(slow, SizeIs(1));
  EXPECT_EQ(slow[0][6], Value(int64_t{11}));
  Advance(6);  // 111 s: the one started at 110 runs; its start shows, its counters do not
  slow = byHandle(slowHandle);
  // A running execution moves the last execution time (column 5) to its start, but the count rises
  // only when it ends.
  EXPECT_EQ(slow[0][6], Value(int64_t{11}));
  const Value started = slow[0][5];
  EXPECT_GT(std::get<DateTime>(started), std::get<DateTime>(batches["SELECT d FROM slow"][0][5]));
  Advance(3);  // 114 s: it ended
  slow = byHandle(slowHandle);
  EXPECT_EQ(slow[0][6], Value(int64_t{12}));
  // The finished run keeps its start as the last execution time, so column 5 holds when an
  // execution began, not when it ended.
  EXPECT_EQ(slow[0][5], started);

  // At 500 s the server's clock goes back an hour: new times are below the
  // old ones.
  Advance(500 - 114 - 1);
  const DateTime before = std::get<DateTime>(Rows("SELECT GETDATE()")[0][0]);
  Advance(2);
  const DateTime after = std::get<DateTime>(Rows("SELECT GETDATE()")[0][0]);
  EXPECT_LT(after, before);
}

TEST_F(EngineTest, ProcesslistShowsTheAgentAndTheWorkload) {
  Load(R"j({
    "processlist": {"requests": 5, "texts": ["SELECT 1 FROM a", "(@P1 int)SELECT 2 FROM b WHERE c = @P1"],
                    "logins": ["app"], "addresses": [null, "10.0.0.1"], "databases": ["Sales"],
                    "statuses": ["running", "suspended"]},
    "statements": [
      {"name": "pl", "text": "SELECT pl", "generator": "processlist"},
      {"name": "pld", "text": "SELECT pld", "generator": "processlist", "with_database": true},
      {"name": "plan", "text": "SELECT plan(@p1)", "generator": "query_plan"}]})j");
  // With with_database each row has a thirteenth column holding the database; there are 5 workload
  // requests plus the agent's own request, which comes first.
  ExecResult r = Run("SELECT pld");
  ASSERT_THAT(r.results, SizeIs(1));
  ASSERT_THAT(r.results[0].columns, SizeIs(13));
  auto rows = r.results[0].rows;
  ASSERT_THAT(rows, SizeIs(6));
  // The agent's own request comes first, with its statement text.
  EXPECT_EQ(rows[0][1], Value(int64_t{51}));
  EXPECT_EQ(rows[0][5], Value(std::string("running")));
  EXPECT_EQ(rows[0][11], Value(std::string("SELECT pld")));
  EXPECT_EQ(rows[0][12], Value(std::string("master")));
  std::set<std::string> texts, addresses;
  // Twenty rounds a second apart give the rotating texts and addresses time to show; a null
  // address must appear as SQL NULL.
  for (int round = 0; round < 20; ++round, Advance(1)) {
    for (const auto& row : Rows("SELECT pl")) {
      ASSERT_THAT(row, SizeIs(12));
      texts.insert(std::get<std::string>(row[11]));
      addresses.insert(IsNull(row[2]) ? "NULL" : std::get<std::string>(row[2]));
      // Column 6 is never later than column 0 in any row.
      EXPECT_LE(std::get<DateTime>(row[6]), std::get<DateTime>(row[0]));
    }
  }
  EXPECT_TRUE(texts.count("(@P1 int)SELECT 2 FROM b WHERE c = @P1"));
  EXPECT_TRUE(addresses.count("NULL"));
  // A workload request's plan can be fetched by its handle.
  auto plan = Rows("SELECT plan(@p1)", {rows[1][7]});
  ASSERT_THAT(plan, SizeIs(1));
  EXPECT_THAT(std::get<std::string>(plan[0][0]), HasSubstr("<ShowPlanXML"));
}

TEST_F(EngineTest, Logins) {
  // Login "mon" has the default database Sales; "off" always fails, "wait" never gets a reply, and
  // any other user is unknown.
  Load(R"j({"server": {"databases": ["master", "Sales"]},
    "logins": [{"user": "mon", "password": "pw", "database": "Sales"},
               {"user": "off", "fail": true}, {"user": "wait", "hang": true}]})j");
  struct Case {
    const char* user;
    const char* password;
    const char* database;
    LoginDecision::Action action;
    std::vector<int> errors;
    const char* db;
  };
  // User names match without regard to case ("MON" is accepted) but passwords with it ("PW" is
  // rejected); an empty database means the login's default, and an unknown one yields two error
  // numbers, in that order.
  const Case cases[] = {
      {"mon", "pw", "", LoginDecision::Action::kAccept, {}, "Sales"},
      {"MON", "pw", "master", LoginDecision::Action::kAccept, {}, "master"},
      {"mon", "PW", "", LoginDecision::Action::kReject, {18456}, ""},
      {"mon", "pw", "Nope", LoginDecision::Action::kReject, {4060, 18456}, ""},
      {"off", "", "", LoginDecision::Action::kReject, {18456}, ""},
      {"wait", "", "", LoginDecision::Action::kHang, {}, ""},
      {"who", "", "", LoginDecision::Action::kReject, {18456}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    Login7 l;
    l.user_name = c.user;
    l.password = c.password;
    l.database = c.database;
    LoginDecision d = engine_->Login(l);
    EXPECT_EQ(d.action, c.action);
    std::vector<int> numbers;
    for (const auto& e : d.errors) numbers.push_back(e.number);
    EXPECT_EQ(numbers, c.errors);
    // The database is only meaningful when the login is accepted.
    if (c.action == LoginDecision::Action::kAccept) {
      EXPECT_EQ(d.database, c.db);
    }
  }
}

TEST_F(EngineTest, BuiltInStatementsAndServerProperties) {
  Load(R"j({"server": {"databases": ["master", "Sales"]},
           "properties": {"Edition": "Developer Edition (64-bit)", "EngineEdition": 3,
                          "ResourceLastUpdateDateTime": {"datetime": "2024-01-11 16:49:05"}}})j");
  // SET statements succeed with no result set; USE accepts a bracketed name and reports the new
  // database, or gives an error for a database the server does not list.
  EXPECT_TRUE(Run("set textsize 2147483647 ").results.empty());
  EXPECT_EQ(Run("SET TRANSACTION ISOLATION LEVEL READ COMMITTED").kind, ExecResult::Kind::kOk);
  EXPECT_EQ(Run("USE [Sales]").new_database, "Sales");
  EXPECT_EQ(Run("USE Nope").error.number, 911);
  EXPECT_EQ(Rows("SELECT 1")[0][0], Value(int64_t{1}));
  // A statement the scenario does not know gives an error result, not a dropped connection.
  ExecResult unknown = Run("SELECT * FROM nowhere");
  EXPECT_EQ(unknown.kind, ExecResult::Kind::kError);
  EXPECT_EQ(unknown.error.number, 50000);

  // The marker prefix is dropped by normalization, so this query is answered as a union of server
  // properties: a property the scenario lacks (InstanceName) comes back NULL, and a {"datetime":
  // ...} value becomes a DateTime.
  ExecResult props = Run(
      "/*zvopts=sampleexplain*/ SELECT 'Edition' AS Property, SERVERPROPERTY('Edition') AS Value\n"
      "UNION ALL\nSELECT 'EngineEdition', SERVERPROPERTY('EngineEdition')\nUNION ALL\n"
      "SELECT 'InstanceName', SERVERPROPERTY('InstanceName')\nUNION ALL\n"
      "SELECT 'ResourceLastUpdateDateTime', SERVERPROPERTY('ResourceLastUpdateDateTime')");
  ASSERT_THAT(props.results, SizeIs(1));
  const ResultSet& rs = props.results[0];
  ASSERT_THAT(rs.columns, SizeIs(2));
  EXPECT_EQ(rs.columns[0].name, "Property");
  EXPECT_EQ(rs.columns[1].type.kind, TypeKind::kSqlVariant);
  ASSERT_THAT(rs.rows, SizeIs(4));
  EXPECT_EQ(rs.rows[0][1], Value(std::string("Developer Edition (64-bit)")));
  EXPECT_EQ(rs.rows[1][1], Value(int64_t{3}));
  EXPECT_TRUE(IsNull(rs.rows[2][1]));
  EXPECT_EQ(rs.rows[3][1], Value(DateTimeFromCivil(2024, 1, 11, 16, 49, 5)));
  EXPECT_EQ(Rows("SELECT SERVERPROPERTY('EngineEdition')")[0][0], Value(int64_t{3}));
}

TEST(DefaultScenarioTest, ParsesAndPrints) {
  // The default scenario has at least 16 statements and exactly 44 properties, and its JSON form
  // parses back without error.
  Scenario s = DefaultScenario();
  EXPECT_GE(s.statements.size(), 16u);
  EXPECT_EQ(s.properties.size(), 44u);
  auto again = ParseScenario(DefaultScenarioJson());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // Any login is accepted.
  ManualClock clock;
  // The scenario is moved into the Engine, so s must not be used after this line.
  Engine e(std::move(s), clock);
  Login7 l;
  l.user_name = "anyone";
  l.password = "anything";
  EXPECT_EQ(e.Login(l).action, LoginDecision::Action::kAccept);
}

TEST_F(EngineTest, AValueChangesOnceAtItsTime) {
  // A change value switches once at its time: before 30 s it is the number 8, from 30 s on the
  // string "4"; the sql_variant column takes both.
  Load(R"j({"statements": [{"name": "c", "text": "SELECT c", "columns": [["v", "sql_variant"]],
             "rows": [[{"change": {"from": 8, "to": "4", "at": 30}}]]}]})j");
  EXPECT_EQ(Rows("SELECT c")[0][0], Value(int64_t{8}));
  Advance(29.9);
  EXPECT_EQ(Rows("SELECT c")[0][0], Value(int64_t{8}));
  Advance(0.1);
  EXPECT_EQ(Rows("SELECT c")[0][0], Value(std::string("4")));
  Advance(1000);
  EXPECT_EQ(Rows("SELECT c")[0][0], Value(std::string("4")));
}

TEST_F(EngineTest, RestartsAndResetsBringCountersNearZero) {
  // Counter w starts at 1000000 and grows 10/s, f starts at 5000 and grows 1/s; at 10 s they read
  // 1000100 and 5010.
  Load(R"j({"statements": [
      {"name": "w", "text": "SELECT w", "columns": [["n", "bigint"]],
       "rows": [[{"counter": {"start": 1000000, "rate": 10}}]]},
      {"name": "f", "text": "SELECT f", "columns": [["n", "bigint"]],
       "rows": [[{"counter": {"start": 5000, "rate": 1}}]]}],
    "faults": [{"kind": "reset", "statement": "w", "at": 20},
               {"kind": "restart", "at": 100}]})j");
  Advance(10);
  EXPECT_EQ(Rows("SELECT w")[0][0], Value(int64_t{1000100}));
  EXPECT_EQ(Rows("SELECT f")[0][0], Value(int64_t{5010}));
  // The reset clears the one view's counters only.
  Advance(15);
  // The reset at 20 s restarts w from zero, not from its start value: 10/s × 5 s = 50, while f
  // goes on to 5025.
  EXPECT_EQ(Rows("SELECT w")[0][0], Value(int64_t{50}));
  EXPECT_EQ(Rows("SELECT f")[0][0], Value(int64_t{5025}));
  // A restart starts every counter from zero, not from its start value.
  Advance(77);
  // At 102 s, two seconds after the restart, both counters have restarted from zero: 10 × 2 = 20
  // and 1 × 2 = 2.
  EXPECT_EQ(Rows("SELECT w")[0][0], Value(int64_t{20}));
  EXPECT_EQ(Rows("SELECT f")[0][0], Value(int64_t{2}));
}

TEST_F(EngineTest, ALoginWithoutViewServerStateIsDeniedTheServersViews) {
  // The "*" login stands for every other user, so the fixture's "mon" is accepted with full
  // rights.
  Load(R"j({"logins": [{"user": "limited", "view_server_state": false}, {"user": "*"}],
    "processlist": {"requests": 3, "texts": ["SELECT 1"]},
    "statements": [
      {"name": "waits", "text": "SELECT w FROM sys.dm_os_wait_stats", "columns": [["w", "int"]],
       "rows": [[1]], "requires_view_server_state": true},
      {"name": "config", "text": "SELECT c FROM sys.configurations", "columns": [["c", "int"]],
       "rows": [[2]]},
      {"name": "pl", "text": "SELECT p", "generator": "processlist"}]})j");
  // Built by hand so the request comes from "limited" on spid 52 instead of the fixture's
  // identity.
  ExecRequest r;
  r.spid = 52;
  r.login = "limited";
  r.text = "SELECT w FROM sys.dm_os_wait_stats";
  ExecResult denied = engine_->Execute(r);
  ASSERT_EQ(denied.kind, ExecResult::Kind::kError);
  EXPECT_EQ(denied.error.number, 300);
  EXPECT_EQ(denied.error.severity, 14);
  EXPECT_EQ(denied.error.text,
            "VIEW SERVER STATE permission was denied on object 'server', database 'master'.");
  r.text = "SELECT c FROM sys.configurations";
  EXPECT_EQ(engine_->Execute(r).kind, ExecResult::Kind::kOk);
  // Without the permission, the processlist shows only the caller's own request (spid 52), not the
  // three workload requests.
  r.text = "SELECT p";
  ExecResult own = engine_->Execute(r);
  ASSERT_EQ(own.kind, ExecResult::Kind::kOk);
  ASSERT_THAT(own.results[0].rows, SizeIs(1));
  EXPECT_EQ(own.results[0].rows[0][1], Value(int64_t{52}));
  // Other logins see the whole server.
  EXPECT_THAT(Rows("SELECT w FROM sys.dm_os_wait_stats"), SizeIs(1));
  // Three workload requests plus the caller's own.
  EXPECT_THAT(Rows("SELECT p"), SizeIs(4));
}

TEST_F(EngineTest, PerformanceCountersAreSummedAsTheAgentsStatementSays) {
  // Each row is object, counter, instance, value and type; the generator returns fewer rows than
  // these entries, one per object and counter that the test expects.
  Load(R"j({
    "performance_counters": [
      ["SQLServer:Databases", "Transactions/sec", "Sales", 30, 272696576],
      ["SQLServer:Databases", "Transactions/sec", "master", 12, 272696576],
      ["SQLServer:Databases", "Transactions/sec", "_Total", 42, 272696576],
      ["SQLServer:Databases", "Log Growths", "Sales", 0, 65792],
      ["SQLServer:Wait Statistics", "Lock waits", "Average wait time (ms)", 15, 1073874176],
      ["SQLServer:Wait Statistics", "Lock waits", "Cumulative wait time (ms) per second", 9000, 272696576],
      ["SQLServer:Wait Statistics", "Lock waits", "Waits in progress", 2, 65792],
      ["SQLServer:Wait Statistics", "Lock waits", "Waits started per second", 700, 272696576],
      ["SQLServer:Memory Node", "Total Node Memory (KB)", "000", 100, 65792],
      ["SQLServer:Memory Node", "Total Node Memory (KB)", "001", 50, 65792],
      ["SQLServer:Locks", "Lock Requests/sec", "_Total", 5, 272696576],
      ["MSSQL$POOL:Transactions", "Transactions", "", 3, 65792]],
    "statements": [
      {"name": "pc", "text": "SELECT counters", "generator": "performance_counters"},
      {"name": "pc azure", "text": "SELECT azure counters", "generator": "performance_counters",
       "object_prefix": "MSSQL$"}]})j");
  ExecResult r = Run("SELECT counters");
  ASSERT_EQ(r.kind, ExecResult::Kind::kOk);
  const auto& rs = r.results[0];
  ASSERT_THAT(rs.columns, SizeIs(4));
  // Both name columns are nchar(128), so their values come padded with spaces to 128 characters.
  EXPECT_EQ(FormatSqlType(rs.columns[0].type), "nchar(128)");
  EXPECT_EQ(FormatSqlType(rs.columns[1].type), "nchar(128)");
  std::vector<std::tuple<std::string, std::string, int64_t, int64_t>> got;
  for (const auto& row : rs.rows) {
    std::string object = std::get<std::string>(row[0]);
    std::string counter = std::get<std::string>(row[1]);
    EXPECT_EQ(object.size(), 128u);
    EXPECT_EQ(counter.size(), 128u);
    // Strips the padding before comparing; an all-space value would be emptied, since npos + 1
    // wraps to 0.
    object.erase(object.find_last_not_of(' ') + 1);
    counter.erase(counter.find_last_not_of(' ') + 1);
    got.emplace_back(object, counter, std::get<int64_t>(row[2]), std::get<int64_t>(row[3]));
  }
  // Transactions/sec takes only the _Total instance (42, not 30 + 12 + 42), Lock waits takes the
  // "Waits started per second" instance, and Memory Node sums its instances, 100 + 50 = 150; the
  // other entries give no row.
  EXPECT_THAT(got, ::testing::ElementsAre(
                       std::tuple("SQLServer:Databases", "Transactions/sec", 42, 272696576),
                       std::tuple("SQLServer:Wait Statistics", "Lock waits", 700, 272696576),
                       std::tuple("SQLServer:Memory Node", "Total Node Memory (KB)", 150, 65792)));
  // With object_prefix "MSSQL$" only the object with that prefix is returned.
  ExecResult azure = Run("SELECT azure counters");
  ASSERT_EQ(azure.kind, ExecResult::Kind::kOk);
  ASSERT_THAT(azure.results[0].rows, SizeIs(1));
  EXPECT_EQ(azure.results[0].rows[0][2], Value(int64_t{3}));
}

}  // namespace
}  // namespace zv::mssqlsim

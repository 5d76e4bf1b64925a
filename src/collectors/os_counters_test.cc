/*
 * Tests the counter-name digest, its cache, both statements and both workers against
 * CollectorTest's fake database and manual clock. Each worker case answers the exact statement the
 * worker builds and runs the worker over queued ticks. It then checks the samples sent, the
 * warning lines and the check-in status.
 */
#include "collectors/os_counters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "collectors/collectors_testing.h"

namespace zv::collectors {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kMarker;
using testing::kTick;
using testing::Points;
using testing::PointsOf;
using ::testing::SizeIs;
using V = db::Value;

// nchar(128), as the server pads object and counter names.
V NChar(std::string s) {
  // Pads to 128 bytes with blanks (a longer text would be cut), so the rows exercise TrimSpace.
  s.resize(128, ' ');
  return V(std::move(s));
}
V I(int64_t i) { return V(i); }

// Units come from the last parenthesised group at the end of the name. "(s)" inside a name becomes
// "s", "/sec" is dropped, and a unit like "KB/s" scrubs to kb_s.
TEST(CounterNameTest, DigestsServerCounterNames) {
  struct Case {
    const char* raw;
    CounterName want;
  } cases[] = {
      {"Transactions/sec", {"transactions", ""}},
      {"Log Bytes Flushed/sec", {"log_bytes_flushed", ""}},
      {"Data File(s) Size (KB)", {"data_files_size", "kb"}},
      {"Lock Wait Time (ms)", {"lock_wait_time", "ms"}},
      {"Version Generation rate (KB/s)", {"version_generation_rate", "kb_s"}},
      {"Pressure evictions (pages/sec)", {"pressure_evictions", "pages_sec"}},
      {"Avg. Length of Batched Writes", {"avg_length_of_batched_writes", ""}},
      {"Total Server Memory (KB)                              ", {"total_server_memory", "kb"}},
      {"Log File(s) Used Size ( KB )", {"log_files_used_size", "kb"}},
      // Skipped: a "(" not at the end, unbalanced or nested groups, blanks.
      {"File(s) in use", {}},
      {"(s) odd", {}},
      {"Log Growths)", {}},
      {"Usage (a)(b)", {}},
      {"     ", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(DigestCounterName(c.raw), c.want);
  }
}

// Skipped names are cached too, as the size of 2 shows; the equal addresses show that a second Get
// does not digest again.
TEST(CounterNameTest, TheCacheJudgesEachNameOnce) {
  CounterNameCache cache;
  const CounterName& a = cache.Get("Transactions/sec");
  const CounterName& skipped = cache.Get("File(s) in use");
  EXPECT_EQ(a.counter, "transactions");
  EXPECT_TRUE(skipped.counter.empty());
  EXPECT_EQ(&cache.Get("Transactions/sec"), &a);
  EXPECT_EQ(&cache.Get("File(s) in use"), &skipped);
  EXPECT_EQ(cache.size(), 2u);
}

// The prefix needs the exact Edition text; a missing Edition counts as non-Azure.
TEST(PerformanceCountersStatementTest, PrefixByEdition) {
  EXPECT_EQ(ObjectPrefix({{"Edition", "SQL Azure"}}), "MSSQL$");
  EXPECT_EQ(ObjectPrefix({{"Edition", "SQL Azure "}}), "SQLServer:");
  EXPECT_EQ(ObjectPrefix({{"Edition", "Developer Edition (64-bit)"}}), "SQLServer:");
  EXPECT_EQ(ObjectPrefix({}), "SQLServer:");
  // The full text is pinned because the fake database answers only this exact statement, marker in
  // front.
  EXPECT_EQ(PerformanceCountersStatement("SQLServer:"),
            "SELECT object_name, counter_name, SUM(cntr_value) AS v, cntr_type FROM "
            "sys.dm_os_performance_counters WHERE "
            "SUBSTRING(object_name,CHARINDEX(':',object_name)+1,99) IN ('Databases','General "
            "Statistics','Memory Broker Clerks','Memory Node','Transactions','Wait Statistics') "
            "AND object_name LIKE 'SQLServer:%' AND cntr_type IN "
            "(65536,65792,272696320,272696576) AND counter_name IS NOT NULL  AND cntr_value <> 0 "
            "AND instance_name <> '_Total' AND "
            "(SUBSTRING(object_name,CHARINDEX(':',object_name)+1,99) <> 'Wait Statistics' OR "
            "instance_name = 'Waits started per second') GROUP BY object_name, counter_name, "
            "cntr_type");
  EXPECT_THAT(PerformanceCountersStatement("MSSQL$"),
              ::testing::HasSubstr("AND object_name LIKE 'MSSQL$%' AND"));
}

class OsCountersTest : public testing::CollectorTest {
 protected:
  // A non-Azure snapshot is in place before the worker starts, so WaitForVars returns at once and
  // the prefix is SQLServer:.
  void SetUp() override { store_.SetVars({{"Edition", "Developer Edition (64-bit)"}}); }
  // Must equal what the worker builds, or Answer would set up a statement that is never queried.
  std::string Statement() const { return PerformanceCountersStatement("SQLServer:"); }
  void RunCounters(int ticks, checkin::State& state) {
    RunTicks([this](const Env& env, TickQueue& t,
                    checkin::State& s) { getOsPerformanceCounters(env, t, s, store_, cache_); },
             ticks, state);
  }

  VarsStore store_;
  CounterNameCache cache_;
};

TEST_F(OsCountersTest, PerformanceCounters) {
  // Rows are not filtered by object here: "SQLServer:Locks" is outside kPerformanceObjects yet
  // still gives a point, since only the statement filters objects.
  struct Case {
    const char* name;
    std::vector<std::vector<V>> rows;
    // A later row that digests to the same name, such as "transactions " after "Transactions", is
    // expected to replace the earlier point, so 13 is kept.
    Points want;
    // Lines as the error-state logger writes them: task, key in parentheses (empty for errors made
    // by Errorf), then the message.
    std::vector<std::string> warnings;
  } cases[] = {
      {"kilobytes become bytes; raw values are gauges",
       {{NChar("SQLServer:Memory Node"), NChar("Total Server Memory (KB)"), I(2), I(65792)}},
       {{"mssql.perf_counters.memory_node.total_server_memory.bytes", {2048, 'g'}}},
       {}},
      {"running counts are derives, other units are dropped",
       {{NChar("SQLServer:Databases"), NChar("Transactions/sec"), I(100), I(272696576)},
        {NChar("SQLServer:Wait Statistics"), NChar("Lock waits"), I(7), I(272696320)},
        {NChar("SQLServer:Locks"), NChar("Lock Wait Time (ms)"), I(9), I(65536)}},
       {{"mssql.perf_counters.databases.transactions", {100, 'd'}},
        {"mssql.perf_counters.wait_statistics.lock_waits", {7, 'd'}},
        {"mssql.perf_counters.locks.lock_wait_time", {9, 'g'}}},
       {}},
      {"values of 0 or less and skipped names give no point",
       {{NChar("SQLServer:Databases"), NChar("Log Growths"), I(-3), I(65792)},
        {NChar("SQLServer:Databases"), NChar("File(s) in use"), I(3), I(65792)},
        {NChar("SQLServer:General Statistics"), NChar("User Connections"), I(210), I(65792)}},
       {{"mssql.perf_counters.general_statistics.user_connections", {210, 'g'}}},
       {}},
      {"an object name without a colon is taken whole",
       {{NChar("Custom Object"), NChar("Things/sec"), I(5), I(272696576)}},
       {{"mssql.perf_counters.custom_object.things", {5, 'd'}}},
       {}},
      {"an unknown counter type skips its row, and only its row",
       {{NChar("SQLServer:Wait Statistics"), NChar("Lock waits"), I(40), I(1073874176)},
        {NChar("SQLServer:Transactions"), NChar("Transactions"), I(12), I(65792)}},
       {{"mssql.perf_counters.transactions.transactions", {12, 'g'}}},
       {"getOsPerformanceCounters error (): unsupported cntr_type 1073874176"}},
      {"a later row of the same name replaces an earlier one",
       {{NChar("SQLServer:Transactions"), NChar("Transactions"), I(12), I(65792)},
        {NChar("SQLServer:Transactions"), NChar("transactions "), I(13), I(65792)}},
       {{"mssql.perf_counters.transactions.transactions", {13, 'g'}}},
       {}},
      {"nothing found",
       {},
       {},
       {"getOsPerformanceCounters error (): getOsPerformanceCounters didn't find any counter"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case answers the same statement anew, replacing the result of the case before.
    Answer(Statement(), {"object_name", "counter_name", "v", "cntr_type"}, c.rows);
    auto state = State("getOsPerformanceCounters");
    // One tick, so at most one sample is expected.
    RunCounters(1, *state);
    auto sent = Sent();
    if (c.want.empty()) {
      EXPECT_THAT(sent, IsEmpty());
    } else {
      ASSERT_THAT(sent, SizeIs(1));
      EXPECT_EQ(PointsOf(sent[0]), c.want);
    }
    EXPECT_EQ(Warnings(), c.warnings);
    // Even the unknown-type and nothing-found cases, which log a line, are expected to leave the
    // check-in OK.
    EXPECT_EQ(CheckinStatus("getOsPerformanceCounters"), "OK");
    // cache_ persists across cases, but the warnings are cleared so that each case sees only its
    // own lines.
    ClearWarnings();
  }
}

TEST_F(OsCountersTest, PerformanceCountersFailure) {
  // Two ticks fail the same way, yet the test expects a single warning line.
  Fail(Statement(), testing::PermissionDenied());
  auto state = State("getOsPerformanceCounters");
  RunCounters(2, *state);
  EXPECT_THAT(Sent(), IsEmpty());
  EXPECT_THAT(Warnings(), SizeIs(1));
  EXPECT_EQ(CheckinStatus("getOsPerformanceCounters"), "Error");
}

TEST_F(OsCountersTest, AStopWhileWaitingForVariablesEndsTheTask) {
  // A store that is never given variables, so only the closed queue can end the wait.
  VarsStore never;
  auto state = State("getOsPerformanceCounters");
  TickQueue ticks(3);
  // The worker takes this tick and drops it; the closed queue then ends WaitForVars.
  ASSERT_TRUE(ticks.TrySend(kTick));
  ticks.Close();
  getOsPerformanceCounters(env_, ticks, *state, never, cache_);
  // No statement reached the database, not even one with a default prefix.
  EXPECT_THAT(db_.Calls(), IsEmpty());
  // Still "Started": the worker returned without reporting to check-in.
  EXPECT_EQ(CheckinStatus("getOsPerformanceCounters"), "Started");
}

TEST_F(OsCountersTest, PollingStartsWithTheFirstVariablesAndTheirEdition) {
  VarsStore later;
  const std::string azure = PerformanceCountersStatement("MSSQL$");
  Answer(azure, {"object_name", "counter_name", "v", "cntr_type"},
         {{NChar("MSSQL$POOL:Transactions"), NChar("Transactions"), I(3), I(65792)}});
  auto state = State("getOsPerformanceCounters");
  // Capacity 1: each Send blocks until the worker has taken the tick before it.
  TickQueue ticks(1);
  // The worker runs on its own thread so the test can feed ticks while it waits for variables.
  std::thread worker([&] { getOsPerformanceCounters(env_, ticks, *state, later, cache_); });
  ASSERT_TRUE(ticks.Send(kTick));
  ASSERT_TRUE(ticks.Send(kTick + std::chrono::seconds(1)));  // the first one was taken
  // The Azure edition arrives after the first tick was taken, so any poll must use the MSSQL$
  // prefix.
  later.SetVars({{"Edition", "SQL Azure"}});
  ASSERT_TRUE(ticks.Send(kTick + std::chrono::seconds(2)));
  // Closing lets the worker drain what is queued and return, so join does not hang.
  ticks.Close();
  worker.join();
  // Ticks before the variables poll nothing; the last one (or the one
  // still queued) polls with the edition's prefix.
  ASSERT_THAT(db_.Calls(), ::testing::Not(IsEmpty()));
  // No call with the SQLServer: statement, so the prefix comes from the snapshot and not from a
  // default.
  for (const auto& c : db_.Calls()) EXPECT_EQ(c.query, kMarker + azure);
  auto sent = Sent();
  ASSERT_THAT(sent, ::testing::Not(IsEmpty()));
  EXPECT_EQ(PointsOf(sent.back()),
            (Points{{"mssql.perf_counters.transactions.transactions", {3, 'g'}}}));
}

TEST_F(OsCountersTest, SysInfo) {
  // Pinned because the fake answers only this exact text, and the scan order follows it.
  EXPECT_EQ(SysInfoStatement(),
            "SELECT committed_kb, committed_target_kb, max_workers_count, ms_ticks, "
            "process_kernel_time_ms, process_user_time_ms, scheduler_count, "
            "scheduler_total_count, sqlserver_start_time_ms_ticks FROM sys.dm_os_sys_info");
  // Column names in statement order; the row values below line up with them.
  const std::vector<std::string> cols = {
      "committed_kb",    "committed_target_kb",    "max_workers_count",
      "ms_ticks",        "process_kernel_time_ms", "process_user_time_ms",
      "scheduler_count", "scheduler_total_count",  "sqlserver_start_time_ms_ticks"};
  struct Case {
    const char* name;
    // V() is a NULL column: it scans to an empty slot and gives no point.
    std::vector<std::vector<V>> rows;
    // committed_kb stays 1000; unlike the counters, kilobyte figures here are not turned into
    // bytes.
    Points want;
    std::vector<std::string> warnings;
    // Expected check-in status: a row with nothing above 0 is an Error without a log line, and a
    // missing row is an Error with one.
    const char* status;
  } cases[] = {
      {"every column, values unchanged",
       {{I(1000), I(2000), I(576), I(9000000), I(31), I(440), I(8), I(19), I(4000)}},
       {{"mssql.status.committed_kb", {1000, 'g'}},
        {"mssql.status.committed_target_kb", {2000, 'g'}},
        {"mssql.status.max_workers_count", {576, 'g'}},
        {"mssql.status.ms_ticks", {9000000, 'g'}},
        {"mssql.status.process_kernel_time_ms", {31, 'd'}},
        {"mssql.status.process_user_time_ms", {440, 'd'}},
        {"mssql.status.scheduler_count", {8, 'g'}},
        {"mssql.status.scheduler_total_count", {19, 'g'}},
        {"mssql.status.sqlserver_start_time_ms_ticks", {4000, 'g'}}},
       {},
       "OK"},
      {"NULL and 0 are left out",
       {{V(), I(0), I(576), V(), V(), I(0), I(8), V(), V()}},
       {{"mssql.status.max_workers_count", {576, 'g'}}, {"mssql.status.scheduler_count", {8, 'g'}}},
       {},
       "OK"},
      {"nothing above 0: a check-in error, no log line",
       {{V(), I(0), V(), V(), V(), I(0), V(), V(), V()}},
       {},
       {},
       "Error"},
      {"no row", {}, {}, {"getOsSysInfo error (): sql: no rows in result set"}, "Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(SysInfoStatement(), cols, c.rows);
    auto state = State("getOsSysInfo");
    // One tick at kTick, whose seconds become the sample's timestamp.
    RunTicks(getOsSysInfo, 1, *state);
    auto sent = Sent();
    if (c.want.empty()) {
      EXPECT_THAT(sent, IsEmpty());
    } else {
      ASSERT_THAT(sent, SizeIs(1));
      EXPECT_EQ(PointsOf(sent[0]), c.want);
      EXPECT_EQ(sent[0].Timestamp.seconds(), 1'700'000'000u);
    }
    EXPECT_EQ(Warnings(), c.warnings);
    EXPECT_EQ(CheckinStatus("getOsSysInfo"), c.status);
    // No rows are left open in any case: the worker closes the result on every path, including the
    // no-row one.
    EXPECT_EQ(db_.OpenRows(), 0);
    ClearWarnings();
  }
}

TEST_F(OsCountersTest, SysInfoFailure) {
  Fail(SysInfoStatement(), testing::PermissionDenied());
  auto state = State("getOsSysInfo");
  // Three failing ticks, yet only one warning line is expected.
  RunTicks(getOsSysInfo, 3, *state);
  EXPECT_THAT(Sent(), IsEmpty());
  // The line carries the error's digest key and its message.
  EXPECT_THAT(Warnings(),
              ElementsAre("getOsSysInfo error (" + testing::LoggedKey(testing::PermissionDenied()) +
                          "): " + testing::PermissionDenied().message()));
  EXPECT_EQ(CheckinStatus("getOsSysInfo"), "Error");
  // The first query ran with the worker's statement timeout.
  EXPECT_EQ(db_.Calls()[0].options.timeout, kStatementTimeout);
}

}  // namespace
}  // namespace zv::collectors

/*
 * Checks the four server-metric workers against a fake database, where each answer is a statement
 * with its column names and rows and the worker runs a given number of ticks on a manual clock.
 * Play runs a table of cases, one tick each, and compares the sent points, the logged warnings,
 * the check-in status and whether any result set was left open. PlayFailure does the same for a
 * statement that fails. The last two tests advance the clock inside the database handler to check
 * how getBufferDescriptors paces itself by the cost of its runs.
 */
#include "collectors/server_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "api/events/events_testing.h"
#include "collectors/collectors_testing.h"

namespace zv::collectors {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kTick;
using testing::Points;
using testing::PointsOf;
using ::testing::SizeIs;
using V = db::Value;

// These are short builders for the database values used in the case tables.
V S(const char* s) { return V(std::string(s)); }
V I(int64_t i) { return V(i); }

struct Case {
  const char* name;
  std::vector<std::vector<V>> rows;
  Points want;                        // empty: no sample
  std::vector<std::string> warnings;  // what the error-state logger wrote
};

class ServerMetricsTest : public testing::CollectorTest {
 protected:
  // Plays each case on one tick of `worker` and checks what it sent.
  template <typename W>
  void Play(W worker, std::string_view task, std::string_view statement,
            std::vector<std::string> columns, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case replaces the answer and gets a fresh check-in state, so its outcome is judged on
      // its own.
      Answer(statement, columns, c.rows);
      auto state = State(std::string(task));
      RunTicks(worker, 1, *state);
      auto sent = Sent();
      if (c.want.empty()) {
        EXPECT_THAT(sent, IsEmpty());
      } else {
        ASSERT_THAT(sent, SizeIs(1));
        // Each sample is stamped with the tick's time, which is 1'700'000'000 seconds.
        EXPECT_EQ(sent[0].Timestamp.seconds(), 1'700'000'000u);
        EXPECT_EQ(PointsOf(sent[0]), c.want);
      }
      EXPECT_EQ(Warnings(), c.warnings);
      // A query that worked is a healthy tick, whether or not it sent.
      EXPECT_EQ(CheckinStatus(std::string(task)), "OK");
      // Every path, including an empty result, must close the rows it opened.
      EXPECT_EQ(db_.OpenRows(), 0);
      // Warnings are cleared so that the next case compares only its own lines.
      ClearWarnings();
    }
  }

  // One tick on a failing statement: logged with the task's prefix, check-in
  // error, nothing sent.
  template <typename W>
  void PlayFailure(W worker, std::string_view task, std::string_view statement) {
    SCOPED_TRACE(task);
    Fail(statement, testing::PermissionDenied());
    auto state = State(std::string(task));
    // Three failing ticks must still give a single warning line, so the same error is not logged
    // again on every tick.
    RunTicks(worker, 3, *state);
    EXPECT_THAT(Sent(), IsEmpty());
    // The expected line is the task name, the error's key in parentheses, then its message.
    EXPECT_THAT(Warnings(), ElementsAre(std::string(task) + " error (" +
                                        testing::LoggedKey(testing::PermissionDenied()) +
                                        "): " + testing::PermissionDenied().message()));
    EXPECT_EQ(CheckinStatus(std::string(task)), "Error");
    ClearWarnings();
  }
};

// In these cases 2.5 ms becomes 2500 µs, and a punctuation-only type is left out of the totals as
// well (1, not 51). Types that scrub alike keep the later row's point, but both rows count in the
// totals (1 + 2 = 3). A tick with no usable row logs the plan's "no waits" text with an empty key.
TEST_F(ServerMetricsTest, WaitCategories) {
  Play(getWaitCategories, kWaitCategoriesTask, kWaitStatsStatement,
       {"wait_type", "waiting_tasks_count", "wait_time_ms"},
       {
           {"counts and milliseconds become totals in microseconds",
            {{S("LCK_M_X"), I(10), V(2.5)}, {S("WRITELOG"), I(3), I(1)}},
            {{"mssql.waiting_tasks.lck_m_x.count", {10, 'd'}},
             {"mssql.waiting_tasks.lck_m_x.time_us", {2500, 'd'}},
             {"mssql.waiting_tasks.writelog.count", {3, 'd'}},
             {"mssql.waiting_tasks.writelog.time_us", {1000, 'd'}},
             {"mssql.waiting_tasks.count", {13, 'd'}},
             {"mssql.waiting_tasks.time_us", {3500, 'd'}}},
            {}},
           {"a type of punctuation only gives neither points nor totals",
            {{S("..//--"), I(50), I(50)}, {S("CXPACKET"), I(1), I(2)}},
            {{"mssql.waiting_tasks.cxpacket.count", {1, 'd'}},
             {"mssql.waiting_tasks.cxpacket.time_us", {2000, 'd'}},
             {"mssql.waiting_tasks.count", {1, 'd'}},
             {"mssql.waiting_tasks.time_us", {2000, 'd'}}},
            {}},
           {"punctuation inside a type is scrubbed",
            {{S("  PREEMPTIVE_OS_WRITEFILE.GATHER (x) "), I(4), I(8)}},
            {{"mssql.waiting_tasks.preemptive_os_writefile_gather_x_.count", {4, 'd'}},
             {"mssql.waiting_tasks.preemptive_os_writefile_gather_x_.time_us", {8000, 'd'}},
             {"mssql.waiting_tasks.count", {4, 'd'}},
             {"mssql.waiting_tasks.time_us", {8000, 'd'}}},
            {}},
           {"types that scrub alike: the later row names the point, both count in totals",
            {{S("Lck-M-S"), I(1), I(1)}, {S("LCK_M_S"), I(2), I(2)}},
            {{"mssql.waiting_tasks.lck_m_s.count", {2, 'd'}},
             {"mssql.waiting_tasks.lck_m_s.time_us", {2000, 'd'}},
             {"mssql.waiting_tasks.count", {3, 'd'}},
             {"mssql.waiting_tasks.time_us", {3000, 'd'}}},
            {}},
           {"no rows: an error text, nothing sent",
            {},
            {},
            {"getWaitCategories error (): no waits"}},
           {"only unusable rows: the same",
            {{S("   "), I(3), I(3)}},
            {},
            {"getWaitCategories error (): no waits"}},
       });
}

TEST_F(ServerMetricsTest, WaitCategoriesScanErrorSendsNothing) {
  // The second row has a NULL count, so the scan fails after the first row was already read: the
  // whole tick is dropped, nothing is sent and the check-in turns to Error.
  Answer(kWaitStatsStatement, {"wait_type", "waiting_tasks_count", "wait_time_ms"},
         {{S("WRITELOG"), I(3), I(1)}, {S("LCK_M_X"), V(), I(1)}});
  auto state = State("getWaitCategories");
  RunTicks(getWaitCategories, 1, *state);
  EXPECT_THAT(Sent(), IsEmpty());
  ASSERT_THAT(Warnings(), SizeIs(1));
  EXPECT_THAT(Warnings()[0], HasSubstr("Scan error on column index 1"));
  EXPECT_EQ(CheckinStatus("getWaitCategories"), "Error");
  EXPECT_EQ(db_.OpenRows(), 0);
}

TEST_F(ServerMetricsTest, IoPending) {
  // The second column has no name because the SUM has no alias. Here "disk" with 0 is skipped and
  // "Disk " scrubs to disk, so that point is 1. Unlike getWaitCategories, a tick with no rows is
  // silent, since this plan sets no empty-error text.
  Play(getIoPending, kIoPendingTask, kIoPendingStatement, {"io_type", ""},
       {
           {"gauges and their sum",
            {{S("disk"), I(5)}, {S("network"), I(2)}},
            {{"mssql.io_pending.disk.count", {5, 'g'}},
             {"mssql.io_pending.network.count", {2, 'g'}},
             {"mssql.io_pending.count", {7, 'g'}}},
            {}},
           {"counts of 0 or less are skipped",
            {{S("disk"), I(0)}, {S("network"), I(-1)}, {S("Disk "), I(1)}},
            {{"mssql.io_pending.disk.count", {1, 'g'}}, {"mssql.io_pending.count", {1, 'g'}}},
            {}},
           {"all zero: nothing sent, silently", {{S("disk"), I(0)}, {S("network"), I(0)}}, {}, {}},
           {"empty: nothing sent, silently", {}, {}, {}},
           {"a type that scrubs to nothing", {{S("%%"), I(4)}}, {}, {}},
       });
}

TEST_F(ServerMetricsTest, BufferDescriptors) {
  // No total is added, and the page type with zero pages is skipped.
  Play(getBufferDescriptors, kBufferDescriptorsTask, BufferDescriptorsStatement(),
       {"page_type", ""},
       {
           {"one gauge per page type, no total",
            {{S("DATA_PAGE"), I(5100000)}, {S("INDEX_PAGE"), I(1600000)}, {S("IAM_PAGE"), I(0)}},
            {{"mssql.buffer_descriptors.data_page.count", {5100000, 'g'}},
             {"mssql.buffer_descriptors.index_page.count", {1600000, 'g'}}},
            {}},
           {"empty: nothing sent, silently", {}, {}, {}},
       });
  // The resource database id, 32767, appears in the filter.
  EXPECT_EQ(BufferDescriptorsStatement(),
            "SELECT page_type, COUNT(*) FROM sys.dm_os_buffer_descriptors WHERE "
            "database_id<>32767 GROUP BY page_type");
}

TEST_F(ServerMetricsTest, DatabaseMetrics) {
  // Builds one result row: a name, then seven integer columns in the statement's order.
  auto row = [](V name, double stall, double reads, double rbytes, double rstall, double writes,
                double wbytes, double wstall) {
    return std::vector<V>{name,
                          I(int64_t(stall)),
                          I(int64_t(reads)),
                          I(int64_t(rbytes)),
                          I(int64_t(rstall)),
                          I(int64_t(writes)),
                          I(int64_t(wbytes)),
                          I(int64_t(wstall))};
  };
  // Builds the seven expected derives, with the three stall columns multiplied by 1000.
  auto points = [](const std::string& db, double stall, double reads, double rbytes, double rstall,
                   double writes, double wbytes, double wstall) {
    const std::string p = "host.dbs." + db;
    return Points{{p + ".stall_us", {stall * 1000, 'd'}},
                  {p + ".reads.tput", {reads, 'd'}},
                  {p + ".reads.bytes", {rbytes, 'd'}},
                  {p + ".reads.stall_us", {rstall * 1000, 'd'}},
                  {p + ".writes.tput", {writes, 'd'}},
                  {p + ".writes.bytes", {wbytes, 'd'}},
                  {p + ".writes.stall_us", {wstall * 1000, 'd'}}};
  };
  // Merges two point sets for the two-database case.
  auto both = [](Points a, const Points& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  // In the case "model", with all zeros, is skipped, while tempdb, with zero reads but three
  // writes, is kept with its zero-read points. "Sales-DB" and "sales db" are summed, for example
  // reads 10 + 20 = 30.
  Play(getDatabaseMetrics, kDatabaseMetricsTask, kFileStatsStatement,
       {"", "", "", "", "", "", "", ""},
       {
           {"seven derives per database, milliseconds in microseconds",
            {row(S("Sales"), 9, 100, 6553600, 7, 50, 819200, 2)},
            points("sales", 9, 100, 6553600, 7, 50, 819200, 2),
            {}},
           {"names that scrub alike are added together",
            {row(S("Sales-DB"), 1, 10, 100, 1, 5, 50, 1),
             row(S("sales db"), 2, 20, 200, 2, 0, 0, 0)},
            points("sales_db", 3, 30, 300, 3, 5, 50, 1),
            {}},
           {"no reads and no writes since start: no points",
            {row(S("model"), 0, 0, 0, 0, 0, 0, 0), row(S("tempdb"), 1, 0, 0, 0, 3, 10, 1)},
            points("tempdb", 1, 0, 0, 0, 3, 10, 1),
            {}},
           {"a database without a name (NULL on the server) is skipped",
            {row(S(""), 1, 10, 10, 1, 1, 1, 1), row(S("msdb"), 1, 1, 1, 1, 1, 1, 1)},
            points("msdb", 1, 1, 1, 1, 1, 1, 1),
            {}},
           {"a name that scrubs to nothing is skipped",
            {row(S("---"), 1, 10, 10, 1, 1, 1, 1)},
            {},
            {}},
           {"two databases",
            {row(S("master"), 1, 2, 3, 4, 5, 6, 7), row(S("Inventory"), 7, 6, 5, 4, 3, 2, 1)},
            both(points("master", 1, 2, 3, 4, 5, 6, 7), points("inventory", 7, 6, 5, 4, 3, 2, 1)),
            {}},
           {"empty: nothing sent, silently", {}, {}, {}},
       });
}

TEST_F(ServerMetricsTest, FailingStatementsAreLoggedWithTheTaskPrefix) {
  // Each worker, whether it paces itself or not, logs a failure with its own task name.
  PlayFailure(getWaitCategories, kWaitCategoriesTask, kWaitStatsStatement);
  PlayFailure(getIoPending, kIoPendingTask, kIoPendingStatement);
  PlayFailure(getBufferDescriptors, kBufferDescriptorsTask, BufferDescriptorsStatement());
  PlayFailure(getDatabaseMetrics, kDatabaseMetricsTask, kFileStatsStatement);
}

TEST_F(ServerMetricsTest, BufferDescriptorsArePacedByTheirOwnCost) {
  eventreporter::testing::LogCapture logs(log::kInfo);
  // Each run costs the next of these on the manual clock.
  const std::vector<int> cost_ms = {50, 50, 300, 300, 20};
  size_t run = 0;
  db_.SetHandler(std::string(testing::kMarker) + BufferDescriptorsStatement(), [&](const auto&) {
    // The handler advances the manual clock inside the query, so the worker measures exactly this
    // cost.
    clock_.Advance(std::chrono::milliseconds(cost_ms[std::min(run++, cost_ms.size() - 1)]));
    return db::FakeResult::Of({"page_type", ""}, {{S("DATA_PAGE"), I(10)}});
  });
  auto state = State("getBufferDescriptors");
  RunTicks(getBufferDescriptors, 12, *state);
  std::vector<uint32_t> ran_on;  // seconds after kTick
  for (const auto& s : Sent()) ran_on.push_back(s.Timestamp.seconds() - 1'700'000'000u);
  // 50 ms fits ten times into a second: every tick. 300 ms: once in 3 s.
  // 20 ms: every tick again.
  EXPECT_THAT(ran_on, ElementsAre(0, 1, 2, 5, 8, 9, 10, 11));
  auto lines = logs.Matching("getBufferDescriptors:");
  // Only the two switches are logged, and the second 300 ms run keeps pacing silently.
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_EQ(lines[0].msg,
            "getBufferDescriptors: the statement took 300ms, running it at most once every 3s");
  EXPECT_EQ(lines[1].msg,
            "getBufferDescriptors: the statement took 20ms, running it every tick again");
}

TEST_F(ServerMetricsTest, BufferDescriptorsArePacedAfterAFailureToo) {
  // A run that timed out cost its time-out.
  db_.SetHandler(std::string(testing::kMarker) + BufferDescriptorsStatement(), [&](const auto&) {
    // Each failed run costs the full 10 s time-out, so the pause becomes 100 s.
    clock_.Advance(kBufferDescriptorsTimeout);
    return db::FakeResult::Failing(
        Error("odbc.Error", "SQLExecDirect: [FreeTDS][SQL Server]Query timeout expired", "HYT00"));
  });
  auto state = State("getBufferDescriptors");
  RunTicks(getBufferDescriptors, 150, *state);
  EXPECT_THAT(db_.Calls(), SizeIs(2));  // at 0 s and 100 s
  // The longer time-out reaches the database call through the query options.
  EXPECT_EQ(db_.Calls()[0].options.timeout, kBufferDescriptorsTimeout);
  EXPECT_EQ(CheckinStatus("getBufferDescriptors"), "Error");
}

}  // namespace
}  // namespace zv::collectors

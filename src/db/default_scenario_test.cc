// The simulator's built-in scenario answers every statement the agent sends,
// with the columns and types the collectors scan. The statement texts are
// written out here as the agent sends them (marker comment included), not
// taken from the simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <set>

#include "base/clock.h"
#include "db/odbc.h"
#include "mssql-sim/server.h"

namespace zv::db {
namespace {

using ::testing::SizeIs;
namespace sim = ::zv::mssqlsim;

// The ODBC type the driver reports for sql_variant columns, as ColumnInfo notes; the Value column
// of the property and variable statements has this type.
constexpr int kVariant = -150;
// Every statement text below starts with this prefix, trailing space included, exactly as the
// agent sends it.
constexpr const char* kMarker = "/*zvopts=sampleexplain*/ ";

// Property names in the order the statement selects them. VariableStatements compares the first
// column of row i with entry i, and expects row 5 (Edition) to hold the edition string, so
// reordering this list changes which rows those checks read.
const char* const kProperties[] = {"BuildClrVersion",
                                   "Collation",
                                   "CollationID",
                                   "ComparisonStyle",
                                   "ComputerNamePhysicalNetBIOS",
                                   "Edition",
                                   "EditionID",
                                   "EngineEdition",
                                   "HadrManagerStatus",
                                   "InstanceDefaultDataPath",
                                   "InstanceDefaultLogPath",
                                   "InstanceName",
                                   "IsAdvancedAnalyticsInstalled",
                                   "IsClustered",
                                   "IsFullTextInstalled",
                                   "IsHadrEnabled",
                                   "IsIntegratedSecurityOnly",
                                   "IsLocalDB",
                                   "IsPolyBaseInstalled",
                                   "IsSingleUser",
                                   "IsXTPSupported",
                                   "LCID",
                                   "LicenseType",
                                   "MachineName",
                                   "NumLicenses",
                                   "ProcessID",
                                   "ProductBuild",
                                   "ProductBuildType",
                                   "ProductLevel",
                                   "ProductMajorVersion",
                                   "ProductMinorVersion",
                                   "ProductUpdateLevel",
                                   "ProductUpdateReference",
                                   "ProductVersion",
                                   "ResourceLastUpdateDateTime",
                                   "ResourceVersion",
                                   "ServerName",
                                   "SqlCharSet",
                                   "SqlCharSetName",
                                   "SqlSortOrder",
                                   "SqlSortOrderName",
                                   "FilestreamShareName",
                                   "FilestreamConfiguredLevel",
                                   "FilestreamEffectiveLevel"};

// Joins one SELECT per property with UNION ALL, and only the first SELECT names the columns
// Property and Value. For entries "A" and "B" the result is the marker + "SELECT 'A' AS Property,
// SERVERPROPERTY('A') AS Value\nUNION ALL\nSELECT 'B', SERVERPROPERTY('B')".
std::string StaticVariablesStatement() {
  std::string s = kMarker;
  for (size_t i = 0; i < std::size(kProperties); ++i) {
    if (i == 0) {
      s += fmt::format("SELECT '{0}' AS Property, SERVERPROPERTY('{0}') AS Value", kProperties[i]);
    } else {
      s += fmt::format("\nUNION ALL\nSELECT '{0}', SERVERPROPERTY('{0}')", kProperties[i]);
    }
  }
  return s;
}

// `prefix` fills the object_name LIKE pattern. The test passes "SQLServer:", which matches this
// server's objects, and "MSSQL$", which matches none. The text, including the double blank before
// AND, is kept exactly as the agent sends it.
std::string PerfCountersStatement(const char* prefix) {
  return fmt::format(
      "{}SELECT object_name, counter_name, SUM(cntr_value) AS v, cntr_type FROM "
      "sys.dm_os_performance_counters WHERE SUBSTRING(object_name,CHARINDEX(':',object_name)+1,99) "
      "IN ('Databases','General Statistics','Memory Broker Clerks','Memory Node','Transactions',"
      "'Wait Statistics') AND object_name LIKE '{}%' AND cntr_type IN "
      "(65536,65792,272696320,272696576) AND counter_name IS NOT NULL  AND cntr_value <> 0 AND "
      "instance_name <> '_Total' AND (SUBSTRING(object_name,CHARINDEX(':',object_name)+1,99) <> "
      "'Wait Statistics' OR instance_name = 'Waits started per second') GROUP BY object_name, "
      "counter_name, cntr_type",
      kMarker, prefix);
}

// `scoped` appends a fourth UNION branch that reads database_scoped_configurations. That branch
// maps OFF to 0 and ON to 1, and it drops rows whose value does not cast to INT. The test expects
// the scoped form to return more rows than the plain one.
std::string VariablesStatement(bool scoped) {
  std::string s = std::string(kMarker) +
                  "SELECT name, value_in_use FROM sys.configurations UNION SELECT k, v FROM "
                  "sys.dm_os_sys_info UNPIVOT (v FOR k IN (cpu_count, stack_size_in_bytes, "
                  "os_error_mode, os_priority_class, max_workers_count, scheduler_count, "
                  "affinity_type, virtual_machine_type)) u UNION SELECT k, v FROM "
                  "sys.dm_os_sys_info UNPIVOT (v FOR k IN (sqlserver_start_time_ms_ticks)) v";
  if (scoped) {
    s += " UNION SELECT k, v FROM (SELECT * FROM (SELECT name AS k, TRY_CAST(IIF(value='OFF', "
         "'0', IIF(value='ON', '1', value)) AS INT) AS v FROM "
         "sys.database_scoped_configurations) AS u WHERE u.v IS NOT NULL) AS w";
  }
  return s;
}

// `sampling` adds a database name column and the join that supplies it, so the result has 13
// columns instead of 12. query_text stays at index 11 either way, and the test compares that
// column with this very statement text.
std::string ProcesslistStatement(bool sampling) {
  std::string s = std::string(kMarker) +
                  "SELECT GETDATE(), dmec.session_id, dmec.client_net_address, dmes.login_name, "
                  "dmes.program_name, dmes.status, dmer.start_time, dmer.plan_handle, "
                  "dmer.statement_start_offset, dmer.statement_end_offset";
  s += ", IIF(COALESCE(last_request_end_time,0) > last_request_start_time, "
       "last_request_end_time, last_request_start_time) AS status_start_time";
  s += ", SUBSTRING(dmest.text, (dmer.statement_start_offset/2)+1, ((CASE "
       "dmer.statement_end_offset WHEN -1 THEN DATALENGTH(dmest.text) ELSE "
       "dmer.statement_end_offset END - dmer.statement_start_offset)/2) + 1) AS query_text";
  if (sampling) s += ", d.name";
  s += " FROM sys.dm_exec_connections AS dmec JOIN sys.dm_exec_requests AS dmer ON "
       "dmer.session_id = dmec.session_id AND dmer.status NOT IN ('Background','Sleeping') JOIN "
       "sys.dm_exec_sessions AS dmes ON dmes.session_id = dmec.session_id CROSS APPLY "
       "sys.dm_exec_sql_text(dmer.sql_handle) AS dmest";
  if (sampling) s += " JOIN sys.databases AS d ON d.database_id = dmes.database_id";
  s += " WHERE dmec.session_id IS NOT NULL";
  return s;
}

// Each test gets a fresh simulator running the default scenario on a manual clock, plus an ODBC
// pool connected to it. The server's counters and query statistics move only when the test
// advances clock_.
class DefaultScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ServerOptions o;
    o.clock = &clock_;
    // The simulator reads time through o.clock, so clock_ must be set before Start.
    auto s = sim::Server::Start(o, sim::DefaultScenario());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    sim_ = std::move(*s);
    ConnParams p;
    p.host = "127.0.0.1";
    // The simulator's own port, so the pool connects to this test's server and no other.
    p.port = sim_->port();
    p.user = "zvmon";
    p.password = "any password will do";
    p.app_name = "ZLX";
    p.read_only_intent = true;
    auto pool = OpenPool(p);
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pool_ = std::move(*pool);
  }

  // Runs a statement, checks its column types and returns its rows.
  std::vector<std::vector<Value>> Check(const std::string& text, std::vector<int> types,
                                        std::vector<Value> args = {}) {
    // The trace shows the first 120 characters of the statement, so a failure points at the
    // statement that caused it.
    SCOPED_TRACE(text.substr(0, 120));
    auto rows = pool_->Query(text, std::move(args));
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    // On a failed query the helper returns no rows; the callers' size checks then fail instead of
    // indexing into an empty result.
    if (!rows) return {};
    std::vector<int> got;
    for (const auto& c : (*rows)->Columns()) got.push_back(c.odbc_type);
    // The whole vector is compared, so column count, order and ODBC type must all match the list
    // the collectors scan with.
    EXPECT_EQ(got, types);
    std::vector<std::vector<Value>> out;
    while ((*rows)->Next()) {
      std::vector<Value> row;
      // Each Value is copied, so the returned rows stay usable after the Rows object is destroyed
      // when Check returns.
      for (size_t i = 0; i < types.size(); ++i) row.push_back((*rows)->Get(i));
      out.push_back(std::move(row));
    }
    // Next returns false both at the end of the rows and on an error, so Err must be checked after
    // the loop.
    EXPECT_TRUE((*rows)->Err().ok()) << (*rows)->Err().message();
    return out;
  }

  // Drives the simulator's time; advancing it is what makes the counters grow and query statistics
  // appear.
  ManualClock clock_;
  std::unique_ptr<sim::Server> sim_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(DefaultScenarioTest, ServerMetricStatements) {
  auto waits = Check(std::string(kMarker) +
                         "SELECT wait_type, waiting_tasks_count, wait_time_ms FROM "
                         "sys.dm_os_wait_stats WHERE waiting_tasks_count > 0",
                     {SQL_WVARCHAR, SQL_BIGINT, SQL_BIGINT});
  // Lower bounds rather than exact counts, so the scenario can gain rows without breaking the
  // test.
  EXPECT_GT(waits.size(), 20u);
  auto pending = Check(std::string(kMarker) +
                           "SELECT io_type, SUM(io_pending) FROM sys.dm_io_pending_io_requests "
                           "GROUP BY io_type",
                       {SQL_WVARCHAR, SQL_INTEGER});
  EXPECT_THAT(pending, SizeIs(2));
  auto pages = Check(std::string(kMarker) +
                         "SELECT page_type, COUNT(*) FROM sys.dm_os_buffer_descriptors WHERE "
                         "database_id<>32767 GROUP BY page_type",
                     {SQL_WVARCHAR, SQL_INTEGER});
  EXPECT_GT(pages.size(), 5u);
  auto files =
      Check(std::string(kMarker) +
                "SELECT ISNULL(db_name(database_id),''), SUM(io_stall), SUM(num_of_reads), "
                "SUM(num_of_bytes_read), SUM(io_stall_read_ms), SUM(num_of_writes), "
                "SUM(num_of_bytes_written), SUM(io_stall_write_ms) FROM "
                "sys.dm_io_virtual_file_stats(NULL, NULL) GROUP BY database_id",
            {SQL_WVARCHAR, SQL_BIGINT, SQL_BIGINT, SQL_BIGINT, SQL_BIGINT, SQL_BIGINT, SQL_BIGINT,
             SQL_BIGINT});
  EXPECT_GT(files.size(), 4u);

  // Object and counter names are nchar(128), padded with blanks.
  const std::vector<int> perf_types = {SQL_WCHAR, SQL_WCHAR, SQL_BIGINT, SQL_INTEGER};
  auto perf = Check(PerfCountersStatement("SQLServer:"), perf_types);
  EXPECT_GT(perf.size(), 20u);
  std::set<int64_t> counter_types;
  for (const auto& r : perf) {
    counter_types.insert(std::get<int64_t>(r[3]));
    EXPECT_EQ(std::get<std::string>(r[0]).size(), 128u);
    EXPECT_EQ(std::get<std::string>(r[1]).size(), 128u);
  }
  // The collected counter types must be exactly this set, so a scenario that adds another
  // cntr_type fails here.
  EXPECT_EQ(counter_types, (std::set<int64_t>{65792, 272696576}));
  // The objects of this server are SQLServer: ones; the statement for the
  // other prefix finds none, and a statement the agent does not send is not
  // answered.
  EXPECT_TRUE(Check(PerfCountersStatement("MSSQL$"), perf_types).empty());
  // This statement differs from the agent's only in its WHERE clause, and it is refused with an
  // error rather than answered with an empty result.
  auto other = pool_->Query(std::string(kMarker) +
                            "SELECT object_name, counter_name, SUM(cntr_value) AS v, cntr_type "
                            "FROM sys.dm_os_performance_counters WHERE 1=1 GROUP BY object_name, "
                            "counter_name, cntr_type");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().number(), 50000);

  auto sys = Check(std::string(kMarker) +
                       "SELECT committed_kb, committed_target_kb, max_workers_count, ms_ticks, "
                       "process_kernel_time_ms, process_user_time_ms, scheduler_count, "
                       "scheduler_total_count, sqlserver_start_time_ms_ticks FROM "
                       "sys.dm_os_sys_info",
                   {SQL_BIGINT, SQL_BIGINT, SQL_INTEGER, SQL_BIGINT, SQL_BIGINT, SQL_BIGINT,
                    SQL_INTEGER, SQL_INTEGER, SQL_BIGINT});
  ASSERT_THAT(sys, SizeIs(1));
  // Every column of the single sys_info row is scanned as int64 and must be positive.
  for (const Value& v : sys[0]) EXPECT_GT(std::get<int64_t>(v), 0);

  // Counters move between polls.
  clock_.Advance(std::chrono::seconds(10));
  auto later = Check(std::string(kMarker) +
                         "SELECT wait_type, waiting_tasks_count, wait_time_ms FROM "
                         "sys.dm_os_wait_stats WHERE waiting_tasks_count > 0",
                     {SQL_WVARCHAR, SQL_BIGINT, SQL_BIGINT});
  // Same wait types in the same order, and after ten simulated seconds the first one's
  // waiting_tasks_count has grown.
  ASSERT_EQ(later.size(), waits.size());
  EXPECT_GT(std::get<int64_t>(later[0][1]), std::get<int64_t>(waits[0][1]));
}

TEST_F(DefaultScenarioTest, VariableStatements) {
  // The Property column is a varchar string literal; the Value column is sql_variant.
  auto props = Check(StaticVariablesStatement(), {SQL_VARCHAR, kVariant});
  ASSERT_THAT(props, SizeIs(std::size(kProperties)));
  int nulls = 0;
  for (size_t i = 0; i < props.size(); ++i) {
    EXPECT_EQ(props[i][0], Value(std::string(kProperties[i])));
    // IsNull's result counts as 0 or 1, so nulls ends up as the number of properties with no
    // value.
    nulls += IsNull(props[i][1]);
  }
  EXPECT_GT(nulls, 0);
  // Index 5 is "Edition" in kProperties.
  EXPECT_EQ(props[5][1], Value(std::string("Developer Edition (64-bit)")));

  // The existence probe that answers whether the scoped-configuration view exists.
  auto exists = Check(std::string(kMarker) +
                          "SELECT 1 WHERE OBJECT_ID(N'[sys].[database_scoped_configurations]') "
                          "IS NOT NULL",
                      {SQL_INTEGER});
  ASSERT_THAT(exists, SizeIs(1));
  EXPECT_EQ(exists[0][0], Value(int64_t{1}));

  auto vars = Check(VariablesStatement(false), {SQL_WVARCHAR, kVariant});
  auto scoped = Check(VariablesStatement(true), {SQL_WVARCHAR, kVariant});
  EXPECT_GT(vars.size(), 50u);
  EXPECT_GT(scoped.size(), vars.size());
  std::string start_ticks;
  for (const auto& r : vars) {
    // The sql_variant value of this row arrives as a string, so it is read with
    // std::get<std::string>.
    if (r[0] == Value(std::string("sqlserver_start_time_ms_ticks"))) {
      start_ticks = std::get<std::string>(r[1]);
    }
  }
  EXPECT_FALSE(start_ticks.empty());
}

TEST_F(DefaultScenarioTest, QueryStatisticsStatements) {
  // The polling start time: the latest last_execution_time, or GETDATE() when the view is empty.
  auto start = Check(std::string(kMarker) +
                         "SELECT ISNULL(MAX(last_execution_time),GETDATE()) FROM "
                         "sys.dm_exec_query_stats",
                     {SQL_TYPE_TIMESTAMP});
  ASSERT_THAT(start, SizeIs(1));
  const std::string poll =
      std::string(kMarker) +
      "SELECT sql_handle, statement_start_offset, statement_end_offset, query_hash, "
      "creation_time, last_execution_time, execution_count, total_worker_time FROM "
      "sys.dm_exec_query_stats WHERE last_execution_time > @p1 AND query_hash <> 0";
  const std::vector<int> poll_types = {SQL_VARBINARY, SQL_INTEGER,        SQL_INTEGER,
                                       SQL_VARBINARY, SQL_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP,
                                       SQL_BIGINT,    SQL_BIGINT};
  // Before the clock moves, nothing has run after the start time, so the poll returns no rows;
  // after five simulated seconds it does.
  EXPECT_THAT(Check(poll, poll_types, {start[0][0]}), SizeIs(0));
  clock_.Advance(std::chrono::seconds(5));
  auto rows = Check(poll, poll_types, {start[0][0]});
  ASSERT_GT(rows.size(), 3u);
  for (const auto& r : rows) {
    // query_hash is read as an 8-byte binary value.
    EXPECT_THAT(std::get<Bytes>(r[3]), SizeIs(8));
    EXPECT_GT(std::get<int64_t>(r[6]), 0);
    EXPECT_GT(std::get<int64_t>(r[7]), 0);
  }
  // The sql_handle of the first polled row is bound to @p1 to fetch its text.
  auto text = Check(
      std::string(kMarker) + "SELECT text FROM sys.dm_exec_sql_text(@p1) WHERE text IS NOT NULL",
      {SQL_WVARCHAR}, {rows[0][0]});
  ASSERT_THAT(text, SizeIs(1));
  EXPECT_FALSE(std::get<std::string>(text[0][0]).empty());
}

TEST_F(DefaultScenarioTest, ProcesslistStatements) {
  const std::vector<int> base = {SQL_TYPE_TIMESTAMP, SQL_SMALLINT,       SQL_VARCHAR,
                                 SQL_WVARCHAR,       SQL_WVARCHAR,       SQL_WVARCHAR,
                                 SQL_TYPE_TIMESTAMP, SQL_VARBINARY,      SQL_INTEGER,
                                 SQL_INTEGER,        SQL_TYPE_TIMESTAMP, SQL_WVARCHAR};
  // The plain form returns the 12 base columns; the sampled form adds the database name.
  auto plain = Check(ProcesslistStatement(false), base);
  EXPECT_GT(plain.size(), 2u);
  std::vector<int> with_db = base;
  with_db.push_back(SQL_WVARCHAR);
  auto sampled = Check(ProcesslistStatement(true), with_db);
  ASSERT_GT(sampled.size(), 2u);
  // The agent sees its own statement among the requests.
  EXPECT_EQ(sampled[0][11], Value(ProcesslistStatement(true)));
  EXPECT_EQ(sampled[0][3], Value(std::string("zvmon")));

  // The plan_handle and the statement offsets of the second request are bound to @p1, @p2 and @p3.
  auto plan = Check(std::string(kMarker) +
                        "SELECT query_plan FROM sys.dm_exec_text_query_plan(@p1,@p2,@p3) WHERE "
                        "encrypted=0",
                    {SQL_WVARCHAR}, {sampled[1][7], sampled[1][8], sampled[1][9]});
  ASSERT_THAT(plan, SizeIs(1));
  EXPECT_THAT(std::get<std::string>(plan[0][0]), ::testing::StartsWith("<ShowPlanXML"));
}

}  // namespace
}  // namespace zv::db

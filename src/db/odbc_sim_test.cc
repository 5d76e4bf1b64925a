// The ODBC access layer through the real driver stack (unixODBC + FreeTDS)
// against the SQL Server simulator on an ephemeral loopback port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "db/odbc.h"
#include "log/log.h"
#include "log/logerr.h"
#include "mssql-sim/server.h"
#include "runtime/current_error.h"

namespace zv::db {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;
namespace sim = ::zv::mssqlsim;

// Waits (briefly polling) until `cond` holds; real time passes only while
// the driver or the simulator works.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  // The deadline is fixed once, on the steady clock. The polling runs on real time, not on the
  // test's ManualClock, so advancing simulated time inside `cond` does not shorten the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    // A short sleep keeps the loop from spinning while the driver thread or the simulator works.
    // Across the default 10 s limit this gives at most about 5000 checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts as success.
  return cond();
}

// The password "s3cr;et}" holds a semicolon and a closing brace. Both have meaning in ODBC
// connection strings, so a successful login proves they are passed through intact. The "slow"
// fault holds its statement for 3600 units of the simulator's clock. The "drop" fault cuts
// connections that send "flaky" between 0 and 10.
constexpr const char* kScenario = R"json({
  "logins": [
    {"user": "mon", "password": "s3cr;et}", "database": "master"},
    {"user": "locked", "fail": true, "message": "Login failed for user 'locked'. Reason: The account is disabled."},
    {"user": "stuck", "hang": true}
  ],
  "server": {"databases": ["master", "Sales"]},
  "statements": [
    {"name": "one", "text": "SELECT n FROM one", "columns": [["n", "int"]], "rows": [[1]]},
    {"name": "params", "pattern": "SELECT p FROM params WHERE .*", "columns": [["p", "int"]], "rows": [[7]]},
    {"name": "slow", "text": "SELECT s FROM slow", "columns": [["s", "int"]], "rows": [[3]]},
    {"name": "many", "text": "SELECT n FROM many", "columns": [["n", "nvarchar(100)"]],
     "rows": []},
    {"name": "deadlock", "text": "SELECT d FROM deadlock",
     "error": {"number": 1205, "severity": 13, "state": 51,
               "message": "Transaction (Process ID 53) was deadlocked on lock resources with another process and has been chosen as the deadlock victim. Rerun the transaction."}},
    {"name": "flaky", "text": "SELECT f FROM flaky", "columns": [["f", "int"]], "rows": [[9]]}
  ],
  "faults": [
    {"kind": "slow", "statement": "slow", "delay": 3600},
    {"kind": "drop", "statement": "flaky", "at": 0, "until": 10}
  ]
})json";

// Each test starts its own simulator. StartSim may be called again in the same test: assigning
// sim_ replaces the previous server.
class SimTest : public ::testing::Test {
 protected:
  void StartSim(std::string scenario_json = kScenario,
                sim::ServerOptions opts = sim::ServerOptions()) {
    // Unless the caller supplies a clock, the simulator shares clock_. Tests can then advance time
    // with clock_.Advance to release slow statements or end faults.
    if (opts.clock == nullptr) opts.clock = &clock_;
    auto sc = sim::ParseScenario(scenario_json);
    ASSERT_TRUE(sc.has_value()) << sc.error().message();
    auto s = sim::Server::Start(std::move(opts), std::move(*sc));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    sim_ = std::move(*s);
  }

  // The defaults match the scenario's working login "mon". A 5 s login timeout keeps a failing
  // connection attempt from stalling a test for long.
  ConnParams Params(std::string user = "mon", std::string password = "s3cr;et}") {
    ConnParams p;
    p.host = "127.0.0.1";
    p.port = sim_->port();
    p.user = std::move(user);
    p.password = std::move(password);
    p.app_name = "zv-test";
    p.login_timeout = std::chrono::seconds(5);
    return p;
  }

  std::unique_ptr<Pool> NewPool(const ConnParams& p, PoolOptions o = {}) {
    auto pool = OpenPool(p, o);
    EXPECT_TRUE(pool.has_value()) << pool.error().message();
    // When OpenPool fails, the failure is recorded and nullptr is returned. Callers that go on to
    // use the pool must check for it first.
    return pool ? std::move(*pool) : nullptr;
  }

  // The statements (batches and RPCs) the simulator received, in order.
  std::vector<sim::StatementRecord> Received(std::string_view kind = "") {
    // Records are filtered by `kind` ("login", "batch", "rpc", "attention"). An empty kind returns
    // every record, in the order the simulator logged them.
    std::vector<sim::StatementRecord> out;
    for (auto& r : sim_->Statements()) {
      if (kind.empty() || r.kind == kind) out.push_back(r);
    }
    return out;
  }

  // Shared with the simulator through StartSim. Only the tests advance it, so simulated delays and
  // fault windows move only when a test says so.
  ManualClock clock_;
  std::unique_ptr<sim::Server> sim_;
};

TEST_F(SimTest, LoginSucceedsOrCarriesTheServersMessage) {
  StartSim();
  struct Case {
    const char* name;
    std::string user, password, database;
    int64_t number;  // 0: success
    std::string message;
  };
  const Case cases[] = {
      {"good", "mon", "s3cr;et}", "", 0, ""},
      {"good with database", "mon", "s3cr;et}", "Sales", 0, ""},
      {"wrong password", "mon", "s3cr;et", "", 18456, "Login failed for user 'mon'."},
      {"unknown user", "nobody", "x", "", 18456, "Login failed for user 'nobody'."},
      {"disabled", "locked", "x", "", 18456, "Reason: The account is disabled."},
      {"unknown database", "mon", "s3cr;et}", "Nope", 18456,
       "Cannot open database \"Nope\" requested by the login."},
  };
  // Each case gets its own pool. A failed login therefore cannot leave state behind for the next
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnParams p = Params(c.user, c.password);
    p.database = c.database;
    auto pool = NewPool(p);
    ASSERT_NE(pool, nullptr);
    // No connection exists until this call, so the login happens here and its result comes back as
    // the Ping status.
    Status s = pool->Ping();
    if (c.number == 0) {
      EXPECT_TRUE(s.ok()) << s.message();
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().type(), "odbc.Error");
    // Every failing case expects 18456, even the unknown database and the disabled account. The
    // reason only shows in the message text checked next.
    EXPECT_EQ(s.error().number(), c.number);
    EXPECT_THAT(s.message(), HasSubstr(c.message));
    // Not(HasSubstr("")) could never hold, because an empty string is a substring of everything.
    // For an empty password the check therefore looks for a byte that no message contains. Every
    // case shown has a non-empty password.
    EXPECT_THAT(s.message(), ::testing::Not(HasSubstr(c.password.empty() ? "\x01" : c.password)));
    // A failed login must leave no connection open in the pool.
    EXPECT_EQ(pool->Stats().open, 0);
  }
  // The login reached the server with its database and application name.
  auto logins = Received("login");
  ASSERT_FALSE(logins.empty());
  // Each case logs in once, in order, so index 1 is the login of the second case, "good with
  // database".
  EXPECT_EQ(logins[1].database, "Sales");
  EXPECT_EQ(logins[1].app, "zv-test");
}

// Builds `s` repeated `n` times. For example, Repeat("ü", 128) gives 128 characters, which is 256
// bytes in UTF-8.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Whatever names and password SQL Server accepts reach it unchanged through
// the driver: braces and semicolons anywhere, and up to 128 characters of
// any script (counted in UTF-16 code units, as the server counts them).
TEST_F(SimTest, CredentialsReachTheServerExactly) {
  struct Case {
    const char* name;
    std::string user, password, database;
  };
  // The limits are counted in UTF-16 code units. Each of é, ü, ß and ø is one code unit, so 128 of
  // them reach the limit. The supplementary characters take two code units each, so 64 of them
  // also make 128.
  const Case cases[] = {
      {"accented password of 70 characters", "mon2", Repeat("é", 70), "master"},
      {"128 accented characters each", Repeat("ü", 128), Repeat("ß", 128), Repeat("ø", 128)},
      {"128 code units of supplementary characters", Repeat("\U0001F600", 64),
       Repeat("\U0001D11E", 64), Repeat("\U00020000", 64)},
      {"braces and semicolons", "a}b;c{d", "}p;w}}d{=", "db;x}}y{"},
      {"trailing braces", "u}", "p}}", "d}"},
      {"leading braces and blanks", "{u v", " {p} ", "{d} e"},
  };
  // The scenario must list each case's user, password and database before the simulator starts,
  // because the scenario is parsed once at start-up.
  nlohmann::json sc = nlohmann::json::parse(kScenario);
  for (const Case& c : cases) {
    sc["logins"].push_back({{"user", c.user}, {"password", c.password}});
    sc["server"]["databases"].push_back(c.database);
  }
  StartSim(sc.dump());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnParams p = Params(c.user, c.password);
    p.database = c.database;
    // Each case opens its own pool, so each Ping makes exactly one new login. That login is then
    // the last record read below.
    auto pool = OpenPool(p);
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    Status s = (*pool)->Ping();
    EXPECT_TRUE(s.ok()) << s.message();
    const sim::StatementRecord login = Received("login").back();
    EXPECT_EQ(login.text, c.user);  // a login's record holds the user name
    EXPECT_EQ(login.database, c.database);
  }
}

TEST_F(SimTest, HungLoginFailsAfterTheLoginTimeout) {
  StartSim();
  ConnParams p = Params("stuck", "x");
  // The "stuck" login never answers. A 1 s login timeout bounds how long Ping can wait.
  p.login_timeout = std::chrono::seconds(1);
  auto pool = NewPool(p);
  Status s = pool->Ping();
  ASSERT_FALSE(s.ok());
  // Either outcome is accepted: a connection-class error (08xxx or a FreeTDS read/write error) or
  // the ODBC timeout SQLSTATE HYT00.
  EXPECT_TRUE(IsConnectionError(s.error()) || s.error().code() == "HYT00") << s.message();
}

TEST_F(SimTest, ReadOnlyIntentReachesTheServer) {
  StartSim();
  // Each flag value uses a fresh pool, so the login checked is the one just made with that flag.
  for (bool ro : {false, true}) {
    ConnParams p = Params();
    p.read_only_intent = ro;
    ASSERT_TRUE(NewPool(p)->Ping().ok());
    EXPECT_EQ(Received("login").back().read_only, ro);
  }
}

TEST_F(SimTest, ReadsEveryTypeBackExactly) {
  std::string big;
  // Each piece is 18 bytes: five digits, a space, "zv", the 2-byte æ, the 3-byte €, the 4-byte 𝄞
  // and a space. The loop stops once 100 KiB is reached: 5689 pieces, 102402 bytes. That is long
  // enough to be read in chunks, and the 𝄞 needs a surrogate pair in UTF-16.
  for (int i = 0; big.size() < 100 * 1024; ++i) big += fmt::format("{:05} zvæ€𝄞 ", i);
  nlohmann::json sc = nlohmann::json::parse(kScenario);
  const char* types[] = {
      "int",           "bigint",   "smallint",     "tinyint",       "bit",
      "float",         "real",     "nvarchar(40)", "nvarchar(max)", "varchar(40)",
      "varbinary(64)", "datetime", "datetime2(7)", "sql_variant",   "sql_variant",
      "sql_variant",   "xml"};
  nlohmann::json cols = nlohmann::json::array();
  for (size_t i = 0; i < std::size(types); ++i) {
    cols.push_back({fmt::format("c{}", i), types[i]});
  }
  // The bigint minimum is written as -9223372036854775807 - 1, because the literal
  // 9223372036854775808 does not fit in long long. 1.0000000000000002 is the smallest double above
  // 1, so reading it back exactly proves no rounding happens.
  nlohmann::json values = {2147483647,
                           -9223372036854775807LL - 1,
                           -32768,
                           255,
                           true,
                           1.0000000000000002,
                           0.5,
                           "héllo wörld €",
                           big,
                           "café € ß",
                           "0x00FF107F80",
                           "2024-02-29 23:59:59.997",
                           "1999-12-31 23:59:59.1234567",
                           123456,
                           "variant tëxt",
                           3.25,
                           "<a b=\"1\">x &amp; y</a>"};
  // A second row of all NULLs covers the NULL path for every column type.
  nlohmann::json nulls = nlohmann::json::array();
  for (size_t i = 0; i < std::size(types); ++i) nulls.push_back(nullptr);
  sc["statements"].push_back({{"name", "types"},
                              {"text", "SELECT * FROM types"},
                              {"columns", cols},
                              {"rows", {values, nulls}}});
  StartSim(sc.dump());
  auto pool = NewPool(Params());
  auto rows = pool->Query("SELECT * FROM types");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  Rows& r = **rows;

  // The expected ODBC type codes, in the same order as `types`. -150 appears at the three
  // sql_variant positions and -152 at the xml position.
  const int odbc_types[] = {SQL_INTEGER,
                            SQL_BIGINT,
                            SQL_SMALLINT,
                            SQL_TINYINT,
                            SQL_BIT,
                            SQL_FLOAT,
                            SQL_REAL,
                            SQL_WVARCHAR,
                            SQL_WVARCHAR,
                            SQL_VARCHAR,
                            SQL_VARBINARY,
                            SQL_TYPE_TIMESTAMP,
                            SQL_TYPE_TIMESTAMP,
                            -150,
                            -150,
                            -150,
                            -152};
  ASSERT_THAT(r.Columns(), SizeIs(std::size(types)));
  for (size_t i = 0; i < std::size(types); ++i) {
    SCOPED_TRACE(types[i]);
    EXPECT_EQ(r.Columns()[i].name, fmt::format("c{}", i));
    // A float column may be reported as either SQL_FLOAT or SQL_DOUBLE, so both are accepted.
    if (odbc_types[i] == SQL_FLOAT) {
      EXPECT_TRUE(r.Columns()[i].odbc_type == SQL_FLOAT || r.Columns()[i].odbc_type == SQL_DOUBLE);
    } else {
      EXPECT_EQ(r.Columns()[i].odbc_type, odbc_types[i]);
    }
  }

  ASSERT_TRUE(r.Next()) << r.Err().message();
  // Every integer type comes back as int64_t, and bit comes back as 1. The datetime2(7) value
  // .1234567 s becomes 123'456'700 ns, since its unit is 100 ns. The sql_variant values 123456 and
  // 3.25 come back as the strings "123456" and "3.25".
  const std::vector<Value> want = {
      int64_t{2147483647},
      int64_t{-9223372036854775807LL - 1},
      int64_t{-32768},
      int64_t{255},
      int64_t{1},
      1.0000000000000002,
      0.5,
      std::string("héllo wörld €"),
      big,
      std::string("café € ß"),
      Bytes{0x00, 0xFF, 0x10, 0x7F, 0x80},
      Timestamp{2024, 2, 29, 23, 59, 59, 997'000'000},
      Timestamp{1999, 12, 31, 23, 59, 59, 123'456'700},
      std::string("123456"),
      std::string("variant tëxt"),
      std::string("3.25"),
      std::string("<a b=\"1\">x &amp; y</a>"),
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(types[i]);
    EXPECT_EQ(r.Get(i), want[i]) << DescribeValue(r.Get(i));
  }
  // Typed scanning of the same row.
  int32_t i32;
  int64_t i64;
  std::optional<int64_t> small, tiny;
  bool bit;
  double f, real;
  std::string nv, big_read, vc;
  Bytes bin;
  TimePoint dt;
  Timestamp dt2;
  std::optional<std::string> v1, v2;
  double v3;
  std::string xml;
  ASSERT_TRUE(
      r.Scan(i32, i64, small, tiny, bit, f, real, nv, big_read, vc, bin, dt, dt2, v1, v2, v3, xml)
          .ok());
  // The size is checked before content, so a short read of the long text shows up as a length
  // mismatch rather than as a huge diff.
  EXPECT_EQ(big_read.size(), big.size());
  EXPECT_EQ(big_read, big);
  // The variant text "3.25" converts into the double target.
  EXPECT_EQ(v3, 3.25);
  EXPECT_EQ(dt, TimePointFromTimestamp(Timestamp{2024, 2, 29, 23, 59, 59, 997'000'000}).value());

  ASSERT_TRUE(r.Next()) << r.Err().message();
  for (size_t i = 0; i < std::size(types); ++i) {
    SCOPED_TRACE(types[i]);
    EXPECT_TRUE(IsNull(r.Get(i))) << DescribeValue(r.Get(i));
  }
  std::optional<double> none;
  // Every target here is an optional, so a NULL in each column scans without error.
  EXPECT_TRUE(
      r.Scan(small, tiny, none, none, none, none, none, v1, v1, v1, v1, v1, v1, v1, v1, v1, v1)
          .ok());
  // The first target, a plain double, cannot hold NULL. Scan must fail there and name the target
  // type as float64.
  double not_nullable;
  Status s =
      r.Scan(not_nullable, i64, i64, i64, i64, i64, i64, nv, nv, nv, bin, dt, dt, nv, nv, nv, nv);
  EXPECT_THAT(s.message(), HasSubstr("converting NULL to float64 is unsupported"));
  // Only the two rows were served. Next then returns false, and Err stays ok because the end of
  // the rows is not an error.
  EXPECT_FALSE(r.Next());
  EXPECT_TRUE(r.Err().ok()) << r.Err().message();
  EXPECT_TRUE(r.Close().ok());
}

TEST_F(SimTest, ParametersTravelAsRpcWithTheirValues) {
  StartSim();
  auto pool = NewPool(Params());
  const Timestamp ts{2024, 5, 6, 7, 8, 9, 123'000'000};
  // @p1 appears twice. '@p9' sits inside a string literal and @p7 inside a comment. Markers are
  // numbered by occurrence: the six real ones become @P1 to @P6 and the repeated @p1 becomes @P7.
  // The literal and the comment are left untouched.
  auto rows = pool->Query(
      "/*zvopts=sampleexplain*/ SELECT p FROM params WHERE a = @p1 AND b = @p2 AND c = @p3 AND "
      "d > @p4 AND e = @p5 AND f IS @p6 AND g = @p1 AND h = '@p9' -- @p7",
      {int64_t{42}, std::string("ünïcode"), Bytes{1, 2, 3, 0, 255}, ts, 2.5, Value()});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_TRUE((*rows)->Next());
  int64_t p = 0;
  ASSERT_TRUE((*rows)->Scan(p).ok());
  EXPECT_EQ(p, 7);
  ASSERT_TRUE((*rows)->Close().ok());

  auto rpcs = Received("rpc");
  ASSERT_THAT(rpcs, SizeIs(1));
  EXPECT_EQ(rpcs[0].proc, "sp_executesql");
  EXPECT_EQ(rpcs[0].text,
            "/*zvopts=sampleexplain*/ SELECT p FROM params WHERE a = @P1 AND b = @P2 AND c = @P3 "
            "AND d > @P4 AND e = @P5 AND f IS @P6 AND g = @P7 AND h = '@p9' -- @p7");
  // Seven parameters are sent for six arguments, because the second @p1 is a separate parameter.
  ASSERT_THAT(rpcs[0].params, SizeIs(7));
  EXPECT_EQ(rpcs[0].params[0], sim::Value(int64_t{42}));
  EXPECT_EQ(rpcs[0].params[1], sim::Value(std::string("ünïcode")));
  EXPECT_EQ(rpcs[0].params[2], sim::Value(sim::Bytes{1, 2, 3, 0, 255}));
  EXPECT_EQ(rpcs[0].params[3],
            sim::Value(sim::DateTimeFromCivil(2024, 5, 6, 7, 8, 9, 123'000'000)));
  EXPECT_EQ(rpcs[0].params[4], sim::Value(2.5));
  EXPECT_TRUE(sim::IsNull(rpcs[0].params[5]));
  // Parameter 7 stands for the repeated @p1, so it carries @p1's value again.
  EXPECT_EQ(rpcs[0].params[6], sim::Value(int64_t{42}));
  // Time stamps travel as datetime2 with their full precision.
  ASSERT_THAT(rpcs[0].param_types, SizeIs(7));
  EXPECT_EQ(rpcs[0].param_types[3], 0x2A) << int(rpcs[0].param_types[3]);
  // Without arguments the statement goes as a plain batch.
  ASSERT_TRUE(pool->Query("SELECT n FROM one").has_value());
  // A query with no arguments goes as a plain batch, with no sp_executesql RPC.
  EXPECT_EQ(Received("batch").back().text, "SELECT n FROM one");
}

TEST_F(SimTest, BytesThatAreNotUtf8TravelAsReplacementCharacters) {
  StartSim();
  auto pool = NewPool(Params());
  // An overlong NUL, a lone continuation byte, an emoji (valid) and a cut-off
  // sequence.
  auto rows = pool->Query("SELECT p FROM params WHERE a = @p1",
                          {std::string("a\300\200b\200c\360\237\230\200\342\202")});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_TRUE((*rows)->Close().ok());
  auto rpcs = Received("rpc");
  ASSERT_THAT(rpcs, SizeIs(1));
  ASSERT_THAT(rpcs[0].params, SizeIs(1));
  EXPECT_EQ(rpcs[0].params[0],
            sim::Value(std::string("a\uFFFD\uFFFDb\uFFFDc\U0001F600\uFFFD\uFFFD")));
}

TEST_F(SimTest, ParameterErrorsStayOnOurSide) {
  StartSim();
  auto pool = NewPool(Params());
  // @p2 names a second argument, but only one is given. The query must fail before anything is
  // sent, and the message must name the marker.
  auto r = pool->Query("SELECT p FROM params WHERE a = @p2", {int64_t{1}});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("@p2"));
  EXPECT_TRUE(Received("rpc").empty());
}

// Prepared statements (sp_prepexec, sp_execute, sp_unprepare) through the
// plain ODBC API: the simulator serves clients other than our pool.
TEST_F(SimTest, PreparedStatementsThroughTheDriver) {
  StartSim();
  // A connection string for the same parameters, used here with raw ODBC calls that bypass the
  // pool.
  auto cs = ConnectionString(Params());
  ASSERT_TRUE(cs.has_value());
  SQLHENV env;
  SQLHDBC dbc;
  SQLHSTMT stmt;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)));
  // ODBC requires the version attribute on the environment before a connection handle can be
  // allocated from it.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc)));
  ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, (SQLCHAR*)cs->c_str(), SQL_NTS, nullptr,
                                             0, nullptr, SQL_DRIVER_NOPROMPT)));
  ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt)));
  ASSERT_TRUE(
      SQL_SUCCEEDED(SQLPrepare(stmt, (SQLCHAR*)"SELECT p FROM params WHERE x = ?", SQL_NTS)));
  SQLINTEGER arg = 0;
  SQLLEN ind = 0;
  // The parameter is bound by address. Each SQLExecute reads the current value of `arg`, which is
  // why the loop only assigns to it.
  ASSERT_TRUE(SQL_SUCCEEDED(
      SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &arg, 0, &ind)));
  for (int i = 1; i <= 3; ++i) {
    arg = i;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(stmt))) << i;
    SQLINTEGER out = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLFetch(stmt)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_SLONG, &out, 0, nullptr)));
    EXPECT_EQ(out, 7);
    // The cursor must be closed before the statement can be executed again; otherwise the next
    // SQLExecute hits an open cursor.
    SQLCloseCursor(stmt);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);

  // sp_unprepare carries only a handle and no statement text, so it is skipped in the text check.
  std::vector<std::string> procs;
  for (auto& r : Received("rpc")) {
    procs.push_back(r.proc);
    if (r.proc != "sp_unprepare") {
      EXPECT_EQ(r.text, "SELECT p FROM params WHERE x = @P1");
    }
  }
  ASSERT_FALSE(procs.empty());
  // The first execution prepares and runs in one RPC. Later ones must reuse the handle through
  // sp_execute.
  EXPECT_EQ(procs.front(), "sp_prepexec");
  EXPECT_THAT(procs, ::testing::Contains("sp_execute"));
}

TEST_F(SimTest, ServerErrorsCarryNumberAndSqlstate) {
  StartSim();
  auto pool = NewPool(Params());
  auto r = pool->Query("SELECT d FROM deadlock");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().number(), 1205);
  EXPECT_FALSE(r.error().code().empty());
  EXPECT_THAT(r.error().message(), HasSubstr("chosen as the deadlock victim"));
  // A server error leaves the connection usable.
  ASSERT_TRUE(pool->Query("SELECT n FROM one").has_value());
  // A server error must not cost the connection: nothing is discarded, and the simulator never
  // sees a second session.
  EXPECT_EQ(pool->Stats().discarded, 0);
  EXPECT_EQ(sim_->MaxActiveSessions(), 1);
}

// FreeTDS gives many different server errors one SQLSTATE; the error-state
// logger and the current-error trackers tell them apart by the server's
// number.
TEST_F(SimTest, ServerErrorsSharingASqlstateAreToldApartByNumber) {
  nlohmann::json sc = nlohmann::json::parse(kScenario);
  const std::pair<int, const char*> server_errors[] = {
      {1205,
       "Transaction (Process ID 53) was deadlocked on lock resources with another process and "
       "has been chosen as the deadlock victim. Rerun the transaction."},
      {229, "The SELECT permission was denied on the object 'x', database 'master', schema 'dbo'."},
      {102, "Incorrect syntax near 'FROM'."},
  };
  for (auto [number, message] : server_errors) {
    sc["statements"].push_back(
        {{"name", fmt::format("e{}", number)},
         {"text", fmt::format("SELECT e FROM e{}", number)},
         {"error", {{"number", number}, {"severity", 14}, {"state", 1}, {"message", message}}}});
  }
  StartSim(sc.dump());
  auto pool = NewPool(Params());
  std::vector<Error> errors;
  for (auto [number, message] : server_errors) {
    auto r = pool->Query(fmt::format("SELECT e FROM e{}", number));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().number(), number);
    errors.push_back(r.error());
  }
  // As the driver reports them: one SQLSTATE for all three.
  EXPECT_EQ(errors[0].code(), "42000") << errors[0].message();
  EXPECT_EQ(errors[1].code(), errors[0].code()) << errors[1].message();
  EXPECT_EQ(errors[2].code(), errors[0].code()) << errors[2].message();

  std::vector<std::string> warned;
  // The uptime is fixed at 1000, so every update falls in the same minute. DigestorCode keys the
  // errors by their number. Three different numbers give three warnings, and the repeat of 1205 is
  // suppressed.
  auto state = log::logerr::New(
      "GetQueryMetrics error", [&](const std::string& m) { warned.push_back(m); },
      log::logerr::SetMaxFramesToLog(0), log::logerr::SetErrorDigestor(log::logerr::DigestorCode),
      log::logerr::SetUptimeSource([] { return uint32_t{1000}; }));
  for (const Error& e : errors) state->Update(e);
  state->Update(errors[0]);  // a repeat within the minute
  ASSERT_THAT(warned, SizeIs(3));
  EXPECT_THAT(warned[0], StartsWith("GetQueryMetrics error (1205): "));
  EXPECT_THAT(warned[1], StartsWith("GetQueryMetrics error (229): "));
  EXPECT_THAT(warned[2], StartsWith("GetQueryMetrics error (102): "));

  std::vector<std::string> lines;
  // Log lines are captured until UseStderr restores normal output below. That happens before the
  // count is checked, so a failing assertion cannot leave the capture in place.
  log::UseCaptureForTest([&](std::string_view line) { lines.emplace_back(line); });
  for (bool sticky : {false, true}) {
    SCOPED_TRACE(sticky ? "sticky" : "not sticky");
    // Both modes must treat each new number as a new error (Update returns true) and a repeat of
    // the last one as known (false). That gives three lines per tracker, six in all.
    auto tracker = runtime::ErrLogger("ConnectToDB:", std::chrono::minutes(10), sticky, clock_);
    for (const Error& e : errors) EXPECT_TRUE(tracker.Update(e)) << e.message();
    EXPECT_FALSE(tracker.Update(errors[2]));
  }
  log::UseStderr();
  EXPECT_THAT(lines, SizeIs(6));
}

TEST_F(SimTest, PoolLimitsHoldUnderConcurrentUse) {
  StartSim();
  // Eight threads share at most three connections. After the run, at most two connections may stay
  // idle.
  auto pool = NewPool(Params(), PoolOptions{.max_open = 3, .max_idle = 2});
  constexpr int kThreads = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto rows = pool->Query("SELECT s FROM slow");
      // Only threads that got a row are counted. Eventually below therefore waits until every
      // statement has really finished.
      if (rows && (*rows)->Next()) ++ok;
    });
  }
  // Three statements run (each waiting an hour of simulated time); the
  // others wait for a connection.
  ASSERT_TRUE(
      Eventually([&] { return sim_->ExecutingRequests() == 3 && pool->Stats().waits >= 5; }));
  EXPECT_EQ(pool->Stats().open, 3);
  EXPECT_EQ(sim_->ActiveSessions(), 3);
  // Let simulated time pass until every thread is through.
  ASSERT_TRUE(Eventually([&] {
    // Each poll advances simulated time by the full hour the "slow" fault needs. A statement that
    // started late is still released by a later poll.
    clock_.Advance(std::chrono::hours(1));
    return ok.load() == kThreads;
  }));
  for (auto& t : threads) t.join();
  EXPECT_EQ(sim_->MaxActiveSessions(), 3);
  PoolStats st = pool->Stats();
  EXPECT_EQ(st.in_use, 0);
  EXPECT_EQ(st.idle, 2);
  // Once all threads are done, max_idle = 2 allows only two connections to stay open. The third is
  // closed when it is returned.
  EXPECT_EQ(st.open, 2);
}

TEST_F(SimTest, RowsReadToTheEndFreeTheirConnection) {
  StartSim();
  // The pool holds a single connection. If reading to the end did not release it, the second Query
  // would wait for it forever.
  auto pool = NewPool(Params(), PoolOptions{.max_open = 1, .max_idle = 1});
  auto first = pool->Query("SELECT n FROM one");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  while ((*first)->Next()) {
  }
  ASSERT_EQ(pool->Stats().in_use, 0);  // else the next query would wait for good
  auto second = pool->Query("SELECT n FROM one");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  ASSERT_TRUE((*second)->Next()) << (*second)->Err().message();
  EXPECT_EQ(std::get<int64_t>((*second)->Get(0)), 1);
  // Close after the end has been reached must still succeed, even though the connection has
  // already gone back to the pool.
  EXPECT_TRUE((*first)->Err().ok());
  EXPECT_TRUE((*first)->Close().ok());
  EXPECT_TRUE((*second)->Close().ok());
  EXPECT_EQ(pool->Stats().waits, 0);
  EXPECT_EQ(sim_->MaxActiveSessions(), 1);
}

TEST_F(SimTest, TimeoutIsAnsweredByAttentionAndTheConnectionStaysUsable) {
  StartSim();
  auto pool = NewPool(Params(), PoolOptions{.max_open = 1, .max_idle = 1});
  QueryOptions o;
  // The 1 s timeout expires long before the hour the slow statement waits for. The driver then
  // sends one attention to cancel it.
  o.timeout = std::chrono::seconds(1);
  auto r = pool->Query("SELECT s FROM slow", {}, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "HYT00") << r.error().message();
  EXPECT_THAT(Received("attention"), SizeIs(1));
  // The session id of the timed-out batch. It is compared below to show that the next statement
  // uses the same connection.
  uint16_t spid = Received("batch").back().spid;
  // The same connection serves the next statement.
  auto again = pool->Query("SELECT n FROM one");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_TRUE((*again)->Next());
  EXPECT_EQ(Received("batch").back().spid, spid);
  EXPECT_EQ(pool->Stats().discarded, 0);
}

TEST_F(SimTest, ACancellerStopsAStatementInFlightFromAnotherThread) {
  StartSim();
  auto pool = NewPool(Params(), PoolOptions{.max_open = 1, .max_idle = 1});
  QueryOptions o;
  o.canceller = std::make_shared<StatementCanceller>();
  // The stopper waits until the statement is really running on the server before cancelling it.
  // Otherwise the cancel could arrive before execution starts.
  std::thread stopper([&] {
    ASSERT_TRUE(Eventually([&] { return sim_->ExecutingRequests() == 1; }));
    o.canceller->Cancel();
  });
  const auto before = std::chrono::steady_clock::now();
  auto r = pool->Query("SELECT s FROM slow", {}, o);
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsCancelled(r.error())) << r.error().message();
  // Well under the hour the statement would wait, so the cancel, not the slow fault, ended the
  // call.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // The driver may hand back the cancelled call before the simulator has
  // logged the attention it answered.
  EXPECT_TRUE(Eventually([&] { return Received("attention").size() == 1; }));
  EXPECT_THAT(Received("attention"), SizeIs(1));
  // The connection serves the next statement; a statement under the
  // cancelled canceller does not reach the server.
  const size_t batches = Received("batch").size();
  // The canceller stays cancelled. Any further query under it fails at once, and the unchanged
  // batch count shows nothing was sent.
  EXPECT_FALSE(pool->Query("SELECT n FROM one", {}, o).has_value());
  EXPECT_EQ(Received("batch").size(), batches);
  auto again = pool->Query("SELECT n FROM one");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_TRUE((*again)->Next());
  EXPECT_EQ(pool->Stats().discarded, 0);
}

TEST_F(SimTest, UnreadResultsAreCancelledWhenClosed) {
  nlohmann::json sc = nlohmann::json::parse(kScenario);
  nlohmann::json rows = nlohmann::json::array();
  // Each value is "row ", six digits, a space and 60 dashes: 71 characters, which fits
  // nvarchar(100). statements[3] is "many". Twenty thousand rows ensure much of the result is
  // still unread when Close is called.
  for (int i = 0; i < 20000; ++i) rows.push_back({fmt::format("row {:06} {:->60}", i, "")});
  sc["statements"][3]["rows"] = rows;
  StartSim(sc.dump());
  auto pool = NewPool(Params(), PoolOptions{.max_open = 1, .max_idle = 1});
  // Three rounds on one connection: each Close must cancel the unread rest. Otherwise the next
  // round would meet leftover rows or a discarded connection.
  for (int round = 0; round < 3; ++round) {
    auto r = pool->Query("SELECT n FROM many");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE((*r)->Next());
    EXPECT_EQ(std::get<std::string>((*r)->Get(0)).substr(0, 10), "row 000000");
    EXPECT_TRUE((*r)->Close().ok());
  }
  auto one = pool->Query("SELECT n FROM one");
  ASSERT_TRUE(one.has_value()) << one.error().message();
  ASSERT_TRUE((*one)->Next());
  EXPECT_EQ(pool->Stats().discarded, 0);
  EXPECT_EQ(sim_->MaxActiveSessions(), 1);
}

TEST_F(SimTest, DroppedConnectionIsDiscardedAndReplaced) {
  StartSim();
  auto pool = NewPool(Params());
  // This first query opens the connection that "flaky" will find and lose.
  ASSERT_TRUE(pool->Query("SELECT n FROM one").has_value());
  // The simulator drops any connection that sends this statement during
  // the first 10 s: the retry on a fresh connection meets the same fate.
  auto r = pool->Query("SELECT f FROM flaky");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsConnectionError(r.error())) << r.error().message();
  EXPECT_EQ(pool->Stats().open, 0);
  EXPECT_GE(pool->Stats().discarded, 1);
  // Eleven simulated seconds move past the drop fault's window, which ends at 10. "flaky" then
  // runs normally.
  clock_.Advance(std::chrono::seconds(11));
  auto ok = pool->Query("SELECT f FROM flaky");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
}

TEST_F(SimTest, KilledServerFailsTheCallAndThePoolReconnectsWhenItIsBack) {
  StartSim();
  // The port is saved so the restarted simulator can listen on the same address the pool still
  // dials.
  const uint16_t port = sim_->port();
  auto pool = NewPool(Params(), PoolOptions{.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(pool->Ping().ok());

  // Killed while a statement runs: that call fails and its connection goes.
  std::optional<Result<std::unique_ptr<Rows>>> slow;
  std::thread t([&] { slow.emplace(pool->Query("SELECT s FROM slow")); });
  ASSERT_TRUE(Eventually([&] { return sim_->ExecutingRequests() == 1; }));
  // Stopping the server mid-statement must fail the pending call with a connection-class error,
  // not leave it hanging.
  sim_->Stop();
  t.join();
  ASSERT_FALSE(slow->has_value());
  EXPECT_TRUE(IsConnectionError(slow->error())) << slow->error().message();

  // While it is down calls fail, and no connection is kept.
  Status down = pool->Ping();
  EXPECT_FALSE(down.ok());
  // The connection that failed is not kept, and no new one could be made while the server is down.
  EXPECT_EQ(pool->Stats().open, 0);

  // Back on the same port: the next call reconnects.
  sim::ServerOptions o;
  o.port = port;
  // Replacing sim_ with a new server on the saved port. The new one starts with an empty statement
  // log and the same clock_.
  StartSim(kScenario, o);
  auto r = pool->Query("SELECT n FROM one");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE((*r)->Next());
  EXPECT_EQ(std::get<int64_t>((*r)->Get(0)), 1);
}

TEST_F(SimTest, IdleConnectionsKilledByARestartAreReplacedTransparently) {
  StartSim();
  auto pool = NewPool(Params(), PoolOptions{.max_open = 3, .max_idle = 3});
  ASSERT_TRUE(pool->Ping().ok());
  // The pool's single idle connection, left from Ping, is now dead. The query must notice this and
  // retry on a new connection without surfacing an error, which is why discarded is 1.
  sim_->DropConnections();  // as a server restart would
  ASSERT_TRUE(Eventually([&] { return sim_->ActiveSessions() == 0; }));
  auto r = pool->Query("SELECT n FROM one");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(pool->Stats().discarded, 1);
}

TEST_F(SimTest, EncryptedLoginOverTheSimulatorsTls) {
  struct Case {
    const char* name;
    sim::EncryptionMode server;
    Encryption client;
    bool ok;
    bool login_encrypted;
  };
  // Each case pairs the server's encryption mode with the client's. Only the client requiring
  // encryption from a server that cannot offer it fails. The login travels encrypted whenever both
  // sides support encryption.
  const Case cases[] = {
      {"login only", sim::EncryptionMode::kSupported, Encryption::kRequest, true, true},
      {"whole session", sim::EncryptionMode::kSupported, Encryption::kRequire, true, true},
      {"server requires", sim::EncryptionMode::kRequired, Encryption::kRequest, true, true},
      {"server cannot", sim::EncryptionMode::kOff, Encryption::kRequire, false, false},
      {"client declines", sim::EncryptionMode::kOff, Encryption::kOff, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ServerOptions o;
    o.encryption = c.server;
    // A fresh simulator per case keeps the login log to the one login made by that case.
    StartSim(kScenario, o);
    ConnParams p = Params();
    p.encryption = c.client;
    auto pool = NewPool(p);
    auto r = pool->Query("SELECT n FROM one");
    if (!c.ok) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(IsConnectionError(r.error())) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE((*r)->Next());
    EXPECT_EQ(std::get<int64_t>((*r)->Get(0)), 1);
    ASSERT_THAT(Received("login"), SizeIs(1));
    EXPECT_EQ(Received("login")[0].encrypted, c.login_encrypted);
  }
}

TEST_F(SimTest, EncryptedLoginVerifiesTheServerCertificate) {
  auto other = sim::TlsContext::Generate();
  ASSERT_TRUE(other.has_value());
  sim::ServerOptions o;
  o.encryption = sim::EncryptionMode::kRequired;
  StartSim(kScenario, o);
  // A private temporary directory holds the CA files. mkdtemp replaces the XXXXXX in place.
  char dir[] = "/tmp/zv-db-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string good = std::string(dir) + "/sim.pem", bad = std::string(dir) + "/other.pem";
  std::ofstream(good) << sim_->CertificatePem();
  std::ofstream(bad) << (*other)->certificate_pem();
  // A directory whose name freetds.conf could not spell as it is.
  const std::string odd_dir = std::string(dir) + "/ca #1;  a  b ";
  ASSERT_EQ(::mkdir(odd_dir.c_str(), 0700), 0);
  const std::string odd_good = odd_dir + "/sim;#.pem", odd_bad = odd_dir + "/other #.pem";
  std::ofstream(odd_good) << sim_->CertificatePem();
  std::ofstream(odd_bad) << (*other)->certificate_pem();
  struct Case {
    const char* name;
    std::string ca;
    bool ok;
  };
  const Case cases[] = {{"the simulator's own CA", good, true},
                        {"another CA", bad, false},
                        {"no CA file at all", std::string(dir) + "/missing.pem", false},
                        {"the own CA at an odd path", odd_good, true},
                        {"another CA at an odd path", odd_bad, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnParams p = Params();
    p.encryption = Encryption::kRequire;
    p.ca_file = c.ca;
    auto pool = NewPool(p);
    Status s = pool->Ping();
    EXPECT_EQ(s.ok(), c.ok) << s.message();
  }
  // The files are removed before their directories, because rmdir only removes empty directories.
  for (const std::string& f : {good, bad, odd_good, odd_bad}) std::remove(f.c_str());
  ::rmdir(odd_dir.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace zv::db

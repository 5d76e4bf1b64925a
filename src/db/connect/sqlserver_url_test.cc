#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/conn_params.h"
#include "db/connect/log_capture_testing.h"
#include "db/connect/sqlserver.h"

namespace zv::connect {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const Creds kBase = {{"user", "monitor"}, {"pass", ""}, {"host", "db1"}, {"port", "1433"}};

Creds With(const Creds& extra) {
  Creds c = kBase;
  for (const auto& [k, v] : extra) c[k] = v;
  return c;
}

TEST(ConnectionURLTest, Table) {
  const std::string q = "?app+name=ZLX&dial+timeout=15";
  struct Case {
    std::string name;
    Creds creds;
    bool read_only;
    std::string want;
  } cases[] = {
      {"read-only with a database", With({{"db", "master"}}), true,
       "sqlserver://monitor:@db1:1433?ApplicationIntent=ReadOnly&app+name=ZLX&database=master&"
       "dial+timeout=15"},
      {"read-write with a database", With({{"db", "master"}}), false,
       "sqlserver://monitor:@db1:1433?app+name=ZLX&database=master&dial+timeout=15"},
      {"no database: no read-only intent either", kBase, true, "sqlserver://monitor:@db1:1433" + q},
      {"require: encrypt, trusting the certificate",
       With({{"sslEnabled", "true"}, {"sslMode", "require"}}), false,
       "sqlserver://monitor:@db1:1433?TrustServerCertificate=true&app+name=ZLX&dial+timeout=15&"
       "encrypt=true"},
      {"verify-ca with a CA file",
       With({{"sslEnabled", "true"}, {"sslMode", "verify-ca"}, {"sslCA", "/etc/ca.pem"}}), false,
       "sqlserver://monitor:@db1:1433?app+name=ZLX&certificate=%2Fetc%2Fca.pem&dial+timeout=15&"
       "encrypt=true"},
      {"verify-ca without a CA file: verified, never trusted blindly",
       With({{"sslEnabled", "true"}, {"sslMode", "verify-ca"}}), false,
       "sqlserver://monitor:@db1:1433" + q + "&encrypt=true"},
      {"verify-full verifies too", With({{"sslEnabled", "true"}, {"sslMode", "verify-full"}}),
       false, "sqlserver://monitor:@db1:1433" + q + "&encrypt=true"},
      {"encryption needs exactly \"true\"", With({{"sslEnabled", "TRUE"}, {"sslMode", "require"}}),
       false, "sqlserver://monitor:@db1:1433" + q},
      {"disable", With({{"sslEnabled", "true"}, {"sslMode", "disable"}}), false,
       "sqlserver://monitor:@db1:1433" + q},
      {"no mode", With({{"sslEnabled", "true"}}), false, "sqlserver://monitor:@db1:1433" + q},
      {"IPv6 host", With({{"host", "::1"}}), false, "sqlserver://monitor:@[::1]:1433" + q},
      {"escaped user information and query",
       With({{"user", "a@b"}, {"pass", "p/w:?%#+ x"}, {"db", "Sales & Co"}}), false,
       "sqlserver://a%40b:p%2Fw%3A%3F%25%23+%20x@db1:1433?app+name=ZLX&database=Sales+%26+Co&"
       "dial+timeout=15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConnectionURL(c.creds, c.read_only), c.want);
  }
}

TEST(ConnectionURLTest, BecomesPoolParameters) {
  struct Case {
    std::string name;
    Creds creds;
    db::Encryption encryption;
    std::string ca_file;
  } cases[] = {
      {"plain", kBase, db::Encryption::kRequest, ""},
      {"require", With({{"sslEnabled", "true"}, {"sslMode", "require"}}), db::Encryption::kRequire,
       ""},
      {"verify-ca with a CA file",
       With({{"sslEnabled", "true"}, {"sslMode", "verify-ca"}, {"sslCA", "/etc/ca.pem"}}),
       db::Encryption::kRequire, "/etc/ca.pem"},
      {"verify-ca without a CA file: the system's roots",
       With({{"sslEnabled", "true"}, {"sslMode", "verify-ca"}}), db::Encryption::kRequire,
       "system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Creds creds = c.creds;
    creds["db"] = "master";
    auto p = db::ConnParamsFromUrl(ConnectionURL(creds, true));
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->host, "db1");
    EXPECT_EQ(p->port, 1433);
    EXPECT_EQ(p->user, "monitor");
    EXPECT_EQ(p->password, "");
    EXPECT_EQ(p->database, "master");
    EXPECT_EQ(p->app_name, "ZLX");
    EXPECT_EQ(p->login_timeout, std::chrono::seconds(15));
    EXPECT_TRUE(p->read_only_intent);
    EXPECT_EQ(p->encryption, c.encryption);
    EXPECT_EQ(p->ca_file, c.ca_file);
  }
}

TEST(ConnectionURLTest, UserAndPasswordSurviveTheRoundTrip) {
  const std::string awkward[] = {
      "a@b", "p/w",  "x:y",  "why?", "100%", "%41", "@:/?%", "#frag", "a+b",
      "a b", "a&b=", "[v6]", "ünï",  "end@", ":",   "",      "%",     "semi;colon",
  };
  for (const std::string& s : awkward) {
    SCOPED_TRACE(s);
    Creds c = With({{"user", s.empty() ? "u" : s}, {"pass", s}, {"db", "d" + s}});
    auto p = db::ConnParamsFromUrl(ConnectionURL(c, false));
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->user, Get(c, "user"));
    EXPECT_EQ(p->password, s);
    EXPECT_EQ(p->database, "d" + s);
    EXPECT_EQ(p->host, "db1");
  }
}

TEST(ConnectionURLTest, StrayDelimitersNeverMoveTheHost) {
  // Host and port come from a file or the API: whatever they hold, the URL
  // reads back with the same host, or not at all.
  const Creds cases[] = {
      With({{"host", "127.0.0.1"}, {"port", "1500:"}}), With({{"host", "::1"}, {"port", "1:2"}}),
      With({{"host", "a]:1"}, {"port", "1"}}),          With({{"host", "[::1]"}, {"port", "1"}}),
      With({{"host", "h/x"}, {"port", "1?a=b"}}),       With({{"host", "h@x"}, {"port", "1#f"}}),
  };
  for (const Creds& c : cases) {
    SCOPED_TRACE(ConnectionURL(c, false));
    auto p = db::ConnParamsFromUrl(ConnectionURL(c, false));
    if (p.ok()) {
      EXPECT_EQ(p->host, Get(c, "host"));
      EXPECT_EQ(std::to_string(p->port), Get(c, "port"));
    }
  }
  EXPECT_EQ(ConnectionURL(With({{"host", "127.0.0.1"}, {"port", "1500:"}}), false),
            "sqlserver://monitor:@127.0.0.1:1500%3A?app+name=ZLX&dial+timeout=15");
}

TEST(ConnectionURLTest, IPv6HostRoundTrip) {
  auto p = db::ConnParamsFromUrl(ConnectionURL(With({{"host", "::1"}, {"port", "14330"}}), false));
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->host, "::1");
  EXPECT_EQ(p->port, 14330);
}

TEST(GetDBTest, LogsMaskedCredentialsAndTheSystemRootsNote) {
  LogCapture logs;
  Creds c = With(
      {{"pass", "s3cret"}, {"sslEnabled", "true"}, {"sslMode", "verify-ca"}, {"host", "bad host"}});
  auto r = getDB(c, true, DriverOptions{});
  ASSERT_FALSE(r.ok());
  auto lines = logs.Lines();
  EXPECT_THAT(lines,
              ElementsAre("[DEBUG] trying credentials: map[string]string{\"host\":\"bad host\", "
                          "\"pass\":\"****\", \"port\":\"1433\", \"sslEnabled\":\"true\", "
                          "\"sslMode\":\"verify-ca\", \"user\":\"monitor\"}",
                          "[INFO] sslMode verify-ca without sslCA: verifying the server "
                          "certificate of bad host against the system's trusted roots",
                          ::testing::StartsWith("[DEBUG] can't connect: ")));
  for (const auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

// A connection that records its statements.
class RecordingConn final : public db::Conn {
 public:
  RecordingConn(std::vector<std::string>* log, bool fail_setup) : log_(log), fail_(fail_setup) {}
  ~RecordingConn() override { log_->push_back("close"); }
  Result<std::unique_ptr<db::Rows>> Query(std::string_view query, const std::vector<db::Value>&,
                                          const db::QueryOptions&) override {
    log_->emplace_back(query);
    if (fail_) return Error("odbc.Error", "SET refused", "42000").WithNumber(1234);
    return std::unique_ptr<db::Rows>(std::make_unique<NoRows>());
  }
  Status Ping() override {
    log_->push_back("ping");
    return Status::Ok();
  }
  bool Broken() const override { return false; }

 private:
  class NoRows final : public db::Rows {
   public:
    const std::vector<db::ColumnInfo>& Columns() const override { return cols_; }
    bool Next() override { return false; }
    const db::Value& Get(size_t) const override { return v_; }
    Status Err() const override { return Status::Ok(); }
    Status Close() override { return Status::Ok(); }

   protected:
    bool HasRow() const override { return false; }

   private:
    std::vector<db::ColumnInfo> cols_;
    db::Value v_;
  };
  std::vector<std::string>* log_;
  bool fail_;
};

class RecordingConnector final : public db::Connector {
 public:
  RecordingConnector(std::vector<std::string>* log, bool fail) : log_(log), fail_(fail) {}
  Result<std::unique_ptr<db::Conn>> Connect() override {
    log_->push_back("connect");
    return std::unique_ptr<db::Conn>(std::make_unique<RecordingConn>(log_, fail_));
  }

 private:
  std::vector<std::string>* log_;
  bool fail_;
};

TEST(SessionSetupTest, EveryConnectionStartsWithTheSessionSettings) {
  std::vector<std::string> log;
  const std::string setup = "/*zvopts=sampleexplain*/ " + std::string(kSessionSettings);
  {
    db::Pool pool(WithSessionSetup(std::make_unique<RecordingConnector>(&log, false), setup));
    ASSERT_TRUE(pool.Ping().ok());
    auto rows = pool.Query("SELECT 1");
    ASSERT_TRUE(rows.ok());
  }
  EXPECT_THAT(log, ElementsAre("connect", setup, "ping", "SELECT 1", "close"));
  EXPECT_THAT(setup, HasSubstr("SET DEADLOCK_PRIORITY LOW"));
  EXPECT_THAT(setup, HasSubstr("SET LOCK_TIMEOUT"));
}

TEST(SessionSetupTest, AConnectionThatRefusesTheSettingsIsNotUsed) {
  std::vector<std::string> log;
  db::Pool pool(WithSessionSetup(std::make_unique<RecordingConnector>(&log, true), "SET X"));
  Status s = pool.Ping();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "SET refused");
  EXPECT_THAT(log, ElementsAre("connect", "SET X", "close"));
}

TEST(ClassifyDialFailureTest, ErrorsThatReachedAServerAreKept) {
  const Error cases[] = {
      Error("odbc.Error", "Login failed for user 'x'.", "28000").WithNumber(18456),
      Error("odbc.Error", "Cannot open database", "08004").WithNumber(4060),
      Error("odbc.Error", "Login timeout expired", "HYT00"),
      Error("db.ConfigError", "invalid connection parameters: host is empty"),
  };
  for (const Error& e : cases) {
    SCOPED_TRACE(e.message());
    // Port 1 on loopback refuses; the error must be kept all the same.
    EXPECT_EQ(ClassifyDialFailure(e, "127.0.0.1", 1, std::chrono::seconds(1)), e);
  }
}

}  // namespace
}  // namespace zv::connect

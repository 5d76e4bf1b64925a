// The SQL Server connector through the real driver stack (unixODBC +
// FreeTDS) against the simulator on loopback: how the driver's failures are
// classified, the variation that connects, the session settings, and
// cancellation of a login in progress.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "db/connect/log_capture_testing.h"
#include "db/connect/sqlserver.h"
#include "db/connect/variations.h"
#include "db/odbc.h"
#include "mssql-sim/server.h"

namespace zv::connect {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace sim = ::zv::mssqlsim;

// A password with every byte that a URL treats specially.
constexpr std::string_view kPassword = "Pa55@w/rd:?%x";

constexpr const char* kScenario = R"json({
  "logins": [
    {"user": "mon", "password": "Pa55@w/rd:?%x", "database": "master"},
    {"user": "stuck", "hang": true}
  ],
  "server": {"databases": ["master", "Sales"]}
})json";

// A loopback port that nothing listens on (bound, then released).
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// "kind text" of each record the simulator logged.
std::vector<std::string> Texts(const std::vector<sim::StatementRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.kind + " " + r.text);
  return out;
}

template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

class ConnectSimTest : public ::testing::Test {
 protected:
  void SetUp() override { StartSim(kScenario); }
  void TearDown() override {
    if (sim_) sim_->Stop();
    background_.JoinAll();
    std::filesystem::remove_all(
        std::filesystem::path(::testing::TempDir()) / fmt::format("connect_sim_{}", ::getpid()));
  }
  void StartSim(const std::string& scenario, sim::ServerOptions opts = {}) {
    opts.clock = &sim_clock_;
    auto sc = sim::ParseScenario(scenario);
    ASSERT_TRUE(sc.has_value()) << sc.error().message();
    auto s = sim::Server::Start(std::move(opts), std::move(*sc));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    sim_ = std::move(*s);
  }
  std::string SimPort() const { return std::to_string(sim_->port()); }
  Creds Mon(std::string host, std::string port) {
    return {{"host", std::move(host)},
            {"port", std::move(port)},
            {"user", "mon"},
            {"pass", std::string(kPassword)},
            {"db", "master"}};
  }
  DriverOptions Options() {
    DriverOptions o;
    o.sql_marker_comment = "/*zvopts=sampleexplain*/ ";
    o.background = &background_;
    return o;
  }

  // Asserts are recorded; credentials come from the file only.
  class FileOnlyApi final : public LoopApi {
   public:
    api::ReplyWith<std::map<std::string, std::string>> GetCredentials(uint64_t,
                                                                      std::string_view) override {
      ADD_FAILURE() << "the file is enough";
      return {};
    }
    api::Reply CreateAsserts(const std::vector<api::Assert>& a) override {
      std::lock_guard<std::mutex> lk(mu);
      messages.push_back(a.at(0).Message);
      return {};
    }
    std::mutex mu;
    std::vector<std::string> messages;
  };

  // Loop options for credentials in the file `path`, on a manual clock.
  LoopOptions LoopWith(const std::string& path, bool fetch_config, std::string bindings) {
    LoopOptions o;
    o.host_id = 42;
    o.fetch_config = fetch_config;
    o.credentials_file = path;
    o.bindings = std::move(bindings);
    o.api = &api_;
    o.checkins = &checkins_;
    o.db_connection = feature_.get();
    o.clock = &loop_clock_;
    o.uptime = [] { return uint32_t{1000}; };
    o.fatal = [](int code, const std::string& m) { ADD_FAILURE() << code << " " << m; };
    o.send_checkin = [] {};
    o.background = &background_;
    o.first_checkin_pending = &pending_;
    return o;
  }
  std::string CredentialsFile(const std::string& json) {
    const auto dir =
        std::filesystem::path(::testing::TempDir()) / fmt::format("connect_sim_{}", ::getpid());
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "creds.json").string();
    std::ofstream(path) << json;
    return path;
  }

  ManualClock sim_clock_;
  std::unique_ptr<sim::Server> sim_;
  BackgroundTasks background_;
  FileOnlyApi api_;
  ManualClock loop_clock_;
  checkin::Registry checkins_{loop_clock_};
  features::Registry features_{loop_clock_};
  std::shared_ptr<features::Feature> feature_ =
      features_.Register("DB Connection", "database connection");
  std::atomic<bool> pending_{true};
};

// What the real driver reports when it cannot reach a server, and how the
// connector classifies it.
TEST_F(ConnectSimTest, ClassifiesRealDriverFailures) {
  const int closed = ClosedPort();
  struct Case {
    std::string name;
    Creds creds;
    std::string raw_sqlstate;  // of the driver's own error
    std::string type, code;    // of the classified error
    std::string message_part;
  } cases[] = {
      {"closed loopback port", Mon("127.0.0.1", std::to_string(closed)), "08S01", "net.OpError", "",
       "connect: connection refused"},
      {"closed IPv6 loopback port", Mon("::1", std::to_string(closed)), "08S01", "net.OpError", "",
       "connect: connection refused"},
      {"a name that does not resolve", Mon("nosuch.invalid", "1433"), "08001", "net.OpError",
       "net.DNSError", "lookup nosuch.invalid"},
      {"the server says no", Creds{Mon("127.0.0.1", SimPort())}, "", "odbc.Error", "", "18456"},
  };
  cases[3].creds["pass"] = "wrong";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The driver's own error, before classification.
    db::ConnParams p;
    p.host = Get(c.creds, "host");
    p.port = std::stoi(Get(c.creds, "port"));
    p.user = "mon";
    p.password = Get(c.creds, "pass");
    auto pool = db::OpenPool(p);
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    Status raw = (*pool)->Ping();
    ASSERT_FALSE(raw.ok());
    EXPECT_EQ(raw.error().type(), "odbc.Error");
    if (!c.raw_sqlstate.empty()) {
      EXPECT_EQ(raw.error().code(), c.raw_sqlstate);
    }

    auto r = getDB(c.creds, true, Options());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().type(), c.type) << r.error().message();
    if (c.type != "odbc.Error") {
      EXPECT_EQ(r.error().code(), c.code);
    }
    EXPECT_THAT(r.error().message(), HasSubstr(c.message_part));
  }
}

TEST_F(ConnectSimTest, PruningFollowsTheRealFailures) {
  const std::string closed = std::to_string(ClosedPort());
  // Refused: only the same host and port are skipped.
  std::vector<Creds> list = {Mon("127.0.0.1", closed), Mon("127.0.0.1", closed),
                             Mon("127.0.0.1", SimPort()), Mon("localhost", closed)};
  auto r = getDB(list[0], true, Options());
  ASSERT_FALSE(r.ok());
  PruneEndpoints(list, 0, r.error());
  EXPECT_TRUE(list[1].empty());
  EXPECT_FALSE(list[2].empty());
  EXPECT_FALSE(list[3].empty());
  // A failed lookup: the host is skipped whatever the port.
  list = {Mon("nosuch.invalid", "1433"), Mon("nosuch.invalid", SimPort()),
          Mon("127.0.0.1", SimPort())};
  r = getDB(list[0], true, Options());
  ASSERT_FALSE(r.ok());
  PruneEndpoints(list, 0, r.error());
  EXPECT_TRUE(list[1].empty());
  EXPECT_FALSE(list[2].empty());
}

TEST_F(ConnectSimTest, AFileWithAClosedPortConnectsOnTheBoundVariation) {
  const int closed = ClosedPort();
  const std::string path = CredentialsFile(fmt::format(
      R"({{"host": "127.0.0.1", "port": "{}", "user": "mon", "pass": "{}", "db": "master"}})",
      closed, kPassword));
  LoopOptions o = LoopWith(path, false, "127.0.0.1:" + SimPort());

  LogCapture logs(log::kDebug);
  Driver driver(Options());
  auto got = ConnectToDB(driver, {}, nullptr, o);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Get(got->creds, "port"), SimPort());
  EXPECT_EQ(api_.messages, std::vector<std::string>{"Connected to the database successfully."});

  const auto lines = logs.Lines();
  EXPECT_THAT(lines, Contains(fmt::format("[WARN] connection failed for mon:****@127.0.0.1:{}/"
                                          "master with net.OpError: dial tcp 127.0.0.1:{}: "
                                          "connect: connection refused; will try up to 5 "
                                          "variations to find usable connection parameters",
                                          closed, closed)));
  EXPECT_THAT(lines, Contains(fmt::format("[INFO] (variation 1) authenticated with creds "
                                          "mon:****@127.0.0.1:{}/master",
                                          SimPort())));
  EXPECT_THAT(lines, Contains(StartsWith("[DEBUG] can't ping: ")));
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
    EXPECT_EQ(l.find("Pa55"), std::string::npos) << l;
  }

  // What the server saw: the login of the monitor with the password intact
  // (the simulator checks it), read-only intent and the application name;
  // after the driver's own text-size setting, the session settings come
  // before any statement of the agent, here the ping.
  const std::string settings =
      "/*zvopts=sampleexplain*/ SET DEADLOCK_PRIORITY LOW; SET LOCK_TIMEOUT 1000;";
  auto st = sim_->Statements();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st[0].kind, "login");
  EXPECT_EQ(st[0].database, "master");
  EXPECT_EQ(st[0].app, "ZLX");
  EXPECT_TRUE(st[0].read_only);
  EXPECT_THAT(Texts(st), ElementsAre("login mon", "batch set textsize 2147483647 ",
                                     "batch " + settings, "batch SELECT 1"));

  // Every later connection of the pool starts the same way.
  got->db->SetMaxIdleConns(0);
  sim_->ClearStatements();
  auto rows = got->db->Query("SELECT 1");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  while ((*rows)->Next()) {
  }
  ASSERT_TRUE((*rows)->Close().ok());
  EXPECT_THAT(Texts(sim_->Statements()), ElementsAre("login mon", "batch set textsize 2147483647 ",
                                                     "batch " + settings, "batch SELECT 1"));
}

TEST_F(ConnectSimTest, AStopDuringAHangingLoginReturnsWithinASecond) {
  // The login hangs, the driver's login time-out is 15 s, and the two other
  // candidates (localhost, ::1) would hang as well.
  const std::string path = CredentialsFile(fmt::format(
      R"({{"host": "127.0.0.1", "port": "{}", "user": "stuck", "pass": "x"}})", SimPort()));
  for (bool fetch_config : {true, false}) {
    SCOPED_TRACE(fetch_config ? "with fetch-config" : "without fetch-config");
    sim_->ClearStatements();
    LoopOptions o = LoopWith(path, fetch_config, "0.0.0.0:" + SimPort());
    Driver driver(Options());
    CancelChannel cancel(1);
    std::optional<Connected> got;
    std::chrono::steady_clock::time_point returned;
    std::thread t([&] {
      got = ConnectToDB(driver, {}, &cancel, o);
      returned = std::chrono::steady_clock::now();
    });
    EXPECT_TRUE(Eventually([&] { return !sim_->Statements().empty(); }));
    const auto stop = std::chrono::steady_clock::now();
    cancel.Close();
    t.join();
    EXPECT_LT(returned - stop, std::chrono::seconds(1));
    EXPECT_FALSE(got.has_value());
    EXPECT_THAT(Texts(sim_->Statements()), ElementsAre("login stuck"))
        << "no candidate is tried after the stop";
    EXPECT_THAT(api_.messages, ::testing::IsEmpty()) << "nothing is asserted on a stop";
  }
  // The abandoned logins end when the server goes away.
  sim_->Stop();
  background_.JoinAll();
}

TEST_F(ConnectSimTest, AClosedListenerIsRefusedUntilItListensAgain) {
  StartSim(R"json({
    "logins": [{"user": "mon", "password": "Pa55@w/rd:?%x"}],
    "faults": [{"kind": "closed", "at": 10, "until": 20}]
  })json");
  const Creds c = Mon("127.0.0.1", SimPort());
  ASSERT_TRUE(getDB(c, true, Options()).ok());
  sim_clock_.Advance(std::chrono::seconds(10));
  Result<std::unique_ptr<db::Pool>> r = MakeError("not tried");
  EXPECT_TRUE(Eventually([&] {
    r = getDB(c, true, Options());
    return !r.ok() && r.error().message().find("connection refused") != std::string::npos;
  })) << r.error().message();
  sim_clock_.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(Eventually([&] { return getDB(c, true, Options()).ok(); }));
}

TEST_F(ConnectSimTest, VerifyingModesNeverTrustAnUnknownCertificate) {
  sim::ServerOptions o;
  o.encryption = sim::EncryptionMode::kRequired;
  StartSim(kScenario, o);
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / fmt::format("connect_tls_{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string ca = (dir / "sim.pem").string();
  std::ofstream(ca) << sim_->CertificatePem();
  struct Case {
    std::string name;
    Creds ssl;
    bool ok;
  } cases[] = {
      {"require: encrypted, the certificate trusted", {{"sslMode", "require"}}, true},
      {"verify-ca with the server's CA", {{"sslMode", "verify-ca"}, {"sslCA", ca}}, true},
      // The simulator's self-signed certificate is not among the system's roots.
      {"verify-ca without a CA file", {{"sslMode", "verify-ca"}}, false},
      {"verify-full without a CA file", {{"sslMode", "verify-full"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Creds creds = Mon("127.0.0.1", SimPort());
    creds["sslEnabled"] = "true";
    for (const auto& [k, v] : c.ssl) creds[k] = v;
    auto r = getDB(creds, true, Options());
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zv::connect

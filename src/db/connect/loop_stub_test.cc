// The connection loop with the API client against the API stub and the
// SQL Server connector against the simulator, on a manual clock: the
// pauses between attempts, the asserts, the feature state and the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "api-stub/stub.h"
#include "db/connect/log_capture_testing.h"
#include "db/connect/loop.h"
#include "db/connect/sqlserver.h"
#include "mssql-sim/server.h"

namespace zv::connect {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace sim = ::zv::mssqlsim;

// The password the simulator's login accepts; the stub serves it only on the ninth credentials
// request, and the log checks at the end assert that no line contains it.
constexpr std::string_view kPassword = "Right:P@ss/%?";

// Times each credentials request on the manual clock, notes the state of
// "DB Connection" at that moment, and lets the test change the stub
// between requests.
class RecordingApi final : public LoopApi {
 public:
  // start_ is read from the clock here, so every recorded second is measured from when the wrapper
  // is built, before the loop makes its first request.
  RecordingApi(LoopApi& inner, ManualClock& clock, features::Registry& features)
      : inner_(inner), clock_(clock), start_(clock.Now()), features_(features) {}

  // Called with the zero-based number of the request about to be made, before that request is
  // timed and forwarded, so any change it makes to the stub already shapes the reply to that same
  // request.
  std::function<void(int call)> before_call;
  std::vector<int> seconds;
  std::vector<features::ServiceState> states;

  api::ReplyWith<std::map<std::string, std::string>> GetCredentials(
      uint64_t host, std::string_view type) override {
    if (before_call) before_call(static_cast<int>(seconds.size()));
    seconds.push_back(static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - start_).count()));
    // Get is dereferenced unchecked, so "DB Connection" must be registered before the first
    // request; the test registers it before building this wrapper.
    states.push_back(features_.Get("DB Connection")->state);
    return inner_.GetCredentials(host, type);
  }
  api::Reply CreateAsserts(const std::vector<api::Assert>& asserts) override {
    return inner_.CreateAsserts(asserts);
  }

 private:
  LoopApi& inner_;
  ManualClock& clock_;
  TimePoint start_;
  features::Registry& features_;
};

// The stub fails five requests with 500, then serves a wrong environment password at low uptime
// (not asserted), a wrong user password (asserted), a wrong environment password after uptime
// passes 300 s (asserted), and finally the right one; the test checks the request times, the
// feature state seen at each request, the three asserts posted and the log.
TEST(LoopStubTest, RetriesAssertsAndFeatureAgainstTheStubs) {
  auto scenario = sim::ParseScenario(R"json({
    "logins": [{"user": "mon", "password": "Right:P@ss/%?", "database": "master"}],
    "server": {"databases": ["master"]}
  })json");
  ASSERT_TRUE(scenario.ok());
  ManualClock sim_clock;
  sim::ServerOptions sim_options;
  sim_options.clock = &sim_clock;
  auto server = sim::Server::Start(sim_options, std::move(*scenario));
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::string port = std::to_string((*server)->port());

  apistub::ApiStub stub{apistub::ApiStub::Options{}};
  ASSERT_TRUE(stub.Start().ok());
  // Every credentials request for host 42 gets a 500 until this rule is cleared just before the
  // sixth request.
  stub.AddRule(apistub::Rule{.path = "/api/v2/hosts/42/credentials", .status = 500});
  api::ClientOptions client_options;
  client_options.base_uri = stub.BaseURI();
  ClientLoopApi client(api::NewClient("tok-123", client_options));

  ManualClock clock;
  checkin::Registry checkins(clock);
  features::Registry features(clock);
  auto feature = features.Register("DB Connection", "database connection");
  RecordingApi api(client, clock, features);
  std::atomic<uint32_t> uptime{0};
  // Replaces the stub's scenario with SQL Server credentials for the simulator, sending `type` as
  // the credential type and `pass` as the password.
  auto serve = [&](std::string type, std::string pass) {
    apistub::Scenario s;
    s.credentials["mssql"] = {{"host", "127.0.0.1"},
                              {"port", port},
                              {"user", "mon"},
                              {"pass", std::move(pass)},
                              {"db", "master"}};
    s.credential_type = std::move(type);
    stub.SetScenario(s);
  };
  api.before_call = [&](int call) {
    switch (call) {
      case 5:  // the API answers at last, with a password that fails
        stub.ClearRules();
        serve("environment", "wrong");
        break;
      case 6:  // credentials kept by the user: asserted before 300 s
        serve("api", "wrong");
        break;
      case 7:  // environment credentials once the agent is up for 300 s
        serve("environment", "wrong");
        // Raised before this request is forwarded, so the failed login it leads to is judged with
        // an uptime above 300 s.
        uptime = 301;
        break;
      case 8:
        serve("environment", std::string(kPassword));
        break;
    }
  };

  BackgroundTasks background;
  std::atomic<bool> pending{true};
  std::atomic<int> sent{0};
  LoopOptions o;
  o.host_id = 42;
  o.api = &api;
  o.checkins = &checkins;
  o.db_connection = feature.get();
  o.clock = &clock;
  o.uptime = [&] { return uptime.load(); };
  // This run must end by connecting, so any fatal exit is a test failure.
  o.fatal = [](int code, const std::string& m) { ADD_FAILURE() << code << " " << m; };
  o.send_checkin = [&] { ++sent; };
  o.background = &background;
  o.first_checkin_pending = &pending;
  DriverOptions d;
  d.background = &background;
  Driver driver(d);

  LogCapture logs(log::kDebug);
  std::optional<Connected> got;
  std::atomic<bool> done{false};
  std::thread t([&] {
    // A null cancel channel leaves the loop no way out but a successful connection; with empty
    // default credentials, only the stub supplies any.
    got = ConnectToDB(driver, {}, nullptr, o);
    done = true;
  });
  // Advancing only while the loop is blocked on the clock, one second at a time, makes each pause
  // end on an exact whole second, which the expected times below depend on.
  while (!done) {  // move the clock on whenever the loop waits on it
    if (clock.Waiters() > 0) {
      clock.Advance(std::chrono::seconds(1));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  t.join();
  background.JoinAll();

  ASSERT_TRUE(got.has_value());
  // Pauses of 5, 10, 30 and then 61 s between requests: 0, 0+5, 5+10, 15+30, 45+61 and so on.
  EXPECT_EQ(api.seconds, (std::vector<int>{0, 5, 15, 45, 106, 167, 228, 289, 350}));
  using S = features::ServiceState;
  EXPECT_EQ(api.states, (std::vector<S>{S::Uninitialized, S::Uninitialized, S::Uninitialized,
                                        S::Uninitialized, S::Uninitialized, S::Uninitialized,
                                        S::SetupRequired, S::SetupRequired, S::SetupRequired}));
  EXPECT_EQ(features.Get("DB Connection")->state, S::Ok);
  // first_checkin_pending starts true, so the single successful connection sends exactly one
  // checkin.
  EXPECT_EQ(sent.load(), 1);

  std::vector<nlohmann::json> asserts;
  // Each assert POST is expected to carry a one-element array; the three collected are call 6's
  // failure, call 7's failure and the final success.
  for (const auto& r : stub.Requests()) {
    if (r.method == "POST" && r.path == "/api/v2/asserts/asserts") {
      ASSERT_TRUE(r.json.is_array() && r.json.size() == 1) << r.body;
      asserts.push_back(r.json[0]);
    }
  }
  ASSERT_EQ(asserts.size(), 3u);
  EXPECT_EQ(asserts[0]["severity"], "crit");
  EXPECT_EQ(asserts[0]["passed"], false);
  EXPECT_EQ(asserts[0]["condition"], "agent.db.connection");
  EXPECT_EQ(asserts[0]["host"], 42);
  EXPECT_THAT(asserts[0]["message"].get<std::string>(),
              HasSubstr("Could not connect to database using provided api credentials: "));
  EXPECT_THAT(asserts[0]["message"].get<std::string>(), HasSubstr("18456"));
  EXPECT_THAT(asserts[1]["message"].get<std::string>(),
              HasSubstr("Could not connect to database using provided environment credentials: "));
  EXPECT_EQ(asserts[2]["passed"], true);
  EXPECT_EQ(asserts[2]["severity"], "warn");
  EXPECT_EQ(asserts[2]["message"], "Connected to the database successfully.");

  const auto lines = logs.Lines();
  // The password is masked as **** in the success line.
  EXPECT_THAT(lines, ::testing::Contains(
                         "[INFO] authenticated with creds mon:****@127.0.0.1:" + port + "/master"));
  // The stub's 500s were logged once, not every attempt.
  int tracker = 0;
  for (const auto& l : lines) {
    // Five 500 replies were received, yet only one warning line for them may appear.
    tracker += l.starts_with("[WARN] ConnectToDB: HTTP 500 can't get credentials: ");
    // Neither the right nor the wrong password may appear in any log line.
    EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
    EXPECT_EQ(l.find("wrong"), std::string::npos) << l;
  }
  EXPECT_EQ(tracker, 1);
}

}  // namespace
}  // namespace zv::connect

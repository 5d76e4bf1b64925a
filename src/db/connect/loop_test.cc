/*
 * Tests ConnectToDB, the credentials-and-connect loop, against a scripted API fake and a scripted
 * connector fake, both on a manual clock that Run advances one second at a time while the loop
 * waits. Each fake appends "t=<seconds> <what>" lines to a shared Events list, so a case states
 * its whole expected history as a list of strings. The LoopTest fixture wires both fakes, the
 * checkin and feature registries and a temporary credentials file into LoopOptions, and its Reset
 * restores all of these between the cases of a table. Separate tables cover RetryWait's pauses and
 * readJsonCreds's parsing of the credentials file.
 */
#include "db/connect/loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/connect/log_capture_testing.h"

namespace zv::connect {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The reply kinds are printed by number in the API events, as in "t=0 api 42 mssql 3" for
// kServerError, so reordering them changes every expected event string.
enum class Api {
  kCreds,        // 200 with the credentials of the case
  kEmpty,        // 200 with an empty object
  kNotFound,     // 404
  kServerError,  // 500
  kNoReply,      // the request failed without a reply
  kBadBody,      // 200 whose body could not be decoded
};

// Seconds since the start of the test's manual clock.
int Since(const ManualClock& clock, TimePoint start) {
  // Truncates toward zero to whole seconds; Run only ever advances the clock by whole seconds, so
  // nothing is lost.
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start).count());
}

// Everything the loop did, in order, as "t=<seconds> <what>" lines.
class Events {
 public:
  // Guarded by mu_ because the loop thread adds events while the test thread counts and takes
  // them.
  void Add(std::string e) {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lk(mu_);
    // Returns everything so far and leaves the list empty, so each case of a table starts with no
    // leftover events.
    return std::exchange(events_, {});
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

class FakeApi final : public LoopApi {
 public:
  FakeApi(ManualClock& clock, TimePoint start, Events& events)
      : clock_(clock), start_(start), events_(events) {}

  // The replies in turn; the last one repeats.
  std::vector<Api> script = {Api::kNotFound};
  std::map<std::string, std::string> creds;
  std::vector<std::map<std::string, std::string>> creds_by_call;  // overrides `creds`
  std::string type = "api";
  bool asserts_fail = false;

  api::ReplyWith<std::map<std::string, std::string>> GetCredentials(
      uint64_t host, std::string_view hostType) override {
    // n counts every request, not only those answered with credentials; once n passes the end of
    // script the last entry is reused, e.g. a three-entry script answers requests 2, 3 and 4 all
    // with its third entry.
    size_t n = calls_++;
    Api a = script[std::min(n, script.size() - 1)];
    events_.Add(fmt::format("t={} api {} {} {}", Since(clock_, start_), host, hostType,
                            static_cast<int>(a)));
    api::ReplyWith<std::map<std::string, std::string>> r;
    // Builds a response carrying the status and the credential-type header; kNoReply never calls
    // it, so that reply has neither a response nor a header.
    auto respond = [&](int status) {
      r.response = api::ApiResponse{};
      r.response->status_code = status;
      r.response->headers.emplace_back("X-Zv-Meta-Credential-Type", type);
    };
    switch (a) {
      case Api::kCreds:
        respond(200);
        // creds_by_call is indexed by request number, so with {A, B} requests 0 and 1 get A and B
        // and any later request falls back to creds.
        r.value = n < creds_by_call.size() ? creds_by_call[n] : creds;
        break;
      // A 200 with neither a value nor an error, which the table counts as no credentials.
      case Api::kEmpty:
        respond(200);
        break;
      case Api::kNotFound:
        respond(404);
        r.error = MakeError("HTTP Status Code: 404 Not Found [sending 2 bytes]");
        break;
      case Api::kServerError:
        respond(500);
        r.error = MakeError("HTTP Status Code: 500 Internal Server Error [sending 2 bytes]");
        break;
      case Api::kNoReply:
        r.error = Error("net.OpError", "dial tcp 127.0.0.1:9: connect: connection refused");
        break;
      case Api::kBadBody:
        respond(200);
        // Unlike kEmpty, this 200 also carries an error, so the loop sees both a status and a
        // failure.
        r.error = MakeError("invalid character 'x' looking for beginning of value");
        break;
    }
    return r;
  }

  // Every assert is recorded and logged as an event even when the post then fails, so asserts_fail
  // changes only the returned reply.
  api::Reply CreateAsserts(const std::vector<api::Assert>& asserts) override {
    std::lock_guard<std::mutex> lk(mu_);
    all_asserts.insert(all_asserts.end(), asserts.begin(), asserts.end());
    for (const auto& a : asserts) {
      events_.Add(fmt::format("t={} assert {} {} {}", Since(clock_, start_),
                              a.Passed ? "passed" : "failed", a.Severity, a.Message));
    }
    if (asserts_fail) return api::Reply{std::nullopt, MakeError("assert endpoint down")};
    return api::Reply{};
  }

  std::vector<api::Assert> all_asserts;

  // Leaves script, creds and type alone; each test or table case sets those itself.
  void Reset() {
    std::lock_guard<std::mutex> lk(mu_);
    calls_ = 0;
    all_asserts.clear();
    creds_by_call.clear();
    asserts_fail = false;
  }

 private:
  ManualClock& clock_;
  TimePoint start_;
  Events& events_;
  std::mutex mu_;
  size_t calls_ = 0;
};

// Connector whose login results come from script and whose SetupUser fails for its first hundred
// calls; each call is logged as an event.
class FakeConnector final : public Connector {
 public:
  FakeConnector(ManualClock& clock, TimePoint start, Events& events)
      : clock_(clock), start_(start), events_(events) {}

  // Results of TryConnecting in turn; the last one repeats.
  std::vector<bool> script = {false};
  // TryConnecting waits for the cancel signal instead (a login that hangs).
  bool hang = false;
  std::vector<Creds> tried;

  void Reset() {
    tried.clear();
    hang = false;
    setup_calls_ = 0;
  }

  std::string HostType() const override { return "mssql"; }
  Result<Creds> SetupUser(const Creds& creds, std::string_view) override {
    events_.Add(fmt::format("t={} setup-user", Since(clock_, start_)));
    // A loop that retried without pausing would never return; the fake
    // gives in after a while so that such a loop fails the test instead of
    // hanging it.
    if (++setup_calls_ > 100) return creds;
    // Calls 1 through 100 all end here, so every table case that hands root credentials to the
    // loop sees setup fail.
    return MakeError("SetupUser unsupported");
  }
  // Records the credentials tried and logs their "source" key; credentials without one log as
  // "connect " with nothing after it, as in the no-credentials cases.
  Attempt TryConnecting(const Creds& creds, std::string_view, CancelWatch& cancel) override {
    size_t n = tried.size();
    tried.push_back(creds);
    events_.Add(fmt::format("t={} connect {}", Since(clock_, start_), Get(creds, "source")));
    Attempt a;
    // Every attempt starts as a failure with "login failed"; only a true script entry replaces it
    // with a pool and the credentials that worked.
    a.err = MakeError("login failed");
    if (hang) {
      // Nothing is ever sent on never, so Recv can only return once cancel fires, and the attempt
      // then still ends as a failure.
      Channel<int> never(1);
      (void)cancel.Recv(never);
      return a;
    }
    if (script[std::min(n, script.size() - 1)]) {
      // A pool built from nullptr is enough here, because the tests read only the returned
      // credentials.
      a.db = std::make_unique<db::Pool>(nullptr);
      a.creds = creds;
      a.err = Status::Ok();
    }
    return a;
  }

 private:
  ManualClock& clock_;
  TimePoint start_;
  Events& events_;
  int setup_calls_ = 0;
};

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered before options_ is filled in, so that db_connection can point at it.
    feature_ = features_.Register("DB Connection", "database connection");
    // The process id keeps this directory apart from other runs that share the temp directory.
    dir_ = std::filesystem::path(::testing::TempDir()) / fmt::format("loop_test_{}", ::getpid());
    std::filesystem::create_directories(dir_);
    options_.host_id = 42;
    options_.api = &api_;
    options_.checkins = &checkins_;
    options_.db_connection = feature_.get();
    options_.clock = &clock_;
    options_.uptime = [this] { return uptime_.load(); };
    // Records the exit as an event instead of ending the process, so a case can expect "fatal 2
    // ..." among its events.
    options_.fatal = [this](int code, const std::string& message) {
      events_.Add(fmt::format("t={} fatal {} {}", Since(clock_, start_), code, message));
    };
    options_.send_checkin = [this] { checkins_sent_.fetch_add(1); };
    options_.background = &background_;
    options_.first_checkin_pending = &first_pending_;
  }
  void TearDown() override {
    background_.JoinAll();
    std::filesystem::remove_all(dir_);
  }

  // A fresh world for one case of a table.
  void Reset() {
    background_.JoinAll();
    clock_.Set(start_);
    (void)events_.Take();
    checkins_sent_ = 0;
    first_pending_ = true;
    feature_ = features_.Register("DB Connection", "database connection");
    options_.db_connection = feature_.get();
    connector_.Reset();
    api_.Reset();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }

  // Always writes the same creds.json, replacing any earlier content; writing it while the loop
  // runs changes what the loop's next attempt reads.
  std::string WriteFile(const std::string& content) {
    std::string path = (dir_ / "creds.json").string();
    std::ofstream(path) << content;
    return path;
  }

  // Runs the loop on a thread, moving the manual clock on whenever the loop
  // waits on it, until the loop returns or the clock reaches `horizon`
  // seconds; then cancels it.
  std::optional<Connected> Run(int horizon, const Creds& defaults = {}) {
    CancelChannel cancel(1);
    std::optional<Connected> out;
    std::atomic<bool> done{false};
    std::thread t([&] {
      out = ConnectToDB(connector_, defaults, &cancel, options_);
      done.store(true);
    });
    while (!done.load()) {
      if (clock_.Waiters() > 0) {
        if (Since(clock_, start_) >= horizon) {
          cancel.Close();
          break;
        }
        clock_.Advance(std::chrono::seconds(1));
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    cancel.Close();
    t.join();
    return out;
  }

  std::string CheckinStatus() {
    for (const auto& t : checkins_.Tasks()) {
      if (t.Name == "connectToDB") return t.Status;
    }
    return "<none>";
  }
  features::ServiceState FeatureState() { return features_.Get("DB Connection")->state; }

  ManualClock clock_;
  const TimePoint start_ = clock_.Now();
  Events events_;
  FakeApi api_{clock_, start_, events_};
  FakeConnector connector_{clock_, start_, events_};
  checkin::Registry checkins_{clock_};
  features::Registry features_{clock_};
  std::shared_ptr<features::Feature> feature_;
  std::atomic<uint32_t> uptime_{0};
  std::atomic<int> checkins_sent_{0};
  std::atomic<bool> first_pending_{true};
  BackgroundTasks background_;
  std::filesystem::path dir_;
  LoopOptions options_;
};

// Pauses of 5, 10, 30 and then 61 s for indexes 0, 1, 2 and 3 onward, matching the request times
// 0, 5, 15, 45 and 106 in the table below; -1 gets the same 5 s as 0.
TEST(RetryWaitTest, Table) {
  const int want[] = {5, 5, 10, 30, 61, 61, 61};
  for (int i = -1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(RetryWait(i), std::chrono::seconds(want[i + 1]));
  }
}

// Carries db "Sales", which later shows up as source_db in the returned credentials.
const std::map<std::string, std::string> kApiCreds = {
    {"host", "db1"}, {"port", "1433"}, {"user", "mon"}, {"pass", "pw"}, {"db", "Sales"}};
// The file credentials have no db, so the fatal message below shows an empty database after the
// slash.
constexpr std::string_view kFile =
    R"({"host": "db1", "port": "1433", "user": "mon", "pass": "pw"})";

// Each case resets the fixture, sets the file, API script, credential type, connect script, uptime
// and fetch_config, runs the loop, and compares the full event history, the feature state, the
// checkin status and the number of checkins sent.
TEST_F(LoopTest, Table) {
  using S = features::ServiceState;
  const std::string no_creds =
      "assert failed crit Did not find any credentials for connecting to the database.";
  const std::string connected = "assert passed warn Connected to the database successfully.";
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::vector<Api> api;
    std::string type;  // the credential-type header
    // Results of successive connection attempts; the last one repeats.
    std::vector<bool> connect;
    // The cases put 300 and 301 on either side of the point at which failed environment
    // credentials and missing credentials start being asserted.
    uint32_t uptime;
    // When false, the cases expect one attempt from the file and, on failure, a fatal exit with
    // code 2.
    bool fetch_config;
    int horizon;  // seconds after which a loop that never connects is cancelled
    // Expectations.
    std::vector<std::string> events;
    // Expected feature state, then the status of the connectToDB checkin task, then the number of
    // checkins sent.
    S feature;
    std::string checkin;
    int checkins_sent;
  } cases[] = {
      {"file, connects at once",
       std::string(kFile),
       {Api::kServerError},
       "api",
       {true},
       0,
       true,
       0,
       {"t=0 connect file", "t=0 " + connected},
       S::Ok,
       "ExitedOK",
       1},
      {"API credentials, connects at once",
       std::nullopt,
       {Api::kCreds},
       "environment",
       {true},
       0,
       true,
       0,
       {"t=0 api 42 mssql 0", "t=0 connect environment", "t=0 " + connected},
       S::Ok,
       "ExitedOK",
       1},
      {"API errors: 0, 5, 15, 45, then every 61 s",
       std::nullopt,
       {Api::kServerError, Api::kNoReply, Api::kServerError},
       "api",
       {true},
       0,
       true,
       170,
       {"t=0 api 42 mssql 3", "t=5 api 42 mssql 4", "t=15 api 42 mssql 3", "t=45 api 42 mssql 3",
        "t=106 api 42 mssql 3", "t=167 api 42 mssql 3"},
       S::Uninitialized,  // still in its first cycle
       "ExitedOK",
       0},
      {"API errors, then credentials that work",
       std::nullopt,
       {Api::kServerError, Api::kServerError, Api::kCreds},
       "api",
       {true},
       0,
       true,
       0,
       {"t=0 api 42 mssql 3", "t=5 api 42 mssql 3", "t=15 api 42 mssql 0", "t=15 connect api",
        "t=15 " + connected},
       S::Ok,
       "ExitedOK",
       1},
      {"no credentials anywhere, early: no assert",
       std::nullopt,
       {Api::kNotFound},
       "api",
       {false},
       300,
       true,
       15,
       {"t=0 api 42 mssql 2", "t=0 connect ", "t=5 api 42 mssql 2", "t=5 connect ",
        "t=15 api 42 mssql 2", "t=15 connect "},
       S::SetupRequired,
       "Exited",
       0},
      {"no credentials anywhere, after 300 s of uptime",
       std::nullopt,
       {Api::kNotFound},
       "api",
       {false},
       301,
       true,
       15,
       {"t=0 api 42 mssql 2", "t=0 connect ", "t=0 " + no_creds, "t=5 api 42 mssql 2",
        "t=5 connect ", "t=5 " + no_creds, "t=15 api 42 mssql 2", "t=15 connect ",
        "t=15 " + no_creds},
       S::SetupRequired,
       "Exited",
       0},
      {"an empty reply and an undecodable one count as no credentials",
       std::nullopt,
       {Api::kEmpty, Api::kBadBody},
       "api",
       {false},
       0,
       true,
       15,
       {"t=0 api 42 mssql 1", "t=0 connect ", "t=5 api 42 mssql 5", "t=5 connect ",
        "t=15 api 42 mssql 5", "t=15 connect "},
       S::SetupRequired,
       "Exited",
       0},
      {"API credentials that fail: asserted at once",
       std::nullopt,
       {Api::kCreds},
       "api",
       {false, true},
       0,
       true,
       0,
       {"t=0 api 42 mssql 0", "t=0 connect api",
        "t=0 assert failed crit Could not connect to database using provided api credentials: "
        "login failed",
        "t=5 api 42 mssql 0", "t=5 connect api", "t=5 " + connected},
       S::Ok,
       "ExitedOK",
       1},
      {"file credentials that fail: asserted at once",
       std::string(kFile),
       {Api::kCreds},
       "api",
       {false, false, true},
       0,
       true,
       0,
       {"t=0 connect file",
        "t=0 assert failed crit Could not connect to database using provided file credentials: "
        "login failed",
        "t=5 connect file",
        "t=5 assert failed crit Could not connect to database using provided file credentials: "
        "login failed",
        "t=15 connect file", "t=15 " + connected},
       S::Ok,
       "ExitedOK",
       1},
      {"environment credentials that fail: no assert before 300 s",
       std::nullopt,
       {Api::kCreds},
       "environment",
       {false, false, true},
       300,
       true,
       0,
       {"t=0 api 42 mssql 0", "t=0 connect environment", "t=5 api 42 mssql 0",
        "t=5 connect environment", "t=15 api 42 mssql 0", "t=15 connect environment",
        "t=15 " + connected},
       S::Ok,
       "ExitedOK",
       1},
      {"environment credentials that fail after 300 s",
       std::nullopt,
       {Api::kCreds},
       "environment",
       {false, true},
       301,
       true,
       0,
       {"t=0 api 42 mssql 0", "t=0 connect environment",
        "t=0 assert failed crit Could not connect to database using provided environment "
        "credentials: login failed",
        "t=5 api 42 mssql 0", "t=5 connect environment", "t=5 " + connected},
       S::Ok,
       "ExitedOK",
       1},
      {"a file with a number is ignored, the API answers",
       std::string(R"({"host": "db1", "port": 1433})"),
       {Api::kCreds},
       "api",
       {true},
       0,
       true,
       0,
       {"t=0 api 42 mssql 0", "t=0 connect api", "t=0 " + connected},
       S::Ok,
       "ExitedOK",
       1},
      {"an empty file is ignored",
       std::string("{}"),
       {Api::kNotFound},
       "api",
       {true},
       0,
       true,
       0,
       {"t=0 api 42 mssql 2", "t=0 connect ", "t=0 " + connected},
       S::Ok,
       "ExitedOK",
       1},
      {"without fetch-config: one try from the file, then exit 2",
       std::string(kFile),
       {Api::kCreds},
       "api",
       {false},
       0,
       false,
       0,
       {"t=0 connect file",
        "t=0 fatal 2 cannot connect to db @ {mon:****@db1:1433/} + {10.0.0.5:1500} : login "
        "failed"},
       S::Uninitialized,
       "ExitedOK",
       0},
      {"without fetch-config and without a file",
       std::nullopt,
       {Api::kCreds},
       "api",
       {false},
       0,
       false,
       0,
       {"t=0 connect ",
        "t=0 fatal 2 cannot connect to db @ {:***@:/} + {10.0.0.5:1500} : login "
        "failed"},
       S::Uninitialized,
       "ExitedOK",
       0},
      {"without fetch-config, connects",
       std::string(kFile),
       {Api::kCreds},
       "api",
       {true},
       0,
       false,
       0,
       {"t=0 connect file", "t=0 " + connected},
       S::Ok,
       "ExitedOK",
       1},
      {"root credentials from the API: setup fails each cycle, never connects",
       std::nullopt,
       {Api::kCreds},
       "root-api",
       {true},
       0,
       true,
       5,
       {"t=0 api 42 mssql 0", "t=0 setup-user",
        "t=0 assert failed warn Could not setup monitoring-user using provided root credentials: "
        "SetupUser unsupported",
        "t=5 api 42 mssql 0", "t=5 setup-user",
        "t=5 assert failed warn Could not setup monitoring-user using provided root credentials: "
        "SetupUser unsupported"},
       S::SetupRequired,
       "Exited",
       0},
      {"root credentials without fetch-config wait instead of spinning",
       std::string(R"({"host": "db1", "port": "1433", "user": "sa", "root": "true"})"),
       {Api::kCreds},
       "api",
       {true},
       0,
       false,
       15,
       {"t=0 setup-user",
        "t=0 assert failed warn Could not setup monitoring-user using provided root credentials: "
        "SetupUser unsupported",
        "t=5 setup-user",
        "t=5 assert failed warn Could not setup monitoring-user using provided root credentials: "
        "SetupUser unsupported",
        "t=15 setup-user",
        "t=15 assert failed warn Could not setup monitoring-user using provided root credentials: "
        "SetupUser unsupported"},
       S::SetupRequired,
       "Exited",
       0},
      {"root credentials of the environment are tried as they are",
       std::nullopt,
       {Api::kCreds},
       "environment",
       {true},
       0,
       true,
       0,
       {"t=0 api 42 mssql 0", "t=0 connect environment", "t=0 " + connected},
       S::Ok,
       "ExitedOK",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Cases without content point at a path that is never created, so the loop finds no file.
    options_.credentials_file = c.file ? WriteFile(*c.file) : (dir_ / "missing.json").string();
    options_.fetch_config = c.fetch_config;
    // Appears in the fatal message as the second pair of braces.
    options_.bindings = "10.0.0.5:1500";
    uptime_ = c.uptime;
    api_.script = c.api;
    api_.type = c.type;
    api_.creds = kApiCreds;
    // The "root-api" type marks the API credentials as root, so the loop sends them to SetupUser
    // instead of connecting.
    if (c.type == "root-api") api_.creds["root"] = "true";
    connector_.script = c.connect;

    // connected.substr(6) drops the leading "assert", so a case expects a connection exactly when
    // its last event is the passed assert; such runs get an hour-long horizon, which a loop that
    // behaves as expected never reaches.
    const bool want_connection = c.events.back().ends_with(connected.substr(6));
    LogCapture logs(log::kInfo);
    auto got = Run(want_connection ? 3600 : c.horizon);
    // Joined before the checks, so a checkin sent from background work has already been counted.
    background_.JoinAll();
    EXPECT_EQ(got.has_value(), want_connection);
    EXPECT_EQ(events_.Take(), c.events);
    EXPECT_EQ(FeatureState(), c.feature);
    EXPECT_EQ(CheckinStatus(), c.checkin);
    EXPECT_EQ(checkins_sent_.load(), c.checkins_sent);
  }
}

TEST_F(LoopTest, EveryAttemptReadsAFreshMap) {
  // The file first holds root credentials with a database; then the user
  // removes "root" and "db". Neither may survive into the next attempt.
  options_.credentials_file =
      WriteFile(R"({"host": "db1", "port": "1433", "user": "sa", "db": "x", "root": "true"})");
  connector_.script = {true};
  std::optional<Connected> got;
  {
    CancelChannel cancel(1);
    std::atomic<bool> done{false};
    std::thread t([&] {
      got = ConnectToDB(connector_, {}, &cancel, options_);
      done = true;
    });
    clock_.BlockUntilWaiters(1);  // the root set failed; waiting for the next attempt
    WriteFile(R"({"host": "db1", "port": "1433", "user": "mon"})");
    // Five seconds is the first pause, so this wakes the loop for its second attempt, which must
    // read the rewritten file.
    clock_.Advance(std::chrono::seconds(5));
    // The loop either connects now or, still holding "root", waits again.
    while (!done && clock_.Waiters() == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    // Still running and waiting again means the second attempt kept the root flag from the first
    // read.
    if (!done) {
      ADD_FAILURE() << "keys removed from the file were still used";
      cancel.Close();
    }
    t.join();
  }
  ASSERT_TRUE(got.has_value());
  // Only the second attempt reached the connector, because the first one, holding root, went to
  // SetupUser.
  ASSERT_EQ(connector_.tried.size(), 1u);
  // The loop adds "source": "file" and nothing else; the db and root keys from the first read are
  // gone.
  EXPECT_EQ(connector_.tried[0],
            (Creds{{"host", "db1"}, {"port", "1433"}, {"user", "mon"}, {"source", "file"}}));

  // The same for the API: "db" of the first reply is gone from the second.
  Reset();
  // An empty path makes readJsonCreds return nothing without a warning, as its own table shows, so
  // only the API supplies credentials.
  options_.credentials_file = "";
  api_.script = {Api::kCreds};
  // Request 0 gets the sa set with db "x", and request 1 gets the mon set without a db.
  api_.creds_by_call = {{{"host", "db1"}, {"port", "1"}, {"user", "sa"}, {"db", "x"}},
                        {{"host", "db1"}, {"port", "1"}, {"user", "mon"}}};
  api_.type = "api";
  connector_.script = {false, true};
  got = Run(60);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(connector_.tried.size(), 2u);
  // source_db copies the reply's db, and is set to empty when the reply has none.
  EXPECT_EQ(connector_.tried[0], (Creds{{"host", "db1"},
                                        {"port", "1"},
                                        {"user", "sa"},
                                        {"db", "x"},
                                        {"source", "api"},
                                        {"source_db", "x"}}));
  EXPECT_EQ(
      connector_.tried[1],
      (Creds{
          {"host", "db1"}, {"port", "1"}, {"user", "mon"}, {"source", "api"}, {"source_db", ""}}));
}

// The API refuses at 0; the file written during the following 5 s pause is used at 5 without
// another API request.
TEST_F(LoopTest, AFileCreatedMeanwhileIsPickedUpBeforeTheNextAPICall) {
  options_.credentials_file = (dir_ / "creds.json").string();
  api_.script = {Api::kNoReply};
  connector_.script = {true};
  CancelChannel cancel(1);
  std::optional<Connected> got;
  std::thread t([&] { got = ConnectToDB(connector_, {}, &cancel, options_); });
  clock_.BlockUntilWaiters(1);  // after the API call at 0, waiting 5 s
  WriteFile(std::string(kFile));
  clock_.Advance(std::chrono::seconds(5));
  t.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Get(got->creds, "source"), "file");
  EXPECT_THAT(events_.Take(),
              ElementsAre("t=0 api 42 mssql 4", "t=5 connect file",
                          "t=5 assert passed warn Connected to the database successfully."));
}

// Checks every field of the two asserts: the failure is stamped at the first attempt's time and
// the success 5 s later.
TEST_F(LoopTest, AssertsCarryTheirFields) {
  options_.credentials_file = "";
  api_.script = {Api::kCreds};
  api_.creds = kApiCreds;
  connector_.script = {false, true};
  auto got = Run(60);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(api_.all_asserts.size(), 2u);
  const TimePoint t0 = start_;
  const api::Assert& failed = api_.all_asserts[0];
  EXPECT_EQ(failed.Condition, "agent.db.connection");
  EXPECT_EQ(failed.Host, 42u);
  EXPECT_EQ(failed.CheckTs, telemetry::Ts::FromTime(t0));
  EXPECT_FALSE(failed.Passed);
  EXPECT_EQ(failed.Severity, "crit");
  // ID and AssertType are left at zero.
  EXPECT_EQ(failed.ID, 0u);
  EXPECT_EQ(failed.AssertType, 0u);
  const api::Assert& passed = api_.all_asserts[1];
  EXPECT_TRUE(passed.Passed);
  EXPECT_EQ(passed.Severity, "warn");
  EXPECT_EQ(passed.Message, "Connected to the database successfully.");
  EXPECT_EQ(passed.CheckTs, telemetry::Ts::FromTime(t0 + std::chrono::seconds(5)));
  // source_db comes from the "Sales" db of kApiCreds.
  EXPECT_EQ(Get(got->creds, "source_db"), "Sales");
}

// Within 50 s the API is asked at 0, 5, 15 and 45; the three identical 500 errors produce one
// warning between them, while the different no-reply error gets its own.
TEST_F(LoopTest, APIErrorsAreLoggedOnceInTenMinutes) {
  options_.credentials_file = "";
  api_.script = {Api::kServerError, Api::kServerError, Api::kServerError, Api::kNoReply};
  LogCapture logs(log::kInfo);
  (void)Run(50);
  EXPECT_THAT(logs.Take(),
              ElementsAre("[WARN] ConnectToDB: HTTP 500 can't get credentials: HTTP Status Code: "
                          "500 Internal Server Error [sending 2 bytes]",
                          "[WARN] ConnectToDB: dial tcp 127.0.0.1:9: connect: connection refused"));
}

// Both posts fail, yet exactly one warning line is logged and the connection is still returned.
TEST_F(LoopTest, FailedAssertPostsAreLogged) {
  options_.credentials_file = "";
  api_.script = {Api::kCreds};
  api_.creds = kApiCreds;
  api_.asserts_fail = true;
  connector_.script = {false, true};
  LogCapture logs(log::kInfo);
  auto got = Run(60);
  EXPECT_TRUE(got.has_value());  // a failed "passed" assert is ignored
  EXPECT_THAT(logs.Take(),
              ElementsAre("[WARN] error sending connection assert: assert endpoint down"));
}

// The loop waits after the 500 at 0; closing the channel or sending one message must end that wait
// without any clock movement.
TEST_F(LoopTest, CancelDuringAWaitReturnsAtOnce) {
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed" : "a message");
    Reset();
    options_.credentials_file = "";
    api_.script = {Api::kServerError};
    CancelChannel cancel(1);
    std::optional<Connected> got;
    std::thread t([&] { got = ConnectToDB(connector_, {}, &cancel, options_); });
    clock_.BlockUntilWaiters(1);
    if (close) {
      cancel.Close();
    } else {
      ASSERT_TRUE(cancel.Send(std::monostate{}));
    }
    t.join();  // no clock movement needed
    EXPECT_FALSE(got.has_value());
    EXPECT_THAT(events_.Take(), ElementsAre("t=0 api 42 mssql 3"));
  }
}

// With uptime 1000 a failed attempt is asserted in the table above, and without fetch_config it
// exits; a cancel during the hanging attempt must lead to neither.
TEST_F(LoopTest, CancelDuringAnAttemptEndsWithoutAssertOrExit) {
  for (bool fetch_config : {true, false}) {
    SCOPED_TRACE(fetch_config);
    Reset();
    options_.credentials_file = WriteFile(std::string(kFile));
    options_.fetch_config = fetch_config;
    uptime_ = 1000;
    connector_.hang = true;
    CancelChannel cancel(1);
    std::optional<Connected> got;
    std::thread t([&] { got = ConnectToDB(connector_, {}, &cancel, options_); });
    while (events_.Count() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    // The connect event shows that the attempt has begun and is blocked in the connector.
    cancel.Close();
    t.join();
    EXPECT_FALSE(got.has_value());
    EXPECT_THAT(events_.Take(), ElementsAre("t=0 connect file"));  // no assert, no fatal
  }
}

// Two runs share one fixture without Reset, so the second starts with first_pending_ already
// cleared by the first.
TEST_F(LoopTest, OnlyTheFirstConnectionOfTheProcessSendsACheckin) {
  options_.credentials_file = WriteFile(std::string(kFile));
  connector_.script = {true};
  ASSERT_TRUE(Run(0).has_value());
  ASSERT_TRUE(Run(0).has_value());
  background_.JoinAll();
  EXPECT_EQ(checkins_sent_.load(), 1);
  EXPECT_FALSE(first_pending_.load());
}

// readJsonCreds returns the file's members as strings with "source" forced to "file", or nothing
// and one warning that names the path and the reason.
TEST(ReadJsonCredsTest, Table) {
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / fmt::format("read_json_creds_{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "c.json").string();
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::optional<Creds> want;
    std::string warning;  // after the path
  } cases[] = {
      {"strings", R"({"host": "h", "port": "1433", "source": "api"})",
       Creds{{"host", "h"}, {"port", "1433"}, {"source", "file"}}, ""},
      {"a number", R"({"host": "h", "port": 1433})", std::nullopt,
       "json: cannot unmarshal number into Go value of type string"},
      {"a null member", R"({"host": "h", "db": null})",
       Creds{{"host", "h"}, {"db", ""}, {"source", "file"}}, ""},
      {"empty object", "{}", std::nullopt, "empty"},
      {"null", "null", std::nullopt, "empty"},
      {"an array", "[]", std::nullopt,
       "json: cannot unmarshal array into Go value of type map[string]string"},
      {"not JSON", "host=h", std::nullopt, "invalid JSON"},
      {"trailing bytes", R"({"host": "h"} x)", std::nullopt, "invalid JSON"},
      {"missing", std::nullopt, std::nullopt, "open " + path + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each case so that the "missing" case really finds no file.
    std::filesystem::remove(path);
    if (c.content) std::ofstream(path) << *c.content;
    LogCapture logs(log::kInfo);
    // A JSON null member reads as an empty string, while a number or an array rejects the whole
    // file.
    EXPECT_EQ(readJsonCreds(path), c.want);
    if (c.warning.empty()) {
      EXPECT_THAT(logs.Lines(), IsEmpty());
    } else {
      EXPECT_THAT(logs.Lines(), ElementsAre("[WARN] error reading from json credentials file \"" +
                                            path + "\": " + c.warning));
    }
  }
  LogCapture logs(log::kInfo);
  // An empty path is treated as no file and logs nothing.
  EXPECT_EQ(readJsonCreds(""), std::nullopt);
  EXPECT_THAT(logs.Lines(), IsEmpty());
  // A path that never ends is not read to the end.
  EXPECT_EQ(readJsonCreds("/dev/zero"), std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zv::connect

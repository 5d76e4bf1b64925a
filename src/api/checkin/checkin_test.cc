/*
 * Exercises the check-in registry on a ManualClock against an API stub that records each request,
 * with LogLines capturing the log so tests can check warnings and wait for lines logged by another
 * thread. Plain Update and handle tests need no stub; the fixture starts and stops one per test,
 * and Checkins keeps only requests to the check-in path. The SendLoop and watchdog tests move the
 * clock step by step and wait for the other thread to finish each step before moving on, since
 * both threads read the same clock.
 */
#include "api/checkin/checkin.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include "api-stub/stub.h"
#include "base/panic.h"
#include "log/log.h"
#include "telemetry/ts.h"

namespace zv::checkin {
namespace {

// The level and pid prefix of a log line at WARN and INFO.
const std::string kWarnLine = fmt::format("[WARN] pid[{}] ", ::getpid());
const std::string kInfoLine = fmt::format("[INFO] pid[{}] ", ::getpid());

using telemetry::Ts;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

constexpr uint64_t kHost = 42;
constexpr char kAgent[] = "zv-mssql-metrics";
// Built from kHost and kAgent, so only check-in posts, not events, pass the Checkins filter.
constexpr char kCheckinPath[] = "/api/v2/hosts/42/agents/zv-mssql-metrics/checkin";

// Collects log lines and lets a test wait for a line to appear.
class LogLines {
 public:
  // The previous level is put back on destruction, but logging returns to stderr rather than to
  // any earlier sink.
  explicit LogLines(int level = log::kInfo) : saved_level_(log::GetLevel()) {
    log::SetLevel(level);
    log::UseCaptureForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(line);
      // Wakes WaitFor on every captured line.
      cv_.notify_all();
    });
  }
  ~LogLines() {
    log::UseStderr();
    log::SetLevel(saved_level_);
  }

  std::vector<std::string> All() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  int Count(std::string_view text) const {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  // Lines are joined with nothing between them, so a HasSubstr check can span the end of one line.
  std::string Joined() const {
    std::string out;
    for (const auto& l : All()) out += l;
    return out;
  }
  // Waits (real time, bounded) until `text` occurs in n lines.
  bool WaitFor(std::string_view text, int n) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
               return l.find(text) != std::string::npos;
             }) >= n;
    });
  }

 private:
  int saved_level_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

std::string StatusOf(const Registry& r, const std::string& name) {
  for (const auto& t : r.Tasks()) {
    if (t.Name == name) return t.Status;
  }
  return "<none>";
}

class CheckinTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stub_.Start().ok()); }
  void TearDown() override { stub_.Stop(); }

  std::shared_ptr<api::Client> Client() {
    return api::NewClient("tok-123", api::ClientOptions{.base_uri = stub_.BaseURI()});
  }
  std::vector<apistub::RecordedRequest> Checkins() const {
    std::vector<apistub::RecordedRequest> out;
    for (auto& r : stub_.Requests()) {
      if (r.path == kCheckinPath) out.push_back(std::move(r));
    }
    return out;
  }

  // The fixture clock starts off a whole minute; its second is what Setup, check-ins and events
  // carry.
  ManualClock clock_{TimePoint(std::chrono::seconds(1'700'000'017))};
  apistub::ApiStub stub_{apistub::ApiStub::Options{}};
};

// Each case runs on a fresh registry and reports through Update directly, so the previous status
// is exactly the last one listed.
TEST(UpdateTest, ExitIsStoredByThePreviousStatus) {
  struct Case {
    std::vector<std::string> before;  // statuses reported first, in order
    std::string stored;
  };
  const std::vector<Case> cases = {
      {{}, "ExitedOK"},  // never reported before
      {{"Started"}, "ExitedOK"},
      {{"Started", "OK"}, "ExitedOK"},
      {{"Started", "Warn"}, "ExitedWarn"},
      {{"Started", "Error"}, "Exited"},
      {{"Started", "Unfinished"}, "Exited"},
      {{"Started", "Timeout"}, "Exited"},
      {{"Warn", "OK"}, "ExitedOK"},  // only the last status counts
      {{"Error", "Warn"}, "ExitedWarn"},
      {{"ExitedOK"}, "ExitedOK"},
      {{"ExitedWarn"}, "ExitedWarn"},
      {{"Error", "Exited"}, "Exited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.before));
    ManualClock clock;
    Registry r(clock);
    for (const auto& s : c.before) r.Update("t", s, "");
    EXPECT_EQ(r.Update("t", kExited, ""), c.stored);
    EXPECT_EQ(StatusOf(r, "t"), c.stored);
  }
}

TEST(UpdateTest, EntryIsReplacedWithEventAndSecond) {
  ManualClock clock(TimePoint(std::chrono::seconds(1000)));
  Registry r(clock);
  EXPECT_EQ(r.Update("t", kError, "connection refused"), "Error");
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(r.Update("t", kOK, ""), "OK");
  auto tasks = r.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Name, "t");
  EXPECT_EQ(tasks[0].Status, "OK");
  EXPECT_EQ(tasks[0].Event, "");  // an empty event replaces the earlier one
  // 1000 plus the 5 s advance: the second of the last Update, not the first.
  EXPECT_EQ(tasks[0].Ts, Ts(1005));
}

TEST(HandleTest, ReportsThroughTheHandleReachTheRegistryAndTheCallback) {
  ManualClock clock;
  Registry r(clock);
  auto h = r.Start("getVars");
  EXPECT_EQ(h->Name(), "getVars");
  EXPECT_EQ(h->Get(), "Started");
  std::vector<std::string> seen;
  h->Subscribe([&](const std::string& s) { seen.push_back(s); });
  h->CondOk(true);
  h->CondOk(false);
  h->Warn("slow");
  h->Unfinished("no credentials");
  h->Ok();
  std::vector<std::string> replaced;
  h->Subscribe([&](const std::string& s) { replaced.push_back(s); });
  h->Exit();
  // Each stored status reaches the callback in order; the replacement callback gets only the Exit,
  // in its stored form.
  EXPECT_EQ(seen, (std::vector<std::string>{"OK", "Error", "Warn", "Unfinished", "OK"}));
  EXPECT_EQ(replaced, (std::vector<std::string>{"ExitedOK"}));  // the stored status
  EXPECT_EQ(h->Get(), "ExitedOK");
  EXPECT_EQ(r.Start("other")->Get(), "Started");
}

// Every report after Exit panics with the tried status in its text, and the "ExitedWarn" stored by
// the first Exit stays.
TEST(HandleTest, ReportAfterExitPanicsAndKeepsTheStoredStatus) {
  struct Case {
    std::string name;
    std::function<void(State&)> report;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Ok", [](State& s) { s.Ok(); }, "checkin OK for exited job"},
      {"CondOkTrue", [](State& s) { s.CondOk(true); }, "checkin OK for exited job"},
      {"CondOkFalse", [](State& s) { s.CondOk(false); }, "checkin Error for exited job"},
      {"Warn", [](State& s) { s.Warn("w"); }, "checkin Warn for exited job"},
      {"Error", [](State& s) { s.Error("e"); }, "checkin Error for exited job"},
      {"Unfinished", [](State& s) { s.Unfinished("u"); }, "checkin Unfinished for exited job"},
      {"Exit", [](State& s) { s.Exit(); }, "checkin Exited for exited job"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Registry r(clock);
    auto h = r.Start("job");
    h->Warn("late");
    h->Exit();
    try {
      c.report(*h);
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_EQ(std::string(p.what()), c.text);
    }
    EXPECT_EQ(h->Get(), "ExitedWarn");
  }
}

TEST(HandleTest, ExitOnReturnEndsTheTaskAndMarksAPanicAsExited) {
  ManualClock clock;
  Registry r(clock);
  {
    auto h = r.Start("normal");
    ExitOnReturn done(h);
    h->Ok();
  }
  EXPECT_EQ(StatusOf(r, "normal"), "ExitedOK");

  auto body = [&] {
    auto h = r.Start("crashing");
    ExitOnReturn done(h);
    h->Ok();
    throw Panic("boom");
  };
  // The guard reports the panic but does not swallow it.
  EXPECT_THROW(body(), Panic);  // the panic goes on unwinding
  EXPECT_EQ(StatusOf(r, "crashing"), "Exited");

  // A task that exits by hand as well must not be killed by the second Exit.
  LogLines lines;
  {
    auto h = r.Start("twice");
    ExitOnReturn done(h);
    h->Exit();
  }
  EXPECT_EQ(StatusOf(r, "twice"), "ExitedOK");
  // The guard's own Exit panics inside its destructor; the catch logs that once, and the stored
  // status stays.
  EXPECT_EQ(lines.Count("checkin Exited for exited twice"), 1);
}

TEST(SetupTest, RevisionIsTheTextAfterTheLastSpace) {
  struct Case {
    std::string build;
    std::string sha;
  };
  const std::vector<Case> cases = {
      {"1.2.3 abc123", "abc123"},
      {"# Built 2024-01-02T03:04:05Z gcc-12.2.0 (static) 0123456789ab", "0123456789ab"},
      {"abc123", ""},   // no space
      {" abc123", ""},  // the only space is the first character
      {"1.2.3 ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    ManualClock clock(TimePoint(std::chrono::seconds(1'700'000'000)));
    Registry r(clock);
    // A null client is accepted, since Setup only stores it.
    r.Setup(kAgent, "1.0.0", c.build, nullptr);
    api::AgentStatus a = r.Agent();
    EXPECT_EQ(a.Sha, c.sha);
    EXPECT_EQ(a.Version, "1.0.0");
    EXPECT_EQ(a.Pid, ::getpid());
    EXPECT_EQ(a.Started, Ts(1'700'000'000));
    EXPECT_EQ(a.Ts, Ts(1'700'000'000));
  }
}

// Reports happen at started; the exits and running->Ok happen at started + 3, and Send at started
// + 7. Each entry's second is therefore 3, and each event is empty because the last report
// replaced the whole entry, hence the double spaces.
TEST_F(CheckinTest, BodyCarriesTheAgentAndEveryTaskAfterTheExitTable) {
  LogLines lines;
  Registry r(clock_);
  r.Setup(kAgent, "1.2.3", "# Built 2024-01-02T03:04:05Z gcc-12.2.0 (static) 5eed0fc0ffee",
          Client());
  const uint32_t started = Ts::Now(clock_).seconds();

  auto ok = r.Start("getVars");
  auto warn = r.Start("getIoPending");
  auto error = r.Start("getProcesslist");
  auto running = r.Start("getWaitCategories");
  ok->Ok();
  warn->Warn("slow server");
  error->Error("login failed");
  clock_.Advance(std::chrono::seconds(3));
  ok->Exit();
  warn->Exit();
  error->Exit();
  running->Ok();
  clock_.Advance(std::chrono::seconds(4));
  r.Send(kHost);

  auto reqs = Checkins();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  const nlohmann::json& b = reqs[0].json;
  EXPECT_EQ(b["pid"], ::getpid());
  EXPECT_EQ(b["version"], "1.2.3");
  EXPECT_EQ(b["started"], started);
  EXPECT_EQ(b["sha"], "5eed0fc0ffee");
  // Send stamps the body with the clock's second at sending, 3 + 4 seconds after Setup.
  EXPECT_EQ(b["ts"], started + 7);
  std::vector<std::string> tasks;
  for (const auto& t : b["tasks"]) {
    tasks.push_back(fmt::format("{} {} {} {}", t["name"].get<std::string>(),
                                t["status"].get<std::string>(), t["event"].get<std::string>(),
                                t["ts"].get<uint32_t>() - started));
  }
  EXPECT_THAT(tasks, UnorderedElementsAreArray({
                         "getVars ExitedOK  3",
                         "getIoPending ExitedWarn  3",
                         "getProcesslist Exited  3",
                         "getWaitCategories OK  3",
                     }));
  EXPECT_EQ(lines.Count("checkin OK"), 1);
  EXPECT_EQ(r.Agent().Ts, Ts(started + 7));
}

TEST_F(CheckinTest, FailuresAreLoggedAndNeverReportedAsSuccess) {
  struct Case {
    std::string name;
    std::optional<apistub::Rule> rule;
    bool setup = true;
    bool stop_stub = false;
    std::string line;
  };
  // 204 counts as a failure since only 200 is logged as OK; 500 and an unreachable server fail the
  // reply itself; without Setup there is no client, so no request is made.
  const std::vector<Case> cases = {
      {"204", apistub::Rule{.path = kCheckinPath, .status = 204}, true, false,
       kWarnLine + "checkin failed with http status 204 No Content"},
      {"500", apistub::Rule{.path = kCheckinPath, .status = 500}, true, false,
       kWarnLine + "checkin failed: HTTP Status Code: 500 Internal Server Error"},
      {"unreachable", std::nullopt, true, true, kWarnLine + "checkin failed: "},
      {"no setup", std::nullopt, false, false, kWarnLine + "checkin failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apistub::ApiStub stub(apistub::ApiStub::Options{});
    ASSERT_TRUE(stub.Start().ok());
    if (c.rule) stub.AddRule(*c.rule);
    auto client = api::NewClient("tok", api::ClientOptions{.base_uri = stub.BaseURI()});
    // Stopped after the client is made, so the send finds nothing listening.
    if (c.stop_stub) stub.Stop();
    LogLines lines;
    Registry r(clock_);
    if (c.setup) r.Setup(kAgent, "1.2.3", "1.2.3 abc", client);
    r.Start("getVars");
    r.Send(kHost);
    EXPECT_THAT(lines.Joined(), AllOf(HasSubstr(c.line), Not(HasSubstr("checkin OK"))));
    // Exactly one failure line per Send, whatever the cause.
    EXPECT_EQ(lines.Count("checkin failed"), 1);
  }
}

TEST(SeedTest, IsTheLowHalfOfTheIdOfSeedColonHost) {
  // Independent values: low 32 bits of the first 8 MD5 bytes, big-endian.
  EXPECT_EQ(Seed("tok-123", 42), 626145203u);
  EXPECT_EQ(Seed("abc", 42), 4077290334u);
}

// Feeds one tick a second to SendLoop with the clock set along, and returns
// the `ts` of every check-in sent.
class SendLoopTest : public CheckinTest {
 protected:
  // Returns the sorted ts of the check-ins sent during the run. Each second, the clock is set
  // before its tick goes out, and at each expected second the test waits for the loop's debug
  // line.
  std::vector<uint32_t> Run(uint32_t first, int seconds, const std::set<uint32_t>& expected) {
    LogLines lines(log::kDebug);
    clock_.Set(TimePoint(std::chrono::seconds(first)));
    Registry r(clock_);
    r.Setup(kAgent, "1.2.3", "1.2.3 abc", Client());
    Channel<TimePoint> ticks(1);
    std::jthread loop([&] { r.SendLoop("tok-123", kHost, ticks); });
    // Earlier cases share the fixture's stub, so their requests are skipped.
    const size_t before = Checkins().size();
    int done = 0;
    for (uint32_t t = first; t < first + static_cast<uint32_t>(seconds); ++t) {
      const TimePoint tp{std::chrono::seconds(t)};
      clock_.Set(tp);
      ticks.Send(tp);
      // The loop reads the clock only when it checks in; let it finish that
      // before the clock moves on.
      if (expected.count(t)) {
        // done counts cumulatively, so each wait needs one more debug line than the last.
        EXPECT_TRUE(lines.WaitFor("\tCheckin done! Go again at 20", ++done));
      }
    }
    // Closing the channel ends SendLoop's loop, so the thread can be joined.
    ticks.Close();
    loop.join();
    std::vector<uint32_t> out;
    auto reqs = Checkins();
    // A body's ts is the clock second at Send, which the test set to that tick's second.
    for (size_t i = before; i < reqs.size(); ++i) out.push_back(reqs[i].json["ts"].get<uint32_t>());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SendLoopTest, FirstTickThenOncePerMinuteAtTheSeededSecond) {
  const uint32_t seed = Seed("tok-123", kHost);
  struct Case {
    std::string name;
    uint32_t first;
  };
  const std::vector<Case> cases = {
      {"mid-minute", 1'700'000'017},
      {"on a whole minute", 1'700'000'040},  // 1'700'000'040 % 60 == 0
      {"last second of a minute", 1'700'000'099},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int seconds = 5 * 60;
    // The first tick checks in; then each following whole minute M has one
    // check-in, at the second that the seed gives for M.
    std::set<uint32_t> expected = {c.first};
    const uint32_t end = c.first + seconds;
    // Matches SendLoop's rounding: from 1700000017 the first minute is 1700000040; from 1700000040
    // and from 1700000099 it is 1700000100.
    for (uint32_t m = Ts(c.first).Floor(60).seconds() + 60; m < end; m += 60) {
      uint32_t at = Ts(m).RandomlyWithinNext(60, seed).seconds();
      ASSERT_GE(at, m);
      ASSERT_LT(at, m + 60);
      // A minute whose seeded second falls after the last tick is left out.
      if (at < end) expected.insert(at);
    }
    ASSERT_GE(expected.size(), 5u);
    std::vector<uint32_t> got = Run(c.first, seconds, expected);
    EXPECT_EQ(got, std::vector<uint32_t>(expected.begin(), expected.end()));
    // Not the same second in every minute: the seed scatters per minute.
    std::set<uint32_t> offsets;
    for (uint32_t t : got) offsets.insert(t % 60);
    // Counts the distinct second-within-minute offsets of the check-ins.
    EXPECT_GT(offsets.size(), 2u);
  }
}

// One tick and then a closed channel, so SendLoop checks in once and returns on this thread; the
// next minute is 1700000040, and the line must show it with the seeded second.
TEST_F(SendLoopTest, DebugLineNamesTheNextSecondInUTC) {
  LogLines lines(log::kDebug);
  clock_.Set(TimePoint(std::chrono::seconds(1'700'000'017)));  // 2023-11-14 22:13:37 UTC
  Registry r(clock_);
  r.Setup(kAgent, "1.2.3", "1.2.3 abc", Client());
  Channel<TimePoint> ticks(1);
  ticks.Send(clock_.Now());
  ticks.Close();
  r.SendLoop("tok-123", kHost, ticks);
  // The seconds field printed is next minus that minute's start.
  uint32_t next = Ts(1'700'000'040).RandomlyWithinNext(60, Seed("tok-123", kHost)).seconds();
  EXPECT_THAT(lines.Joined(),
              HasSubstr(fmt::format("[DEBUG] pid[{}] \tCheckin done! Go again at 2023-11-14 "
                                    "22:14:{:02} +0000 UTC\n",
                                    ::getpid(), next - 1'700'000'040)));
}

// A 10 s time-out from 1000. The report comes at 1004; the round at 1010 sees 6 s and sleeps to
// 1014, where "Timeout" is stored. advance_to waits for the watchdog to sleep, moves the clock,
// and waits until it sleeps again.
TEST(WatchdogTest, StoresTimeoutOnceAndTheCallbackSeesIt) {
  LogLines lines;
  ManualClock clock(TimePoint(std::chrono::seconds(1000)));
  Registry r(clock);
  auto h = r.StartWithTimeout("slowTask", std::chrono::seconds(10));
  Channel<std::string> seen(16);
  h->Subscribe([&](const std::string& s) { seen.TrySend(s); });
  clock.BlockUntilWaiters(1);  // asleep until 1010
  auto advance_to = [&](int t) {
    clock.BlockUntilWaiters(1);
    clock.Set(TimePoint(std::chrono::seconds(1000 + t)));
    clock.BlockUntilWaiters(1);  // the watchdog has done its round
  };

  clock.Advance(std::chrono::seconds(4));
  h->Ok();
  EXPECT_EQ(seen.Recv(), "OK");
  advance_to(10);  // 6 s since the report: not yet
  EXPECT_EQ(h->Get(), "OK");
  EXPECT_EQ(seen.TryRecv(), std::nullopt);

  advance_to(14);  // 10 s since the report
  EXPECT_EQ(seen.Recv(), "Timeout");
  EXPECT_EQ(h->Get(), "Timeout");
  EXPECT_EQ(lines.Count(kWarnLine + "checkin timeout for slowTask"), 1);

  // Still silent: no second "Timeout", and the warning waits 60 s.
  for (int t = 24; t <= 64; t += 10) advance_to(t);
  // The rounds from 1024 to 1064 all see the report of 1004, already timed out, and 1064 is only
  // 50 s after the warning at 1014, so only the round at 1074 warns again.
  EXPECT_EQ(seen.TryRecv(), std::nullopt);
  EXPECT_EQ(lines.Count("checkin timeout for"), 1);
  advance_to(74);
  EXPECT_EQ(lines.Count("checkin timeout for"), 2);

  // A report clears the lapse, even one made at the very second of a
  // round; the next silence of 10 s times out again.
  h->Ok();
  EXPECT_EQ(seen.Recv(), "OK");
  // The report at 1074 moved last_ts_, so the round at 1084, 10 s later, stores "Timeout" once
  // more.
  advance_to(84);
  EXPECT_EQ(seen.Recv(), "Timeout");
  EXPECT_EQ(h->Get(), "Timeout");

  // Exit after a time-out is stored as "Exited" and ends the watchdog.
  h->Exit();
  // The previous status was "Timeout", so the exit is stored as "Exited".
  EXPECT_EQ(seen.Recv(), "Exited");
  clock.Advance(std::chrono::seconds(100));
  EXPECT_EQ(h->Get(), "Exited");
  // The watchdog ended on the exit, so 100 more seconds store nothing.
  EXPECT_EQ(seen.TryRecv(), std::nullopt);
}

// reset must not wait out the hour-long sleep: the stop request wakes both watchdogs.
TEST(WatchdogTest, RegistryDestructionEndsRunningWatchdogs) {
  ManualClock clock;
  auto r = std::make_unique<Registry>(clock);
  auto a = r->StartWithTimeout("a", std::chrono::seconds(5));
  auto b = r->StartWithTimeout("b", std::chrono::hours(1));
  clock.BlockUntilWaiters(2);
  r.reset();  // returns only once both watchdogs have ended
  // No thread is left waiting on the clock.
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST_F(CheckinTest, StartupAndShutdownEvents) {
  LogLines lines;
  auto client = Client();
  SendStartupEvent(*client, kHost, kAgent, "1.2.3", clock_);
  SendStartupEvent(*client, kHost, kAgent, "1.2.3", clock_);
  SendShutdownEvent(*client, kHost, "received signal terminated", clock_);
  auto reqs = stub_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // All three events share the host, level and start second, and each has a 32-character lowercase
  // hex UUID.
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v2/events");
    EXPECT_EQ(r.json["start"], Ts::Now(clock_).seconds());
    EXPECT_EQ(r.json["host"], kHost);
    EXPECT_EQ(r.json["level"], "info");
    EXPECT_EQ(r.json["group"], "system");
    std::string uuid = r.json["uuid"].get<std::string>();
    EXPECT_EQ(uuid.size(), 32u);
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef"), std::string::npos) << uuid;
  }
  EXPECT_EQ(reqs[0].json["type"], "Agent Startup");
  EXPECT_EQ(reqs[0].json["message"], "zv-mssql-metrics starting version 1.2.3");
  // Two identical startup calls still get different UUIDs.
  EXPECT_NE(reqs[0].json["uuid"], reqs[1].json["uuid"]);
  EXPECT_EQ(reqs[2].json["type"], "Agent Shutdown");
  EXPECT_EQ(reqs[2].json["message"], "received signal terminated");
  EXPECT_EQ(lines.Count(kInfoLine + "sent agent startup event to API"), 2);
  EXPECT_EQ(lines.Count("sending shutdown event"), 1);
  EXPECT_EQ(lines.Count("could not send"), 0);

  // The stub now answers events with 503, which the reply reports as not ok, so both functions log
  // a warning.
  stub_.AddRule({.path = "/api/v2/events", .status = 503});
  SendStartupEvent(*client, kHost, kAgent, "1.2.3", clock_);
  SendShutdownEvent(*client, kHost, "bye", clock_);
  EXPECT_EQ(lines.Count(kWarnLine + "could not send agent startup event to API"), 1);
  EXPECT_EQ(lines.Count(kWarnLine + "could not send shutdown event: HTTP Status Code: 503"), 1);
}

}  // namespace
}  // namespace zv::checkin

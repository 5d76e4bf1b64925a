/*
 * Tests the action timer from NewEWMATimer and Start against a manual clock, checking the duration
 * Done returns, whether Exceeded holds, and which log lines and events result. The fixture gives
 * each timer the fixture's clock and fake event client, so tests advance time by hand and read
 * back exactly what was sent. Limit-only timers report once at Done, while timers with a Stale
 * deadline also run a watcher that can report an unfinished action. ActionStubTest sends through a
 * real API client to a stub server, and the Start tests go through the process-wide defaults set
 * by SetDefaults.
 */
#include "api/events/action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api-stub/stub.h"
#include "api/events/events_testing.h"
#include "base/gofmt.h"
#include "telemetry/ts.h"

namespace zv::action {
namespace {

using eventreporter::testing::FakeEventClient;
using eventreporter::testing::LogCapture;
using eventreporter::testing::LogLine;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The host id that every event is expected to carry unchanged in its Host field.
constexpr uint64_t kHost = 1234567890123;
// The default completion message for the "Query processlist" type after 5.5s, which many tests
// advance the clock by.
const char kCompleted[] = "Action \"Query processlist\" completed after 5.5s";

// Event UUIDs are expected to be exactly 32 lowercase hex characters, matched over the whole
// string.
bool IsEventUUID(const std::string& s) { return RE2::FullMatch(s, "[0-9a-f]{32}"); }

class ActionTest : public ::testing::Test {
 protected:
  // A timer on the manual clock that reports to the fake client.
  std::unique_ptr<Timer> Make(TimerOptions o, telemetry::MovingAverage* average = nullptr,
                              std::string_view type = "Query processlist") {
    // Whatever clock or client the options held is overwritten, and the API client argument is
    // null, so events go to the fake client_ read at this moment.
    o.clock = &clock_;
    o.Client = client_;
    return NewEWMATimer(nullptr, kHost, type, std::move(o), average);
  }
  // Options with only MaxExpected set, so no stale watcher is started.
  static TimerOptions Limit(Duration max) {
    TimerOptions o;
    o.MaxExpected = max;
    return o;
  }

  ManualClock clock_;
  std::shared_ptr<FakeEventClient> client_ = std::make_shared<FakeEventClient>();
  LogCapture logs_;
};

TEST_F(ActionTest, DurationAgainstTheLimit) {
  struct Case {
    const char* name;
    Duration max;
    Duration took;
    bool exceeded;
  };
  const Case cases[] = {
      {"5.5s against 4s", seconds(4), milliseconds(5500), true},
      {"3s against 4s", seconds(4), seconds(3), false},
      {"exactly the limit", seconds(4), seconds(4), false},
      {"no limit", Duration(0), std::chrono::hours(2), false},
      {"negative limit is no limit", -seconds(1), seconds(10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client per case keeps event counts from carrying over; it must be replaced before
    // Make, which captures client_.
    client_ = std::make_shared<FakeEventClient>();
    // The table shows the limit is strict: 4s against 4s is not exceeded, and a zero or negative
    // limit never exceeds, even after two hours.
    auto t = Make(Limit(c.max));
    clock_.Advance(c.took);
    EXPECT_EQ(t->Done(), c.took);
    EXPECT_EQ(t->Exceeded(), c.exceeded);
    EXPECT_EQ(client_->Events().size(), c.exceeded ? 1u : 0u);
  }
}

TEST_F(ActionTest, TooLongLogsAtWarnAndSendsAStaleActionEvent) {
  auto t = Make(Limit(seconds(4)));
  clock_.Advance(milliseconds(5500));
  // Read after advancing, so the event's Start must be the clock at Done, 5.5s after the timer
  // began, not the start time.
  const telemetry::Ts now = telemetry::Ts::Now(clock_);
  t->Done();

  EXPECT_THAT(logs_.Lines(),
              ElementsAre(LogLine{"WARN", std::string("Stale Action: ") + kCompleted}));
  auto events = client_->Events();
  ASSERT_EQ(events.size(), 1u);
  const api::Event& e = events[0];
  EXPECT_EQ(e.Type, "Stale Action");
  EXPECT_EQ(e.Level, "warn");
  EXPECT_EQ(e.Message, kCompleted);
  EXPECT_EQ(e.Host, kHost);
  EXPECT_EQ(e.Start, now);
  EXPECT_TRUE(IsEventUUID(e.UUID)) << e.UUID;
}

TEST_F(ActionTest, DoneTwiceReturnsTheFirstDurationAndSendsOnce) {
  // Once with a limit, which sends one event, and once with no limit, which sends none; either way
  // the second Done, 30s later, must return the first 5.5s.
  for (Duration max : {Duration(seconds(4)), Duration(0)}) {
    SCOPED_TRACE(FormatDuration(max));
    client_ = std::make_shared<FakeEventClient>();
    auto t = Make(Limit(max));
    clock_.Advance(milliseconds(5500));
    const Duration first = t->Done();
    clock_.Advance(seconds(30));
    EXPECT_EQ(t->Done(), first);
    EXPECT_EQ(first, milliseconds(5500));
    EXPECT_EQ(client_->Events().size(), max > Duration(0) ? 1u : 0u);
  }
}

TEST_F(ActionTest, EventLevelChoosesTheLogLevel) {
  struct Case {
    std::string level;
    std::string log_level;
  };
  // Only "crit", "warn" and "info" map to their own log levels, and an empty level falls back to
  // "warn"; any other string, including "error" and a capitalised "Warn", logs at DEBUG while the
  // event keeps the level as given.
  const Case cases[] = {
      {"crit", "ERROR"},  {"warn", "WARN"},   {"info", "INFO"},
      {"", "WARN"},  // the default level is "warn"
      {"debug", "DEBUG"}, {"error", "DEBUG"}, {"Warn", "DEBUG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    client_ = std::make_shared<FakeEventClient>();
    TimerOptions o = Limit(seconds(1));
    o.LevelDone = c.level;
    auto t = Make(o, nullptr, "Fetch query text");
    clock_.Advance(milliseconds(1500));
    // logs_ is shared by all cases, so each case checks only the one line its Done adds.
    const size_t before = logs_.Lines().size();
    t->Done();
    auto lines = logs_.Lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(
        lines.back(),
        (LogLine{c.log_level, "Stale Action: Action \"Fetch query text\" completed after 1.5s"}));
    auto events = client_->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Level, c.level.empty() ? "warn" : c.level);
  }
}

// Both timers share the options: the 1.25s run exceeds the 1s limit and logs at the configured
// level, while the 350ms run is only logged at DEBUG because LogCompletion is set, and sends no
// event.
TEST_F(ActionTest, OptionsReplaceTypeMessageAndCompletionLogging) {
  TimerOptions o = Limit(seconds(1));
  o.EvtTypeDone = "Slow Upload";
  o.LevelDone = "info";
  o.MsgDone = [](Duration d) { return "upload took " + FormatDuration(d); };
  o.LogCompletion = true;
  auto slow = Make(o);
  clock_.Advance(milliseconds(1250));
  slow->Done();
  auto fast = Make(o);
  clock_.Advance(milliseconds(350));
  fast->Done();

  EXPECT_THAT(logs_.Lines(), ElementsAre(LogLine{"INFO", "Slow Upload: upload took 1.25s"},
                                         LogLine{"DEBUG", "Slow Upload: upload took 350ms"}));
  auto events = client_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "Slow Upload");
  EXPECT_EQ(events[0].Message, "upload took 1.25s");
}

TEST_F(ActionTest, CompletionInTimeLogsNothingWithoutLogCompletion) {
  auto t = Make(Limit(seconds(4)));
  clock_.Advance(seconds(1));
  t->Done();
  EXPECT_THAT(logs_.Lines(), IsEmpty());
}

// The fake client fails its first send with a 500; the failure is logged with the event type and
// message, and the timer still counts as exceeded.
TEST_F(ActionTest, FailedSendIsLoggedAndDropped) {
  client_->FailNext(1);
  auto t = Make(Limit(seconds(4)));
  clock_.Advance(milliseconds(5500));
  t->Done();
  EXPECT_THAT(logs_.Matching("failed to send"),
              ElementsAre(LogLine{"WARN", std::string("failed to send 'Stale Action' event (") +
                                              kCompleted +
                                              "): HTTP Status Code: 500 Internal Server Error "
                                              "[sending 97 bytes]"}));
  EXPECT_TRUE(t->Exceeded());
}

TEST_F(ActionTest, StaleReportFiresForAnUnfinishedAction) {
  TimerOptions o;  // no limit: only the stale report can make it exceeded
  o.Stale = seconds(10);
  o.LevelStale = "crit";
  auto t = Make(o);
  // Waits until the watcher is blocked on the manual clock, so the advance below wakes it instead
  // of passing before it starts waiting.
  clock_.BlockUntilWaiters(1);
  clock_.Advance(seconds(11));
  // The stale report is sent from the watcher thread, so the test waits for it rather than reading
  // at once.
  ASSERT_TRUE(client_->WaitFor(1));

  auto events = client_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "Stale Action");
  EXPECT_EQ(events[0].Level, "crit");
  EXPECT_EQ(events[0].Message, "Action \"Query processlist\" stale after 11s");
  EXPECT_EQ(events[0].Host, kHost);
  EXPECT_TRUE(IsEventUUID(events[0].UUID));

  clock_.Advance(seconds(1));
  EXPECT_EQ(t->Done(), seconds(12));
  EXPECT_TRUE(t->Exceeded());
  events = client_->Events();
  ASSERT_EQ(events.size(), 2u);
  // The completion event uses LevelDone, which is unset and so "warn", independent of the "crit"
  // LevelStale used for the stale report.
  EXPECT_EQ(events[1].Level, "warn");
  EXPECT_EQ(events[1].Message, "Action \"Query processlist\" completed after 12s");
  EXPECT_THAT(
      logs_.Lines(),
      ElementsAre(
          LogLine{"ERROR", "Stale Action: Action \"Query processlist\" stale after 11s"},
          LogLine{"WARN", "Stale Action: Action \"Query processlist\" completed after 12s"}));
}

TEST_F(ActionTest, CustomStaleMessage) {
  TimerOptions o;
  o.Stale = seconds(2);
  o.MsgStale = [](Duration d) { return "still going after " + FormatDuration(d); };
  auto t = Make(o);
  clock_.Advance(seconds(3));
  ASSERT_TRUE(client_->WaitFor(1));
  // LevelStale is unset here, so the stale report falls back to "warn".
  EXPECT_EQ(client_->Events()[0].Message, "still going after 3s");
  EXPECT_EQ(client_->Events()[0].Level, "warn");
}

TEST_F(ActionTest, WatcherEndsWithoutReportWhenDoneOrDestroyedInTime) {
  // Done at 9s and destruction at 9s must each stop the watcher before its 10s deadline.
  for (bool call_done : {true, false}) {
    SCOPED_TRACE(call_done ? "Done" : "destructor");
    client_ = std::make_shared<FakeEventClient>();
    TimerOptions o;
    o.Stale = seconds(10);
    auto t = Make(o);
    clock_.BlockUntilWaiters(1);
    clock_.Advance(seconds(9));
    if (call_done) {
      t->Done();
      EXPECT_FALSE(t->Exceeded());
    } else {
      t.reset();
    }
    // The watcher has been joined: nobody waits on the clock any more, and
    // passing the stale deadline reports nothing.
    EXPECT_EQ(clock_.Waiters(), 0);
    clock_.Advance(seconds(5));
    EXPECT_THAT(client_->Events(), IsEmpty());
  }
}

TEST_F(ActionTest, MovingAverageReplacesTheDuration) {
  struct Case {
    const char* name;
    Duration history;  // the average before the timer
    Duration took;
  };
  const Case cases[] = {
      {"slow run, fast history: not exceeded", seconds(2), milliseconds(5500)},
      {"fast run, slow history: exceeded", seconds(10), seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = std::make_shared<FakeEventClient>();
    // expected mirrors the update the timer should make to average, so the test needs no knowledge
    // of the EWMA's weights.
    telemetry::SimpleEWMA average, expected;
    average.Set(static_cast<double>(c.history.count()));
    expected.Set(static_cast<double>(c.history.count()));
    expected.Add(static_cast<double>(c.took.count()));
    const Duration avg(static_cast<int64_t>(expected.Value()));
    // Exceeded is judged on the updated average, not the measured time: a 5.5s run against a 2s
    // history can stay under 4s, and a 1s run against a 10s history can exceed it.
    const bool exceeded = avg > seconds(4);

    auto t = Make(Limit(seconds(4)), &average);
    clock_.Advance(c.took);
    EXPECT_EQ(t->Done(), c.took);  // the measured time, not the average
    EXPECT_EQ(average.Value(), expected.Value());
    EXPECT_EQ(t->Exceeded(), exceeded);
    auto events = client_->Events();
    ASSERT_EQ(events.size(), exceeded ? 1u : 0u);
    if (exceeded) {
      EXPECT_EQ(events[0].Message,
                "Action \"Query processlist\" completed after " + FormatDuration(avg));
    }
  }
}

// Neither an API client nor an options client is given, so the event is dropped: the warning is
// still logged but no send failure is.
TEST_F(ActionTest, WithoutAnyClientEventsAreDiscarded) {
  TimerOptions o = Limit(seconds(4));
  o.clock = &clock_;
  auto t = NewEWMATimer(nullptr, kHost, "Query processlist", o, nullptr);
  clock_.Advance(milliseconds(5500));
  t->Done();
  EXPECT_TRUE(t->Exceeded());
  // Logged, and no send failure: discarding is not an error.
  EXPECT_THAT(logs_.Lines(),
              ElementsAre(LogLine{"WARN", std::string("Stale Action: ") + kCompleted}));
}

// Through the real API client to the stand-in API.
class ActionStubTest : public ActionTest {
 protected:
  void SetUp() override { ASSERT_TRUE(stub_.Start().ok()); }
  // The defaults are process-wide; clearing them keeps later tests from using this test's client
  // and clock after they are destroyed.
  void TearDown() override { SetDefaults(nullptr, 0, nullptr); }
  std::shared_ptr<api::Client> Client() {
    return api::NewClient("tok", api::ClientOptions{.base_uri = stub_.BaseURI()});
  }
  apistub::ApiStub stub_{apistub::ApiStub::Options{}};
};

TEST_F(ActionStubTest, StartWithTheDefaultsSendsOneEventToTheAPI) {
  SetDefaults(Client(), kHost, &clock_);
  auto t = Start("Query processlist", seconds(4), Duration(0));
  clock_.Advance(milliseconds(5500));
  const telemetry::Ts now = telemetry::Ts::Now(clock_);
  EXPECT_EQ(t->Done(), milliseconds(5500));
  // A second Done must not post again; the stub is expected to have seen exactly one request.
  t->Done();

  auto reqs = stub_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v2/events");
  const nlohmann::json& j = reqs[0].json;
  EXPECT_EQ(j.value("type", ""), "Stale Action");
  EXPECT_EQ(j.value("level", ""), "warn");
  EXPECT_EQ(j.value("message", ""), kCompleted);
  // The group was not set by the timer; "system" is expected to be filled in on the way through
  // the API client.
  EXPECT_EQ(j.value("group", ""), "system");
  EXPECT_EQ(j.value("host", uint64_t{0}), kHost);
  EXPECT_EQ(j.value("start", uint32_t{0}), now.seconds());
  EXPECT_TRUE(IsEventUUID(j.value("uuid", ""))) << j.dump();
  EXPECT_THAT(logs_.Lines(),
              ElementsAre(LogLine{"WARN", std::string("Stale Action: ") + kCompleted}));
}

TEST_F(ActionStubTest, TheAPIClientTakesPrecedenceOverTheOptionsClient) {
  TimerOptions o = Limit(seconds(4));
  o.clock = &clock_;
  o.Client = client_;
  // Both an API client and client_ are given; the one request at the stub and the empty fake
  // client show the API client is used.
  auto t = NewEWMATimer(Client(), kHost, "Fetch query text", o, nullptr);
  clock_.Advance(seconds(5));
  t->Done();
  EXPECT_EQ(stub_.RequestCount(), 1u);
  EXPECT_THAT(client_->Events(), IsEmpty());
}

TEST_F(ActionStubTest, AFailingAPIIsLoggedAsAFailedSend) {
  // The stub answers every event post with 503, which must show up as a single warning about a
  // failed send.
  stub_.AddRule(apistub::Rule{.path = "/api/v2/events", .status = 503});
  SetDefaults(Client(), kHost, &clock_);
  auto t = Start("Query processlist", seconds(4), Duration(0));
  clock_.Advance(milliseconds(5500));
  t->Done();
  auto failed = logs_.Matching("failed to send");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "WARN");
  EXPECT_THAT(failed[0].msg, ::testing::HasSubstr("): HTTP Status Code: 503 Service Unavailable"));
}

TEST(StartTest, WithoutDefaultsTheEventIsDiscarded) {
  LogCapture logs;
  ManualClock clock;
  // A null client with a real clock: Start still times the action and logs, but the event is
  // discarded; the defaults are reset afterwards because they outlive the test.
  SetDefaults(nullptr, 0, &clock);
  auto t = Start("Query processlist", seconds(4), Duration(0));
  clock.Advance(milliseconds(5500));
  t->Done();
  SetDefaults(nullptr, 0, nullptr);
  EXPECT_TRUE(t->Exceeded());
  EXPECT_THAT(logs.Lines(),
              ElementsAre(LogLine{"WARN", std::string("Stale Action: ") + kCompleted}));
}

}  // namespace
}  // namespace zv::action

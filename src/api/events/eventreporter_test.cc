#include "api/events/eventreporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/events/events_testing.h"

namespace zv::eventreporter {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using testing::FakeEventClient;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::LogLine;

constexpr std::string_view kThrottled = kDatabaseConnectionError;
// Sent after each step; once the client has it, the reporter has finished
// everything queued before it.
constexpr std::string_view kMarker = "test marker";
const TimePoint kT0{seconds(1'700'000'000)};
constexpr Duration kHour = hours(1);

api::Event Ev(std::string_view type, std::string_view msg) {
  api::Event e;
  e.Type = std::string(type);
  e.Message = std::string(msg);
  e.UUID = std::string(msg);
  e.Start = telemetry::Ts(1'700'000'000);
  return e;
}

std::vector<std::string> Messages(const std::vector<api::Event>& events) {
  std::vector<std::string> out;
  for (const api::Event& e : events) out.push_back(e.Message);
  return out;
}

// Waits (real time, bounded) for `sig`.
bool WaitFired(Signal& sig) {
  std::optional<std::monostate> v;
  Select sel;
  sel.Recv(sig, v);
  return sel.WaitUntil(Clock::Real(), Clock::Real().Now() + seconds(20)) != Select::kTimeout;
}

// Runs ReportEvents on a thread of its own and steps it one event or tick at
// a time, waiting until the reporter has dealt with each step.
class ReporterRun {
 public:
  ReporterRun(const Reporter& r, Duration resend) {
    thread_ = std::jthread(
        [this, &r, resend] { r.ReportEvents(client_, events_, ticks_, resend, done_); });
  }
  ~ReporterRun() {
    ticks_.Close();
    events_.Close();
  }

  void Event(api::Event e) {
    ASSERT_TRUE(events_.Send(std::move(e)));
    Sync();
  }
  void Tick(TimePoint t) {
    TakeTick(t);
    Sync();
  }
  // Queues a tick and waits until the reporter has taken it.
  void TakeTick(TimePoint t) {
    ASSERT_TRUE(ticks_.Send(t));
    const TimePoint give_up = Clock::Real().Now() + seconds(20);
    while (ticks_.Len() > 0) {
      ASSERT_LT(Clock::Real().Now(), give_up) << "reporter does not take ticks";
      std::this_thread::yield();
    }
  }
  void Sync() {
    ASSERT_TRUE(events_.Send(Ev(kMarker, "")));
    ASSERT_TRUE(client_.WaitFor(++markers_, kMarker));
  }
  // Ends the ticks and waits for the reporter to return.
  void End() {
    ticks_.Close();
    ASSERT_TRUE(WaitFired(*done_));
    thread_.join();
  }

  std::vector<std::string> Sent() const { return Messages(client_.Events(kMarker)); }
  FakeEventClient& client() { return client_; }
  Channel<api::Event>& events() { return events_; }
  Signal& done() { return *done_; }

 private:
  FakeEventClient client_;
  Channel<api::Event> events_{40};
  Channel<TimePoint> ticks_{1};
  std::shared_ptr<Signal> done_ = std::make_shared<Signal>();
  size_t markers_ = 0;
  std::jthread thread_;
};

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override { reporter_.RegisterThrottle(kThrottled); }
  Reporter reporter_;
  LogCapture logs_{log::kInfo};
};

TEST_F(ReporterTest, ThrottledEventsWaitForTheTickAndOnlyTheLatestIsSent) {
  ReporterRun run(reporter_, kHour);
  run.Event(Ev(kThrottled, "first"));
  run.Event(Ev(kThrottled, "second"));
  EXPECT_THAT(run.Sent(), IsEmpty());
  run.Tick(kT0);
  EXPECT_THAT(run.Sent(), ElementsAre("second"));
  // Nothing is left pending: a further tick and the end send nothing more.
  run.Tick(kT0 + seconds(1));
  run.End();
  EXPECT_THAT(run.Sent(), ElementsAre("second"));
}

TEST_F(ReporterTest, OtherTypesAreSentAsTheyArrive) {
  ReporterRun run(reporter_, kHour);
  run.Event(Ev("MSSQL Restart", "restarted"));
  EXPECT_THAT(run.Sent(), ElementsAre("restarted"));
  run.Event(Ev("MSSQL Restart", "again"));  // never throttled, however close
  EXPECT_THAT(run.Sent(), ElementsAre("restarted", "again"));
}

TEST_F(ReporterTest, ResendPeriodHoldsLaterEventsBack) {
  // After an event went out at kT0, a second one arrives and the next tick
  // comes at kT0 + offset.
  struct Case {
    const char* name;
    Duration offset;
    bool sent;
  };
  const Case cases[] = {
      {"within the period", minutes(30), false},
      {"exactly one period later", kHour, false},
      {"just past the period", kHour + nanoseconds(1), true},
      {"hours later", hours(5), true},
      {"clock stepped back", -seconds(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReporterRun run(reporter_, kHour);
    run.Event(Ev(kThrottled, "first"));
    run.Tick(kT0);
    run.Event(Ev(kThrottled, "second"));
    run.Tick(kT0 + c.offset);
    if (c.sent) {
      EXPECT_THAT(run.Sent(), ElementsAre("first", "second"));
    } else {
      EXPECT_THAT(run.Sent(), ElementsAre("first"));
    }
  }
}

TEST_F(ReporterTest, HeldBackEventsAreDroppedAndTheFirstAfterThePeriodGoesOut) {
  ReporterRun run(reporter_, kHour);
  run.Event(Ev(kThrottled, "sent at t0"));
  run.Tick(kT0);
  run.Event(Ev(kThrottled, "dropped at 20m"));
  run.Tick(kT0 + minutes(20));
  run.Event(Ev(kThrottled, "dropped at 59m"));
  run.Tick(kT0 + minutes(59));
  // Ticks without pending events do not move the period on.
  run.Tick(kT0 + minutes(61));
  run.Event(Ev(kThrottled, "sent at 62m"));
  run.Tick(kT0 + minutes(62));
  run.Event(Ev(kThrottled, "dropped at 63m"));
  run.Tick(kT0 + minutes(63));
  EXPECT_THAT(run.Sent(), ElementsAre("sent at t0", "sent at 62m"));
}

TEST_F(ReporterTest, EachThrottledTypeHasItsOwnPeriod) {
  reporter_.RegisterThrottle("Disk Full");
  ReporterRun run(reporter_, kHour);
  run.Event(Ev(kThrottled, "db 1"));
  run.Tick(kT0);
  run.Event(Ev(kThrottled, "db 2"));
  run.Event(Ev("Disk Full", "disk 1"));
  run.Tick(kT0 + minutes(1));
  EXPECT_THAT(run.Sent(), ElementsAre("db 1", "disk 1"));
}

TEST_F(ReporterTest, PendingEventsAreSentWhenTheTicksEnd) {
  ReporterRun run(reporter_, kHour);
  run.Event(Ev(kThrottled, "sent at t0"));
  run.Tick(kT0);
  // Well within the period, but the reporter is ending: it goes out anyway.
  run.Event(Ev(kThrottled, "pending at the end"));
  EXPECT_FALSE(run.done().Fired());
  run.End();
  EXPECT_TRUE(run.done().Fired());
  EXPECT_THAT(run.Sent(), ElementsAre("sent at t0", "pending at the end"));
}

TEST_F(ReporterTest, ClosedEventsQueueLeavesTheTicksToServe) {
  ReporterRun run(reporter_, kHour);
  run.Event(Ev(kThrottled, "pending"));
  run.events().Close();
  // No more markers: a tick is known to be dealt with once the next one is
  // taken, and the send is waited for directly.
  run.TakeTick(kT0);
  ASSERT_TRUE(run.client().WaitFor(1, kThrottled));
  run.TakeTick(kT0 + seconds(1));
  run.TakeTick(kT0 + seconds(2));
  EXPECT_FALSE(run.done().Fired());
  run.End();
  EXPECT_THAT(run.Sent(), ElementsAre("pending"));
}

TEST_F(ReporterTest, AFailedSendDoesNotStartThePeriod) {
  ReporterRun run(reporter_, kHour);
  run.client().FailNext(1, kThrottled);
  run.Event(Ev(kThrottled, "fails"));
  run.Tick(kT0);
  run.Event(Ev(kThrottled, "retried later"));
  run.Tick(kT0 + seconds(1));
  run.Event(Ev(kThrottled, "held back"));
  run.Tick(kT0 + seconds(2));
  EXPECT_THAT(run.Sent(), ElementsAre("fails", "retried later"));
  EXPECT_THAT(logs_.Matching("error sending event to API:"),
              ElementsAre(LogLine{"WARN",
                                  "error sending event to API: HTTP Status Code: 500 Internal "
                                  "Server Error [sending 97 bytes]"}));
  EXPECT_THAT(logs_.Matching("created event retried"),
              ElementsAre(LogLine{"INFO", "created event retried later/1700000000 (" +
                                              std::string(kThrottled) + ")"}));
}

TEST_F(ReporterTest, EventsStillQueuedWhenTheTicksEndAreSent) {
  // Run on this thread: the ticks have already ended when it starts.
  FakeEventClient client;
  Channel<api::Event> events(40);
  Channel<TimePoint> ticks(1);
  ticks.Close();
  ASSERT_TRUE(events.Send(Ev("MSSQL Restart", "queued")));
  ASSERT_TRUE(events.Send(Ev(kThrottled, "throttled 1")));
  ASSERT_TRUE(events.Send(Ev(kThrottled, "throttled 2")));
  reporter_.ReportEvents(client, events, ticks, kHour);  // no done signal
  EXPECT_THAT(Messages(client.Events()), ElementsAre("queued", "throttled 2"));
  EXPECT_EQ(events.Len(), 0u);
}

TEST_F(ReporterTest, RegistrationsAfterTheStartDoNotChangeARun) {
  ReporterRun run(reporter_, kHour);
  run.Sync();  // the run has started
  reporter_.RegisterThrottle("Late Type");
  EXPECT_TRUE(reporter_.Throttled("Late Type"));
  run.Event(Ev("Late Type", "sent at once"));
  EXPECT_THAT(run.Sent(), ElementsAre("sent at once"));
}

TEST(DefaultReporterTest, TheProcessWideSetIsSharedByTheFreeFunctions) {
  RegisterThrottle("Process Wide Type");
  EXPECT_TRUE(Default().Throttled("Process Wide Type"));
  EXPECT_FALSE(Default().Throttled("Another Type"));

  FakeEventClient client;
  Channel<api::Event> events(4);
  Channel<TimePoint> ticks(1);
  ASSERT_TRUE(events.Send(Ev("Process Wide Type", "held")));
  events.Close();
  ticks.Close();
  auto done = std::make_shared<Signal>();
  ReportEvents(client, events, ticks, kHour, done);
  EXPECT_TRUE(done->Fired());
  EXPECT_THAT(Messages(client.Events()), ElementsAre("held"));
}

}  // namespace
}  // namespace zv::eventreporter

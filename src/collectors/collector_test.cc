/*
 * Unit tests for the collector framework, run against the fake database, manual clock and check-in
 * registry that the CollectorTest fixture provides. rowsLoop is checked directly on fake result
 * sets: the rows must be closed on every path, and errors must reach the logger and the check-in
 * state. Poller is driven tick by tick to check sample timestamps, statement options,
 * once-a-minute logging keyed by the server's error number, and silence on cancellation. RunTask
 * and StopStatements are checked with a real ticker: subscription, the final check-in status, and
 * cancelling statements once the ticker stops or the guard is destroyed.
 */
#include "collectors/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectors/collectors_testing.h"
#include "collectors/tasks.h"
#include "runtime/ticker.h"

namespace zv::collectors {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kMarker;
using testing::kTick;
using ::testing::SizeIs;
using ::testing::StartsWith;

// One gauge point per row, "t.<name>".
class NameRows final : public RowCollector {
 public:
  // A failing Scan returns before Add, so a row that cannot be read adds no point to the sample.
  Status Row(db::Rows& rows, telemetry::Sample& sample) override {
    std::string name;
    double v = 0;
    ZV_RETURN_IF_ERROR(rows.Scan(name, v));
    sample.Add({"t." + name, v, telemetry::TypeGauge});
    return Status::Ok();
  }
};

class FrameworkTest : public testing::CollectorTest {
 protected:
  // With the default empty empty_error an empty result stays silent; with a non-empty one it
  // becomes a warning, as EmptyResultSendsNothingAndStaysHealthy shows.
  Poller MakePoller(std::string empty_error = "") {
    return Poller(env_,
                  PollPlan{.name = "getTest",
                           .statement = "SELECT n, v FROM t",
                           .empty_error = std::move(empty_error)},
                  std::make_unique<NameRows>());
  }
};

TEST_F(FrameworkTest, RowsLoopClosesTheRowsAndReportsOnEveryPath) {
  struct Case {
    const char* name;
    db::FakeResult result;
    bool row_fails;
    std::string want_error;  // "" for none
    std::string want_status;
    int want_rows_seen;
  };
  // Two single-column rows; the row step ignores their values and only counts calls.
  auto two = [] { return db::FakeResult::Of({"n"}, {{int64_t{1}}, {int64_t{2}}}); };
  db::FakeResult broken = two();
  // The rows themselves still come through, since the case expects 2 rows seen; the server error
  // is reported only when iteration ends.
  broken.rows_error = testing::ServerError(1205, "deadlock victim", "40001");
  Case cases[] = {
      {"all rows", two(), false, "", "OK", 2},
      {"no rows is healthy", db::FakeResult::Of({"n"}, {}), false, "", "OK", 0},
      {"a row step fails", two(), true, "bad row", "Error", 1},
      {"the iteration fails", broken, false, "deadlock victim", "Error", 2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set runs again for each case, so every case queries a fresh copy of its result under the key
    // "q".
    db_.Set("q", c.result);
    auto rows = db_.Query("q");
    ASSERT_TRUE(rows.has_value());
    auto logger = NewErrorLogger("getTest", env_);
    auto state = State("getTest");
    int seen = 0;
    // With row_fails the step fails on its first call, so the loop stops after one row
    // (want_rows_seen 1) and does not step through the second.
    Status s = rowsLoop(**rows, logger.get(), state.get(), [&]() -> zv::Status {
      ++seen;
      if (c.row_fails) return MakeError("bad row");
      return zv::Status::Ok();
    });
    // The invariant under test: every case, whether it succeeds, has no rows, fails a step or
    // fails iteration, leaves no rows open.
    EXPECT_EQ(db_.OpenRows(), 0);
    EXPECT_EQ(seen, c.want_rows_seen);
    EXPECT_EQ(CheckinStatus("getTest"), c.want_status);
    if (c.want_error.empty()) {
      EXPECT_TRUE(s.ok());
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_THAT(s.message(), HasSubstr(c.want_error));
      // A failing run logs exactly one warning, in the "<name> error (<key>): message" form.
      ASSERT_THAT(Warnings(), SizeIs(1));
      EXPECT_THAT(Warnings().back(), StartsWith("getTest error ("));
      EXPECT_THAT(Warnings().back(), HasSubstr(c.want_error));
    }
    // Warnings accumulate across cases in the fixture, so they are cleared so that the next case's
    // SizeIs(1) counts only its own.
    ClearWarnings();
  }
}

TEST_F(FrameworkTest, RowsLoopWithoutLoggerOrStateStillClosesTheRows) {
  db_.Set("q", db::FakeResult::Of({"n"}, {{int64_t{1}}}));
  auto rows = db_.Query("q");
  ASSERT_TRUE(rows.has_value());
  // A null logger and null state are accepted; the step's error is still returned.
  EXPECT_FALSE(rowsLoop(**rows, nullptr, nullptr, [] { return zv::Status(MakeError("x")); }).ok());
  EXPECT_EQ(db_.OpenRows(), 0);
  // And when the row step throws (a panic on its way to the robust runner).
  auto again = db_.Query("q");
  ASSERT_TRUE(again.has_value());
  // The exception thrown by the step passes through rowsLoop unchanged, and the rows are still
  // closed on the way out.
  EXPECT_ANY_THROW((void)rowsLoop(**again, nullptr, nullptr,
                                  []() -> zv::Status { throw std::runtime_error("boom"); }));
  EXPECT_EQ(db_.OpenRows(), 0);
}

TEST_F(FrameworkTest, OneSamplePerTickStampedWithTheTicksSecond) {
  // The statement takes 2.7 s: the sample still describes the tick's second.
  db_.SetHandler(std::string(kMarker) + "SELECT n, v FROM t", [this](const auto&) {
    // The fake clock moves 2.7 s while the statement runs, so a timestamp taken after it returns
    // would fall about three seconds later.
    clock_.Advance(std::chrono::milliseconds(2700));
    return db::FakeResult::Of({"n", "v"}, {{std::string("a"), 1.5}});
  });
  Poller p = MakePoller();
  auto state = State("getTest");
  // Polled 999 ms into the tick; Poll returns true when a sample was sent.
  EXPECT_TRUE(p.Poll(kTick + std::chrono::milliseconds(999), *state));
  auto sent = Sent();
  ASSERT_THAT(sent, SizeIs(1));
  // The sample carries the tick's whole second, not the time the statement finished; host 77 comes
  // from the fixture's Env.
  EXPECT_EQ(sent[0].Timestamp.seconds(), 1'700'000'000u);
  EXPECT_EQ(sent[0].Host, 77u);
  EXPECT_THAT(sent[0].Points,
              ElementsAre(::testing::Pair("t.a", telemetry::Specimen{"t.a", 1.5, 'g'})));
  // The statement went out with the marker, a time-out and the canceller.
  auto calls = db_.Calls();
  ASSERT_THAT(calls, SizeIs(1));
  // The statement text is sent with kMarker prefixed to it.
  EXPECT_EQ(calls[0].query, std::string(kMarker) + "SELECT n, v FROM t");
  EXPECT_EQ(calls[0].options.timeout, kStatementTimeout);
  EXPECT_EQ(CheckinStatus("getTest"), "OK");
}

TEST_F(FrameworkTest, AFailingStatementLogsOnceAMinuteAndReportsEveryTick) {
  testing::CollectorTest::Fail("SELECT n, v FROM t", testing::PermissionDenied());
  Poller p = MakePoller();
  auto state = State("getTest");
  std::vector<std::string> statuses;
  // 61 polls one second apart span a full minute plus one, so the throttle opens exactly once
  // more.
  for (int i = 0; i < 61; ++i) {
    EXPECT_FALSE(p.Poll(kTick + std::chrono::seconds(i), *state));
    statuses.push_back(CheckinStatus("getTest"));
    clock_.Advance(std::chrono::seconds(1));
  }
  // The check-in reports Error on every tick, even on the ticks that log nothing.
  EXPECT_EQ(statuses, std::vector<std::string>(61, "Error"));
  // Once at once, and again when the minute is up.
  auto w = Warnings();
  ASSERT_THAT(w, SizeIs(2));
  EXPECT_EQ(w[0], "getTest error (" + testing::LoggedKey(testing::PermissionDenied()) +
                      "): " + testing::PermissionDenied().message());
  // The second line, at 60 s, repeats the first word for word.
  EXPECT_EQ(w[1], w[0]);
  EXPECT_THAT(Sent(), IsEmpty());
}

TEST_F(FrameworkTest, EmptyResultSendsNothingAndStaysHealthy) {
  Answer("SELECT n, v FROM t", {"n", "v"}, {});
  Poller silent = MakePoller();
  auto state = State("getTest");
  // An empty result returns false and sends nothing, yet the check-in stays OK.
  EXPECT_FALSE(silent.Poll(kTick, *state));
  EXPECT_THAT(Warnings(), IsEmpty());
  EXPECT_EQ(CheckinStatus("getTest"), "OK");

  Poller loud = MakePoller("nothing here");
  EXPECT_FALSE(loud.Poll(kTick, *state));
  // The key in parentheses is empty because no server error lies behind this warning.
  EXPECT_THAT(Warnings(), ElementsAre("getTest error (): nothing here"));
  EXPECT_EQ(CheckinStatus("getTest"), "OK");
  EXPECT_THAT(Sent(), IsEmpty());
}

TEST_F(FrameworkTest, StatementsRefusedBecauseTheAgentStopsAreNotLogged) {
  Answer("SELECT n, v FROM t", {"n", "v"}, {{std::string("a"), 1.0}});
  // The canceller is installed before MakePoller, so the Poller's Env shares it.
  env_.canceller = std::make_shared<db::StatementCanceller>();
  Poller p = MakePoller();
  auto state = State("getTest");
  EXPECT_TRUE(p.Poll(kTick, *state));
  env_.canceller->Cancel();
  // After Cancel the poll fails but logs nothing; the statement still carried this same canceller,
  // compared by pointer.
  EXPECT_FALSE(p.Poll(kTick + std::chrono::seconds(1), *state));
  EXPECT_THAT(Warnings(), IsEmpty());
  EXPECT_EQ(db_.Calls().back().options.canceller, env_.canceller);
}

TEST_F(FrameworkTest, ErrorsAreKeyedByTheServersErrorNumber) {
  // Two different server errors with the SQLSTATE FreeTDS gives most of them.
  Error denied = testing::PermissionDenied();
  Error missing = testing::ServerError(208, "Invalid object name 'sys.dm_os_wait_stats'.");
  ASSERT_EQ(testing::LoggedKey(denied), "300");
  Poller p = MakePoller();
  auto state = State("getTest");
  testing::CollectorTest::Fail("SELECT n, v FROM t", denied);
  (void)p.Poll(kTick, *state);
  testing::CollectorTest::Fail("SELECT n, v FROM t", missing);
  (void)p.Poll(kTick + std::chrono::seconds(1), *state);
  // Each error number gets its own throttle, so two different errors one second apart both log.
  EXPECT_THAT(Warnings(), ElementsAre("getTest error (300): " + denied.message(),
                                      "getTest error (208): " + missing.message()));
}

TEST_F(FrameworkTest, RunTaskSubscribesUnderItsNameAndExitsOnEveryWayOut) {
  auto ticker = runtime::polytick::New(Seconds(1), Seconds(1), clock_);
  bool ran = false;
  // RunTask calls the body synchronously; inside it the task is subscribed under its name and the
  // check-in starts as "Started".
  RunTask("getTest", registry_, *ticker,
          [&](runtime::polytick::Subscriber& sub, TickQueue&, checkin::State& state) {
            ran = true;
            EXPECT_EQ(sub.Name(), "getTest");
            EXPECT_TRUE(ticker->IsSubscribed("getTest"));
            EXPECT_EQ(state.Get(), "Started");
            state.Ok();
          });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(ticker->IsSubscribed("getTest"));
  // A normal return ends as ExitedOK; an exception leaves "Exited", is rethrown, and the task is
  // unsubscribed all the same.
  EXPECT_EQ(CheckinStatus("getTest"), "ExitedOK");

  EXPECT_ANY_THROW(RunTask("getPanic", registry_, *ticker,
                           [&](runtime::polytick::Subscriber&, TickQueue&, checkin::State&) {
                             throw std::runtime_error("boom");
                           }));
  EXPECT_FALSE(ticker->IsSubscribed("getPanic"));
  EXPECT_EQ(CheckinStatus("getPanic"), "Exited");
  ticker->Stop();
}

TEST_F(FrameworkTest, StatementsAreCancelledOnceTheTickerStops) {
  auto ticker = runtime::polytick::New(Seconds(1), Seconds(1), clock_);
  auto canceller = std::make_shared<db::StatementCanceller>();
  {
    // StopStatements ties the canceller to the ticker; after Stop the cancellation arrives
    // asynchronously, hence Eventually.
    StopStatements stop(ticker, canceller);
    EXPECT_FALSE(canceller->Cancelled());
    ticker->Stop();
    EXPECT_TRUE(testing::Eventually([&] { return canceller->Cancelled(); }));
  }
  // Ending it while the ticker runs (the agent going away) cancels too.
  auto other = std::make_shared<db::StatementCanceller>();
  auto running = runtime::polytick::New(Seconds(1), Seconds(1), clock_);
  { StopStatements stop(running, other); }
  EXPECT_TRUE(other->Cancelled());
  running->Stop();
}

}  // namespace
}  // namespace zv::collectors

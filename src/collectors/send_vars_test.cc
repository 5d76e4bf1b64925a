/*
 * Drives SendVarsToAPI on its own thread against a fake subscriber and a report function that
 * records each batch, handing sets over through the real queue and feeding ticks by hand. Each
 * test then reads back what was reported, the periods the worker set on the subscriber, the
 * check-in status and the log lines. The retry draw is pinned to 7, so a scheduled send shows up
 * as the period pair (307, 302).
 */
#include "collectors/send_vars.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "api/events/events_testing.h"
#include "collectors/collectors_testing.h"

namespace zv::collectors {
namespace {

using eventreporter::testing::LogLine;
using ::testing::ElementsAre;
using testing::Eventually;
using ::testing::IsEmpty;
using testing::kTick;
using ::testing::SizeIs;

class SendVarsTest : public testing::CollectorTest {
 protected:
  void Start(SendVarsOptions options = {}) {
    // A fixed draw keeps the periods predictable: r = 7 gives the 307 that every test expects.
    if (!options.draw) options.draw = [] { return 7; };
    state_ = State("SendVarsToAPI");
    // The worker uses the fixture's queue, subscriber, state and uploads, and gets its own copy of
    // the options, so every test must end the thread through Join or TearDown.
    worker_ = std::thread([this, options] {
      SendVarsToAPI(queue_, report_, 42, sub_, sub_.ticks(), *state_, uploads_, options);
    });
  }
  void Join() { worker_.join(); }
  // Both queues are closed before the join, because the worker runs until its tick queue closes; a
  // test that stops midway would otherwise hang in the join.
  void TearDown() override {
    sub_.ticks().Close();
    queue_.Close();
    if (worker_.joinable()) worker_.join();
  }

  // Hands a set over and waits until the uploader has taken it in.
  void Hand(Vars v) {
    ASSERT_TRUE(queue_.Send(std::move(v)));
    // Waiting for an empty queue orders the hand-over before any following Tick, so a tick cannot
    // overtake the set it should send.
    ASSERT_TRUE(Eventually([&] { return queue_.Len() == 0; }));
  }
  void Tick() { ASSERT_TRUE(sub_.ticks().Send(kTick)); }
  // Reports arrive on the worker thread, so the count is read under the lock and polled until it
  // is exactly n.
  bool ReportsAre(size_t n) {
    return Eventually([&] {
      std::lock_guard<std::mutex> lk(mu_);
      return reports_.size() == n;
    });
  }
  std::vector<Vars> Reports() {
    std::lock_guard<std::mutex> lk(mu_);
    return reports_;
  }
  void ReplyWith(api::Reply r) {
    std::lock_guard<std::mutex> lk(mu_);
    reply_ = std::move(r);
  }

  static api::Reply Ok() {
    api::Reply r;
    r.response = api::ApiResponse{.status = "200 OK", .status_code = 200};
    return r;
  }

  eventreporter::testing::LogCapture logs_{log::kInfo};
  VarsQueue queue_{10};
  testing::FakeSubscriber sub_{"SendVarsToAPI"};
  VarsUploads uploads_;
  std::shared_ptr<checkin::State> state_;
  api::Reply reply_ = Ok();    // guarded by mu_
  std::vector<Vars> reports_;  // guarded by mu_
  // Stands in for the API: it checks the host given to Start, records a copy of each batch and
  // answers with whatever ReplyWith set last, so one send can fail and the next can succeed.
  ReportVarsFunc report_ = [this](uint64_t host, const Vars& v) {
    EXPECT_EQ(host, 42u);
    std::lock_guard<std::mutex> lk(mu_);
    reports_.push_back(v);
    return reply_;
  };
  std::thread worker_;
};

TEST_F(SendVarsTest, ASetIsSentOnTheTickFiveTicksLater) {
  Start();
  ASSERT_TRUE(Eventually([&] { return sub_.Periods().size() == 1; }));
  EXPECT_THAT(sub_.Periods(), ElementsAre(std::pair(0, 0)));  // asleep while nothing is pending
  Hand({{"a", "1"}, {"b", "2"}});
  // r + 300 with r = 7, first tick r + 300 - (r + 295) = 5 ticks later.
  ASSERT_TRUE(Eventually([&] { return sub_.Periods().size() == 2; }));
  EXPECT_THAT(sub_.Periods(), ElementsAre(std::pair(0, 0), std::pair(307, 302)));
  Tick();
  ASSERT_TRUE(ReportsAre(1));
  EXPECT_EQ(Reports()[0], (Vars{{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(Eventually([&] { return sub_.Periods().size() == 3; }));
  // After a successful send nothing is pending, so the worker returns to the idle (0, 0) period.
  EXPECT_EQ(sub_.Periods().back(), std::pair(0, 0));
  EXPECT_EQ(CheckinStatus("SendVarsToAPI"), "OK");
  EXPECT_THAT(logs_.Matching("sending"),
              ElementsAre(LogLine{"INFO", "sending 2 variables to API"}));
}

TEST_F(SendVarsTest, TenSetsMoveTheSendAndTheTenthIsLoggedOncePerProcess) {
  Start();
  // Only the first ten sets add a period entry, and the hammered line lists v0 to v9, the
  // variables pending when it was logged.
  for (int i = 0; i < 11; ++i) Hand({{"v" + std::to_string(i), "x"}});
  ASSERT_TRUE(Eventually([&] { return sub_.Periods().size() == 11; }));
  auto hammered = logs_.Matching("SendVarsToAPI hammered by");
  ASSERT_THAT(hammered, SizeIs(1));
  EXPECT_EQ(hammered[0].msg,
            "SendVarsToAPI hammered by map[v0:x v1:x v2:x v3:x v4:x v5:x v6:x v7:x v8:x v9:x]");
  Tick();
  ASSERT_TRUE(ReportsAre(1));
  EXPECT_THAT(Reports()[0], SizeIs(11));  // the eleventh joined the batch
  // (0, 0), ten moves, and (0, 0) after the send: the eleventh set did not
  // move it.
  ASSERT_TRUE(Eventually([&] { return sub_.Periods().size() == 12; }));
  auto periods = sub_.Periods();
  for (size_t i = 1; i < 11; ++i) EXPECT_EQ(periods[i], std::pair(307, 302));
  EXPECT_EQ(periods[11], std::pair(0, 0));

  // The counter starts over after a send, but the line is logged once per
  // process (per VarsUploads).
  for (int i = 0; i < 10; ++i) Hand({{"w" + std::to_string(i), "y"}});
  EXPECT_THAT(logs_.Matching("SendVarsToAPI hammered by"), SizeIs(1));
}

TEST_F(SendVarsTest, ManyVariablesAreCountedInTheHammeredLine) {
  Start();
  for (int i = 0; i < 10; ++i) {
    Vars v;
    // Six variables per set make 60 in all, and with that many the line gives a count instead of
    // the map.
    for (int j = 0; j < 6; ++j) v["v" + std::to_string(i * 6 + j)] = "x";
    Hand(v);
  }
  EXPECT_THAT(logs_.Matching("SendVarsToAPI hammered by"),
              ElementsAre(LogLine{"INFO", "SendVarsToAPI hammered by 60 vars"}));
}

TEST_F(SendVarsTest, FailedSendsKeepTheBatchForTheNextTick) {
  api::Reply failed;
  failed.response = api::ApiResponse{.status = "500 Internal Server Error", .status_code = 500};
  failed.error = Errorf("HTTP Status Code: 500 Internal Server Error");
  // The reply is set before Start so that the very first send fails.
  ReplyWith(failed);
  Start();
  Hand({{"a", "1"}});
  Tick();
  ASSERT_TRUE(ReportsAre(1));
  // The failed send turns the check-in to Error, while the batch stays pending for the next tick.
  ASSERT_TRUE(Eventually([&] { return CheckinStatus("SendVarsToAPI") == "Error"; }));
  // A 204 is no success either.
  api::Reply no_content;
  no_content.response = api::ApiResponse{.status = "204 No Content", .status_code = 204};
  ReplyWith(no_content);
  Hand({{"b", "2"}});  // joins the batch; the counter was reset, so it moves the send
  Tick();
  ASSERT_TRUE(ReportsAre(2));
  ReplyWith(Ok());
  Tick();
  ASSERT_TRUE(ReportsAre(3));
  EXPECT_EQ(Reports()[2], (Vars{{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(Eventually([&] { return CheckinStatus("SendVarsToAPI") == "OK"; }));
  EXPECT_THAT(logs_.Matching("error sending variables:"),
              ElementsAre(LogLine{"WARN",
                                  "error sending variables: HTTP Status Code: 500 Internal "
                                  "Server Error"},
                          LogLine{"WARN", "error sending variables: 204 204 No Content"}));
  // Apart from the move caused by b, the failed sends add no period entry: the worker stays on the
  // retry period, and only the successful send brings back (0, 0).
  EXPECT_THAT(sub_.Periods(), ElementsAre(std::pair(0, 0), std::pair(307, 302), std::pair(307, 302),
                                          std::pair(0, 0)));
}

TEST_F(SendVarsTest, AClosedQueueFlushesWhatIsPendingThenEnds) {
  Start();
  Hand({{"a", "1"}});
  // The closed queue does not end the worker while a batch is pending: it waits for the tick,
  // sends, and only then returns.
  queue_.Close();
  Tick();
  Join();
  EXPECT_THAT(Reports(), SizeIs(1));
}

TEST_F(SendVarsTest, AClosedQueueWithNothingPendingEndsAtOnce) {
  Start();
  queue_.Close();
  Join();
  EXPECT_THAT(Reports(), IsEmpty());
}

TEST_F(SendVarsTest, StoppingWithUnsentVariablesSaysSo) {
  Start();
  Hand({{"a", "1"}, {"b", "2"}});
  // Closing the tick queue ends the worker even with a batch pending: nothing is reported and the
  // unsent count is only logged.
  sub_.ticks().Close();
  Join();
  EXPECT_THAT(Reports(), IsEmpty());
  EXPECT_THAT(logs_.Matching("exiting SendVarsToAPI"),
              ElementsAre(LogLine{"WARN", "exiting SendVarsToAPI with 2 unsent variables"}));
}

TEST_F(SendVarsTest, OnlyChangesLeavesOutWhatWasHandedOverBefore) {
  Start(SendVarsOptions{.only_changes = true});
  Hand({{"a", "1"}, {"b", "2"}});
  Tick();
  ASSERT_TRUE(ReportsAre(1));
  Hand({{"a", "1"}, {"b", "3"}});
  Tick();
  ASSERT_TRUE(ReportsAre(2));
  EXPECT_EQ(Reports()[1], (Vars{{"b", "3"}}));
  // Five entries: idle, then one schedule and one return to idle for each of the two sends.
  ASSERT_TRUE(Eventually([&] { return sub_.Periods().size() == 5; }));
  Hand({{"a", "1"}, {"b", "3"}});  // nothing new: the send is not even scheduled
  Tick();                          // taken after the set: nothing to send
  ASSERT_TRUE(Eventually([&] { return sub_.Periods().size() == 6; }));
  EXPECT_EQ(sub_.Periods().back(), std::pair(0, 0));
  EXPECT_THAT(Reports(), SizeIs(2));
}

}  // namespace
}  // namespace zv::collectors

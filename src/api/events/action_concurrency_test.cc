// The stale watcher against Done on the owner's thread: which of them comes
// first at the stale deadline must not change the outcome, and Done must not
// wait for a stale report that the API is slow to take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/events/action.h"
#include "api/events/events_testing.h"
#include "base/gofmt.h"

namespace zv::action {
namespace {

using eventreporter::testing::FakeEventClient;
using eventreporter::testing::LogCapture;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kHost = 1234567890123;

class ActionWatcherTest : public ::testing::Test {
 protected:
  // A timer on the manual clock that reports to the fake client.
  std::unique_ptr<Timer> Make(TimerOptions o) {
    o.clock = &clock_;
    o.Client = client_;
    return NewEWMATimer(nullptr, kHost, "Query processlist", std::move(o), nullptr);
  }

  ManualClock clock_;
  std::shared_ptr<FakeEventClient> client_ = std::make_shared<FakeEventClient>();
  LogCapture logs_;
};

// Whether the watcher thread got to run before Done is a matter of
// scheduling; the elapsed time alone decides.
TEST_F(ActionWatcherTest, DonePastTheStaleDeadlineIsExceededWhetherOrNotTheWatcherRan) {
  struct Case {
    const char* name;
    Duration took;
    bool exceeded;
  };
  const Case cases[] = {
      {"just before the stale deadline", milliseconds(9999), false},
      {"at the stale deadline", seconds(10), true},
      {"past the stale deadline", seconds(11), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = std::make_shared<FakeEventClient>();
    TimerOptions o;  // no limit: only the stale deadline can make it exceeded
    o.Stale = seconds(10);
    auto t = Make(o);
    clock_.BlockUntilWaiters(1);
    clock_.Advance(c.took);
    EXPECT_EQ(t->Done(), c.took);
    EXPECT_EQ(t->Exceeded(), c.exceeded);

    const std::string completed =
        "Action \"Query processlist\" completed after " + FormatDuration(c.took);
    const std::string stale = "Action \"Query processlist\" stale after " + FormatDuration(c.took);
    int done_events = 0;
    for (const api::Event& e : client_->Events()) {
      if (e.Message == completed) {
        ++done_events;
      } else {
        EXPECT_EQ(e.Message, stale);  // the watcher may have reported first
      }
    }
    EXPECT_EQ(done_events, c.exceeded ? 1 : 0);
  }
}

// An event client whose first Create is held until the test releases it, as
// a slow API would hold a stale report.
class HeldEventClient final : public eventreporter::EventClient {
 public:
  api::Reply Create(api::Event& event) override {
    std::unique_lock<std::mutex> lk(mu_);
    const bool hold = entered_.empty();
    entered_.push_back(event);
    changed_.notify_all();
    if (hold) changed_.wait(lk, [&] { return released_; });
    ++returned_;
    changed_.notify_all();
    api::Reply r;
    r.response = api::ApiResponse{.status = "200 OK", .status_code = 200};
    return r;
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits (bounded, so a broken test fails instead of hanging) until n calls
  // have come in, or have returned.
  bool WaitEntered(size_t n) {
    return WaitUntil([&] { return entered_.size() >= n; });
  }
  bool WaitReturned(size_t n) {
    return WaitUntil([&] { return returned_ >= n; });
  }
  std::vector<api::Event> Events() {
    std::lock_guard<std::mutex> lk(mu_);
    return entered_;
  }

 private:
  template <typename Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock<std::mutex> lk(mu_);
    return changed_.wait_for(lk, seconds(20), pred);
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<api::Event> entered_;  // guarded by mu_
  size_t returned_ = 0;              // guarded by mu_
  bool released_ = false;            // guarded by mu_
};

TEST_F(ActionWatcherTest, DoneDoesNotWaitForAStaleReportStillBeingSent) {
  auto held = std::make_shared<HeldEventClient>();
  TimerOptions o;
  o.Stale = seconds(1);
  o.clock = &clock_;
  o.Client = held;
  auto t = NewEWMATimer(nullptr, kHost, "Query processlist", o, nullptr);
  clock_.BlockUntilWaiters(1);
  clock_.Advance(seconds(2));
  ASSERT_TRUE(held->WaitEntered(1));  // the stale report is being sent

  auto done = std::async(std::launch::async, [&] { return t->Done(); });
  // Done returns at once; the bound only keeps a broken timer from hanging
  // the test.
  const bool returned = done.wait_for(seconds(5)) == std::future_status::ready;
  held->Release();
  EXPECT_TRUE(returned) << "Done waited for the stale report";
  EXPECT_EQ(done.get(), seconds(2));
  EXPECT_TRUE(t->Exceeded());
  t.reset();

  ASSERT_TRUE(held->WaitReturned(2));
  auto events = held->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Message, "Action \"Query processlist\" stale after 2s");
  EXPECT_EQ(events[1].Message, "Action \"Query processlist\" completed after 2s");
}

}  // namespace
}  // namespace zv::action

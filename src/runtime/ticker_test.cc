#include "runtime/ticker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"

namespace zv::runtime::polytick {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

const TimePoint kEpochSecond = TimePoint(std::chrono::seconds(1'700'000'000));

// Drives a ticker with a manual clock. The ticker task is the only thread
// that waits on the clock, so "one waiter" means it has finished its work
// and sleeps until the next tick.
class TickerTest : public ::testing::Test {
 protected:
  // Starts a one-second ticker aligned to whole seconds, the clock standing
  // a quarter second past one; the first tick is due at kEpochSecond + 1s.
  void StartAligned() {
    clock_.Set(kEpochSecond + milliseconds(250));
    ticker_ = New(Seconds(1), Seconds(1), clock_);
    clock_.BlockUntilWaiters(1);
  }

  // Moves the clock by d and waits until the ticker sleeps again.
  void Advance(Duration d) {
    clock_.Advance(d);
    clock_.BlockUntilWaiters(1);
  }
  void Tick() { Advance(Seconds(1)); }

  // Which of the next n ticks reach a consumer that takes each one at once.
  std::vector<int> Delivered(const std::shared_ptr<TickQueue>& ch, int n) {
    std::vector<int> got;
    for (int i = 1; i <= n; ++i) {
      Tick();
      if (ch->TryRecv().has_value()) got.push_back(i);
    }
    return got;
  }

  ManualClock clock_{kEpochSecond};
  std::shared_ptr<Ticker> ticker_;
};

TEST_F(TickerTest, FirstTickFallsOnTheAlignedInstant) {
  struct Case {
    const char* name;
    Duration start;  // past kEpochSecond
    Duration phase;
    Duration first;  // first tick a subscriber that joins at once can see
  };
  const Case cases[] = {
      {"next whole second", milliseconds(250), Seconds(1), Seconds(1)},
      {"exactly on a second waits a period", milliseconds(0), Seconds(1), Seconds(1)},
      {"phase later in this period", milliseconds(250), milliseconds(500), milliseconds(500)},
      {"phase passed: next period", milliseconds(750), milliseconds(500), milliseconds(1500)},
      // The immediate tick comes before anyone can subscribe; the timer
      // still runs from the aligned instant.
      {"already aligned", milliseconds(500), milliseconds(500), milliseconds(1500)},
      {"no alignment", milliseconds(250), Seconds(-1), milliseconds(1250)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(kEpochSecond + c.start);
    auto ticker = New(Seconds(1), c.phase, clock);
    clock.BlockUntilWaiters(1);
    auto sub = ticker->Subscribe("s");
    auto ch = sub->C();

    clock.Set(kEpochSecond + c.first - Duration(1));
    EXPECT_FALSE(ch->TryRecv().has_value());
    clock.Advance(Duration(1));
    clock.BlockUntilWaiters(1);
    EXPECT_EQ(ch->TryRecv(), kEpochSecond + c.first);

    // Then one per period, stamped with the time the timer fired.
    clock.Advance(Seconds(1));
    clock.BlockUntilWaiters(1);
    EXPECT_EQ(ch->TryRecv(), kEpochSecond + c.first + Seconds(1));
    sub->Unsubscribe();
  }
}

TEST_F(TickerTest, LateWakeupSkipsPastDueTicks) {
  StartAligned();
  auto sub = ticker_->Subscribe("s");
  auto ch = sub->C();
  Advance(milliseconds(750));
  EXPECT_EQ(ch->TryRecv(), kEpochSecond + Seconds(1));

  // The clock jumps 3.5 periods: one tick now, then back on the grid.
  Advance(milliseconds(3500));
  EXPECT_EQ(ch->TryRecv(), kEpochSecond + milliseconds(4500));
  clock_.Set(kEpochSecond + Seconds(5) - Duration(1));
  EXPECT_FALSE(ch->TryRecv().has_value());
  Advance(Duration(1));
  EXPECT_EQ(ch->TryRecv(), kEpochSecond + Seconds(5));
  EXPECT_EQ(ticker_->Dropped(), 0);
}

// A tick as a consumer saw it: when (monotonic milliseconds since some
// start) and its stamp (past kEpochSecond).
struct SeenTick {
  int at_ms;
  Duration stamp;
  bool operator==(const SeenTick&) const = default;
  friend void PrintTo(const SeenTick& t, std::ostream* os) {
    *os << "{" << t.at_ms << " ms, stamp " << t.stamp.count() / 1'000'000 << " ms}";
  }
};

// The wall clock is stepped (NTP, a VM resync, an operator) while time goes
// on. Whatever the step, the next tick comes within one period, stamped with
// the new wall reading, and the ticks after it fall on its whole seconds;
// no tick is lost or delivered in a burst.
TEST_F(TickerTest, WallClockStepsCostAtMostOnePeriod) {
  struct Step {
    int at_ms;  // monotonic time since the first tick
    Duration by;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<SeenTick> want;  // in the 3 s after the first tick
  };
  const Case cases[] = {
      {"back 5 s",
       {{250, Seconds(-5)}},
       {{1000, Seconds(-3)}, {2000, Seconds(-2)}, {3000, Seconds(-1)}}},
      {"back 1 h",
       {{250, std::chrono::hours(-1)}},
       {{1000, Seconds(2 - 3600)}, {2000, Seconds(3 - 3600)}, {3000, Seconds(4 - 3600)}}},
      {"forward 5 s",
       {{250, Seconds(5)}},
       {{1000, Seconds(7)}, {2000, Seconds(8)}, {3000, Seconds(9)}}},
      // Off the whole seconds: the tick after the step realigns.
      {"back 5.3 s",
       {{250, milliseconds(-5300)}},
       {{1000, milliseconds(-3300)}, {1300, Seconds(-3)}, {2300, Seconds(-2)}}},
      {"forward 0.4 s",
       {{250, milliseconds(400)}},
       {{1000, milliseconds(2400)}, {1600, Seconds(3)}, {2600, Seconds(4)}}},
      // Correcting the clock wakes nothing up early and leaves no gap.
      {"back 1 h, corrected",
       {{250, std::chrono::hours(-1)}, {1250, std::chrono::hours(1)}},
       {{1000, Seconds(2 - 3600)}, {2000, Seconds(3)}, {3000, Seconds(4)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAligned();
    auto sub = ticker_->Subscribe("s");
    auto ch = sub->C();
    Advance(milliseconds(750));
    ASSERT_EQ(ch->TryRecv(), kEpochSecond + Seconds(1));

    std::vector<SeenTick> got;
    size_t next_step = 0;
    for (int ms = 0; ms < 3000;) {
      if (next_step < c.steps.size() && c.steps[next_step].at_ms == ms) {
        clock_.StepWall(c.steps[next_step++].by);
      }
      Advance(milliseconds(50));
      ms += 50;
      if (auto t = ch->TryRecv()) got.push_back({ms, *t - kEpochSecond});
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ticker_->Dropped(), 0);
    sub->Unsubscribe();
    ticker_.reset();
  }
}

TEST_F(TickerTest, DropsAreCountedPerSubscriberAndInTotal) {
  StartAligned();
  auto fast = ticker_->Subscribe("fast");
  auto slow = ticker_->Subscribe("slow");
  auto idle = ticker_->Subscribe("idle");  // never calls C()
  auto fast_ch = fast->C();
  auto slow_ch = slow->C();

  Advance(milliseconds(750));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(fast_ch->TryRecv().has_value());
    Tick();
  }
  // The slow consumer finds only the freshest tick.
  EXPECT_EQ(slow_ch->TryRecv(), kEpochSecond + Seconds(6));
  EXPECT_FALSE(slow_ch->TryRecv().has_value());
  EXPECT_EQ(ticker_->Dropped(), 5);
  EXPECT_THAT(ticker_->DroppedDetails(), UnorderedElementsAre(Pair("fast", 0), Pair("slow", 5),
                                                              Pair("idle", 0), Pair("ticker", 5)));

  // A subscriber that never started got nothing while the others ticked.
  EXPECT_FALSE(idle->C()->TryRecv().has_value());
}

TEST_F(TickerTest, DroppedDetailsAlwaysHasTicker) {
  StartAligned();
  EXPECT_THAT(ticker_->DroppedDetails(), ElementsAre(Pair("ticker", 0)));
}

TEST_F(TickerTest, SetPeriodSchedulesDeliveries) {
  struct Case {
    const char* name;
    bool started_before;  // C() called (and one tick taken) before SetPeriod
    bool tick_waiting;    // an untaken tick sits in the queue at SetPeriod
    int period, offset;
    std::vector<int> want;  // delivered tick numbers among the next 10
  };
  const Case cases[] = {
      {"every 3rd", false, false, 3, 0, {3, 6, 9}},
      {"offset 1", false, false, 3, 1, {2, 5, 8}},
      {"offset outside the period means next tick", false, false, 3, 5, {1, 4, 7, 10}},
      {"negative offset means next tick", false, false, 4, -1, {1, 5, 9}},
      {"period 1", false, false, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"period 0 stops deliveries", true, false, 0, 0, {}},
      {"negative period stops deliveries", true, false, -5, 0, {}},
      // The waiting tick is taken away and counts as one skipped tick.
      {"changed with a tick waiting", true, true, 3, 0, {2, 5, 8}},
      {"same period keeps the waiting tick", true, true, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAligned();
    auto sub = ticker_->Subscribe("s");
    std::shared_ptr<TickQueue> ch;
    if (c.started_before) {
      ch = sub->C();
      Advance(milliseconds(750));
      if (!c.tick_waiting) {
        ASSERT_TRUE(ch->TryRecv().has_value());
      }
    } else {
      Advance(milliseconds(750));
    }
    sub->SetPeriod(c.period, c.offset);
    if (!c.started_before) {
      ch = sub->C();
    } else if (c.tick_waiting && c.period == 1) {
      ASSERT_TRUE(ch->TryRecv().has_value());  // kept: take it now
    }
    EXPECT_EQ(Delivered(ch, 10), c.want);
    EXPECT_EQ(ticker_->Dropped(), 0);
    ticker_.reset();
  }
}

TEST_F(TickerTest, SixtySecondPeriodFirstTicksAfterSixtyTicks) {
  StartAligned();
  auto sub = ticker_->Subscribe("vars");
  sub->SetPeriod(60, 0);
  auto ch = sub->C();
  std::vector<int> got;
  Advance(milliseconds(750));  // tick 1, the first of the ticker
  if (ch->TryRecv().has_value()) got.push_back(1);
  for (int i : Delivered(ch, 179)) got.push_back(i + 1);
  EXPECT_THAT(got, ElementsAre(60, 120, 180));
}

// Feeds a subscriber outcomes: 'S' takes the waiting tick before the next
// one is due (a success), 'D' leaves it (a drop). Returns after the ticker
// has recorded every outcome.
class DropRateTest : public TickerTest {
 protected:
  void Play(const std::string& outcomes) {
    for (char o : outcomes) {
      if (o == 'S') (void)ch_->TryRecv();
      Tick();
    }
  }
  void SetUp() override {
    StartAligned();
    sub_ = ticker_->Subscribe("s");
    sub_->NukeOnDroppedRate(25);
    ch_ = sub_->C();
    // The first tick finds an empty queue: outcome 1 is a success.
    Advance(milliseconds(750));
  }
  std::shared_ptr<Subscriber> sub_;
  std::shared_ptr<TickQueue> ch_;
};

// Outcomes 2..32 (the first is the success of the first delivery) holding
// `drops` drops in all, the last outcome a drop, every drop preceded by a
// success (a run of drops is recorded once).
std::string Window(int drops) {
  std::string w(31, 'S');
  for (int i = 0; i < drops - 1; ++i) w[30 - 2 * (i + 1)] = 'D';
  w[30] = 'D';  // the 32nd outcome is a drop
  return w;
}

TEST_F(DropRateTest, CutOffOnlyWithAFullWindow) {
  // Alternating drop/success: half the ticks dropped, far below 75 %, but
  // nothing happens before the 32nd outcome.
  const std::string w = Window(16);  // outcomes 2..32: D S D S ... S D
  Play(w.substr(0, 29));             // ... outcome 30, a drop
  EXPECT_FALSE(sub_->NukedByDroppedRate());
  Play(w.substr(29, 1));  // outcome 31, a success
  EXPECT_FALSE(sub_->NukedByDroppedRate());
  EXPECT_FALSE(ch_->Closed());
  Play(w.substr(30));  // outcome 32: a drop with a full window of 16/32
  EXPECT_TRUE(sub_->NukedByDroppedRate());
  EXPECT_TRUE(ch_->Closed());
  EXPECT_FALSE(ch_->TryRecv().has_value());
  EXPECT_TRUE(ticker_->IsSubscribed("s"));  // closed, not gone
  EXPECT_EQ(ticker_->DroppedDetails().at("s"), 16);
}

TEST_F(DropRateTest, ThresholdIsTwentyFourOfThirtyTwo) {
  struct Case {
    int drops;
    bool nuked;
  };
  for (const Case& c : {Case{8, false}, Case{9, true}}) {
    SCOPED_TRACE(c.drops);
    SetUp();
    // Outcome 1 was the first success; 31 more make a full window whose
    // last outcome is a drop.
    Play(Window(c.drops));
    EXPECT_EQ(sub_->NukedByDroppedRate(), c.nuked);
    EXPECT_EQ(ch_->Closed(), c.nuked);
    sub_->Unsubscribe();
    ticker_.reset();
  }
}

TEST_F(DropRateTest, RunOfDropsCountsOnceButEveryDropIsCounted) {
  // 40 ticks never taken: one recorded failure, so no cut-off ever.
  Play(std::string(40, 'D'));
  EXPECT_FALSE(sub_->NukedByDroppedRate());
  EXPECT_EQ(ticker_->DroppedDetails().at("s"), 40);
}

TEST_F(DropRateTest, OutOfRangeTurnsCutOffOff) {
  for (int v : {0, 100, -3}) {
    SCOPED_TRACE(v);
    sub_->NukeOnDroppedRate(v);
    Play(Window(16));
    EXPECT_FALSE(sub_->NukedByDroppedRate());
  }
}

TEST_F(TickerTest, StopClosesQueuesAndFinishFollowsTheLastUnsubscribe) {
  StartAligned();
  auto a = ticker_->Subscribe("a");
  auto b = ticker_->Subscribe("b");
  auto a_ch = a->C();
  Advance(milliseconds(750));

  ticker_->Stop();
  ticker_->Stop();  // idempotent
  EXPECT_TRUE(ticker_->Stopped());
  EXPECT_TRUE(ticker_->StopCh()->Fired());
  // The waiting tick is still there; then the queue is closed.
  EXPECT_TRUE(a_ch->Recv().has_value());
  EXPECT_FALSE(a_ch->Recv().has_value());
  EXPECT_FALSE(b->C()->Recv().has_value());  // never started: closed too

  EXPECT_FALSE(ticker_->FinishCh()->Fired());
  a->Unsubscribe();
  EXPECT_FALSE(ticker_->FinishCh()->Fired());
  b->Unsubscribe();
  b->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh()->Fired());
  EXPECT_FALSE(ticker_->IsSubscribed("a"));
}

TEST_F(TickerTest, StopWithoutSubscribersFinishesAtOnce) {
  StartAligned();
  ticker_->Stop();
  EXPECT_TRUE(ticker_->FinishCh()->Fired());
}

TEST_F(TickerTest, StopDuringAlignment) {
  clock_.Set(kEpochSecond + milliseconds(250));
  ticker_ = New(Seconds(1), Seconds(1), clock_);
  auto sub = ticker_->Subscribe("s");
  auto ch = sub->C();
  ticker_->Stop();
  EXPECT_FALSE(ch->Recv().has_value());  // closed without a tick
}

TEST_F(TickerTest, SubscribeAfterStopIsClosed) {
  StartAligned();
  ticker_->Stop();
  auto late = ticker_->Subscribe("late");
  EXPECT_TRUE(late->C()->Closed());
  EXPECT_TRUE(ticker_->IsSubscribed("late"));
  late->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh()->Fired());
}

TEST_F(TickerTest, ResubscribeKeepsDroppedAndClosesTheOldQueue) {
  StartAligned();
  auto old_sub = ticker_->Subscribe("task");
  auto old_ch = old_sub->C();
  Advance(milliseconds(750));
  Tick();
  Tick();  // two drops
  auto new_sub = ticker_->Subscribe("task");
  EXPECT_TRUE(old_ch->Closed());
  EXPECT_EQ(ticker_->DroppedDetails().at("task"), 2);

  // The old handle leaving must not take the new subscriber with it.
  old_sub->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("task"));
  auto new_ch = new_sub->C();
  Tick();
  EXPECT_TRUE(new_ch->TryRecv().has_value());
}

TEST_F(TickerTest, ReplacedClosedSubscriberCannotUnsubscribeItsSuccessor) {
  StartAligned();
  struct Case {
    const char* name;
    bool dry;
    bool nuke;
  };
  for (const Case& c : {Case{"dry", true, false}, Case{"nuked", false, true}}) {
    SCOPED_TRACE(c.name);
    auto first = c.dry ? ticker_->DrySubscribe(c.name) : ticker_->Subscribe(c.name);
    if (c.nuke) first->Nuke();
    auto second = ticker_->Subscribe(c.name);
    first->Unsubscribe();
    EXPECT_TRUE(ticker_->IsSubscribed(c.name));
    second->Unsubscribe();
    EXPECT_FALSE(ticker_->IsSubscribed(c.name));
  }
}

TEST_F(TickerTest, DrySubscribeRegistersAClosedQueue) {
  StartAligned();
  auto dry = ticker_->DrySubscribe("own-timer");
  EXPECT_TRUE(dry->C()->Closed());
  EXPECT_EQ(dry->Name(), "own-timer");
  EXPECT_TRUE(ticker_->IsSubscribed("own-timer"));
  EXPECT_THAT(ticker_->DroppedDetails(),
              UnorderedElementsAre(Pair("own-timer", 0), Pair("ticker", 0)));
}

TEST_F(TickerTest, NukeClosesButKeepsTheSubscription) {
  StartAligned();
  auto sub = ticker_->Subscribe("s");
  auto ch = sub->C();
  sub->Nuke();
  EXPECT_TRUE(ch->Closed());
  EXPECT_FALSE(sub->NukedByDroppedRate());
  EXPECT_TRUE(ticker_->IsSubscribed("s"));
  Advance(milliseconds(750));
  EXPECT_FALSE(ch->TryRecv().has_value());
}

TEST_F(TickerTest, DroppingTheHandleUnsubscribes) {
  StartAligned();
  auto sub = ticker_->Subscribe("s");
  ticker_->Stop();
  sub.reset();
  EXPECT_FALSE(ticker_->IsSubscribed("s"));
  EXPECT_TRUE(ticker_->FinishCh()->Fired());
}

TEST_F(TickerTest, WithContextStopsOnCancellation) {
  StartAligned();
  auto cancel = std::make_shared<Signal>();
  EXPECT_EQ(ticker_->WithContext(cancel), ticker_);
  auto sub = ticker_->Subscribe("s");
  auto ch = sub->C();
  cancel->Fire();
  ticker_->StopCh()->Wait();
  EXPECT_FALSE(ch->Recv().has_value());
}

TEST_F(TickerTest, WithContextWatcherEndsWhenTickerStopsFirst) {
  StartAligned();
  auto cancel = std::make_shared<Signal>();  // never fires
  ticker_->WithContext(cancel);
  ticker_->Stop();
  ticker_.reset();  // joins the watcher: must not hang
  EXPECT_FALSE(cancel->Fired());
}

TEST(TickerNewTest, NonPositivePeriodPanics) {
  ManualClock clock;
  EXPECT_THROW(New(Duration::zero(), Seconds(1), clock), Panic);
  EXPECT_THROW(New(Seconds(-1), Seconds(-1), clock), Panic);
}

// Many consumers take ticks, change their period, get replaced and leave
// while a real one-millisecond ticker runs; then the ticker stops and every
// consumer leaves. Meant for the thread sanitizer.
TEST(TickerConcurrencyTest, ConsumersComeAndGoWhileTicking) {
  auto ticker = New(milliseconds(1), Seconds(-1));
  constexpr int kThreads = 12;
  std::atomic<int64_t> received{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = "task" + std::to_string(i % 6);  // pairs share a name
      for (int round = 0;; ++round) {
        auto sub = ticker->Subscribe(name);
        if (i % 3 == 1) sub->NukeOnDroppedRate(50);
        if (i % 3 == 2) sub->SetPeriod(2, round % 2);
        auto ch = sub->C();
        for (int n = 0; n < 5; ++n) {
          if (!ch->Recv().has_value()) break;  // replaced, cut off or stopped
          received.fetch_add(1);
          (void)ticker->DroppedDetails();
        }
        sub->Unsubscribe();
        if (ticker->Stopped()) return;
      }
    });
  }
  {
    auto main_sub = ticker->Subscribe("main");
    auto ch = main_sub->C();
    for (int n = 0; n < 30; ++n) ASSERT_TRUE(ch->Recv().has_value());
    ticker->Stop();
    while (ch->Recv().has_value()) {
    }
  }
  ticker->FinishCh()->Wait();
  threads.clear();
  EXPECT_GT(received.load(), 0);
  EXPECT_THAT(ticker->DroppedDetails(), ElementsAre(Pair("ticker", ticker->Dropped())));
}

}  // namespace
}  // namespace zv::runtime::polytick

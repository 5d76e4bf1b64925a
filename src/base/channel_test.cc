/*
 * Tests Channel, Select and Signal from channel.h: FIFO order, capacity and closing, many threads
 * at once, wake-ups on close, Select's choice and rotation, deadlines on a ManualClock, and
 * Signal's release of every waiter. The workers are std::jthread, so clearing a vector of them, or
 * leaving their scope, joins them; that is how each test waits for its threads before it checks
 * the counters.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zv {
namespace {

TEST(ChannelTest, FifoCapacityAndClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.Len(), 2u);
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_FALSE(ch.Send(4));
  EXPECT_FALSE(ch.TrySend(4));
  // Receivers drain what is left after the close.
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChannelTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 5000;
  Channel<int> ch(8);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::jthread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch.Recv()) {
        sum += *v;
        ++count;
      }
    });
  }
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
      });
    }
  }
  ch.Close();
  // Joins the consumers, which stop only once the closed channel is drained.
  consumers.clear();
  long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  // The producers send 1..5000, 5001..10000 and so on, so all values are 1..20000 once each, and
  // their sum is 20000 * 20001 / 2 = 200010000.
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

TEST(ChannelTest, CloseWakesBlockedReceiversAndSenders) {
  Channel<int> empty(1);
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(0));
  std::atomic<int> woke{0};
  std::vector<std::jthread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      // The channel is empty and has capacity one, so Recv blocks until Close; it then returns
      // nullopt.
      if (!empty.Recv().has_value()) ++woke;
    });
    ts.emplace_back([&] {
      // `full` already holds a value, so Send blocks until Close makes it fail. Three receivers
      // plus three senders make the 6 expected.
      if (!full.Send(1)) ++woke;
    });
  }
  empty.Close();
  full.Close();
  ts.clear();
  EXPECT_EQ(woke.load(), 6);
}

TEST(SelectTest, ChoosesReadyCaseAndReportsClosedChannels) {
  Channel<int> a(1);
  Channel<std::string> b(1);
  std::optional<int> av;
  std::optional<std::string> bv;
  Select sel;
  sel.Recv(a, av).Recv(b, bv);
  EXPECT_EQ(sel.Poll(), Select::kTimeout);
  ASSERT_TRUE(b.Send("x"));
  EXPECT_EQ(sel.Wait(), 1);
  EXPECT_EQ(bv, "x");
  a.Close();
  EXPECT_EQ(sel.Wait(), 0);
  EXPECT_FALSE(av.has_value());  // closed and drained
}

TEST(SelectTest, RotatesSoABusyChannelCannotStarveAnother) {
  Channel<int> a(100), b(100);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(a.Send(i));
    ASSERT_TRUE(b.Send(i));
  }
  std::optional<int> av, bv;
  Select sel;
  sel.Recv(a, av).Recv(b, bv);
  int counts[2] = {0, 0};
  // Both channels always have a value ready; start_ moves past the chosen case, so the picks go 0,
  // 1, 0, 1 and split 5 and 5.
  for (int i = 0; i < 10; ++i) counts[sel.Wait()]++;
  EXPECT_EQ(counts[0], 5);
  EXPECT_EQ(counts[1], 5);
}

TEST(SelectTest, DeadlineOnManualClock) {
  ManualClock clock;
  Channel<int> ch(1);
  std::optional<int> v;
  int result = 99;
  std::jthread t([&] {
    Select sel;
    sel.Recv(ch, v);
    result = sel.WaitUntil(clock, clock.Now() + std::chrono::seconds(5));
  });
  // Waits until the thread is asleep on the clock; advancing before that would move time ahead of
  // a deadline not yet set.
  clock.BlockUntilWaiters(1);
  clock.Advance(std::chrono::seconds(4));
  clock.BlockUntilWaiters(1);  // still waiting: the deadline is not reached
  // The monotonic reading now equals the deadline. ExpireLocked expires deadlines that are not
  // still ahead, so the wait ends with kTimeout.
  clock.Advance(std::chrono::seconds(1));
  t.join();
  EXPECT_EQ(result, Select::kTimeout);
}

TEST(SelectTest, SendFromAnotherThreadWakesTheWaiter) {
  ManualClock clock;
  Channel<int> ch(1);
  Signal stop;
  std::optional<int> v;
  std::optional<std::monostate> s;
  std::vector<int> got;
  std::jthread t([&] {
    Select sel;
    sel.Recv(ch, v).Recv(stop, s);
    for (;;) {
      // TimePoint::max() becomes MonoTime::max(), so only a channel can end this wait.
      int i = sel.WaitUntil(clock, TimePoint::max());
      if (i == 1) return;
      got.push_back(*v);
    }
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ch.Send(i));
  stop.Fire();
  t.join();
  // The stop may win over values still queued, but what arrived is in order.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));
  // After the last Send returns, value 99 may still be queued when Select picks the fired stop, so
  // at most one value is lost.
  EXPECT_GE(got.size(), 99u);
}

TEST(SignalTest, FireReleasesEveryWaiter) {
  Signal sig;
  std::atomic<int> released{0};
  std::vector<std::jthread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      // Fire closes the channel; Recv on a closed, drained channel returns at once.
      sig.Wait();
      ++released;
    });
  EXPECT_FALSE(sig.Fired());
  sig.Fire();
  ts.clear();
  EXPECT_TRUE(sig.Fired());
  EXPECT_EQ(released.load(), 4);
}

}  // namespace
}  // namespace zv

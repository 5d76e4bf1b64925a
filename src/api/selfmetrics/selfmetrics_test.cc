/*
 * Runs each task in a thread of its own, feeds it through channels and waits for its samples with
 * a bounded real-time wait, so a failing test ends rather than hangs. The traffic task is driven
 * by a scripted statistics source stepped once per tick, and again by real requests against a stub
 * API server. For dropped ticks, a real ticker and the task share a manual clock; each step
 * advances it and then waits until both are again blocked on the clock, so every second's tick has
 * settled before that second's sample is taken. The kernel release reader is checked against uname
 * and a temporary file.
 */
#include "api/selfmetrics/selfmetrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api-stub/stub.h"

namespace zv::selfmetrics {
namespace {

using ::testing::HasSubstr;

// Bounded waits for the task under test; a passing test never waits long.
constexpr auto kPatience = std::chrono::seconds(20);
// A whole-second start, so sample stamps can be checked as 1'700'000'000 plus a step index.
const TimePoint kT0 = TimePoint(std::chrono::seconds(1'700'000'000));

// name -> (value, type), for whole-sample comparisons.
using Points = std::map<std::string, std::pair<double, char>>;

// Comparing whole maps checks absence as well as presence, e.g. that no count appears in a quiet
// second.
Points PointsOf(const telemetry::Sample& s) {
  Points out;
  for (const auto& [name, sp] : s.Points) out[name] = {sp.Value, static_cast<char>(sp.Type)};
  return out;
}

// Waits (real time, bounded) for the next sample.
std::optional<telemetry::Sample> NextSample(Channel<telemetry::Sample>& samples) {
  std::optional<telemetry::Sample> s;
  Select sel;
  sel.Recv(samples, s);
  if (sel.WaitUntil(Clock::Real(), Clock::Real().Now() + kPatience) == Select::kTimeout) {
    return std::nullopt;
  }
  return s;
}

// Runs a task body in a thread of its own and tells when it has returned.
class Task {
 public:
  // done_ fires only after body has returned; it is declared before thread_, so it outlives the
  // join that destroying thread_ performs.
  explicit Task(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          body();
          done_->Fire();
        }) {}
  bool WaitDone() {
    std::optional<std::monostate> v;
    Select sel;
    sel.Recv(*done_, v);
    // Only one case is registered, so index 0 means done_ fired before the deadline.
    return sel.WaitUntil(Clock::Real(), Clock::Real().Now() + kPatience) == 0;
  }

 private:
  std::shared_ptr<Signal> done_ = std::make_shared<Signal>();
  std::jthread thread_;
};

// Counts Ok calls only; every other check-in report is ignored.
class FakeState final : public checkin::State {
 public:
  void CondOk(bool) override {}
  void Error(const std::string&) override {}
  void Exit() override {}
  std::string Get() const override { return ""; }
  const std::string& Name() const override { return name_; }
  void Ok() override { ++oks; }
  void Subscribe(checkin::Callback) override {}
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}

  std::atomic<int> oks{0};

 private:
  std::string name_ = "GetApiTraffic";
};

TEST(GetApiTrafficTest, CumulativeAndPerSecondFigures) {
  struct Step {
    const char* name;
    api::Stats stats;
    Points want;
  };
  const std::string A = "agents.zv_mssql_metrics.api.";
  // Each stats entry is (requests, bytes_sent, bytes by segment). The third step adds 5-3=2
  // requests and 1700-1500=200 bytes. In the last step, "_" scrubs to nothing and gets no
  // per-segment metric, but its 10 bytes still count in the totals: 1710-1700=10.
  const std::vector<Step> steps = {
      {"3 requests of 1500 bytes to /hosts",
       {3, 1500, {{"hosts", 1500}}},
       {{A + "total.req_count", {3, 'd'}},
        {A + "total.bytes_sent", {1500, 'd'}},
        {A + "hosts.bytes_sent", {1500, 'd'}},
        {"agents.all.api.total.req_count", {3, 'c'}},
        {"agents.all.api.total.bytes_sent", {1500, 'c'}}}},
      {"a second without traffic: cumulative figures only",
       {3, 1500, {{"hosts", 1500}}},
       {{A + "total.req_count", {3, 'd'}},
        {A + "total.bytes_sent", {1500, 'd'}},
        {A + "hosts.bytes_sent", {1500, 'd'}}}},
      {"growth since the previous sample",
       {5, 1700, {{"hosts", 1500}, {"events", 200}}},
       {{A + "total.req_count", {5, 'd'}},
        {A + "total.bytes_sent", {1700, 'd'}},
        {A + "hosts.bytes_sent", {1500, 'd'}},
        {A + "events.bytes_sent", {200, 'd'}},
        {"agents.all.api.total.req_count", {2, 'c'}},
        {"agents.all.api.total.bytes_sent", {200, 'c'}}}},
      {"a request without body counts only as a request",
       {6, 1700, {{"hosts", 1500}, {"events", 200}}},
       {{A + "total.req_count", {6, 'd'}},
        {A + "total.bytes_sent", {1700, 'd'}},
        {A + "hosts.bytes_sent", {1500, 'd'}},
        {A + "events.bytes_sent", {200, 'd'}},
        {"agents.all.api.total.req_count", {1, 'c'}}}},
      {"segments are scrubbed; one that scrubs to nothing is left out",
       {7, 1710, {{"hosts", 1500}, {"Events", 200}, {"_", 10}}},
       {{A + "total.req_count", {7, 'd'}},
        {A + "total.bytes_sent", {1710, 'd'}},
        {A + "hosts.bytes_sent", {1500, 'd'}},
        {A + "events.bytes_sent", {200, 'd'}},
        {"agents.all.api.total.req_count", {1, 'c'}},
        {"agents.all.api.total.bytes_sent", {10, 'c'}}}},
  };

  Channel<telemetry::Sample> samples(16);
  // Each tick is sent and its sample awaited before the next, so step only changes while the task
  // is waiting for a tick.
  Channel<TimePoint> ticks(1);
  auto state = std::make_shared<FakeState>();
  // Atomic because the stats lambda reads it on the task's thread.
  std::atomic<size_t> step{0};
  Task task([&] {
    GetApiTraffic(samples, 77, "zv-mssql-metrics", ticks, state,
                  [&] { return steps[step.load()].stats; });
  });
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    step = i;
    // The extra 3 ms must not change the whole-second stamp checked below.
    const TimePoint tick = kT0 + Seconds(static_cast<double>(i)) + std::chrono::milliseconds(3);
    ASSERT_TRUE(ticks.Send(tick));
    auto s = NextSample(samples);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Host, 77u);
    EXPECT_EQ(s->Timestamp.seconds(), 1'700'000'000u + i);
    EXPECT_EQ(PointsOf(*s), steps[i].want);
  }
  ticks.Close();
  ASSERT_TRUE(task.WaitDone());
  // One Ok for each accepted sample.
  EXPECT_EQ(state->oks.load(), static_cast<int>(steps.size()));
}

TEST(GetApiTrafficTest, RealTrafficThroughTheApi) {
  apistub::ApiStub stub{apistub::ApiStub::Options{}};
  ASSERT_TRUE(stub.Start().ok());
  auto client = api::NewClient("t", {.base_uri = stub.BaseURI()});

  Channel<telemetry::Sample> samples(4);
  Channel<TimePoint> ticks(1);
  // No check-in state is given, so no Ok is reported.
  Task task([&] { GetApiTraffic(samples, 1, "zv-mssql-metrics", ticks, nullptr); });
  // The first sample is a baseline; the totals are process-wide, so the checks below compare
  // differences rather than absolute values.
  ASSERT_TRUE(ticks.Send(kT0));
  auto before = NextSample(samples);
  ASSERT_TRUE(before.has_value());

  for (int i = 0; i < 3; ++i) {
    api::Reply r = client->Hosts.ReportVariables(42, {{"max_connections", std::to_string(i)}});
    ASSERT_TRUE(r.ok()) << r.error.message();
  }
  double wire = 0;
  // The stub's byte counts for the three requests are the expected body bytes.
  for (const auto& req : stub.Requests()) wire += static_cast<double>(req.wire_bytes);
  ASSERT_GT(wire, 0);

  ASSERT_TRUE(ticks.Send(kT0 + Seconds(1)));
  auto after = NextSample(samples);
  ASSERT_TRUE(after.has_value());
  ticks.Close();
  ASSERT_TRUE(task.WaitDone());

  Points b = PointsOf(*before);
  Points a = PointsOf(*after);
  const std::string A = "agents.zv_mssql_metrics.api.";
  // The all.* counts are deltas since the baseline sample: exactly the 3 requests made in between.
  EXPECT_EQ(a["agents.all.api.total.req_count"], std::make_pair(3.0, 'c'));
  EXPECT_EQ(a["agents.all.api.total.bytes_sent"], std::make_pair(wire, 'c'));
  EXPECT_EQ(a[A + "total.req_count"].first, b[A + "total.req_count"].first + 3);
  EXPECT_EQ(a[A + "total.bytes_sent"].first, b[A + "total.bytes_sent"].first + wire);
  // ReportVariables posts under /hosts, so its bytes land in the "hosts" segment.
  EXPECT_EQ(a[A + "hosts.bytes_sent"], std::make_pair(b[A + "hosts.bytes_sent"].first + wire, 'd'));
}

// A real ticker and the dropped-tick task on one manual clock. The ticker
// fires on whole seconds, the task's timer a quarter second later, so each
// second's sample sees that second's tick settled.
class MissedMultiticksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ticker is created a quarter second past T0, and the single waiter awaited is that ticker
    // waiting on the clock.
    clock_.Set(kT0 + std::chrono::milliseconds(250));
    ticker_ = runtime::polytick::New(Seconds(1), Seconds(1), clock_);
    clock_.BlockUntilWaiters(1);
  }
  void StartTask() {
    task_ = std::make_unique<Task>(
        [this] { GetMissedMultiticks(samples_, 5, "zv-mssql-metrics", {ticker_}, clock_); });
    // Two waiters: the ticker and the task's timer.
    clock_.BlockUntilWaiters(2);
  }
  // One second: the tick, then the task's sample.
  std::optional<telemetry::Sample> Second() {
    // 750 ms reaches the whole second and fires the tick; once both wait again, 250 ms more fires
    // the task's timer.
    clock_.Advance(std::chrono::milliseconds(750));
    clock_.BlockUntilWaiters(2);
    clock_.Advance(std::chrono::milliseconds(250));
    auto s = NextSample(samples_);
    // Waits for the task to return to its timer, so the next Advance cannot race with it.
    clock_.BlockUntilWaiters(2);
    return s;
  }

  ManualClock clock_{kT0};
  std::shared_ptr<runtime::polytick::Ticker> ticker_;
  Channel<telemetry::Sample> samples_{16};
  std::unique_ptr<Task> task_;
};

TEST_F(MissedMultiticksTest, DroppedTicksPerSubscriberOnlyInTheSecondsTheyHappen) {
  auto slow = ticker_->Subscribe("Slow Task");
  auto slowQ = slow->C();
  auto odd = ticker_->Subscribe("***");  // scrubs to nothing
  auto oddQ = odd->C();
  auto taker = ticker_->Subscribe("taker");
  // taker's tick is taken every second, slow's and odd's only after the second sample, so only
  // those two drop.
  auto takerQ = taker->C();
  auto dry = ticker_->DrySubscribe("sys.GetMissedMultiticks");
  StartTask();

  const std::string total = "agents.zv_mssql_metrics.dropped_ticks";
  const std::string slowName = "agents.zv_mssql_metrics.slow_task.dropped_ticks";
  struct Step {
    const char* name;
    bool take_slow_and_odd;  // after the sample
    Points want;
  };
  // As the expected values show, slow and *** each drop one tick per second except in the third,
  // which comes right after both were drained. *** scrubs to nothing and so gets no gauge, while
  // the sum still counts its drops: 2, 4, 6.
  const Step steps[] = {
      {"first tick: nothing dropped", false, {{total, {0, 'c'}}}},
      {"slow and *** drop a tick", true, {{total, {2, 'c'}}, {slowName, {1, 'g'}}}},
      {"nothing dropped: the total only", false, {{total, {2, 'c'}}}},
      {"both drop again", false, {{total, {4, 'c'}}, {slowName, {2, 'g'}}}},
      {"and again", false, {{total, {6, 'c'}}, {slowName, {3, 'g'}}}},
  };
  // The first sample comes with the first whole-second tick, T0 plus one.
  uint32_t second = 1'700'000'001;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto got = Second();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Host, 5u);
    EXPECT_EQ(got->Timestamp.seconds(), second++);
    EXPECT_EQ(PointsOf(*got), s.want);
    (void)takerQ->TryRecv();
    if (s.take_slow_and_odd) {
      (void)slowQ->TryRecv();
      (void)oddQ->TryRecv();
    }
  }

  // The ticker stops: the task ends without a last sample.
  ticker_->Stop();
  // The task must end without sending a final sample, which TryRecv then confirms.
  clock_.Advance(Seconds(1));
  ASSERT_TRUE(task_->WaitDone());
  EXPECT_FALSE(samples_.TryRecv().has_value());
}

// The wall clock is stepped between two seconds: the task's own timer runs
// on monotonic time, so the next sample still comes a second later, stamped
// with the new wall reading.
TEST_F(MissedMultiticksTest, WallClockStepsDoNotSilenceTheTimer) {
  auto dry = ticker_->DrySubscribe("sys.GetMissedMultiticks");
  StartTask();
  uint32_t second = 1'700'000'001;
  // The expected stamp moves with the step: after the -5 s step, the sample after 1'700'000'002 is
  // stamped 1'699'999'997 + 1.
  for (Duration step : {Seconds(-5), Duration(std::chrono::hours(-1)), Seconds(5)}) {
    SCOPED_TRACE(step.count());
    auto before = Second();
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->Timestamp.seconds(), second++);
    clock_.StepWall(step);
    second = static_cast<uint32_t>(second +
                                   std::chrono::duration_cast<std::chrono::seconds>(step).count());
    auto after = Second();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->Timestamp.seconds(), second++);
  }
  ticker_->Stop();
  ASSERT_TRUE(task_->WaitDone());
}

TEST_F(MissedMultiticksTest, EndsOnlyWhenTheLastTickerStops) {
  auto second = runtime::polytick::New(Seconds(1), Seconds(1), clock_);
  // Two clock waiters, one per ticker, and a third once the task waits on its timer.
  clock_.BlockUntilWaiters(2);
  task_ = std::make_unique<Task>([&] {
    GetMissedMultiticks(samples_, 5, "agent", {ticker_, second}, clock_);
  });
  clock_.BlockUntilWaiters(3);

  // Stopping one ticker wakes the task, but another still runs, so it waits on and sends that
  // second's sample with a sum of 0.
  second->Stop();
  clock_.Advance(Seconds(1));
  auto s = NextSample(samples_);
  ASSERT_TRUE(s.has_value()) << "one ticker still runs";
  EXPECT_EQ(PointsOf(*s), (Points{{"agents.agent.dropped_ticks", {0, 'c'}}}));

  ticker_->Stop();
  ASSERT_TRUE(task_->WaitDone());
  EXPECT_FALSE(samples_.TryRecv().has_value());
}

TEST(GetMissedMultiticksTest, ReturnsAtOnceWithoutTickers) {
  Channel<telemetry::Sample> samples(1);
  ManualClock clock;
  Task task([&] { GetMissedMultiticks(samples, 1, "agent", {}, clock); });
  ASSERT_TRUE(task.WaitDone());
  // No sample was sent.
  EXPECT_EQ(samples.Len(), 0u);
}

TEST(OsReleaseTest, ReadsTheFirstLine) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  auto r = GetOsRelease();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // uname's release should equal the first line of the kernel's osrelease file.
  EXPECT_EQ(*r, u.release);

  std::string path = ::testing::TempDir() + "osreleaseXXXXXX";
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  const std::string text = "6.1.0-test\nsecond line\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  auto f = ReadOsRelease(path);
  ASSERT_TRUE(f.ok());
  // Only the text before the first newline is returned.
  EXPECT_EQ(*f, "6.1.0-test");
  unlink(path.c_str());

  // After the unlink the open fails, and the error text names the path.
  auto missing = ReadOsRelease(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr(path));
}

}  // namespace
}  // namespace zv::selfmetrics

#include "aggregator/address_choice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aggr-sink/sink.h"
#include "base/panic.h"

namespace zv::aggregator {
namespace {

using std::chrono::milliseconds;
using telemetry::Sample;
using telemetry::Specimen;
using telemetry::Ts;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

const TimePoint kStart = TimePoint(std::chrono::seconds(1'700'000'000)) + milliseconds(500);
const Ts kTs(1'700'000'000);

// Every sample is for host 7 with gauge specimens, which is why tests expect Host == 7 on the
// observations the sink receives.
Sample MakeSample(Ts ts, std::initializer_list<std::pair<const char*, double>> points) {
  Sample s = telemetry::NewSample(7, ts);
  for (const auto& [name, value] : points) {
    s.Add(Specimen{.Name = name, .Value = value, .Type = telemetry::TypeGauge});
  }
  return s;
}

// Appends each report to the shared vector as "ok", "warn <e>", "error <e>" or "exit", after the
// "start <name>" entry the fixture's starter pushes, so a test compares the whole ordered
// sequence.
class FakeCheckin : public CheckinReporter {
 public:
  explicit FakeCheckin(std::vector<std::string>* events) : events_(events) {}
  void Ok() override { events_->push_back("ok"); }
  void Warn(const std::string& e) override { events_->push_back("warn " + e); }
  void Error(const std::string& e) override { events_->push_back("error " + e); }
  void Exit() override { events_->push_back("exit"); }

 private:
  std::vector<std::string>* events_;
};

// A clock whose waits end at once at their deadline, for a run that has
// nobody to advance a manual clock.
class SkippingClock final : public Clock {
 public:
  using Clock::WaitUntil;
  explicit SkippingClock(TimePoint t) : wall_(t) {}
  TimePoint Now() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return wall_;
  }
  MonoTime Monotonic() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return mono_;
  }
  // Jumps both clocks to the deadline in one step, keeping wall and monotonic time in step; a
  // deadline at or before the current time changes nothing.
  bool WaitUntil(Waiter&, MonoTime deadline) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (deadline > mono_) {
      wall_ += deadline - mono_;
      mono_ = deadline;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  TimePoint wall_;  // guarded by mu_
  MonoTime mono_;   // guarded by mu_
};

// A temporary directory with a real aggr-sink listening on a Unix socket in
// it (when asked) and on an ephemeral UDP port of 127.0.0.1.
class AddressChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "aggr-choice-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX inside tmpl in place, which is why a writable buffer is
    // passed.
    dir_ = ::mkdtemp(tmpl.data());
    socket_ = dir_ + "/ipc.gob";
    // Log lines can come from the sender thread, so they are collected under mu_.
    log::UseCaptureForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      log_.emplace_back(line);
    });
    options_.sender.clock = &clock_;
    options_.sender.pacing_phase = Duration::zero();
    options_.checkin = [this](const std::string& name) {
      checkins_.push_back("start " + name);
      return std::make_unique<FakeCheckin>(&checkins_);
    };
  }
  // Stop comes before the join so that Serve returns and the thread can be joined; logging goes
  // back to stderr before the directory is removed.
  void TearDown() override {
    if (sink_) {
      sink_->Stop();
      serve_.join();
      sink_.reset();
    }
    log::UseStderr();
    std::filesystem::remove_all(dir_);
  }

  void StartSink(bool with_socket) {
    // Port 0 lets the system pick a free UDP port, read back later through UdpAddr; without a
    // socket the Unix listener is left out and every connect to socket_ fails.
    aggrsink::Options o{.unix_path = with_socket ? socket_ : "", .udp_address = "127.0.0.1:0"};
    auto sink = aggrsink::Sink::Listen(o, [this](const telemetry::Observation& obs) {
      std::lock_guard<std::mutex> lk(mu_);
      received_.push_back(obs);
    });
    ASSERT_TRUE(sink.has_value()) << sink.error().message();
    sink_ = std::move(sink).value();
    serve_ = std::thread([this] { sink_->Serve(); });
  }

  // Waits up to 10 seconds for n observations and records a failure if they do not come, but still
  // returns whatever has arrived.
  std::vector<telemetry::Observation> Received(uint64_t n) {
    EXPECT_TRUE(sink_->WaitForObservations(n, std::chrono::seconds(10)));
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lk(mu_);
    return log_;
  }

  // Runs the address choice over the absent socket and the sink's UDP
  // address, moving the clock 300 ms on whenever it pauses (the wall clock
  // stepped by `step` at the first pause). Returns the number of pauses.
  int ChooseWithoutSocket(SampleQueue& samples, ExitSignal& exited, Duration step = {}) {
    std::atomic<bool> done{false};
    std::thread task([&] {
      SendToAggregator({socket_, sink_->UdpAddr()}, true, "", samples, &exited, options_);
      done = true;
    });
    int pauses = 0;
    // A positive Waiters() count means the task is sleeping between tries; each such pause moves
    // the clock 300 ms and is counted, and the wall-clock step is applied only before the first
    // advance.
    while (!done) {
      if (clock_.Waiters() > 0) {
        if (pauses == 0) clock_.StepWall(step);
        clock_.Advance(milliseconds(300));
        ++pauses;
      } else {
        std::this_thread::yield();
      }
    }
    task.join();
    return pauses;
  }

  std::string dir_;
  std::string socket_;
  ManualClock clock_{kStart};
  SampleQueue samples_{400};
  ExitSignal exited_{1};
  DeliveryOptions options_;
  std::vector<std::string> checkins_;
  std::unique_ptr<aggrsink::Sink> sink_;
  std::thread serve_;
  std::mutex mu_;
  std::vector<std::string> log_;                  // guarded by mu_
  std::vector<telemetry::Observation> received_;  // guarded by mu_
};

std::vector<std::string> Names(const std::vector<telemetry::Observation>& obs) {
  std::vector<std::string> names;
  for (const auto& o : obs) names.push_back(o.Name);
  return names;
}

TEST_F(AddressChoiceTest, SocketPresentMeansBinaryOverTheStream) {
  StartSink(true);
  ASSERT_TRUE(samples_.Send(MakeSample(kTs - 1, {{"mssql.a", 1.5}, {"mssql.b", -2}})));
  ASSERT_TRUE(samples_.Send(MakeSample(kTs, {{"mssql.c", 3}})));
  samples_.Close();

  SendToAggregator({socket_, sink_->UdpAddr()}, true, "zv-mssql-metrics", samples_, &exited_,
                   options_);

  // Over the stream each binary frame is preceded by a metrics_sent.count observation named after
  // the agent with '-' turned into '_'; its value counts the frame's specimens, 2 for the first
  // sample and 1 for the second.
  std::vector<telemetry::Observation> got = Received(5);
  EXPECT_THAT(Names(got),
              ElementsAre("agents.zv_mssql_metrics.metrics_sent.count", "mssql.a", "mssql.b",
                          "agents.zv_mssql_metrics.metrics_sent.count", "mssql.c"));
  EXPECT_EQ(got[1].Value, 1.5);
  EXPECT_EQ(got[1].Host, 7u);
  EXPECT_EQ(got[1].Timestamp, kTs - 1);
  EXPECT_EQ(got[0].Value, 2);
  EXPECT_EQ(got[4].Timestamp, kTs);
  aggrsink::Stats st = sink_->GetStats();
  // No datagrams and one frame per sample show everything went over the Unix socket.
  EXPECT_EQ(st.datagrams, 0u);
  EXPECT_EQ(st.frames, 2u);
  EXPECT_EQ(st.errors, 0u);
  // The first probe succeeded, so the sender never slept and the manual clock never moved.
  EXPECT_EQ(clock_.Now(), kStart) << "no retries";
  EXPECT_THAT(Log(), Contains(HasSubstr("Using aggregator URI " + socket_ + "\n")));
  EXPECT_THAT(checkins_, ElementsAre("start aggregator.SendToAggregator", "exit"));
  EXPECT_EQ(exited_.TryRecv(), std::optional<int>(1));
}

TEST_F(AddressChoiceTest, SocketAbsentMeansFourSecondsOfRetriesThenDatagrams) {
  StartSink(false);
  ASSERT_TRUE(samples_.Send(MakeSample(kTs - 1, {{"mssql.late", 1}})));
  ASSERT_TRUE(samples_.Send(MakeSample(kTs + 4, {{"mssql.held", 2}})));
  samples_.Close();

  // Tries at 0, 0.3, ... 4.2 s: the last one is past the budget.
  EXPECT_EQ(ChooseWithoutSocket(samples_, exited_), 14);
  // Tries run at 0, 0.3 … 3.9 s, none past the 3.999999999 s budget, each followed by a 300 ms
  // pause: 14 pauses. The try at 4.2 s is past the budget, so the socket is ignored and the UDP
  // probe succeeds at once.
  EXPECT_EQ(clock_.Now() - kStart, milliseconds(4200));
  EXPECT_THAT(Log(), Contains(HasSubstr("Ignoring aggregator URI " + socket_ +
                                        ": UnixClient.Write: cannot connect\n")));
  EXPECT_THAT(Log(), Contains(HasSubstr("Using aggregator URI " + sink_->UdpAddr() + "\n")));
  std::vector<telemetry::Observation> got = Received(2);
  // Over datagrams only the two specimens arrive, in no guaranteed order.
  EXPECT_THAT(Names(got), UnorderedElementsAre("mssql.late", "mssql.held"));
  EXPECT_EQ(sink_->GetStats().frames, 2u);
  EXPECT_EQ(exited_.TryRecv(), std::optional<int>(1));
}

// The wall clock is stepped during the retries. The budget is 4 seconds of
// time gone by whatever the wall clock says: a step back does not keep the
// agent waiting for the socket longer, a step forward does not give up on
// it early.
TEST_F(AddressChoiceTest, BudgetIsMonotonic) {
  StartSink(false);
  // Steps back 5 s, back an hour and forward 5 s; each run must still pause 14 times and take 4200
  // ms of monotonic time.
  for (Duration step : {Seconds(-5), Duration(std::chrono::hours(-1)), Seconds(5)}) {
    SCOPED_TRACE(step.count());
    const size_t logged = Log().size();
    SampleQueue samples(1);
    samples.Close();
    ExitSignal exited(1);
    const MonoTime start = clock_.Monotonic();
    EXPECT_EQ(ChooseWithoutSocket(samples, exited, step), 14);
    EXPECT_EQ(clock_.Monotonic() - start, milliseconds(4200));
    std::vector<std::string> log = Log();
    // Only this run's log lines are checked, so messages left by earlier steps cannot satisfy the
    // expectations.
    log.erase(log.begin(), log.begin() + static_cast<ptrdiff_t>(logged));
    EXPECT_THAT(log, Contains(HasSubstr("Ignoring aggregator URI " + socket_)));
    EXPECT_THAT(log, Contains(HasSubstr("Using aggregator URI " + sink_->UdpAddr() + "\n")));
  }
}

TEST_F(AddressChoiceTest, PlainProtocolOverDatagrams) {
  StartSink(false);
  // A very small and a very large value check that the plain text form keeps both exactly; with
  // the count line that makes three lines.
  ASSERT_TRUE(samples_.Send(MakeSample(kTs, {{"mssql.a", 0.0000001}, {"mssql.b", 1e21}})));
  samples_.Close();
  SendToAggregator({sink_->UdpAddr()}, false, "t", samples_, &exited_, options_);
  std::vector<telemetry::Observation> got = Received(3);
  EXPECT_THAT(Names(got), ElementsAre("agents.t.metrics_sent.count", "mssql.a", "mssql.b"));
  EXPECT_EQ(got[1].Value, 0.0000001);
  EXPECT_EQ(got[2].Value, 1e21);
  EXPECT_EQ(got[2].Host, 7u);
  EXPECT_EQ(sink_->GetStats().lines, 3u);
}

TEST_F(AddressChoiceTest, PlainProtocolOverTheStreamPanics) {
  StartSink(true);
  try {
    SendToAggregator({socket_}, false, "t", samples_, &exited_, options_);
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "plain over unix socket not yet supported");
  }
  // A panic in the sender is reported as an error carrying the panic message, then exit, and the
  // exit signal is still sent.
  EXPECT_THAT(checkins_, ElementsAre("start aggregator.SendToAggregator",
                                     "error plain over unix socket not yet supported", "exit"));
  EXPECT_EQ(exited_.TryRecv(), std::optional<int>(1));
}

TEST_F(AddressChoiceTest, NothingAcceptableIsFatal) {
  // The threadsafe style runs the death statement in a fresh run of the test binary, as the
  // fixture has threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string absent = socket_;
  // SkippingClock lets retries pass without anyone advancing a clock. The socket is retried until
  // 4.2 s; by then the budget is spent, so "no-port", failing to parse, is ignored after one try
  // and the choice ends fatally.
  EXPECT_EXIT(
      {
        log::UseStderr();
        SkippingClock clock(kStart);
        DeliveryOptions options{.sender = {.clock = &clock}};
        SendToAggregator({absent, "no-port"}, true, "t", samples_, &exited_, options);
      },
      ::testing::ExitedWithCode(1),
      "Ignoring aggregator URI .*/ipc.gob: UnixClient.Write: cannot connect.*"
      "Ignoring aggregator URI no-port: address no-port: missing port in address.*"
      "\\[FATAL\\] pid\\[[0-9]+\\] No valid aggregator URIs");
}

TEST_F(AddressChoiceTest, StartedUnderTheRobustRunner) {
  StartSink(true);
  auto samples = std::make_shared<SampleQueue>(400);
  auto exited = std::make_shared<ExitSignal>(1);
  Settings settings;
  EXPECT_THAT(settings.aggr_uri,
              ElementsAre("/var/run/zelvaro/zv-aggregator/ipc.gob", "127.0.0.1:8034"));
  EXPECT_TRUE(settings.aggr_bin_proto);
  // The defaults are checked first, then replaced by the test socket so the sender finds a
  // listener.
  settings.aggr_uri = {socket_};
  {
    // The jthread joins when the block ends; the queue is closed by then, so the sender returns
    // and the join finishes.
    std::jthread task =
        StartSendToAggregator(settings, "zv-mssql-metrics", samples, exited, options_);
    ASSERT_TRUE(samples->Send(MakeSample(kTs, {{"mssql.a", 1}})));
    samples->Close();
  }
  // One count observation plus the one specimen.
  EXPECT_EQ(Received(2).size(), 2u);
  EXPECT_EQ(exited->TryRecv(), std::optional<int>(1));
}

}  // namespace
}  // namespace zv::aggregator

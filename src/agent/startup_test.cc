#include "agent/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "runtime/termination.h"

namespace zv::agent {
namespace {

using ::testing::EndsWith;

// A context whose ticker runs on `clock`, with a stand-in aggregator sender
// that is running (its token taken) and a connection step that has ended.
void Prepare(Context& ctx, ManualClock& clock) {
  ctx.SetTicker(runtime::polytick::New(std::chrono::seconds(1), std::chrono::seconds(-1), clock));
  (void)ctx.send_to_aggr_exited->Recv();
  ctx.exited_connect_to_db->Fire();
}

runtime::TerminationOptions Options(Context& ctx, ManualClock& clock) {
  runtime::TerminationOptions o;
  o.agent_name = "zv-mssql-metrics";
  o.version = "1.8.284";
  o.clock = &clock;
  o.send_event = [](const std::string&) {};
  o.exit = [&ctx](runtime::ProgressSlot& p) { return RunExit(ctx, p); };
  return o;
}

TEST(ExitTest, DrainsTheSenderAfterEveryTaskLeft) {
  ManualClock clock;
  Context ctx;
  Prepare(ctx, clock);
  auto sub = ctx.ticker->Subscribe("sendEvents");
  bool left_before_close = false;
  std::thread task([&] {
    auto ticks = sub->C();
    while (ticks->Recv()) {
    }
    left_before_close = !ctx.aggregator_queue->Closed();
    sub->Unsubscribe();
  });
  std::thread sender([&] {
    while (ctx.aggregator_queue->Recv()) {
    }
    (void)ctx.send_to_aggr_exited->Send(1);
  });
  runtime::Terminator t(Options(ctx, clock));
  EXPECT_THAT(t.Run(SIGTERM), EndsWith("exiting on terminated [event:sent] [extra:clean]"));
  task.join();
  sender.join();
  EXPECT_TRUE(left_before_close);
}

TEST(ExitTest, HungSenderIsNamed) {
  ManualClock clock;
  Context ctx;
  Prepare(ctx, clock);
  runtime::Terminator t(Options(ctx, clock));
  std::string line;
  std::thread runner([&] { line = t.Run(SIGTERM); });
  // The exit reaches the sender's wait once it has closed the queue.
  while (!ctx.aggregator_queue->Closed()) std::this_thread::yield();
  clock.Advance(runtime::kTerminationBound);
  runner.join();
  EXPECT_THAT(line, EndsWith("[event:sent] [extra:timeout:sendToAggrExited]"));
  (void)ctx.send_to_aggr_exited->Send(1);  // let the exit finish
}

// A signal during the configuration step runs the exit before the ticker
// exists: the ticker made afterwards is stopped at once, the start-up goes
// no further, and the exit still completes.
TEST(ExitTest, SignalBeforeTheTickerExists) {
  ManualClock clock;
  Context ctx;
  runtime::Terminator t(Options(ctx, clock));
  std::string line;
  std::thread runner([&] { line = t.Run(SIGTERM); });
  while (!ctx.Stopping()) std::this_thread::yield();

  ctx.SetTicker(runtime::polytick::New(std::chrono::seconds(1), std::chrono::seconds(-1), clock));
  EXPECT_TRUE(ctx.ticker->Stopped());
  std::vector<std::string> ran;
  RunStartup(ctx, {{"after the configuration", [&](Context&) {
                      ran.push_back("started");
                      return StepResult::kContinue;
                    }}});
  EXPECT_TRUE(ran.empty());
  runner.join();
  EXPECT_THAT(line, EndsWith("exiting on terminated [event:sent] [extra:clean]"));
}

}  // namespace
}  // namespace zv::agent

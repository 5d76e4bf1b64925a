/*
 * Checks that the aggregator's sender records the right final check-in status. SendToAggregator
 * reports through `AggregatorCheckins(registry_)`: it is stored as ExitedOK when it returns
 * normally and as Exited when it throws Panic. The fixture runs a real sink on a Unix socket in a
 * fresh temporary directory and serves it on its own thread. Time comes from a manual clock, so
 * the registry's timestamps are fixed.
 */
#include "agent/checkin_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "aggr-sink/sink.h"
#include "base/panic.h"
#include "log/log.h"

namespace zv::agent {
namespace {

// Returns the status of the first task with this name, or an empty string when none is registered,
// so a missing check-in fails the comparisons below.
std::string StatusOf(const checkin::Registry& r, const std::string& name) {
  for (const auto& t : r.Tasks()) {
    if (t.Name == name) return t.Status;
  }
  return "";
}

class AggregatorCheckinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::UseCaptureForTest([](std::string_view) {});
    std::string tmpl = (std::filesystem::temp_directory_path() / "bridge-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto sink =
        aggrsink::Sink::Listen({.unix_path = dir_ + "/ipc.gob", .udp_address = "127.0.0.1:0"},
                               [](const telemetry::Observation&) {});
    ASSERT_TRUE(sink.has_value()) << sink.error().message();
    sink_ = std::move(sink).value();
    serve_ = std::thread([this] { sink_->Serve(); });
    options_.sender.clock = &clock_;
    options_.checkin = AggregatorCheckins(registry_);
  }
  void TearDown() override {
    // Stop has to come before join; otherwise Serve keeps the thread running and join blocks.
    sink_->Stop();
    serve_.join();
    log::UseStderr();
    std::filesystem::remove_all(dir_);
  }

  ManualClock clock_{TimePoint(std::chrono::seconds(1'700'000'000))};
  checkin::Registry registry_{clock_};
  aggregator::DeliveryOptions options_;
  aggregator::SampleQueue samples_{10};
  // Passed to SendToAggregator as the place where it signals its exit.
  aggregator::ExitSignal exited_{1};
  std::string dir_;
  std::unique_ptr<aggrsink::Sink> sink_;
  std::thread serve_;
};

TEST_F(AggregatorCheckinTest, SenderThatEndsNormallyIsStoredAsExitedOK) {
  samples_.Close();
  aggregator::SendToAggregator({dir_ + "/ipc.gob"}, true, "t", samples_, &exited_, options_);
  EXPECT_EQ(StatusOf(registry_, "aggregator.SendToAggregator"), "ExitedOK");
}

TEST_F(AggregatorCheckinTest, SenderThatPanicsIsStoredAsExited) {
  samples_.Close();
  EXPECT_THROW(
      aggregator::SendToAggregator({dir_ + "/ipc.gob"}, false, "t", samples_, &exited_, options_),
      Panic);
  EXPECT_EQ(StatusOf(registry_, "aggregator.SendToAggregator"), "Exited");
}

}  // namespace
}  // namespace zv::agent

// The reporter fed by several producer threads while another thread ticks:
// every event of an ordinary type arrives exactly once, and the throttled
// type never yields more than one event per tick (plus the one sent at the
// end).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/events/eventreporter.h"
#include "api/events/events_testing.h"

namespace zv::eventreporter {
namespace {

using std::chrono::seconds;

TEST(ReporterConcurrencyTest, ProducersAndTicksOnOtherThreads) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 200;
  constexpr int kTicks = 50;

  Reporter reporter;
  reporter.RegisterThrottle(kDatabaseConnectionError);
  testing::LogCapture logs(log::kWarn);  // keeps the test's output quiet
  testing::FakeEventClient client;
  Channel<api::Event> events(40);
  Channel<TimePoint> ticks(1);
  auto done = std::make_shared<Signal>();

  std::jthread reporter_thread(
      [&] { reporter.ReportEvents(client, events, ticks, Duration(0), done); });

  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        api::Event e;
        e.Type = i % 2 == 0 ? "Ordinary" : std::string(kDatabaseConnectionError);
        e.Message = std::to_string(p) + "/" + std::to_string(i);
        ASSERT_TRUE(events.Send(std::move(e)));
      }
    });
  }
  std::jthread ticker([&] {
    TimePoint t{seconds(1'700'000'000)};
    for (int i = 0; i < kTicks; ++i) {
      t += seconds(1);
      ASSERT_TRUE(ticks.Send(t));
    }
  });

  ticker.join();
  for (auto& p : producers) p.join();
  ticks.Close();
  reporter_thread.join();
  EXPECT_TRUE(done->Fired());

  std::multiset<std::string> ordinary;
  int throttled = 0;
  for (const api::Event& e : client.Events()) {
    if (e.Type == "Ordinary") {
      ordinary.insert(e.Message);
    } else {
      ++throttled;
    }
  }
  std::multiset<std::string> want;
  for (int p = 0; p < kProducers; ++p) {
    for (int i = 0; i < kPerProducer; i += 2)
      want.insert(std::to_string(p) + "/" + std::to_string(i));
  }
  EXPECT_EQ(ordinary, want);
  EXPECT_GE(throttled, 1);
  EXPECT_LE(throttled, kTicks + 1);
}

}  // namespace
}  // namespace zv::eventreporter

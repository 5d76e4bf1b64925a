// Many tasks report through their handles (some with watchdogs on a moving
// clock) while check-ins are sent; run under TSan as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api-stub/stub.h"
#include "api/checkin/checkin.h"
#include "log/log.h"

namespace zv::checkin {
namespace {

// Eight tasks each make 300 reports or reads while the main thread sends ten check-ins and a
// second thread keeps moving the clock; afterwards the final statuses and request counts are
// checked.
TEST(CheckinConcurrencyTest, TasksReportWhileCheckinsAreSent) {
  log::UseCaptureForTest([](std::string_view) {});
  apistub::ApiStub stub(apistub::ApiStub::Options{});
  ASSERT_TRUE(stub.Start().ok());
  ManualClock clock;
  constexpr int kTasks = 8;
  constexpr int kReports = 300;
  {
    Registry r(clock);
    r.Setup("zv-mssql-metrics", "1.2.3", "1.2.3 abc",
            api::NewClient("tok", api::ClientOptions{.base_uri = stub.BaseURI()}));
    std::atomic<int> callbacks{0};
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.emplace_back([&, i] {
        const std::string name = "task" + std::to_string(i);
        // Odd-numbered tasks get a 1 s watchdog, which the mover's 300 ms steps make fire while
        // reports are running.
        auto h = i % 2 ? r.StartWithTimeout(name, std::chrono::seconds(1)) : r.Start(name);
        ExitOnReturn done(h);
        h->Subscribe([&](const std::string&) { callbacks.fetch_add(1); });
        for (int k = 0; k < kReports; ++k) {
          switch (k % 4) {
            case 0:
              h->Ok();
              break;
            case 1:
              h->Warn("w");
              break;
            case 2:
              h->CondOk(k % 3 == 0);
              break;
            default:
              (void)h->Get();
              break;
          }
          // Re-subscribing mid-run swaps the callback while a watchdog may be calling the old one.
          if (k % 50 == 0) h->Subscribe([&](const std::string&) { callbacks.fetch_add(1); });
        }
        h->Ok();
      });
    }
    std::atomic<bool> stop{false};
    std::jthread mover([&] {
      while (!stop.load()) {
        clock.Advance(std::chrono::milliseconds(300));
        std::this_thread::yield();
      }
    });
    for (int i = 0; i < 10; ++i) {
      r.Send(7);
      (void)r.Tasks();
      r.Update("SendDigestsToAPI", i % 2 ? kOK : kError, "");
    }
    // Joining the task threads runs each ExitOnReturn, so every handle has exited before the
    // checks.
    tasks.clear();
    stop.store(true);
    mover.join();
    r.Send(7);
    // Three of every four reports reach the callback, 225 per task plus the final Ok and Exit,
    // well over 8 * 300 / 2 = 1200.
    EXPECT_GT(callbacks.load(), kTasks * kReports / 2);
    for (const auto& t : r.Tasks()) {
      if (t.Name == "SendDigestsToAPI") continue;
      // The last report before Exit was OK, unless a watchdog stored
      // "Timeout" in between.
      const bool timed = (t.Name.back() - '0') % 2 == 1;
      if (timed && t.Status == "Exited") continue;
      EXPECT_EQ(t.Status, "ExitedOK") << t.Name;
    }
    // The eight tasks plus the entry written by Update.
    EXPECT_EQ(r.Tasks().size(), kTasks + 1u);
  }
  // Read after the registry's scope, so every watchdog has been joined; the ten sends in the loop
  // and the final one make 11.
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 11u);
  EXPECT_EQ(reqs.back().json["tasks"].size(), kTasks + 1u);
  stub.Stop();
  log::UseStderr();
}

}  // namespace
}  // namespace zv::checkin

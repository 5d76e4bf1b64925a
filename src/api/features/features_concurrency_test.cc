// Many tasks change features (directly and through mirrored check-ins)
// while the publisher runs on its own ticks; run under TSan as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/features/features.h"
#include "log/log.h"

namespace zv::features {
namespace {

// Thread-safe fake ApiClient. It counts publications and keeps the last list under one mutex. It
// fails every third call (3, 6, 9, ...) with a 503, so the publisher's error path runs alongside
// successes.
class CountingClient final : public ApiClient {
 public:
  api::Reply PublishFeatures(uint64_t, std::string_view,
                             const std::vector<api::AgentFeature>& features) override {
    std::lock_guard<std::mutex> lk(mu_);
    ++calls_;
    last_ = features;
    api::Reply r;
    if (calls_ % 3 == 0) r.error = MakeError("HTTP Status Code: 503 Service Unavailable");
    return r;
  }
  int calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
  std::vector<api::AgentFeature> last_;
};

TEST(FeaturesConcurrencyTest, TasksChangeFeaturesWhileThePublisherRuns) {
  // Log lines are swallowed while the threads run. The inner scope ends every thread before stderr
  // logging is restored below.
  log::UseCaptureForTest([](std::string_view) {});
  ManualClock clock;
  {
    Registry reg(clock);
    checkin::Registry checkins(clock);
    CountingClient client;
    Channel<TimePoint> ticks(1);
    // SendLoop runs on its own thread until the ticks channel is closed.
    std::jthread publisher([&] { reg.SendLoop("agent", 7, client, ticks); });

    constexpr int kTasks = 6;
    std::vector<std::shared_ptr<Feature>> shared;
    for (int i = 0; i < 3; ++i) shared.push_back(reg.Register("f" + std::to_string(i), "d"));
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.emplace_back([&, i] {
        auto h = checkins.Start("task" + std::to_string(i));
        checkin::ExitOnReturn done(h);
        auto& f = shared[i % shared.size()];
        // Task i works on shared[i % 3], so each feature has two tasks. Tasks 0 to 2 also mirror
        // their check-in into it, while tasks 3 to 5 only change it directly.
        if (i < 3) f->MirrorCheckin(*h);  // one mirror per feature
        for (int k = 0; k < 400; ++k) {
          switch (k % 6) {
            case 0:
              h->Ok();
              break;
            case 1:
              h->Warn("w");
              break;
            case 2:
              f->SetStateExtra(ServiceState::TemporaryFailure, ServiceStateSeverity::Default,
                               "x" + std::to_string(k));
              break;
            case 3:
              f->SetAttribute("k" + std::to_string(k % 4), std::to_string(i));
              break;
            case 4:
              f->OverrideOkState(k % 12 ? ServiceState::Uninitialized : ServiceState::Initializing,
                                 ServiceStateSeverity::Default, "");
              break;
            default:
              f->SetStateIfNot(ServiceState::Failed, ServiceState::Ok,
                               ServiceStateSeverity::Default, "");
              (void)reg.Get(f == shared[0] ? "f0" : "f1");
              break;
          }
        }
      });
    }
    // The clock is set before each tick is sent, so the publisher sees times in step with the
    // reports. A feature is added halfway through publishing.
    for (int s = 1; s <= 400; ++s) {
      TimePoint t = TimePoint(std::chrono::seconds(1'700'000'000 + s));
      clock.Set(t);
      ticks.Send(t);
      if (s == 200) reg.Register("late", "registered while publishing");
    }
    // Clearing the vector joins every task. Only then is the channel closed, so SendLoop returns
    // and the join completes.
    tasks.clear();
    ticks.Close();
    publisher.join();
    EXPECT_GT(client.calls(), 1);
  }
  log::UseStderr();
}

}  // namespace
}  // namespace zv::features

// The syncer under load from several sources at once; also run under
// ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/tags/tags.h"
#include "api/tags/tags_test_util.h"
#include "log/log.h"

namespace zv::tags {
namespace {

using testing::FakeModifier;
using testing::FakeSubscriber;

TEST(SyncerConcurrencyTest, SeveralFeedingThreadsEndInOneCombinedSet) {
  log::UseCaptureForTest([](std::string_view) {});
  for (const char* mode : {"merge", "mirror"}) {
    SCOPED_TRACE(mode);
    auto sub = std::make_shared<FakeSubscriber>();
    auto api = std::make_shared<FakeModifier>();
    // Six sources each end on a final payload that stays, so in mirror mode too every source is
    // counted at the end.
    auto syncer = NewSyncer(3, sub, api, mode);

    constexpr int kSources = 6;
    constexpr int kRounds = 200;
    std::atomic<bool> feeding{true};
    // Ticks as fast as the fake allows while sources feed, so pushes race with feeder updates.
    std::jthread ticker([&] {
      while (feeding && sub->Tick()) std::this_thread::yield();
    });
    {
      std::vector<std::jthread> sources;
      for (int i = 0; i < kSources; ++i) {
        sources.emplace_back([&, i] {
          const std::string name = "src " + std::to_string(i);
          auto feed = syncer->AddSource(name);
          for (int r = 0; r < kRounds; ++r) {
            (void)feed->Send(
                testing::Payload({{name, std::to_string(r)}, {"shared", std::to_string(r % 7)}}));
          }
          (void)feed->Send(testing::Payload({{name, "final"}, {"shared", "z"}}));
          feed->Close();
        });
      }
    }
    // The sources vector went out of scope above, so every feeding thread has been joined by now.
    feeding = false;
    ticker.join();

    // Every source closed with its final tags, which stay: the pushes end
    // in the combined final set.
    using KV = std::vector<std::pair<std::string, std::string>>;
    KV want;
    // "z" sorts after every "0" to "6" sent for shared, so it wins once all final payloads are
    // stored.
    want.emplace_back("shared", "z");
    // Names such as "src 0" are cleaned to "src_0".
    for (int i = 0; i < kSources; ++i) want.emplace_back("src_" + std::to_string(i), "final");
    auto pairs = [](const std::vector<api::Tag>& tags) {
      KV out;
      for (const api::Tag& t : tags) out.emplace_back(t.Key, t.Value);
      return out;
    };
    EXPECT_TRUE(api->TickUntilCondition(*sub, [&](const std::vector<testing::ModifyCall>& calls) {
      return !calls.empty() && pairs(calls.back().additions) == want;
    }));
    // Pushes happen only on change.
    auto calls = api->Calls();
    // Consecutive pushes never carry the same set, because pushLoop skips unchanged results.
    for (size_t i = 1; i < calls.size(); ++i) {
      EXPECT_NE(pairs(calls[i].additions), pairs(calls[i - 1].additions));
    }
    syncer->Stop();
  }
  log::UseStderr();
}

}  // namespace
}  // namespace zv::tags

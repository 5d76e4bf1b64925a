#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "digest/digest.h"
#include "digest/digest_testing.h"

namespace zv::digest {
namespace {

using testing::DigestText;

constexpr SqlDigestFlags kAgent = kDefaultAgentDigestFlags;

// Concurrent digests share only read-only settings and the blacklist lock.
TEST(DigestConcurrencyTest, ConcurrentDigests) {
  DigestSettings s;
  s.SetBlacklistedTags({"secret"});
  ASSERT_TRUE(s.SetColumnStripRegexp("orders", {"select"}).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 200; ++i) {
        const auto out =
            DigestText("/* app=x secret=y */ SELECT a, b, c, d FROM orders WHERE id = " +
                           std::to_string(i * t),
                       kAgent, s);
        EXPECT_EQ(out.digest, "select <columns> from orders where id=?");
        EXPECT_EQ(out.tags, (std::vector<Tag>{{"app", "x"}}));
      }
    });
  }
  // A late blacklist change is safe, if not something the agent does.
  s.SetBlacklistedTags({"secret", "other"});
  for (auto& th : threads) th.join();
}

// Settings are written at start-up only, but a late write is still no data
// race: every value is published atomically and stays alive.
TEST(DigestConcurrencyTest, SettersDuringDigests) {
  DigestSettings s;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&s, &stop] {
      while (!stop.load()) {
        const auto out =
            DigestText("/* a=1 */ SELECT a, b, c, d FROM tbl_12 WHERE x = 'y'", kAgent, s);
        EXPECT_FALSE(out.digest.empty());
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    s.SetDigestFlagTriggers(kStripSelectColumns, {i % 2 ? "from" : "nothing"});
    ASSERT_TRUE(s.SetColumnStripRegexp(i % 2 ? "tbl" : "").ok());
    ASSERT_TRUE(s.SetPreserveLiteralRegexp(i % 3 ? "tbl_[0-9]+" : "*").ok());
    ASSERT_TRUE(s.SetTagDelimiters(i % 2 ? "= " : ":,").ok());
    s.SetLengthLimit(i % 2 ? 20 : DigestSettings::kDefaultLengthLimit);
    s.SetTruncationLimit(i % 2 ? 10 : -1);
    s.SetBlacklistedTags({i % 2 ? "a" : "b"});
  }
  stop.store(true);
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace zv::digest

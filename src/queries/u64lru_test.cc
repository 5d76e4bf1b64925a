/*
 * Checks Lru against fixed scripts of pushes, touches and evictions, its empty state, and a
 * std::list model under random operations. Each scripted case runs on a fresh Lru and ends by
 * comparing String(), which lists values newest first.
 */
#include "queries/u64lru.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <string>
#include <vector>

namespace zv::queries::u64lru {
namespace {

TEST(LruTest, PushOrderAndEviction) {
  struct Step {
    char op;  // 'p' Push, 'e' Evict, 't' Touch
    uint64_t v;
    int status;        // Push: status; Evict/Touch: 1 for true
    uint64_t evicted;  // Push with kEvicted
  };
  struct Case {
    std::string name;
    uint32_t cap;
    std::vector<Step> steps;
    std::string want;
  };
  // Each case checks the result of every step, then the final order; in the first, re-pushing 1
  // makes 2 the oldest, so pushing 3 into capacity 2 evicts 2 and leaves "3 1".
  const std::vector<Case> cases = {
      {"re-push makes newest; the oldest makes room",
       2,
       {{'p', 1, kAdded, 0}, {'p', 2, kAdded, 0}, {'p', 1, kPresent, 0}, {'p', 3, kEvicted, 2}},
       "3 1"},
      {"eviction follows push order",
       3,
       {{'p', 1, kAdded, 0},
        {'p', 2, kAdded, 0},
        {'p', 3, kAdded, 0},
        {'p', 4, kEvicted, 1},
        {'p', 5, kEvicted, 2}},
       "5 4 3"},
      {"touch refreshes without adding",
       2,
       {{'p', 1, kAdded, 0},
        {'p', 2, kAdded, 0},
        {'t', 1, 1, 0},
        {'t', 9, 0, 0},
        {'p', 3, kEvicted, 2}},
       "3 1"},
      {"evict frees a slot",
       2,
       {{'p', 1, kAdded, 0},
        {'p', 2, kAdded, 0},
        {'e', 1, 1, 0},
        {'e', 1, 0, 0},
        {'p', 3, kAdded, 0}},
       "3 2"},
      {"zero and the largest value are ordinary values",
       2,
       {{'p', 0, kAdded, 0}, {'p', ~uint64_t{0}, kAdded, 0}, {'p', 0, kPresent, 0}},
       "0 18446744073709551615"},
      {"capacity 1", 1, {{'p', 5, kAdded, 0}, {'p', 6, kEvicted, 5}, {'e', 5, 0, 0}}, "6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lru lru(c.cap);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      if (s.op == 'p') {
        const PushResult r = lru.Push(s.v);
        EXPECT_EQ(r.status, s.status);
        // The evicted value is compared only for kEvicted, the one status where Push fills it in.
        if (s.status == kEvicted) {
          EXPECT_EQ(r.evicted, s.evicted);
        }
      } else if (s.op == 'e') {
        EXPECT_EQ(lru.Evict(s.v), s.status == 1);
      } else {
        EXPECT_EQ(lru.Touch(s.v), s.status == 1);
      }
    }
    EXPECT_EQ(lru.String(), c.want);
  }
}

TEST(LruTest, EmptyString) {
  Lru lru(4);
  EXPECT_EQ(lru.String(), "");
  EXPECT_EQ(lru.Len(), 0u);
  EXPECT_EQ(lru.Cap(), 4u);
}

// Random pushes and evictions over a small value range (so that the index
// table sees long probe runs, wrap-around and many deletions) against a
// plain list model.
TEST(LruTest, MatchesAModelUnderRandomOperations) {
  for (uint32_t cap : {1u, 3u, 64u, 100u}) {
    SCOPED_TRACE(cap);
    Lru lru(cap);
    std::list<uint64_t> model;  // newest first
    std::mt19937_64 gen(cap);
    for (int step = 0; step < 50000; ++step) {
      // Values are k << 10 for k below cap*3+2; for cap 3 that is 11 values from 0 to 10240 in
      // steps of 1024, so the set is often full and pushes often hit present values.
      const uint64_t v = (gen() % (cap * 3 + 2)) << 10;
      auto it = std::find(model.begin(), model.end(), v);
      // About one step in four evicts; the model drops the value only when it held it.
      if (gen() % 4 == 0) {
        ASSERT_EQ(lru.Evict(v), it != model.end());
        if (it != model.end()) model.erase(it);
      } else {
        const PushResult r = lru.Push(v);
        if (it != model.end()) {
          ASSERT_EQ(r.status, kPresent);
          model.erase(it);
        } else if (model.size() == cap) {
          ASSERT_EQ(r.status, kEvicted);
          ASSERT_EQ(r.evicted, model.back());
          model.pop_back();
        } else {
          ASSERT_EQ(r.status, kAdded);
        }
        // Whatever the status, the pushed value becomes the newest, so it goes to the model's
        // front.
        model.push_front(v);
      }
      ASSERT_EQ(lru.Len(), model.size());
      // Every model value must still be found after each step, so an index entry lost while
      // erasing shows up at the step that lost it.
      for (uint64_t m : model) ASSERT_TRUE(lru.Contains(m)) << "step " << step;
    }
    std::string want;
    for (uint64_t m : model) want += (want.empty() ? "" : " ") + std::to_string(m);
    EXPECT_EQ(lru.String(), want);
  }
}

}  // namespace
}  // namespace zv::queries::u64lru

/*
 * Tests List in four ways: against expected orders, read forwards from the front and backwards
 * from the back; against a deque model under random operations; and against its panic messages on
 * misuse. Values stay distinct throughout so that IndexOf can find a node by its value.
 */
#include "queries/u64dllist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/panic.h"

namespace zv::queries::u64dllist {
namespace {

using ::testing::ElementsAreArray;

// The index of the node holding v (the test's values are distinct).
uint32_t IndexOf(const List& l, uint64_t v) {
  for (uint32_t i = 0; i < l.Cap(); ++i) {
    if (l.InUse(i) && l.At(i).val == v) return i;
  }
  ADD_FAILURE() << "value " << v << " not in the list";
  return kNone;
}

// Walks the ring backwards from the back too, so that broken prev links
// show up even when the next links are right.
std::vector<uint64_t> ValuesBackwards(const List& l) {
  std::vector<uint64_t> out;
  uint32_t i = l.Back();
  for (uint32_t k = 0; k < l.Len(); ++k) {
    out.insert(out.begin(), l.At(i).val);
    i = l.At(i).prev;
  }
  return out;
}

// When the call does not panic, returning "no panic" makes the case fail with a readable mismatch.
std::string PanicMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.what();
  }
  return "no panic";
}

struct Op {
  char kind;  // 'p' PushBack, 'f' ForceBack, 'm' MoveToBack, 'r' Remove (by value)
  uint64_t v;
};

// Each case runs its operations on a fresh list and compares the values in both directions and the
// length; moves and removals look up the node by value.
TEST(ListTest, OperationsKeepTheOrder) {
  struct Case {
    std::string name;
    uint32_t cap;
    std::vector<Op> ops;
    std::vector<uint64_t> want;  // front (oldest) to back (newest)
  };
  // In "move front of a partly full list", 1 is in front of 2, so moving 1 only advances the front
  // to 2, and 3 then goes after 1, giving 2, 1, 3. In "force after a move", 1, 2, 3 becomes 2, 3,
  // 1, and forcing 4 drops 2.
  const std::vector<Case> cases = {
      {"push order", 4, {{'p', 1}, {'p', 2}, {'p', 3}}, {1, 2, 3}},
      {"move front", 3, {{'p', 1}, {'p', 2}, {'p', 3}, {'m', 1}}, {2, 3, 1}},
      {"move back", 3, {{'p', 1}, {'p', 2}, {'p', 3}, {'m', 3}}, {1, 2, 3}},
      {"move middle", 4, {{'p', 1}, {'p', 2}, {'p', 3}, {'m', 2}}, {1, 3, 2}},
      {"move only node", 2, {{'p', 7}, {'m', 7}}, {7}},
      {"move front of a partly full list", 4, {{'p', 1}, {'p', 2}, {'m', 1}, {'p', 3}}, {2, 1, 3}},
      {"remove front", 3, {{'p', 1}, {'p', 2}, {'p', 3}, {'r', 1}}, {2, 3}},
      {"remove middle", 3, {{'p', 1}, {'p', 2}, {'p', 3}, {'r', 2}}, {1, 3}},
      {"remove back", 3, {{'p', 1}, {'p', 2}, {'p', 3}, {'r', 3}}, {1, 2}},
      {"remove only node, push again", 1, {{'p', 1}, {'r', 1}, {'p', 2}}, {2}},
      {"force into a full list drops the front",
       3,
       {{'p', 1}, {'p', 2}, {'p', 3}, {'f', 4}, {'f', 5}},
       {3, 4, 5}},
      {"force after a move drops the new front",
       3,
       {{'p', 1}, {'p', 2}, {'p', 3}, {'m', 1}, {'f', 4}},
       {3, 1, 4}},
      {"removed nodes are reused",
       3,
       {{'p', 1}, {'p', 2}, {'p', 3}, {'r', 2}, {'r', 1}, {'p', 4}, {'p', 5}},
       {3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    List l(c.cap);
    for (const Op& op : c.ops) {
      switch (op.kind) {
        case 'p':
          (void)l.PushBack(op.v);
          break;
        case 'f':
          (void)l.ForceBack(op.v);
          break;
        case 'm':
          l.MoveToBack(IndexOf(l, op.v));
          break;
        case 'r':
          // Remove must give back the value stored at the index found.
          EXPECT_EQ(l.Remove(IndexOf(l, op.v)), op.v);
          break;
      }
    }
    EXPECT_THAT(l.Values(), ElementsAreArray(c.want));
    // A broken prev link shows up here even when Values is right.
    EXPECT_THAT(ValuesBackwards(l), ElementsAreArray(c.want));
    EXPECT_EQ(l.Len(), c.want.size());
  }
}

// Pushing 10 and 20 fills the list of 2, so 30 drops 10 and lands on 10's old index, which Remove
// put back as the next free slot.
TEST(ListTest, ForceBackReportsWhatItRemoved) {
  List l(2);
  const ForceResult first = l.ForceBack(10);
  // Forcing into a list with room removes nothing.
  EXPECT_EQ(first.removed_index, kNone);
  const uint32_t front = first.index;
  (void)l.ForceBack(20);
  const ForceResult r = l.ForceBack(30);
  EXPECT_EQ(r.removed_index, front);
  EXPECT_EQ(r.removed_value, 10u);
  // The freed node is the one taken again.
  EXPECT_EQ(r.index, front);
  EXPECT_THAT(l.Values(), ElementsAreArray({20u, 30u}));
}

TEST(ListTest, InitEmptiesTheList) {
  List l = New(3);
  (void)l.PushBack(1);
  (void)l.PushBack(2);
  l.Init();
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.Front(), kNone);
  // Init restores the free order 0, 1, 2, so the first push gets index 0 again.
  EXPECT_EQ(l.PushBack(9), 0u);
  EXPECT_THAT(l.Values(), ElementsAreArray({9u}));
}

// Random operations against a deque: the free list and the links stay
// consistent through any mix of pushes, moves and removals.
TEST(ListTest, MatchesAModelUnderRandomOperations) {
  constexpr uint32_t kCap = 8;
  List l(kCap);
  std::deque<uint64_t> model;
  // A fixed seed makes any failing step reproducible.
  std::mt19937 gen(12345);
  uint64_t next = 1;
  for (int step = 0; step < 20000; ++step) {
    const int kind = static_cast<int>(gen() % 4);
    // Kind 0 on a full list is not a push: it falls through to the removal branch below, as kind 3
    // does.
    if (kind == 0 && model.size() < kCap) {
      (void)l.PushBack(next);
      model.push_back(next++);
    } else if (kind == 1) {
      const ForceResult r = l.ForceBack(next);
      if (model.size() == kCap) {
        ASSERT_EQ(r.removed_value, model.front());
        model.pop_front();
      } else {
        ASSERT_EQ(r.removed_index, kNone);
      }
      model.push_back(next++);
    } else if (!model.empty()) {
      const size_t pos = gen() % model.size();
      const uint64_t v = model[pos];
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(pos));
      if (kind == 2) {
        l.MoveToBack(IndexOf(l, v));
        model.push_back(v);
      } else {
        ASSERT_EQ(l.Remove(IndexOf(l, v)), v);
      }
    }
    // Checking after every step ties a failure to the operation that caused it.
    ASSERT_THAT(l.Values(), ElementsAreArray(model)) << "step " << step;
    ASSERT_THAT(ValuesBackwards(l), ElementsAreArray(model)) << "step " << step;
  }
}

TEST(ListTest, MisuseIsAClearError) {
  struct Case {
    std::string name;
    std::function<void()> f;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"capacity 0", [] { List l(0); }, "invalid list capacity"},
      {"capacity of the none index", [] { List l(kNone); }, "invalid list capacity"},
      {"remove from an empty list", [] { List(3).Remove(0); }, "Remove and item not present"},
      {"remove a free node",
       [] {
         // The only value takes index 0, so index 1 is free.
         List l(3);
         (void)l.PushBack(1);
         (void)l.Remove(1);
       },
       "Remove and item not present"},
      {"remove twice",
       [] {
         // After the first Remove, node i is free while the list still holds one node, so the
         // check must look at the node, not only the length.
         List l(3);
         const uint32_t i = l.PushBack(1);
         (void)l.PushBack(2);
         (void)l.Remove(i);
         (void)l.Remove(i);
       },
       "Remove and item not present"},
      {"remove out of range",
       [] {
         List l(3);
         (void)l.PushBack(1);
         (void)l.Remove(7);
       },
       "Remove and item not present"},
      {"remove the none index",
       [] {
         // kNone is out of range and fails the bounds check before any array access.
         List l(3);
         (void)l.PushBack(1);
         (void)l.Remove(kNone);
       },
       "Remove and item not present"},
      {"move a free node",
       [] {
         List l(3);
         (void)l.PushBack(1);
         // Only index 0 is in use here.
         l.MoveToBack(2);
       },
       "MoveToBack of an item not present"},
      {"push onto a full list",
       [] {
         List l(1);
         (void)l.PushBack(1);
         (void)l.PushBack(2);
       },
       "PushBack on a full list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PanicMessage(c.f), c.want);
  }
}

TEST(ListTest, RefusedRemoveLeavesTheListWhole) {
  // Index 2 was never used. The panic is raised before Remove changes anything, so the list stays
  // whole and the next push still lands at the back.
  List l(3);
  (void)l.PushBack(1);
  (void)l.PushBack(2);
  EXPECT_EQ(PanicMessage([&] { (void)l.Remove(2); }), "Remove and item not present");
  (void)l.PushBack(3);
  EXPECT_THAT(l.Values(), ElementsAreArray({1u, 2u, 3u}));
}

}  // namespace
}  // namespace zv::queries::u64dllist

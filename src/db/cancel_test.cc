#include "db/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/fake_database.h"

namespace zv::db {
namespace {

TEST(StatementCancellerTest, CancelsWhatRunsAndRefusesWhatComesLater) {
  StatementCanceller c;
  int a = 0, b = 0;
  uint64_t ia = c.Register([&] { ++a; });
  uint64_t ib = c.Register([&] { ++b; });
  ASSERT_NE(ia, 0u);
  ASSERT_NE(ib, ia);
  c.Unregister(ib);  // finished before the stop
  EXPECT_FALSE(c.Cancelled());
  c.Cancel();
  c.Cancel();
  EXPECT_TRUE(c.Cancelled());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c.Register([&] { ++b; }), 0u);
  c.Unregister(ia);
  c.Unregister(0);
  EXPECT_EQ(b, 0);
}

TEST(StatementCancellerTest, UnregisterWaitsForACancelUnderWay) {
  StatementCanceller c;
  std::atomic<bool> in_cancel{false}, release{false}, freed{false};
  std::atomic<bool> used_after_free{false};
  uint64_t id = c.Register([&] {
    in_cancel = true;
    while (!release) std::this_thread::yield();
    if (freed) used_after_free = true;
  });
  std::thread canceller([&] { c.Cancel(); });
  while (!in_cancel) std::this_thread::yield();
  std::thread closer([&] {
    c.Unregister(id);
    freed = true;  // the statement handle would be freed here
  });
  release = true;
  closer.join();
  canceller.join();
  EXPECT_FALSE(used_after_free);
}

TEST(StatementCancellerTest, TheFakeDatabaseRefusesCancelledStatements) {
  FakeDatabase db;
  db.Set("q", FakeResult::Of({"n"}, {{int64_t{1}}}));
  QueryOptions o;
  o.canceller = std::make_shared<StatementCanceller>();
  EXPECT_TRUE(db.Query("q", {}, o).has_value());
  o.canceller->Cancel();
  auto r = db.Query("q", {}, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsCancelled(r.error()));
  EXPECT_EQ(db.OpenRows(), 0);
}

}  // namespace
}  // namespace zv::db

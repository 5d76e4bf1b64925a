/*
 * Runs Pool against fake connections that each test steers through a shared World: a connector
 * that can refuse, connections that die when the generation moves on, server errors that keep the
 * connection, and rows with one value whose fetch can fail. The fakes count connects, live
 * connections and open result sets, so the pool's bookkeeping is checked from outside as well as
 * through Stats. A blocked caller gives no signal of its own, so tests poll Stats().waits with
 * Eventually.
 */
#include "db/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace zv::db {
namespace {

using ::testing::HasSubstr;

// Shared bookkeeping of the fake connections of one test.
struct World {
  // Successful Connect calls only; a refused connect is not counted.
  std::atomic<int> connects{0};
  // FakeConn objects that exist, so a connection the pool closes shows up as a drop here.
  std::atomic<int> alive{0};
  std::atomic<int> busy{0};  // connections with open rows
  // The highest value busy has reached.
  std::atomic<int> max_busy{0};
  std::atomic<bool> refuse{false};
  // Connections made before this generation are dead (a server restart).
  std::atomic<int> generation{0};
  std::atomic<bool> fail_with_server_error{false};
  std::atomic<bool> fail_fetch{false};  // iteration stops with an error
};

class FakeRows final : public Rows {
 public:
  // compare_exchange_weak reloads prev when it fails, so the loop ends once max_busy is at least
  // now, whichever thread raised it.
  explicit FakeRows(World& w) : w_(w) {
    int now = ++w_.busy;
    int prev = w_.max_busy.load();
    while (now > prev && !w_.max_busy.compare_exchange_weak(prev, now)) {
    }
  }
  ~FakeRows() override { (void)Close(); }
  const std::vector<ColumnInfo>& Columns() const override { return cols_; }
  // Yields one row, then ends; with fail_fetch the first call records the error and yields
  // nothing, and done_ makes every later call answer false.
  bool Next() override {
    if (!done_ && w_.fail_fetch.load()) err_ = Error("odbc.Error", "fetch failed", "HY000");
    has_row_ = !done_ && err_.ok();
    done_ = true;
    return has_row_;
  }
  const Value& Get(size_t) const override { return v_; }
  Status Err() const override { return err_; }
  // Idempotent, so an explicit Close followed by the destructor counts the result set as ended
  // once.
  Status Close() override {
    if (!closed_) --w_.busy;
    closed_ = true;
    return Status::Ok();
  }

 protected:
  bool HasRow() const override { return has_row_; }

 private:
  World& w_;
  std::vector<ColumnInfo> cols_ = {ColumnInfo{"x", 4, false}};
  Value v_ = int64_t{1};
  bool done_ = false, has_row_ = false, closed_ = false;
  Status err_;
};

class FakeConn final : public Conn {
 public:
  // Keeps the generation it was made in; bumping World::generation makes every older connection
  // fail from then on.
  explicit FakeConn(World& w) : w_(w), generation_(w.generation.load()) { ++w_.alive; }
  ~FakeConn() override { --w_.alive; }
  Result<std::unique_ptr<Rows>> Query(std::string_view, const std::vector<Value>&,
                                      const QueryOptions&) override {
    // The code is neither of the time-out codes DiedWhileIdle excludes, so a reused connection
    // failing here earns the pool's one retry.
    if (generation_ != w_.generation.load()) {
      broken_ = true;
      return Error("odbc.Error", "Unexpected EOF from the server", "08S01");
    }
    if (w_.fail_with_server_error.load()) {
      return Error("odbc.Error", "Invalid object name 'x'.", "42S02").WithNumber(208);
    }
    return std::unique_ptr<Rows>(std::make_unique<FakeRows>(w_));
  }
  // Goes through Query so the generation check applies; on success the rows are destroyed at once,
  // which ends them.
  Status Ping() override {
    auto r = Query("", {}, {});
    if (!r) return r.error();
    return Status::Ok();
  }
  bool Broken() const override { return broken_; }

 private:
  World& w_;
  const int generation_;
  bool broken_ = false;
};

class FakeConnector final : public Connector {
 public:
  explicit FakeConnector(World& w) : w_(w) {}
  Result<std::unique_ptr<Conn>> Connect() override {
    if (w_.refuse.load()) return Error("odbc.Error", "Unable to connect", "08001");
    ++w_.connects;
    return std::unique_ptr<Conn>(std::make_unique<FakeConn>(w_));
  }

 private:
  World& w_;
};

// Polls every millisecond, about five seconds in all, then checks once more.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

class PoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<Pool> NewPool(PoolOptions o) {
    return std::make_unique<Pool>(std::make_unique<FakeConnector>(w_), o);
  }
  World w_;
};

TEST_F(PoolTest, CallersWaitWhileMaxOpenConnectionsAreInUse) {
  auto pool = NewPool({.max_open = 2, .max_idle = 2});
  auto a = pool->Query("q");
  auto b = pool->Query("q");
  ASSERT_TRUE(a.has_value() && b.has_value());
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto c = pool->Query("q");
    got = c.has_value();
  });
  // The third caller counts its wait once, then blocks in Acquire.
  ASSERT_TRUE(Eventually([&] { return pool->Stats().waits == 1; }));
  EXPECT_FALSE(got.load());
  ASSERT_TRUE((*a)->Close().ok());  // hands its connection over
  t.join();
  EXPECT_TRUE(got.load());
  // The waiter took a's connection from the idle list, so no third connection was made.
  EXPECT_EQ(w_.connects.load(), 2);
  EXPECT_EQ(pool->Stats().open, 2);
}

TEST_F(PoolTest, KeepsAtMostMaxIdleConnections) {
  auto pool = NewPool({.max_open = 0, .max_idle = 1});
  {
    auto a = pool->Query("q");
    auto b = pool->Query("q");
    auto c = pool->Query("q");
    EXPECT_EQ(pool->Stats().in_use, 3);
  }  // rows closed by their destructors
  // The first rows destroyed put their connection on the idle list; with max_idle 1 the other two
  // were closed, so open went from 3 to 1.
  PoolStats s = pool->Stats();
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(w_.alive.load(), 1);
  // The idle connection is reused.
  ASSERT_TRUE(pool->Query("q").has_value());
  EXPECT_EQ(w_.connects.load(), 3);
}

TEST_F(PoolTest, LoweringLimitsClosesIdleConnections) {
  auto pool = NewPool({.max_open = 0, .max_idle = 5});
  { auto a = pool->Query("q"), b = pool->Query("q"), c = pool->Query("q"); }
  EXPECT_EQ(pool->Stats().idle, 3);
  pool->SetMaxOpenConns(2);  // also caps the idle limit
  // max_idle drops from 5 to 2, and the oldest idle connection is closed, taking idle and open
  // from 3 to 2.
  EXPECT_EQ(pool->Stats().idle, 2);
  EXPECT_EQ(w_.alive.load(), 2);
  pool->SetMaxIdleConns(0);
  // With max_idle 0 every idle connection goes.
  EXPECT_EQ(pool->Stats().open, 0);
  EXPECT_EQ(w_.alive.load(), 0);
}

TEST_F(PoolTest, DeadIdleConnectionsAreReplacedOnce) {
  auto pool = NewPool({.max_open = 3, .max_idle = 3});
  { auto a = pool->Query("q"), b = pool->Query("q"); }
  ASSERT_EQ(pool->Stats().idle, 2);
  ++w_.generation;  // the server restarted: both idle connections are dead
  // Attempt 0 reuses the newest idle connection and fails; the remaining idle one is taken off
  // too, and attempt 1 makes the third connect.
  auto r = pool->Query("q");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(w_.connects.load(), 3);
  (void)(*r)->Close();
  PoolStats s = pool->Stats();
  // Only the connection that failed counts; the other dead one was closed without being queried,
  // so its Broken() stayed false.
  EXPECT_EQ(s.discarded, 1);
  EXPECT_EQ(s.open, 1);  // the other dead one went too
  EXPECT_EQ(w_.alive.load(), 1);
}

TEST_F(PoolTest, FailuresOfFreshConnectionsAreNotRetried) {
  auto pool = NewPool({.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(pool->Ping().ok());
  ++w_.generation;
  w_.refuse = true;  // and it is not back yet
  // The reused connection fails and the retry's Connect is refused, so Ping returns the connect
  // error.
  Status s = pool->Ping();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), "08001");
  EXPECT_EQ(pool->Stats().open, 0);
  w_.refuse = false;
  EXPECT_TRUE(pool->Ping().ok());
}

TEST_F(PoolTest, ServerErrorsKeepTheConnection) {
  auto pool = NewPool({.max_open = 1, .max_idle = 1});
  w_.fail_with_server_error = true;
  auto r = pool->Query("q");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().number(), 208);
  // The failure left the connection unbroken, so Release kept it idle.
  EXPECT_EQ(pool->Stats().idle, 1);
  EXPECT_EQ(pool->Stats().discarded, 0);
  EXPECT_EQ(w_.connects.load(), 1);
}

// Rows read to the end hold no connection, whether they are closed at once,
// later or only when destroyed.
TEST_F(PoolTest, RowsGiveTheirConnectionBackWhenTheIterationEnds) {
  // Each pass uses a new pool; its rows die before it at the end of the pass, which leaves busy at
  // 0.
  for (bool fetch_fails : {false, true}) {
    SCOPED_TRACE(fetch_fails ? "the fetch fails" : "read to the end");
    w_.fail_fetch = fetch_fails;
    auto pool = NewPool({.max_open = 1, .max_idle = 1});
    auto read = pool->Query("q");
    ASSERT_TRUE(read.has_value());
    // The Next that answers false ends the rows and hands the connection back.
    while ((*read)->Next()) {
    }
    ASSERT_EQ(pool->Stats().in_use, 0);  // else the next query would wait for good
    EXPECT_EQ(w_.busy.load(), 0);        // the result set ended on its connection first
    auto next = pool->Query("q");
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(pool->Stats().waits, 0);
    // The ended rows still answer, and closing them changes nothing.
    EXPECT_FALSE((*read)->Next());
    EXPECT_EQ((*read)->Err().ok(), !fetch_fails);
    // Returns the status saved when the rows ended, without touching the pool.
    EXPECT_TRUE((*read)->Close().ok());
    EXPECT_EQ(pool->Stats().in_use, 1);
    EXPECT_EQ(pool->Stats().open, 1);
  }
}

TEST_F(PoolTest, CloseWakesWaitersAndRowsMayOutliveThePool) {
  auto pool = NewPool({.max_open = 1, .max_idle = 1});
  auto held = pool->Query("q");
  ASSERT_TRUE(held.has_value());
  std::string waiter_error;
  std::thread t([&] {
    auto r = pool->Query("q");
    if (!r) waiter_error = r.error().message();
  });
  ASSERT_TRUE(Eventually([&] { return pool->Stats().waits == 1; }));
  // Close wakes every waiter, and each one's Acquire loop then fails on closed.
  pool->Close();
  t.join();
  EXPECT_EQ(waiter_error, "sql: database is closed");
  // The destructor's second Close returns at once; held keeps the shared State alive.
  pool.reset();
  EXPECT_EQ(w_.alive.load(), 1);
  ASSERT_TRUE((*held)->Next());
  // The pool is closed, so Release destroys the connection instead of keeping it idle.
  EXPECT_TRUE((*held)->Close().ok());
  EXPECT_EQ(w_.alive.load(), 0);
}

TEST_F(PoolTest, ConcurrentUseNeverExceedsTheOpenLimit) {
  auto pool = NewPool({.max_open = 3, .max_idle = 2});
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        auto r = pool->Query("q");
        if (!r || !(*r)->Next()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // max_busy counts result sets open at once, so it bounds connections in use by the limit of 3.
  EXPECT_LE(w_.max_busy.load(), 3);
  EXPECT_LE(w_.connects.load(), 3 + 8 * 200);
  EXPECT_LE(pool->Stats().idle, 2);
  EXPECT_EQ(pool->Stats().in_use, 0);
}

}  // namespace
}  // namespace zv::db

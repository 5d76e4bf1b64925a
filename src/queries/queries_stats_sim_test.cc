// The query statistics poller and its ID provider through db::Pool and the
// real ODBC driver against the simulator's plan cache, on a manual clock
// that the simulator plays on too: points per family, identifiers equal to
// the digest library's, and no negative, doubled or lost value across
// re-reads, evictions, recompiles, a restart and a server clock that steps
// back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/ident.h"
#include "db/odbc.h"
#include "digest/digest.h"
#include "digest/settings.h"
#include "mssql-sim/server.h"
#include "queries/poller.h"
#include "queries/query_metrics_task.h"

namespace zv::queries {
namespace {

using ::testing::HasSubstr;
namespace sim = ::zv::mssqlsim;

constexpr const char* kMarker = "/*zvopts=sampleexplain*/ ";
const TimePoint kStart = TimePoint(std::chrono::seconds(1'700'000'000));

// The identifier the digest library gives a statement text.
uint64_t DigestID(std::string text) {
  auto d = digest::Digest(std::span<char>(text.data(), text.size()),
                          digest::SqlDigestFlags(digest::AgentDigestFlags().load()));
  return IDFromBytes(d.digest);
}

std::string Q(uint64_t id, const char* what) {
  return fmt::format("host.queries.q.{:016x}.{}", id, what);
}

class RecordingSink final : public DigestSink {
 public:
  OfferStatus Offer(uint64_t id, std::string_view digest) override {
    std::lock_guard<std::mutex> lk(mu_);
    return digests_.emplace(id, std::string(digest)).second ? OfferStatus::kQueued
                                                            : OfferStatus::kSkipped;
  }
  uint64_t DropGeneration() const override { return 0; }
  std::map<uint64_t, std::string> Digests() {
    std::lock_guard<std::mutex> lk(mu_);
    return digests_;
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, std::string> digests_;  // guarded by mu_
};

sim::PlanCacheQuery Plan(std::string text, double perSecond, double perPoll, double workerUs) {
  sim::PlanCacheQuery q;
  q.text = std::move(text);
  q.executions_per_second = perSecond;
  q.executions_per_poll = perPoll;
  q.worker_time_us = workerUs;
  return q;
}

class QueryStatsSimTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ticks_.Close();
    if (run_.joinable()) run_.join();
    if (pool_) pool_->Close();
    if (sim_) sim_->Stop();
  }

  void StartSim(sim::Scenario scenario) {
    clock_.Set(kStart);
    sim::ServerOptions o;
    o.clock = &clock_;
    auto s = sim::Server::Start(o, std::move(scenario));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    sim_ = std::move(*s);
    db::ConnParams p;
    p.host = "127.0.0.1";
    p.port = sim_->port();
    p.user = "zvmon";
    p.password = "secret";
    p.app_name = "zv-mssql-metrics";
    p.login_timeout = std::chrono::seconds(5);
    auto pool = db::OpenPool(p, db::PoolOptions{.max_open = 2, .max_idle = 2});
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pool_ = std::move(*pool);
  }

  void StartPoller(std::chrono::seconds timeout = std::chrono::seconds(5)) {
    PollerOptions o;
    o.statement_timeout = timeout;
    o.marker = kMarker;
    o.host_id = 42;
    o.clock = &clock_;
    o.warn = [this](const std::string& m) {
      std::lock_guard<std::mutex> lk(mu_);
      warnings_.push_back(m);
    };
    o.info = [this](const std::string& m) {
      std::lock_guard<std::mutex> lk(mu_);
      info_.push_back(m);
    };
    o.uptime = [] { return 1000u; };
    run_ = std::thread(
        [this, o] { (void)GetQueryMetrics(samples_, &sink_, ticks_, *pool_, 20000, *state_, o); });
  }

  // One second on: a tick, and the sample it gave (none when the poll
  // failed: then its check-in says Error).
  std::optional<telemetry::Sample> Tick() {
    clock_.Advance(std::chrono::seconds(1));
    const uint32_t second = telemetry::Ts::FromTime(clock_.Now()).seconds();
    EXPECT_TRUE(ticks_.Send(clock_.Now()));
    for (int i = 0; i < 20000; ++i) {
      if (auto s = samples_.TryRecv()) {
        EXPECT_EQ(s->Timestamp.seconds(), second);
        return s;
      }
      if (ticks_.Len() == 0 && state_->Get() == "Error") {
        // The poll failed; the tick is used once the queue is empty again.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (auto s = samples_.TryRecv()) return s;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no sample and no error";
    return std::nullopt;
  }

  static double Point(const telemetry::Sample& s, const std::string& name) {
    auto it = s.Points.find(name);
    return it == s.Points.end() ? 0 : it->second.Value;
  }

  ManualClock clock_;
  std::unique_ptr<sim::Server> sim_;
  std::unique_ptr<db::Pool> pool_;
  SampleQueue samples_{100};
  TickQueue ticks_{1};
  RecordingSink sink_;
  checkin::Registry registry_{clock_};
  std::shared_ptr<checkin::State> state_ =
      registry_.StartWithTimeout("GetQueryMetrics", Duration(0));
  std::thread run_;
  std::mutex mu_;
  std::vector<std::string> warnings_, info_;  // guarded by mu_
};

TEST_F(QueryStatsSimTest, FamiliesCountExactlyThroughEvictionsRecompilesAndARestart) {
  sim::Scenario sc = sim::DefaultScenario();
  // Odd fractions of a second: datetime keeps 1/300 s, the watermark goes
  // back as datetime2(7).
  sc.server.utc_offset = 3600.0047;
  const std::string family = "(@P1 int)SELECT name FROM dbo.Items WHERE id = @P1";
  sc.plan_cache = {Plan(family, 0, 3, 100)};
  sim::PlanCacheQuery late = Plan("SELECT qty FROM dbo.Late WHERE id = 5", 0, 2, 10);
  late.appears_after = 30;
  sim::PlanCacheQuery once = Plan("DELETE FROM dbo.Once WHERE id = 9", 0, 0, 700);
  once.appears_after = 12.3;
  sim::PlanCacheQuery evicted = Plan("UPDATE dbo.Evicted SET n = n + 1", 1, 0, 10);
  evicted.evict_every = 20;
  evicted.evicted_for = 4;
  sim::PlanCacheQuery recompiled = Plan("INSERT INTO dbo.Recompiled VALUES (1)", 1, 0, 10);
  recompiled.recompile_every = 15;
  sim::PlanCacheQuery twice;
  twice.text = "SELECT a FROM dbo.T WHERE b = 1; SELECT a FROM dbo.T WHERE b = 2";
  twice.statements = {"SELECT a FROM dbo.T WHERE b = 1", "SELECT a FROM dbo.T WHERE b = 2"};
  twice.executions_per_poll = 1;
  twice.worker_time_us = 5;
  sc.plan_cache.push_back(late);
  sc.plan_cache.push_back(once);
  sc.plan_cache.push_back(evicted);
  sc.plan_cache.push_back(recompiled);
  sc.plan_cache.push_back(twice);
  sc.plan_cache_extras.own_statements = true;
  sc.plan_cache_extras.invalid_rows = 3;
  sim::FaultDef restart;
  restart.kind = sim::FaultDef::Kind::kRestart;
  restart.at = 50;
  restart.down_for = 2;
  sc.faults.push_back(restart);
  StartSim(std::move(sc));
  StartPoller();

  const uint64_t id = DigestID("SELECT name FROM dbo.Items WHERE id = @P1");
  const uint64_t lateID = DigestID("SELECT qty FROM dbo.Late WHERE id = 5");
  const uint64_t onceID = DigestID("DELETE FROM dbo.Once WHERE id = 9");
  const uint64_t twiceID = DigestID(twice.text);
  const std::set<uint64_t> busy = {DigestID("UPDATE dbo.Evicted SET n = n + 1"),
                                   DigestID("INSERT INTO dbo.Recompiled VALUES (1)")};

  // The first sample counts nothing.
  auto first = Tick();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Point(*first, "host.totals.queries.tput"), 0);
  for (const auto& [name, sp] : first->Points) {
    EXPECT_FALSE(name.starts_with("host.queries.q.")) << name;
  }
  EXPECT_GT(Point(*first, "agents.zv_mssql_metrics.qc.row_count"),
            Point(*first, "agents.zv_mssql_metrics.qc.valid_row_count"));

  std::vector<double> lateTput;
  double onceTput = 0;
  int failed = 0;
  for (int second = 2; second <= 70; ++second) {
    SCOPED_TRACE(second);
    auto s = Tick();
    if (!s) {
      // The restart drops the connections; the polls after it fail until
      // the server is back.
      EXPECT_GE(second, 50);
      EXPECT_LE(second, 54);
      ++failed;
      continue;
    }
    for (const auto& [name, sp] : s->Points) EXPECT_GE(sp.Value, 0) << name;
    if (second < 50 || second > 56) {
      EXPECT_EQ(Point(*s, Q(id, "tput")), 3);
      EXPECT_EQ(Point(*s, Q(id, "time_us")), 300);
      EXPECT_EQ(Point(*s, Q(twiceID, "tput")), 2);  // two statements, once each
    } else {
      // Right after the restart the family is new: counted from zero, once.
      EXPECT_LE(Point(*s, Q(id, "tput")), 4);
    }
    // One execution a second, or those since the restart; never their
    // history again.
    for (uint64_t b : busy) {
      EXPECT_LE(Point(*s, Q(b, "tput")), second < 50 || second > 56 ? 2 : 3)
          << fmt::format("{:016x}", b);
    }
    if (s->Points.contains(Q(lateID, "tput"))) lateTput.push_back(Point(*s, Q(lateID, "tput")));
    // The restart caches it anew, and it runs once more then.
    if (second < 50) onceTput += Point(*s, Q(onceID, "tput"));
  }
  EXPECT_GE(failed, 1);
  // The late family counts from zero: its whole count at first sight (its
  // first execution and the two of that poll), then two a poll.
  ASSERT_GE(lateTput.size(), 15u);
  EXPECT_EQ(lateTput[0], 3);
  EXPECT_EQ(lateTput[1], 2);
  // Run once, then read again for a minute within the margin: counted once.
  EXPECT_EQ(onceTput, 1);
  // Every identifier sent has its digest with the sink; the family's is the
  // text without its declaration.
  auto digests = sink_.Digests();
  ASSERT_TRUE(digests.contains(id));
  std::string expect = "SELECT name FROM dbo.Items WHERE id = @P1";
  auto d = digest::Digest(std::span<char>(expect.data(), expect.size()),
                          digest::SqlDigestFlags(digest::AgentDigestFlags().load()));
  EXPECT_EQ(digests[id], d.digest);
  std::lock_guard<std::mutex> lk(mu_);
  EXPECT_THAT(info_.front(), HasSubstr("GetQueryMetrics MAX(last_execution_time) = "));
}

TEST_F(QueryStatsSimTest, ServerClockSteppingBackLosesNothing) {
  sim::Scenario sc = sim::DefaultScenario();
  sc.server.utc_offset = -5 * 3600;
  sc.server.clock_steps = {sim::ClockStep{20.5, -3600}};
  sc.plan_cache = {Plan("(@P1 int)SELECT name FROM dbo.Items WHERE id = @P1", 0, 3, 100)};
  StartSim(std::move(sc));
  StartPoller();
  const uint64_t id = DigestID("SELECT name FROM dbo.Items WHERE id = @P1");
  ASSERT_TRUE(Tick().has_value());
  double sum = 0;
  int polls = 0;
  for (int second = 2; second <= 40; ++second) {
    auto s = Tick();
    ASSERT_TRUE(s.has_value()) << second;
    ++polls;
    sum += Point(*s, Q(id, "tput"));
    EXPECT_LE(Point(*s, Q(id, "tput")), 6) << second;
  }
  // Three executions per poll, each counted once, though one poll read
  // nothing while the watermark was above the server's clock.
  EXPECT_EQ(sum, 3 * polls);
  std::lock_guard<std::mutex> lk(mu_);
  EXPECT_THAT(info_.back(), HasSubstr("watermark reset"));
}

TEST_F(QueryStatsSimTest, HungPollBecomesAnErrorAndLosesNothing) {
  sim::Scenario sc = sim::DefaultScenario();
  sc.plan_cache = {Plan("(@P1 int)SELECT name FROM dbo.Items WHERE id = @P1", 0, 3, 100)};
  sim::FaultDef slow;
  slow.kind = sim::FaultDef::Kind::kSlow;
  slow.statement = "query_stats";
  slow.at = 4.5;
  slow.until = 5.5;
  slow.delay = 3600;
  sc.faults.push_back(slow);
  StartSim(std::move(sc));
  StartPoller(std::chrono::seconds(1));
  const uint64_t id = DigestID("SELECT name FROM dbo.Items WHERE id = @P1");
  ASSERT_TRUE(Tick().has_value());
  double sum = 0;
  int polls = 0, failed = 0;
  for (int second = 2; second <= 8; ++second) {
    auto s = Tick();
    ++polls;
    if (!s) {
      EXPECT_EQ(second, 5);
      EXPECT_EQ(state_->Get(), "Error");
      ++failed;
      continue;
    }
    EXPECT_EQ(state_->Get(), "OK");
    sum += Point(*s, Q(id, "tput"));
  }
  EXPECT_EQ(failed, 1);
  // The server ran the hung poll's executions too: the next poll counts them.
  EXPECT_EQ(sum, 3 * polls);
  std::lock_guard<std::mutex> lk(mu_);
  ASSERT_FALSE(warnings_.empty());
  EXPECT_THAT(warnings_[0], HasSubstr("GetQueryMetrics error"));
}

TEST_F(QueryStatsSimTest, TaskEntryReportsItsEnd) {
  sim::Scenario sc = sim::DefaultScenario();
  sc.plan_cache = {Plan("SELECT 1 FROM dbo.One", 0, 1, 10)};
  StartSim(std::move(sc));
  auto ticker = runtime::polytick::New(Seconds(1), Seconds(1), clock_);
  QueryMetricsEnv env;
  env.marker = kMarker;
  env.host_id = 42;
  env.samples = &samples_;
  env.poller.clock = &clock_;
  env.poller.warn = [](const std::string&) {};
  env.poller.info = [](const std::string&) {};
  // The pool cannot be opened: the task ends at once with the error.
  env.open = [] { return Result<std::unique_ptr<db::Database>>(Errorf("login failed")); };
  Status why;
  bool ended = false;
  GetQueryMetricsTask(env, registry_, *ticker, sink_, [&](const Status& s) {
    ended = true;
    why = s;
  });
  EXPECT_TRUE(ended);
  EXPECT_FALSE(why.ok());
  EXPECT_FALSE(ticker->IsSubscribed("GetQueryMetrics"));
  // With its pool it runs until the ticker stops, then ends with Ok.
  env.open = [this]() -> Result<std::unique_ptr<db::Database>> {
    db::ConnParams p;
    p.host = "127.0.0.1";
    p.port = sim_->port();
    p.user = "zvmon";
    p.password = "secret";
    auto pool = db::OpenPool(p, db::PoolOptions{.max_open = 2, .max_idle = 2});
    if (!pool) return pool.error();
    return std::unique_ptr<db::Database>(std::move(*pool));
  };
  ended = false;
  std::thread t([&] {
    GetQueryMetricsTask(env, registry_, *ticker, sink_, [&](const Status& s) {
      ended = true;
      why = s;
    });
  });
  clock_.BlockUntilWaiters(1);
  for (int i = 0; i < 20 && !ticker->IsSubscribed("GetQueryMetrics"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  clock_.Advance(std::chrono::seconds(1));
  auto s = samples_.Recv();
  ASSERT_TRUE(s.has_value());
  ticker->Stop();
  t.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(why.ok()) << why.error().message();
}

}  // namespace
}  // namespace zv::queries

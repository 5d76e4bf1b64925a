// The collectors as the agent runs them: each task on its own thread, on a
// ticker of a manual clock, through db::Pool and the real ODBC driver to the
// SQL Server simulator (playing on the same clock), the variables uploader
// to the API stub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "api-stub/stub.h"
#include "api/client.h"
#include "api/events/events_testing.h"
#include "collectors/collectors_testing.h"
#include "collectors/send_vars.h"
#include "collectors/tasks.h"
#include "collectors/variables.h"
#include "db/odbc.h"
#include "mssql-sim/server.h"

namespace zv::collectors {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using testing::Eventually;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kMarker;
using ::testing::SizeIs;
using ::testing::StartsWith;
namespace sim = ::zv::mssqlsim;
using polytick = runtime::polytick::Ticker;

// A whole second, so Second() can count whole seconds from it; the fixture first sets the clock
// 250 ms past it.
const TimePoint kStart = TimePoint(std::chrono::seconds(1'700'000'000));

// The collector a sample came from, by its points.
std::string SourceOf(const telemetry::Sample& s) {
  // An empty sample has no source; otherwise the first point, the smallest key of the Points map,
  // decides which collector prefix the sample belongs to.
  if (s.Points.empty()) return "";
  const std::string& n = s.Points.begin()->first;
  for (const char* p : {"mssql.waiting_tasks.", "mssql.io_pending.", "mssql.buffer_descriptors.",
                        "host.dbs.", "mssql.perf_counters.", "mssql.status."}) {
    if (n.starts_with(p)) return p;
  }
  // Names that match no prefix are returned whole, so an unexpected point shows up as its own
  // source.
  return n;
}

// One prefix for each collector that sends samples; getVars, the seventh task, sends none of
// these.
const std::set<std::string> kAllSources = {"mssql.waiting_tasks.",      "mssql.io_pending.",
                                           "mssql.buffer_descriptors.", "host.dbs.",
                                           "mssql.perf_counters.",      "mssql.status."};

// Scenario files are found under ZV_TEST_SRCDIR, or under the working directory when it is unset.
std::string SrcDir() {
  const char* d = std::getenv("ZV_TEST_SRCDIR");
  return d != nullptr ? d : ".";
}

class SimAgentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Stopping the ticker first lets every task leave its loop, so clearing the jthreads, which
    // joins them, cannot hang; the pool and simulator are closed only after no task can use them.
    if (ticker_) ticker_->Stop();
    tasks_.clear();  // joins
    stop_statements_.reset();
    if (pool_) pool_->Close();
    if (sim_) sim_->Stop();
  }

  void StartSim(sim::Scenario scenario) {
    sim::ServerOptions o;
    o.clock = &clock_;
    // The simulator runs on the test's manual clock, so faults and value changes given in seconds
    // follow Second() rather than real time.
    auto s = sim::Server::Start(o, std::move(scenario));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    sim_ = std::move(*s);
  }

  // The pool and the ticker of the agent, and the collectors' Env.
  void StartAgent(std::string user = "zvmon") {
    db::ConnParams p;
    p.host = "127.0.0.1";
    p.port = sim_->port();
    p.user = std::move(user);
    p.password = "secret";
    p.app_name = "zv-mssql-metrics";
    p.login_timeout = std::chrono::seconds(5);
    // A small pool shared by all seven task threads, which therefore compete for at most three
    // open connections.
    auto pool = db::OpenPool(p, db::PoolOptions{.max_open = 3, .max_idle = 3});
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pool_ = std::move(*pool);
    // The clock is set before the ticker is created, and BlockUntilWaiters waits until the ticker
    // sleeps on the clock, so the first Set in Second() is not missed.
    clock_.Set(kStart + std::chrono::milliseconds(250));
    ticker_ = runtime::polytick::New(Seconds(1), Seconds(1), clock_);
    clock_.BlockUntilWaiters(1);
    env_.db = pool_.get();
    env_.samples = &samples_;
    env_.host_id = 42;
    env_.marker = kMarker;
    env_.clock = &clock_;
    env_.canceller = std::make_shared<db::StatementCanceller>();
    env_.warn = [this](const std::string& msg) {
      std::lock_guard<std::mutex> lk(mu_);
      warnings_.push_back(msg);
    };
    // Uptime is the seconds since kStart plus 1000, so it grows with the manual clock.
    env_.uptime = [this] {
      return static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - kStart).count() + 1000);
    };
    // Cancels in-flight statements once the ticker stops, which
    // StatementsInFlightAreCancelledWhenTheAgentStops relies on.
    stop_statements_ = std::make_unique<StopStatements>(ticker_, env_.canceller);
  }

  void Spawn(std::string name, std::function<void()> f) {
    // The name is recorded for WaitSubscribed; the jthread starts running f at once.
    names_.push_back(std::move(name));
    tasks_.emplace_back(std::move(f));
  }
  // All collectors; "getVars" reads every second unless `with_vars` is
  // false (the test then fills the variables store itself).
  void StartCollectors(bool with_vars = true) {
    if (with_vars) {
      Spawn("getVars", [this] {
        // getVars runs with the argument 1, and its restart hook only counts its calls for
        // SimVarsTest.
        getVarsTask(env_, registry_, *ticker_, vars_, events_, 1, store_,
                    [this] { ++restart_hooks_; });
      });
    }
    Spawn("getOsSysInfo", [this] { getOsSysInfoTask(env_, registry_, *ticker_); });
    Spawn("getOsPerformanceCounters",
          [this] { getOsPerformanceCountersTask(env_, registry_, *ticker_, store_, cache_); });
    Spawn("getWaitCategories", [this] { getWaitCategoriesTask(env_, registry_, *ticker_); });
    Spawn("getIoPending", [this] { getIoPendingTask(env_, registry_, *ticker_); });
    Spawn("getBufferDescriptors", [this] { getBufferDescriptorsTask(env_, registry_, *ticker_); });
    Spawn("getDatabaseMetrics", [this] { getDatabaseMetricsTask(env_, registry_, *ticker_); });
  }
  void WaitSubscribed() {
    // Ticks are sent only to subscribed tasks, so no tick is given before every spawned task has
    // subscribed.
    ASSERT_TRUE(Eventually([&] {
      for (const auto& n : names_) {
        if (!ticker_->IsSubscribed(n)) return false;
      }
      return true;
    }));
  }

  // Moves the clock to the next whole second (a tick) and waits until the
  // collectors in `expect` have sent their sample for it and the tasks in
  // `reported` have reported on their check-in in that second; returns
  // every sample of that second by source.
  std::map<std::string, std::vector<telemetry::Sample>> Second(
      const std::set<std::string>& expect, const std::set<std::string>& reported = {}) {
    // Example: at kStart+250ms the whole-second count is 0, so next is kStart+1s; at exactly
    // kStart+1s it becomes kStart+2s, so each call advances to a new tick.
    const TimePoint now = clock_.Now();
    const TimePoint next =
        kStart + std::chrono::seconds(
                     std::chrono::duration_cast<std::chrono::seconds>(now - kStart).count() + 1);
    clock_.Set(next);
    // The ticker sleeping on the clock again shows it has taken this tick and handed it out.
    clock_.BlockUntilWaiters(1);
    const uint32_t second = telemetry::Ts::FromTime(next).seconds();
    std::map<std::string, std::vector<telemetry::Sample>> got;
    auto complete = [&] {
      while (auto s = samples_.TryRecv()) {
        // A collector whose statement outlasted the second sends late.
        if (s->Timestamp.seconds() != second) {
          late_.push_back(std::move(*s));
          continue;
        }
        got[SourceOf(*s)].push_back(std::move(*s));
      }
      for (const auto& e : expect) {
        if (!got.count(e)) return false;
      }
      for (const auto& t : registry_.Tasks()) {
        // Only tasks named in `reported` must have a check-in stamped with this second; the others
        // are not waited for.
        if (reported.count(t.Name) && t.Ts.seconds() != second) return false;
      }
      return true;
    };
    // On a timeout the message names the second relative to kStart.
    EXPECT_TRUE(Eventually(complete)) << "second " << second - 1'700'000'000u;
    return got;
  }
  // Ticks until every source in `expect` has sent once (tasks start taking
  // ticks once they are running), then lets the stragglers finish.
  void WarmUp(const std::set<std::string>& expect) {
    std::set<std::string> seen;
    auto all_seen = [&] {
      return std::includes(seen.begin(), seen.end(), expect.begin(), expect.end());
    };
    // At most 30 ticks; Within also drains samples arriving after Second() returned, so slow
    // collectors still count as seen.
    for (int i = 0; i < 30 && !all_seen(); ++i) {
      for (const auto& [src, v] : Second({})) seen.insert(src);
      (void)Within([&] {
        while (auto s = samples_.TryRecv()) seen.insert(SourceOf(*s));
        return all_seen();
      });
    }
    ASSERT_TRUE(std::includes(seen.begin(), seen.end(), expect.begin(), expect.end()));
    // After all sources have sent, 200 ms of real time lets stragglers finish; their samples and
    // late_ are then discarded so the measured seconds start clean.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    while (samples_.TryRecv()) {
    }
    late_.clear();
  }
  // Ticks until every task in `tasks` reports on its check-in in the
  // second of the tick.
  void WarmUpReports(const std::set<std::string>& tasks) {
    bool all = false;
    for (int i = 0; i < 30 && !all; ++i) {
      (void)Second({});
      // The clock now stands on the tick just given, so this is the second the check-ins must
      // carry.
      const uint32_t second = telemetry::Ts::FromTime(clock_.Now()).seconds();
      all = Within([&] {
        size_t n = 0;
        for (const auto& t : registry_.Tasks())
          n += tasks.count(t.Name) && t.Ts.seconds() == second;
        return n == tasks.size();
      });
    }
    ASSERT_TRUE(all);
  }
  // Waits a little (real time) for `cond`, for what one tick sets off.
  template <typename F>
  static bool Within(F cond) {
    // The deadline is two seconds of real time; the manual clock does not move while this polls
    // every 2 ms, and the condition is checked once more after the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
  }

  std::vector<std::string> Warnings(std::string_view prefix) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> out;
    for (const auto& w : warnings_) {
      // An empty prefix matches every warning.
      if (w.starts_with(prefix)) out.push_back(w);
    }
    return out;
  }
  std::string CheckinStatus(const std::string& name) {
    for (const auto& t : registry_.Tasks()) {
      if (t.Name == name) return t.Status;
    }
    // An unknown task gives an empty status.
    return "";
  }

  ManualClock clock_{kStart};
  std::unique_ptr<sim::Server> sim_;
  std::unique_ptr<db::Pool> pool_;
  std::shared_ptr<polytick> ticker_;
  std::unique_ptr<StopStatements> stop_statements_;
  checkin::Registry registry_{clock_};
  // Bounded queues; the sizes are the capacities passed to each queue.
  SampleQueue samples_{400};
  VarsQueue vars_{10};
  EventQueue events_{40};
  VarsStore store_;
  CounterNameCache cache_;
  VarsUploads uploads_;
  // Samples that arrived in a later second than their timestamp, collected by Second().
  std::vector<telemetry::Sample> late_;
  Env env_;
  std::atomic<int> restart_hooks_{0};
  std::mutex mu_;
  std::vector<std::string> warnings_;  // guarded by mu_
  std::vector<std::string> names_;
  // Declared last, so the jthreads are destroyed, and joined, before the members their tasks use.
  std::vector<std::jthread> tasks_;
};

TEST_F(SimAgentTest, OneSamplePerWholeSecondFromEveryCollector) {
  StartSim(sim::DefaultScenario());
  StartAgent();
  StartCollectors();
  WaitSubscribed();
  WarmUp(kAllSources);
  // Statements from the warm-up are dropped, so the marker check below covers only the five
  // measured seconds.
  sim_->ClearStatements();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Every source sends once per second, and getVars must report in each of these seconds too.
    auto got = Second(kAllSources, {"getVars"});
    for (const auto& src : kAllSources) EXPECT_THAT(got[src], SizeIs(1)) << src;
    auto point = [&](const std::string& src, const std::string& name) -> telemetry::Specimen {
      auto it = got[src][0].Points.find(name);
      EXPECT_NE(it, got[src][0].Points.end()) << name;
      return it == got[src][0].Points.end() ? telemetry::Specimen{} : it->second;
    };
    EXPECT_EQ(point("mssql.waiting_tasks.", "mssql.waiting_tasks.count").Type, 'd');
    EXPECT_GT(point("mssql.waiting_tasks.", "mssql.waiting_tasks.time_us").Value, 1e9);
    EXPECT_EQ(point("mssql.buffer_descriptors.", "mssql.buffer_descriptors.data_page.count").Type,
              'g');
    EXPECT_EQ(point("host.dbs.", "host.dbs.sales.reads.tput").Type, 'd');
    EXPECT_GT(point("host.dbs.", "host.dbs.sales.reads.bytes").Value, 0);
    EXPECT_EQ(point("mssql.status.", "mssql.status.scheduler_count").Value, 8);
    EXPECT_EQ(point("mssql.status.", "mssql.status.process_user_time_ms").Type, 'd');
    // Counters per database add up to the server's total once, not twice.
    const double transactions =
        point("mssql.perf_counters.", "mssql.perf_counters.databases.transactions").Value;
    EXPECT_NEAR(transactions, 9.1e8, 9.1e8 * 0.001);
    // Waits are counted by the waits started, not mixed with milliseconds.
    EXPECT_NEAR(
        point("mssql.perf_counters.", "mssql.perf_counters.wait_statistics.lock_waits").Value,
        7.2e4, 100);
    auto bytes =
        point("mssql.perf_counters.", "mssql.perf_counters.memory_node.target_node_memory.bytes");
    // The raw value is scaled by 1024 into the .bytes point and stays a gauge.
    EXPECT_EQ(bytes.Value, 58720256.0 * 1024);
    EXPECT_EQ(bytes.Type, 'g');
  }
  // Every statement the agent sent carries the marker comment; the driver's
  // own session settings are not the agent's.
  int agent_statements = 0;
  for (const auto& r : sim_->Statements()) {
    // Only batches and RPCs are statements; other record kinds are skipped.
    if (r.kind != "batch" && r.kind != "rpc") continue;
    if (r.text.size() >= 4 && (r.text.starts_with("set ") || r.text.starts_with("SET "))) continue;
    EXPECT_THAT(r.text, StartsWith(kMarker));
    ++agent_statements;
  }
  // Seven tasks over five seconds give at least 35 marked statements.
  EXPECT_GE(agent_statements, 5 * 7);
  // No collector may overrun its second in the default scenario.
  EXPECT_THAT(late_, IsEmpty());
  EXPECT_THAT(Warnings(""), IsEmpty());
  for (const char* t :
       {"getWaitCategories", "getIoPending", "getBufferDescriptors", "getDatabaseMetrics",
        "getOsPerformanceCounters", "getOsSysInfo", "getVars"}) {
    EXPECT_EQ(CheckinStatus(t), "OK") << t;
  }
}

TEST_F(SimAgentTest, HostileNamesAndValues) {
  auto sc = sim::LoadScenarioFile(SrcDir() + "/tools/mssql-sim/scenarios/hostile-names.json");
  ASSERT_TRUE(sc.has_value()) << sc.error().message();
  StartSim(std::move(*sc));
  StartAgent();
  // With getVars not started, the store is filled by hand; the performance-counter task waits for
  // variables, as the permission test shows.
  store_.SetVars({{"Edition", "Developer Edition (64-bit)"}});
  StartCollectors(/*with_vars=*/false);
  WaitSubscribed();
  const std::set<std::string> sending = {"mssql.waiting_tasks.", "host.dbs.",
                                         "mssql.perf_counters.", "mssql.status."};
  WarmUp(sending);
  auto got = Second(sending);
  EXPECT_FALSE(got.count("mssql.io_pending."));          // all zero
  EXPECT_FALSE(got.count("mssql.buffer_descriptors."));  // no rows
  auto names = [](const telemetry::Sample& s) {
    std::map<std::string, double> m;
    for (const auto& [k, v] : s.Points) m[k] = v.Value;
    return m;
  };
  // A 60-character wait type name, which must pass through unchanged.
  const std::string long_type(60, 'x');
  EXPECT_EQ(names(got["mssql.waiting_tasks."][0]),
            (std::map<std::string, double>{
                {"mssql.waiting_tasks.preemptive_os_writefile_gather.count", 10},
                {"mssql.waiting_tasks.preemptive_os_writefile_gather.time_us", 25000},
                {"mssql.waiting_tasks.lck_m_x.count", 2},
                {"mssql.waiting_tasks.lck_m_x.time_us", 1000},
                {"mssql.waiting_tasks.wait_ber_.count", 1},
                {"mssql.waiting_tasks.wait_ber_.time_us", 2000},
                {"mssql.waiting_tasks." + long_type + ".count", 1},
                {"mssql.waiting_tasks." + long_type + ".time_us", 1000},
                {"mssql.waiting_tasks.count", 17},
                {"mssql.waiting_tasks.time_us", 30000}}));
  EXPECT_EQ(names(got["host.dbs."][0]),
            (std::map<std::string, double>{{"host.dbs.sales_db.stall_us", 3000},
                                           {"host.dbs.sales_db.reads.tput", 30},
                                           {"host.dbs.sales_db.reads.bytes", 300},
                                           {"host.dbs.sales_db.reads.stall_us", 3000},
                                           {"host.dbs.sales_db.writes.tput", 5},
                                           {"host.dbs.sales_db.writes.bytes", 50},
                                           {"host.dbs.sales_db.writes.stall_us", 1000}}));
  EXPECT_EQ(names(got["mssql.perf_counters."][0]),
            (std::map<std::string, double>{
                {"mssql.perf_counters.databases.data_files_size.bytes", 2048}}));
  EXPECT_EQ(names(got["mssql.status."][0]),
            (std::map<std::string, double>{{"mssql.status.ms_ticks", 12345}}));
  EXPECT_THAT(Warnings("getOsPerformanceCounters"),
              Contains("getOsPerformanceCounters error (): unsupported cntr_type 1073874176"));
  for (const char* t : {"getWaitCategories", "getIoPending", "getBufferDescriptors",
                        "getDatabaseMetrics", "getOsPerformanceCounters", "getOsSysInfo"}) {
    EXPECT_EQ(CheckinStatus(t), "OK") << t;
  }
}

TEST_F(SimAgentTest, EmptyAnswers) {
  auto sc = sim::LoadScenarioFile(SrcDir() + "/tools/mssql-sim/scenarios/hostile-empty.json");
  ASSERT_TRUE(sc.has_value()) << sc.error().message();
  StartSim(std::move(*sc));
  StartAgent();
  store_.SetVars({{"Edition", "Developer Edition (64-bit)"}});
  StartCollectors(/*with_vars=*/false);
  WaitSubscribed();
  // Nothing is ever sent; the ticks still reach every collector.
  const std::set<std::string> tasks = {"getWaitCategories",        "getIoPending",
                                       "getBufferDescriptors",     "getDatabaseMetrics",
                                       "getOsPerformanceCounters", "getOsSysInfo"};
  // Nothing is ever sent here, so the warm-up waits for check-in reports instead of samples.
  WarmUpReports(tasks);
  // Five more ticks must not add a second warning to either list below.
  for (int i = 0; i < 5; ++i) (void)Second({}, tasks);
  EXPECT_EQ(samples_.Len(), 0u);
  EXPECT_THAT(Warnings("getWaitCategories"),
              ::testing::ElementsAre("getWaitCategories error (): no waits"));
  EXPECT_THAT(Warnings("getOsPerformanceCounters"),
              ::testing::ElementsAre("getOsPerformanceCounters error (): getOsPerformanceCounters "
                                     "didn't find any counter"));
  EXPECT_THAT(Warnings("getOsSysInfo"), IsEmpty());
  EXPECT_THAT(Warnings("getIoPending"), IsEmpty());
  for (const char* t : {"getWaitCategories", "getIoPending", "getBufferDescriptors",
                        "getDatabaseMetrics", "getOsPerformanceCounters"}) {
    EXPECT_EQ(CheckinStatus(t), "OK") << t;
  }
}

TEST_F(SimAgentTest, ALoginWithoutViewServerStateKeepsTheAgentRunning) {
  sim::Scenario sc = sim::DefaultScenario();
  // Inserted first in the list of logins; the agent logs in as this user without VIEW SERVER
  // STATE.
  sc.logins.insert(sc.logins.begin(), sim::LoginDef{.user = "limited", .view_server_state = false});
  StartSim(std::move(sc));
  StartAgent("limited");
  StartCollectors();
  WaitSubscribed();
  // Seventy seconds: every collector keeps failing, and says so twice.
  const std::set<std::string> failing = {"getWaitCategories",    "getIoPending",
                                         "getBufferDescriptors", "getDatabaseMetrics",
                                         "getOsSysInfo",         "getVars"};
  WarmUpReports(failing);
  while (clock_.Now() < kStart + std::chrono::seconds(70)) (void)Second({}, failing);
  // No statement may still be running before the results are counted.
  ASSERT_TRUE(Eventually([&] { return sim_->ExecutingRequests() == 0; }));
  EXPECT_EQ(samples_.Len(), 0u);
  const Error denied = testing::PermissionDenied();
  for (const char* t : {"getWaitCategories", "getIoPending", "getBufferDescriptors",
                        "getDatabaseMetrics", "getOsSysInfo", "getVars"}) {
    SCOPED_TRACE(t);
    auto lines = Warnings(std::string(t) + " error");
    ASSERT_THAT(lines, SizeIs(2));
    EXPECT_THAT(lines[0],
                AllOf(StartsWith(std::string(t) + " error (" + testing::LoggedKey(denied) + "): "),
                      HasSubstr("VIEW SERVER STATE permission was denied on object "
                                "'server', database 'master'."),
                      HasSubstr("native error 300")));
    EXPECT_EQ(CheckinStatus(t), "Error");
  }
  // Without variables the counters never start, and do not hold up the stop.
  EXPECT_EQ(CheckinStatus("getOsPerformanceCounters"), "Started");
  // The failing tasks keep running: none has left the ticker.
  for (const auto& n : names_) EXPECT_TRUE(ticker_->IsSubscribed(n)) << n;
}

TEST_F(SimAgentTest, AFailingStatementStaysWithItsCollector) {
  sim::Scenario sc = sim::DefaultScenario();
  sim::FaultDef f;
  f.kind = sim::FaultDef::Kind::kError;
  f.statement = "waits";
  // The fault is active from 10 s to 70 s of the shared clock.
  f.at = 10;
  f.until = 70;
  f.error = sim::ServerMessage{1222, 1, 16, "Lock request time out period exceeded.", "", "", 1};
  sc.faults.push_back(f);
  StartSim(std::move(sc));
  StartAgent();
  StartCollectors();
  WaitSubscribed();
  WarmUp(kAllSources);
  std::set<std::string> others = kAllSources;
  others.erase("mssql.waiting_tasks.");
  int waits_seconds = 0;
  while (clock_.Now() < kStart + std::chrono::seconds(75)) {
    // The other five sources must send every second while the waits statement fails.
    auto got = Second(others);
    for (const auto& src : others) EXPECT_THAT(got[src], SizeIs(1)) << src;
    waits_seconds += got.count("mssql.waiting_tasks.") > 0;
  }
  // Once when the fault starts; a second line only if it outlasts the minute.
  EXPECT_THAT(Warnings("getWaitCategories"), SizeIs(AllOf(::testing::Ge(1u), ::testing::Le(2u))));
  // Waits samples arrive only outside the fault window, in the seconds between warm-up and 10 s
  // and between 70 s and 75 s.
  EXPECT_GE(waits_seconds, 4);  // before and after the fault
  EXPECT_LE(waits_seconds, 16);
  // Once the fault has ended, the check-in is back to OK.
  EXPECT_EQ(CheckinStatus("getWaitCategories"), "OK");
}

TEST_F(SimAgentTest, ASlowBufferStatementIsPacedAndDelaysNoOne) {
  sim::Scenario sc = sim::DefaultScenario();
  sim::FaultDef f;
  f.kind = sim::FaultDef::Kind::kSlow;
  f.statement = "buffer_descriptors";
  f.at = 0;
  // Each buffer-descriptor statement is delayed by half a second.
  f.delay = 0.5;
  sc.faults.push_back(f);
  StartSim(std::move(sc));
  StartAgent();
  // Capture starts before the collectors, so the info line about the slow statement is caught.
  eventreporter::testing::LogCapture logs(log::kInfo);
  StartCollectors();
  WaitSubscribed();
  std::set<std::string> others = kAllSources;
  others.erase("mssql.buffer_descriptors.");
  WarmUp(others);
  std::vector<uint32_t> buffer_runs;
  for (int i = 0; i < 60; ++i) {
    auto got = Second(others);
    for (const auto& src : others) EXPECT_THAT(got[src], SizeIs(1)) << src;
    // On-time runs come from `got`; runs stamped with an earlier second are picked up from late_
    // below.
    for (const auto& s : got["mssql.buffer_descriptors."])
      buffer_runs.push_back(s.Timestamp.seconds());
  }
  for (const auto& s : late_) {
    if (SourceOf(s) == "mssql.buffer_descriptors.") buffer_runs.push_back(s.Timestamp.seconds());
  }
  // Each run waits for the clock's next second (or more, as the test moves
  // the clock on): a cost of a second or more, so ten seconds or more
  // between runs, while the others went on every second.
  std::sort(buffer_runs.begin(), buffer_runs.end());
  EXPECT_THAT(buffer_runs, SizeIs(AllOf(::testing::Ge(1u), ::testing::Le(7u))));
  for (size_t i = 1; i < buffer_runs.size(); ++i)
    EXPECT_GE(buffer_runs[i] - buffer_runs[i - 1], 10u);
  // The slow statement is logged once, not on every run.
  EXPECT_THAT(logs.Matching("getBufferDescriptors: the statement took"), SizeIs(1));
}

TEST_F(SimAgentTest, StatementsInFlightAreCancelledWhenTheAgentStops) {
  sim::Scenario sc = sim::DefaultScenario();
  sim::FaultDef f;
  f.kind = sim::FaultDef::Kind::kSlow;
  f.statement = "*";
  f.at = 0;
  // Every statement is delayed by an hour, so every task stays blocked inside its statement.
  f.delay = 3600;
  sc.faults.push_back(f);
  StartSim(std::move(sc));
  StartAgent();
  StartCollectors();
  WaitSubscribed();
  (void)Second({});
  // At least three statements must be executing before the stop, so the cancellation has something
  // to act on.
  ASSERT_TRUE(Eventually([&] { return sim_->ExecutingRequests() >= 3; }));
  const auto before = std::chrono::steady_clock::now();
  ticker_->Stop();
  tasks_.clear();  // every task ends
  // Joining every task must take well under the statements' one-hour delay, which requires the
  // in-flight statements to be cancelled.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  EXPECT_THAT(sim_->Statements(),
              Contains(::testing::Field(&sim::StatementRecord::kind, std::string("attention"))));
  // Statements cancelled because the agent stops produce no warning.
  EXPECT_THAT(Warnings(""), IsEmpty());
}

class SimVarsTest : public SimAgentTest {
 protected:
  // The API stub must be up before any test starts the uploader.
  void SetUp() override { ASSERT_TRUE(stub_.Start().ok()); }
  void TearDown() override {
    // The base TearDown joins the tasks first, so the uploader is done before the stub stops.
    SimAgentTest::TearDown();
    stub_.Stop();
  }
  std::vector<apistub::RecordedRequest> Uploads() const {
    std::vector<apistub::RecordedRequest> out;
    for (auto& r : stub_.Requests()) {
      // Only requests to the variables path of host 42, the fixture's host_id.
      if (r.path == "/api/v2/hosts/42/variables") out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<api::Event> Events() {
    std::vector<api::Event> out;
    while (auto e = events_.TryRecv()) out.push_back(std::move(*e));
    return out;
  }

  apistub::ApiStub stub_{apistub::ApiStub::Options{}};
};

TEST_F(SimVarsTest, UploadsChangeEventsAndARestart) {
  sim::Scenario sc = sim::DefaultScenario();
  // "max degree of parallelism" goes from 8 to 4 at 30 s; the server
  // restarts at 60 s.
  for (auto& st : sc.statements) {
    if (st.name != "configurations_scoped") continue;
    for (auto& row : st.rows) {
      // The "max degree of parallelism" value in row[1] becomes a change cell: 8 until 30 s, then
      // 4.
      if (row[0].literal == sim::Value(std::string("max degree of parallelism"))) {
        row[1].kind = sim::CellDef::Kind::kChange;
        row[1].literal = sim::Value(int64_t{8});
        row[1].after = sim::Value(int64_t{4});
        row[1].at = 30;
      }
    }
  }
  sim::FaultDef restart;
  restart.kind = sim::FaultDef::Kind::kRestart;
  restart.at = 60;
  sc.faults.push_back(restart);
  StartSim(std::move(sc));
  StartAgent();
  auto client = api::NewClient("tok", api::ClientOptions{.base_uri = stub_.BaseURI()});
  Spawn("getVars", [this] {
    getVarsTask(env_, registry_, *ticker_, vars_, events_, 1, store_, [this] { ++restart_hooks_; });
  });
  std::atomic<int> draws{0};
  // The client is captured by value, so the task holds its own reference to it.
  Spawn("SendVarsToAPI", [this, client, &draws] {
    SendVarsToAPITask(vars_, ReportVarsWith(client), 42, *ticker_, registry_, uploads_,
                      SendVarsOptions{.draw = [&draws] {
                        ++draws;
                        return 0;
                      }});
  });
  WaitSubscribed();
  // The first period: the whole set, no event, sent five ticks later.
  for (int i = 0; i < 10 && draws.load() == 0; ++i) {
    (void)Second({});
    (void)Within([&] { return draws.load() == 1; });
  }
  ASSERT_EQ(draws.load(), 1);
  // Four more ticks without an upload; the fifth sends it.
  for (int i = 0; i < 4; ++i) (void)Second({});
  EXPECT_THAT(Uploads(), IsEmpty());
  (void)Second({});
  ASSERT_TRUE(Eventually([&] { return Uploads().size() == 1; }));
  auto first = Uploads()[0];
  EXPECT_EQ(first.method, "PUT");
  EXPECT_EQ(first.json["max degree of parallelism"], "8");
  EXPECT_EQ(first.json["Edition"], "Developer Edition (64-bit)");
  EXPECT_TRUE(first.json.contains("sqlserver_start_time_ms_ticks"));
  // The first upload carries the whole set of variables, more than 60 of them.
  EXPECT_GT(first.json.size(), 60u);
  EXPECT_THAT(Events(), IsEmpty());

  // The change at 30 s: one event, and the set goes up again.
  while (clock_.Now() < kStart + std::chrono::seconds(40)) (void)Second({}, {"getVars"});
  ASSERT_TRUE(Eventually([&] { return Uploads().size() == 2; }));
  EXPECT_EQ(Uploads()[1].json["max degree of parallelism"], "4");
  auto changes = Events();
  ASSERT_THAT(changes, SizeIs(1));
  EXPECT_EQ(changes[0].Type, "Database Configuration Change");
  EXPECT_EQ(changes[0].Message, "max degree of parallelism: '8' -> '4'");
  EXPECT_EQ(changes[0].Host, 42u);

  // The restart at 60 s: one event with both uptimes, no change events,
  // and the hook half a second later.
  const std::string old_ticks = Uploads()[1].json["sqlserver_start_time_ms_ticks"];
  while (clock_.Now() < kStart + std::chrono::seconds(58)) (void)Second({}, {"getVars"});
  // Ticks stop when the hook has run or getVars has unsubscribed, and at 65 s at the latest.
  while (clock_.Now() < kStart + std::chrono::seconds(65) && restart_hooks_ == 0) {
    (void)Second({});
    (void)Within([&] { return restart_hooks_.load() > 0 || !ticker_->IsSubscribed("getVars"); });
  }
  (void)Second({});  // half a second after the event, and more
  ASSERT_TRUE(Eventually([&] { return restart_hooks_.load() == 1; }));
  EXPECT_EQ(restart_hooks_.load(), 1);
  auto restart_events = Events();
  ASSERT_THAT(restart_events, SizeIs(1));
  EXPECT_EQ(restart_events[0].Type, "Database Server Restart");
  EXPECT_EQ(restart_events[0].Level, "warn");
  EXPECT_THAT(
      restart_events[0].Message,
      StartsWith("MSSQL server restart or failover: uptime changed from " + old_ticks + " to "));
  // The last word of the message is the new value, which must differ from the old one.
  EXPECT_NE(restart_events[0].Message.substr(restart_events[0].Message.rfind(' ') + 1), old_ticks);
  // After the restart getVars ends its task normally.
  EXPECT_EQ(CheckinStatus("getVars"), "ExitedOK");
}

}  // namespace
}  // namespace zv::collectors

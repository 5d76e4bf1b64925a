/*
 * Tests the variables helpers and the getVars worker against a fake database, with ticks queued in
 * advance and then closed. Helper tests check the paren skipper, the exact statements and the
 * quoting of the existence check. VarsTest answers the static, existence and periodic statements,
 * runs getVars over a given number of ticks and drains the variables and events queues to compare
 * them. VarsTaskTest runs the whole task on a ticker driven by a manual clock to time the restart
 * hook.
 */
#include "collectors/variables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <regex>
#include <thread>

#include "api/events/events_testing.h"
#include "collectors/collectors_testing.h"

namespace zv::collectors {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kMarker;
using testing::kTick;
using ::testing::SizeIs;
using V = db::Value;

// The statement TableOrViewExists builds for sys.database_scoped_configurations once both names
// are bracket-quoted.
const char* const kExists =
    "SELECT 1 WHERE OBJECT_ID(N'[sys].[database_scoped_configurations]') IS NOT NULL";

// Traced through the depth count: "(a))" closes at index 2 and gives 3, extra ")" after that are
// never looked at, and "((a)" ends at depth 1 and gives 0.
TEST(VarsHelpersTest, SkipOutermostParens) {
  struct Case {
    const char* text;
    size_t want;
  } cases[] = {{"(a)b", 3}, {"((a))x", 5}, {"()", 2}, {"(a)(b)", 3}, {"a(b", 0},
               {"(a", 0},   {"(", 0},      {"", 0},   {"((a)", 0},   {"(a))", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SkipOutermostParens(c.text), c.want);
  }
}

TEST(VarsHelpersTest, Statements) {
  const std::string s = StaticVarsStatement();
  EXPECT_THAT(s, ::testing::StartsWith(
                     "SELECT 'BuildClrVersion' AS Property, SERVERPROPERTY('BuildClrVersion') AS "
                     "Value\nUNION ALL\nSELECT 'Collation', SERVERPROPERTY('Collation')\nUNION "
                     "ALL\n"));
  EXPECT_THAT(s, ::testing::EndsWith("\nUNION ALL\nSELECT 'FilestreamEffectiveLevel', "
                                     "SERVERPROPERTY('FilestreamEffectiveLevel')"));
  size_t unions = 0;
  for (size_t at = s.find("\nUNION ALL\n"); at != std::string::npos;
       at = s.find("\nUNION ALL\n", at + 1)) {
    ++unions;
  }
  // With 44 properties joined by one separator each, there are 43 separators.
  EXPECT_EQ(unions, 43u);  // 44 properties

  const std::string periodic =
      "SELECT name, value_in_use FROM sys.configurations UNION SELECT k, v FROM "
      "sys.dm_os_sys_info UNPIVOT (v FOR k IN (cpu_count, stack_size_in_bytes, os_error_mode, "
      "os_priority_class, max_workers_count, scheduler_count, affinity_type, "
      "virtual_machine_type)) u UNION SELECT k, v FROM sys.dm_os_sys_info UNPIVOT (v FOR k IN "
      "(sqlserver_start_time_ms_ticks)) v";
  EXPECT_EQ(PeriodicVarsStatement(false), periodic);
  EXPECT_EQ(PeriodicVarsStatement(true),
            periodic +
                " UNION SELECT k, v FROM (SELECT * FROM (SELECT name AS k, "
                "TRY_CAST(IIF(value='OFF', '0', IIF(value='ON', '1', value)) AS INT) AS v FROM "
                "sys.database_scoped_configurations) AS u WHERE u.v IS NOT NULL) AS w");
}

class VarsTest : public testing::CollectorTest {
 protected:
  // The server's settings as the periodic statement returns them, one map
  // per call (the last one repeats).
  void ServerSettings(std::vector<std::vector<std::vector<V>>> per_call, bool scoped = true) {
    db_.SetHandler(kMarker + PeriodicVarsStatement(scoped), [this, per_call](const auto&) {
      // periodic_calls_ is atomic because the tests read it after the worker returns and across
      // the task thread of VarsTaskTest.
      size_t n = periodic_calls_++;
      return db::FakeResult::Of({"name", "value_in_use"},
                                per_call[std::min(n, per_call.size() - 1)]);
    });
  }
  void Statics() {
    // InstanceName answers NULL so the tests can see that NULL properties never reach the set.
    Answer(StaticVarsStatement(), {"Property", "Value"},
           {{V(std::string("Edition")), V(std::string("Developer Edition (64-bit)"))},
            {V(std::string("InstanceName")), V()},
            {V(std::string("ProductVersion")), V(std::string("16.0.4135.4"))}});
    // A row with 1 makes TableOrViewExists true, so getVars uses the statement with scoped
    // settings.
    Answer(kExists, {""}, {{V(int64_t{1})}});
  }

  // Ticks are 60 s apart from kTick, and the queue is closed after them, so getVars returns
  // kStopped once they are used up unless it sees a restart first.
  VarsOutcome Run(int ticks, int period = 60) {
    TickQueue t(static_cast<size_t>(ticks));
    for (int i = 0; i < ticks; ++i) (void)t.TrySend(kTick + std::chrono::seconds(60 * i));
    t.Close();
    auto state = State("getVars");
    return getVars(env_, vars_, events_, sub_, t, period, *state, store_);
  }

  std::vector<Vars> Queued() {
    std::vector<Vars> out;
    while (auto v = vars_.TryRecv()) out.push_back(std::move(*v));
    return out;
  }
  std::vector<api::Event> Events() {
    std::vector<api::Event> out;
    while (auto e = events_.TryRecv()) out.push_back(std::move(*e));
    return out;
  }

  static std::vector<V> Row(const char* name, V value) {
    return {V(std::string(name)), std::move(value)};
  }

  // Captures info lines so the tests can match "variable " and restart lines.
  eventreporter::testing::LogCapture logs_{log::kInfo};
  std::atomic<size_t> periodic_calls_{0};
  VarsQueue vars_{10};
  // Capacity 40 leaves room for every event the tests expect. One test fills it on purpose.
  EventQueue events_{40};
  testing::FakeSubscriber sub_{"getVars"};
  VarsStore store_;
};

// The UUID pattern checks the version digit 4 and a variant digit of 8, 9, a or b, the digits
// RandomUUID writes.
void ExpectEventShape(const api::Event& e, uint32_t second) {
  EXPECT_EQ(e.Start.seconds(), second);
  EXPECT_EQ(e.Host, 77u);
  EXPECT_TRUE(std::regex_match(
      e.UUID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << e.UUID;
}

// Ticks fall at 0, 60 and 120 s after kTick. The first read yields the set without events, the
// repeat at 60 s changes nothing and queues nothing, and the read at 120 s yields two events and a
// second full set.
TEST_F(VarsTest, FirstPeriodSendsEverythingWithoutEventsAndChangesRaiseOneEventEach) {
  Statics();
  const auto before = std::vector<std::vector<V>>{
      Row("max degree of parallelism", V(std::string("8"))),
      Row("cost threshold for parallelism", V(int64_t{50})),
      Row("sqlserver_start_time_ms_ticks", V(std::string("1000"))),
      Row("Edition", V(std::string("periodic, replaced by the static value"))),
      Row("a NULL value", V()),
      Row("", V(std::string("an empty name"))),
  };
  auto after = before;
  after[0] = Row("max degree of parallelism", V(std::string("4")));
  after.push_back(Row("MAXDOP", V(std::string("0"))));
  ServerSettings({before, before, after});

  EXPECT_EQ(Run(3), VarsOutcome::kStopped);
  EXPECT_THAT(sub_.Periods(), ElementsAre(std::pair(60, 0)));
  // The periodic Edition row is replaced by the static value, the NULL value and the empty name
  // are dropped, the integer 50 arrives as "50", and the NULL InstanceName is absent.
  const Vars first = {{"Edition", "Developer Edition (64-bit)"},
                      {"ProductVersion", "16.0.4135.4"},
                      {"cost threshold for parallelism", "50"},
                      {"max degree of parallelism", "8"},
                      {"sqlserver_start_time_ms_ticks", "1000"}};
  Vars second = first;
  second["max degree of parallelism"] = "4";
  second["MAXDOP"] = "0";
  // The whole set each time something changed: the first period and the third.
  EXPECT_THAT(Queued(), ElementsAre(first, second));
  EXPECT_EQ(store_.TryGetVars(), second);

  auto events = Events();
  ASSERT_THAT(events, SizeIs(2));
  EXPECT_EQ(events[0].Type, "Database Configuration Change");
  EXPECT_EQ(events[0].Level, "info");
  EXPECT_EQ(events[0].Message, "MAXDOP: '' -> '0'");
  EXPECT_EQ(events[1].Message, "max degree of parallelism: '8' -> '4'");
  // The third tick falls at kTick plus 120 s, which is 1'700'000'120.
  ExpectEventShape(events[1], 1'700'000'120u);
  EXPECT_NE(events[0].UUID, events[1].UUID);
  EXPECT_THAT(logs_.Matching("variable "),
              ElementsAre(eventreporter::testing::LogLine{"INFO", "variable MAXDOP: '' -> '0'"},
                          eventreporter::testing::LogLine{
                              "INFO", "variable max degree of parallelism: '8' -> '4'"}));
  EXPECT_EQ(CheckinStatus("getVars"), "OK");
  EXPECT_EQ(db_.OpenRows(), 0);
  // The fixed properties are read once.
  int static_reads = 0;
  // Counts calls of the static statement and checks that every statement ran with
  // kVarsStatementTimeout.
  for (const auto& c : db_.Calls()) {
    static_reads += c.query == kMarker + StaticVarsStatement();
    EXPECT_EQ(c.options.timeout, kVarsStatementTimeout);
  }
  EXPECT_EQ(static_reads, 1);
}

// The second read changes the start value, so the worker returns before the third tick and no
// change event is raised for the parallelism setting of that read.
TEST_F(VarsTest, ARestartRaisesOneEventAndEndsTheTask) {
  Statics();
  ServerSettings({{Row("sqlserver_start_time_ms_ticks", V(std::string("1000"))),
                   Row("max degree of parallelism", V(std::string("8")))},
                  {Row("sqlserver_start_time_ms_ticks", V(std::string("2000"))),
                   Row("max degree of parallelism", V(std::string("4")))}});
  EXPECT_EQ(Run(3), VarsOutcome::kRestart);
  EXPECT_EQ(periodic_calls_.load(), 2u);
  auto events = Events();
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_EQ(events[0].Type, "Database Server Restart");
  EXPECT_EQ(events[0].Level, "warn");
  EXPECT_EQ(events[0].Message,
            "MSSQL server restart or failover: uptime changed from 1000 to 2000");
  // The event carries the second tick's time, kTick plus 60 s.
  ExpectEventShape(events[0], 1'700'000'060u);
  EXPECT_THAT(Queued(), SizeIs(1));  // the first period only
  EXPECT_THAT(logs_.Matching("MSSQL server restart"), SizeIs(1));
  EXPECT_THAT(logs_.Matching("variable "), IsEmpty());
}

// The second read has no start value, so new_ticks is empty and the change of the other setting is
// reported as a plain change.
TEST_F(VarsTest, StartTicksThatVanishAreNoRestart) {
  Statics();
  ServerSettings({{Row("sqlserver_start_time_ms_ticks", V(std::string("1000"))),
                   Row("max degree of parallelism", V(std::string("8")))},
                  {Row("max degree of parallelism", V(std::string("4")))}});
  EXPECT_EQ(Run(2), VarsOutcome::kStopped);
  auto events = Events();
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_EQ(events[0].Message, "max degree of parallelism: '8' -> '4'");
  // Variables that disappear stay as they were.
  EXPECT_EQ(store_.TryGetVars()->at("sqlserver_start_time_ms_ticks"), "1000");
}

TEST_F(VarsTest, AFullEventsQueueDropsTheEventButKeepsTheChange) {
  Statics();
  ServerSettings({{Row("max degree of parallelism", V(std::string("8")))},
                  {Row("max degree of parallelism", V(std::string("4")))}});
  // Fills the events queue until TrySend fails, so every Offer in the run is dropped.
  while (events_.TrySend(api::Event{})) {
  }
  EXPECT_EQ(Run(2), VarsOutcome::kStopped);
  EXPECT_THAT(logs_.Matching("getVars: unable to send event to events channel"), SizeIs(1));
  auto queued = Queued();
  ASSERT_THAT(queued, SizeIs(2));
  // The second set still carries the change whose event was dropped.
  EXPECT_EQ(queued[1].at("max degree of parallelism"), "4");
}

TEST_F(VarsTest, WithoutScopedConfigurationsThePlainStatementIsRead) {
  Statics();
  // An empty answer to the existence check makes getVars use the statement without scoped
  // settings, which is why ServerSettings registers that form.
  Answer(kExists, {""}, {});
  ServerSettings({{Row("max degree of parallelism", V(std::string("8")))}}, /*scoped=*/false);
  EXPECT_EQ(Run(1), VarsOutcome::kStopped);
  EXPECT_THAT(Queued(), SizeIs(1));
}

// Tick one fails the static read, so the periodic statement is not run. Tick two reads the statics
// but the periodic read fails. Tick three reads the periodic statement with the cached statics.
// That gives two calls of each and one queued set.
TEST_F(VarsTest, ErrorsAreLoggedAndRetriedOnTheNextPeriod) {
  Answer(kExists, {""}, {{V(int64_t{1})}});
  int static_calls = 0;
  db_.SetHandler(kMarker + StaticVarsStatement(), [&](const auto&) {
    if (static_calls++ == 0) return db::FakeResult::Failing(testing::PermissionDenied());
    return db::FakeResult::Of({"Property", "Value"},
                              {{V(std::string("Edition")), V(std::string("Standard"))}});
  });
  db_.SetHandler(kMarker + PeriodicVarsStatement(true), [&](const auto&) {
    if (periodic_calls_++ == 0) {
      return db::FakeResult::Failing(testing::ServerError(1205, "deadlock victim", "40001"));
    }
    return db::FakeResult::Of({"name", "value_in_use"},
                              {Row("max degree of parallelism", V(std::string("8")))});
  });
  auto state = State("getVars");
  TickQueue t(3);
  for (int i = 0; i < 3; ++i) (void)t.TrySend(kTick + std::chrono::seconds(i));
  t.Close();
  EXPECT_EQ(getVars(env_, vars_, events_, sub_, t, 1, *state, store_), VarsOutcome::kStopped);
  EXPECT_EQ(static_calls, 2);
  EXPECT_EQ(periodic_calls_.load(), 2u);
  auto w = Warnings();
  ASSERT_THAT(w, SizeIs(2));
  EXPECT_THAT(w[0], ::testing::StartsWith("getVars error ("));
  EXPECT_THAT(w[0], HasSubstr("VIEW SERVER STATE permission was denied"));
  EXPECT_THAT(w[1], HasSubstr("deadlock victim"));
  // The two earlier errors do not leave the check-in in error once a later tick succeeds.
  EXPECT_EQ(CheckinStatus("getVars"), "OK");
  EXPECT_THAT(Queued(), SizeIs(1));
}

// Period 0 returns before any query, so the store never gets a set and its ready signal never
// fires.
TEST_F(VarsTest, APeriodBelowOneReadsNothing) {
  EXPECT_EQ(Run(2, 0), VarsOutcome::kDisabled);
  EXPECT_THAT(db_.Calls(), IsEmpty());
  EXPECT_THAT(logs_.Matching("getVars is disabled"), SizeIs(1));
  EXPECT_FALSE(store_.TryGetVars().has_value());
  EXPECT_FALSE(store_.Ready().Fired());
}

TEST_F(VarsTest, TableOrViewExistsQuotesItsNames) {
  // The name a]b' must arrive as [a]]b''] inside N'...'.
  Answer("SELECT 1 WHERE OBJECT_ID(N'[dbo].[a]]b'']') IS NOT NULL", {""}, {{V(int64_t{1})}});
  EXPECT_TRUE(TableOrViewExists(env_, "dbo", "a]b'"));
  // A value other than 1 and a failed query both count as absent, and neither leaves rows open.
  Answer(kExists, {""}, {{V(int64_t{2})}});
  EXPECT_FALSE(TableOrViewExists(env_, "sys", "database_scoped_configurations"));
  Fail(kExists, testing::PermissionDenied());
  EXPECT_FALSE(TableOrViewExists(env_, "sys", "database_scoped_configurations"));
  EXPECT_EQ(db_.OpenRows(), 0);
}

// Runs the "getVars" task on a ticker of the manual clock; the server
// restarts 100 s after the first snapshot.
class VarsTaskTest : public VarsTest {
 protected:
  void SetUp() override {
    Statics();
    db_.SetHandler(kMarker + PeriodicVarsStatement(true), [&](const auto&) {
      // restart_at_ns_ starts at the largest int64, so the start value reads 1000 until SetUp sets
      // the restart time.
      const bool restarted = clock_.Now().time_since_epoch().count() >= restart_at_ns_.load();
      return db::FakeResult::Of(
          {"name", "value_in_use"},
          {Row("sqlserver_start_time_ms_ticks", V(std::string(restarted ? "2000" : "1000")))});
    });
    // BlockUntilWaiters(1) waits until the new ticker is sleeping on the manual clock before the
    // task starts.
    clock_.Set(kTick + std::chrono::milliseconds(250));
    ticker_ = runtime::polytick::New(Seconds(1), Seconds(1), clock_);
    clock_.BlockUntilWaiters(1);
    task_ = std::thread([&] {
      getVarsTask(env_, registry_, *ticker_, vars_, events_, 1, store_, [&] { ++hooks_; });
    });
    // The task takes ticks once it has started: tick until the first
    // snapshot is out.
    ASSERT_TRUE(testing::Eventually([&] {
      if (vars_.Len() > 0) return true;
      clock_.Advance(std::chrono::seconds(1));
      clock_.BlockUntilWaiters(1);
      return false;
    }));
    // A tick still on its way is taken before the restart.
    const TimePoint restart = clock_.Now() + std::chrono::seconds(100);
    restart_at_ns_ = restart.time_since_epoch().count();
    clock_.Set(restart);
    ASSERT_TRUE(testing::Eventually([&] { return events_.Len() == 1; }));
    // The task now waits kRestartDelay on the clock while the ticker still waits, so both tests
    // start from that point.
    clock_.BlockUntilWaiters(2);  // the ticker, and the task waiting to fire the hook
  }
  // Stopping the ticker ends a task still waiting for the hook delay. The join is guarded because
  // a test may already have joined.
  void TearDown() override {
    ticker_->Stop();
    if (task_.joinable()) task_.join();
  }

  std::shared_ptr<runtime::polytick::Ticker> ticker_;
  std::atomic<int> hooks_{0};
  std::atomic<int64_t> restart_at_ns_{std::numeric_limits<int64_t>::max()};
  std::thread task_;
};

TEST_F(VarsTaskTest, TheRestartHookFiresOnceHalfASecondAfterTheEvent) {
  EXPECT_EQ(events_.TryRecv()->Type, "Database Server Restart");
  EXPECT_FALSE(ticker_->IsSubscribed("getVars"));
  EXPECT_EQ(CheckinStatus("getVars"), "ExitedOK");
  // At 499 ms the delay has not passed, so the hook must not have run. One more millisecond
  // reaches kRestartDelay and the task calls the hook and returns.
  clock_.Advance(std::chrono::milliseconds(499));
  clock_.BlockUntilWaiters(2);
  EXPECT_EQ(hooks_.load(), 0);
  clock_.Advance(std::chrono::milliseconds(1));
  task_.join();
  EXPECT_EQ(hooks_.load(), 1);
}

// The stop reaches the task's select before the 500 ms pass, so the hook is skipped.
TEST_F(VarsTaskTest, NoRestartHookWhenTheAgentStopsFirst) {
  ticker_->Stop();
  task_.join();
  EXPECT_EQ(hooks_.load(), 0);
}

}  // namespace
}  // namespace zv::collectors

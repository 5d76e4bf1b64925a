// Scenarios of the SQL Server simulator and the engine that plays them.
//
// A scenario (a JSON document, see README.md beside this file) describes the
// logins the server accepts, its server properties, the answer to each
// statement (matched by its exact text after the agent's marker comment, or
// by a regular expression), values that move with time (counters, wandering
// gauges, the current time, plan-cache and processlist rows) and faults on a
// timeline (statement errors, slow statements, dropped connections, refused
// connections, a closed listener, restarts).
//
// Scenario is a plain value. Engine is shared by all sessions of a server and
// is thread-safe; its sense of time comes from the zv::Clock it is given.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "mssql-sim/tds_codec.h"

namespace re2 {
class RE2;
}

namespace zv::mssqlsim {

// A cell of a result: a literal or a value that moves with time.
struct CellDef {
  enum class Kind {
    kLiteral,
    kCounter,     // start + rate * seconds since server start + step * executions
    kGauge,       // wanders smoothly between min and max
    kNow,         // the current time plus offset seconds
    kStartTime,   // the time the server (re)started
    kMsTicks,     // milliseconds since the host started
    kStartTicks,  // ms ticks at the server's (re)start
    kChange,      // `literal` until `at` seconds after the simulator started, then `after`
  };
  Kind kind = Kind::kLiteral;
  Value literal;
  Value after;
  double at = 0;
  double start = 0, rate = 0, step = 0;
  double min = 0, max = 0, period = 60;
  double offset = 0;
  uint64_t seed = 0;
};

enum class Generator {
  kRows,                 // the rows as written
  kServerProperties,     // SERVERPROPERTY('...') selects, answered from "properties"
  kPlanCache,            // sys.dm_exec_query_stats rows (optionally since @p1)
  kPlanCacheMax,         // the latest last_execution_time of the plan cache
  kSqlText,              // the text of the batch whose sql_handle is @p1
  kQueryPlan,            // the showplan XML of the plan whose plan_handle is @p1
  kProcesslist,          // running requests (12 columns, 13 with the database name)
  kPerformanceCounters,  // the agent's counter statement over "performance_counters"
};

struct StatementDef {
  std::string name;
  std::string text;     // normalised (see NormalizeStatement); empty with a pattern
  std::string pattern;  // RE2, matched against the whole normalised text
  std::shared_ptr<const re2::RE2> regex;
  Generator generator = Generator::kRows;
  std::vector<Column> columns;
  std::vector<std::vector<CellDef>> rows;
  bool with_database = false;  // processlist: the 13-column form
  bool no_results = false;     // answered with DONE only
  std::optional<ServerMessage> error;
  // Reads a view that needs VIEW SERVER STATE: logins without it get
  // error 300.
  bool requires_view_server_state = false;
  // performance_counters: the object prefix the statement filters by.
  std::string object_prefix = "SQLServer:";
};

struct LoginDef {
  std::string user;                     // "*" matches any user
  std::optional<std::string> password;  // absent: any password
  std::string database;                 // default database
  bool fail = false;                    // always rejected (error 18456)
  bool hang = false;                    // never answered
  std::string message;                  // text of the rejection
  // Without it the server's views are denied (error 300) and the session
  // views show only the caller's own session.
  bool view_server_state = true;
};

// The server's clock set by `by` seconds (back when negative) `at` seconds
// after the simulator started.
struct ClockStep {
  double at = 0;
  double by = 0;
};

struct ServerDef {
  std::string name = "MSSQLSIM";
  std::string version = "16.0.4135.4";
  std::vector<std::string> databases = {"master", "tempdb", "model", "msdb"};
  double host_uptime_at_start = 3600;  // seconds, for ms_ticks
  // The server's datetimes are local time: UTC plus this many seconds, plus
  // the clock steps made so far when the time was taken.
  double utc_offset = 0;
  std::vector<ClockStep> clock_steps;
};

struct PlanCacheQuery {
  std::string text;  // the batch (or procedure) text
  // The statements of the batch, in order, each found in `text` after the
  // previous one (the same statement may come twice); one row each, by
  // offset. Empty: the whole text is one statement.
  std::vector<std::string> statements;
  double executions_per_second = 0;
  double executions_per_poll = 0;
  double worker_time_us = 100;  // per execution and statement
  double appears_after = 0;     // seconds after the server start
  // Each execution runs this long; its counters land when it ends, while
  // last_execution_time tells when it started.
  double execution_seconds = 0;
  // Every recompile_every seconds the plan is compiled again: a new
  // creation time, counters from zero.
  double recompile_every = 0;
  // Every evict_every seconds the plan leaves the cache for its last
  // evicted_for seconds (no rows, no text), then is cached anew.
  double evict_every = 0;
  double evicted_for = 0;
};

// New ad-hoc query families: family f (0, 1, ...) is cached f /
// families_per_second seconds after the server start, runs for active_for
// seconds and stays cached, cold, for cached_for seconds more. Its text is
// `text` with "{family}" replaced by f in letters (a, b, ..., z, ba, ...),
// so that each family has a digest of its own.
struct AdhocDef {
  double families_per_second = 0;
  double executions_per_second = 1;
  double worker_time_us = 100;
  double active_for = 5;
  double cached_for = 60;
  std::string text = "SELECT name, total FROM dbo.adhoc_{family} WHERE id = 42";
};

struct PlanCacheExtras {
  // The statements the agent sent are in the plan cache too.
  bool own_statements = false;
  // Rows that a poll must skip (creation after the last execution, no
  // executions, no worker time), in every answer.
  int invalid_rows = 0;
  AdhocDef adhoc;
};

struct ProcesslistDef {
  int requests = 0;  // user requests shown besides the agent's own
  std::vector<std::string> texts;
  std::vector<std::string> logins;
  std::vector<std::string> programs;
  std::vector<std::optional<std::string>> addresses;
  std::vector<std::string> databases;
  // The requests' own statuses ("running", "runnable", "suspended"). The
  // session of a request always reads "running"; a suspended request has
  // been waiting longer (blocked behind another).
  std::vector<std::string> statuses;
  bool include_self = true;
  uint64_t seed = 0;            // varies the whole run; the same seed repeats it
  double long_running = 0;      // share of requests running for minutes
  double null_texts = 0;        // share of requests whose text reads NULL
  int64_t long_text_bytes = 0;  // > 0: one request in ten shows a text this long
  int64_t plan_bytes = 0;       // plans padded to at least this many bytes
  double null_plans = 0;        // share of plans that read NULL
  double missing_plans = 0;     // share of plans evicted before the agent fetches them
};

// One row of sys.dm_os_performance_counters.
struct PerfCounterDef {
  std::string object;    // object_name, e.g. "SQLServer:Databases"
  std::string counter;   // counter_name
  std::string instance;  // instance_name: a database, "_Total", "" ...
  CellDef value;         // cntr_value
  int64_t type = 65792;  // cntr_type
};

struct FaultDef {
  // closed: the port stops listening for a window. reset: the counters of a
  // statement start again from zero, as after DBCC SQLPERF(..., CLEAR).
  enum class Kind { kError, kSlow, kDrop, kRefuse, kClosed, kRestart, kReset };
  Kind kind = Kind::kError;
  std::string statement;  // name, or "*"; empty for connection-level faults
  double at = 0;
  double until = -1;     // < 0: open-ended
  double duration = -1;  // window length with `every`
  double every = 0;      // period of repetition; 0: once
  double delay = 0;      // slow: seconds
  double down_for = 0;   // restart: seconds of refused connections
  ServerMessage error;
};

struct Scenario {
  ServerDef server;
  std::vector<LoginDef> logins;
  std::map<std::string, Value> properties;
  std::vector<PlanCacheQuery> plan_cache;
  PlanCacheExtras plan_cache_extras;
  ProcesslistDef processlist;
  std::vector<PerfCounterDef> performance_counters;
  std::vector<StatementDef> statements;
  std::vector<FaultDef> faults;
};

// Parses a scenario; every error names the place in the document.
Result<Scenario> ParseScenario(std::string_view json_text);
Result<Scenario> LoadScenarioFile(const std::string& path);
// The built-in scenario: a busy OLTP server that answers every statement the
// agent sends. Any login is accepted.
Scenario DefaultScenario();
std::string DefaultScenarioJson();

// Drops the agent's marker comment ("/*zvopts" ... "sampleexplain*/ ") from
// the front of a statement, trims it and writes parameter names @P1 as @p1,
// so that the texts the driver sends compare equal to the agent's texts.
std::string NormalizeStatement(std::string_view text);

// What a login attempt gets.
struct LoginDecision {
  enum class Action { kAccept, kReject, kHang };
  Action action = Action::kAccept;
  std::string database;
  std::vector<ServerMessage> errors;  // kReject
};

struct ExecRequest {
  std::string text;  // as received
  std::vector<Value> params;
  uint16_t spid = 0;
  std::string login;
  std::string database;
  std::string program;
  bool describe_only = false;  // only the columns are wanted (sp_prepare)
};

struct ResultSet {
  std::vector<Column> columns;
  std::vector<std::vector<Value>> rows;
};

struct ExecResult {
  enum class Kind { kOk, kError, kDrop };
  Kind kind = Kind::kOk;
  std::vector<ResultSet> results;  // empty: DONE only
  ServerMessage error;
  Duration delay{0};  // answer only after this long (slow statement)
  std::optional<std::string> new_database;
  std::string statement_name;  // the scenario entry that answered, if any
};

class Engine {
 public:
  Engine(Scenario scenario, Clock& clock);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Scenario& scenario() const { return scenario_; }
  Clock& clock() const { return clock_; }

  LoginDecision Login(const Login7& login) const;
  ExecResult Execute(const ExecRequest& req);

  // Whether new connections are refused now (a refuse window or a restart).
  bool RefusingConnections() const;
  // Whether the server is not listening now (a closed window): connects
  // fail as on a port nobody listens on.
  bool ListenerClosed() const;
  // Whether a connection opened at `since` has been dropped by a timeline
  // fault (a drop or a restart) by now.
  bool DroppedSince(TimePoint since) const;
  // When the server last (re)started.
  TimePoint ServerStartTime() const;
  // The server's own reading of the instant `t`: local time, with the clock
  // steps made by then.
  TimePoint ServerLocal(TimePoint t) const;

 private:
  struct Context;
  Result<ResultSet> RunGenerator(const StatementDef& s, const ExecRequest& req, const Context& ctx,
                                 int64_t executions);
  Value EvalCell(const CellDef& c, const Context& ctx, int64_t executions) const;
  Result<ResultSet> ServerProperties(std::string_view text) const;
  ResultSet PlanCacheRows(const ExecRequest& req, const Context& ctx, bool poll) const;
  std::optional<std::string> PlanText(const Bytes& handle, const Context& ctx) const;
  ResultSet Processlist(const StatementDef& s, const ExecRequest& req, const Context& ctx,
                        bool whole_server) const;
  Result<ResultSet> PerformanceCounters(const StatementDef& s, const Context& ctx,
                                        int64_t executions) const;
  const LoginDef* FindLogin(std::string_view user) const;
  // The start of the counters of statement `name`: the server's (re)start,
  // or a later reset of that statement.
  TimePoint CounterOrigin(const std::string& name, TimePoint server_start) const;
  std::optional<ExecResult> BuiltIn(const ExecRequest& req, std::string_view text) const;
  double Elapsed(TimePoint now) const;  // seconds since the engine started

  Scenario scenario_;
  Clock& clock_;
  const TimePoint started_;
  mutable std::mutex mu_;
  struct Executions {
    TimePoint since;  // the server start they count from
    int64_t n = 0;
    TimePoint first, last;
    std::string text;  // as first received
  };
  std::map<std::string, Executions> executions_;  // guarded by mu_
  // One statement of a plan-cache batch.
  struct PlanPart {
    int64_t start = 0, end = -1;  // byte offsets as the server counts them (UTF-16)
    Bytes query_hash;
  };
  std::vector<std::vector<PlanPart>> plan_parts_;  // per plan_cache entry
  // The polls made before each plan's current compilation was first read,
  // for executions_per_poll.
  struct PlanSeen {
    TimePoint server_start;
    int64_t cycle = -1;
    int64_t polls_before = 0;
  };
  mutable std::vector<PlanSeen> plan_seen_;  // guarded by mu_
  mutable int64_t plan_polls_ = 0;           // guarded by mu_
};

}  // namespace zv::mssqlsim

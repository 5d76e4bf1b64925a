/*
 * Reads the server's settings once a period and turns differences into events. The fixed
 * properties are read once through getStaticVars. Each tick runs the periodic statement into a
 * fresh map, overlays the fixed properties and compares the result with the kept snapshot. A
 * changed key becomes an info event and updates the snapshot, after which the whole snapshot goes
 * to the uploader queue and the store. A changed server start value ends the worker instead, and
 * getVarsTask then waits kRestartDelay on env.clock before calling the restart hook, unless the
 * ticker stops first.
 */
#include "collectors/variables.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "api/random_id.h"
#include "log/log.h"

namespace zv::collectors {
namespace {

// Each name becomes one SELECT of StaticVarsStatement, in this order. There are 44 names, so the
// statement has 43 UNION ALL joins.
constexpr std::string_view kStaticProperties[] = {
    "BuildClrVersion",
    "Collation",
    "CollationID",
    "ComparisonStyle",
    "ComputerNamePhysicalNetBIOS",
    "Edition",
    "EditionID",
    "EngineEdition",
    "HadrManagerStatus",
    "InstanceDefaultDataPath",
    "InstanceDefaultLogPath",
    "InstanceName",
    "IsAdvancedAnalyticsInstalled",
    "IsClustered",
    "IsFullTextInstalled",
    "IsHadrEnabled",
    "IsIntegratedSecurityOnly",
    "IsLocalDB",
    "IsPolyBaseInstalled",
    "IsSingleUser",
    "IsXTPSupported",
    "LCID",
    "LicenseType",
    "MachineName",
    "NumLicenses",
    "ProcessID",
    "ProductBuild",
    "ProductBuildType",
    "ProductLevel",
    "ProductMajorVersion",
    "ProductMinorVersion",
    "ProductUpdateLevel",
    "ProductUpdateReference",
    "ProductVersion",
    "ResourceLastUpdateDateTime",
    "ResourceVersion",
    "ServerName",
    "SqlCharSet",
    "SqlCharSetName",
    "SqlSortOrder",
    "SqlSortOrderName",
    "FilestreamShareName",
    "FilestreamConfiguredLevel",
    "FilestreamEffectiveLevel",
};

// Names never taken from the periodic statement.
bool Ignored(const std::string& name) { return name.empty(); }

// A random (version 4) UUID in its usual text form.
std::string RandomUUID() {
  // Version and variant digits overwrite positions 12 and 16 of the 32 random digits before
  // grouping as 8-4-4-4-12.
  std::string h = api::NewEventUUID();  // 32 random hexadecimal digits
  h[12] = '4';
  // Only the low two bits of the random digit are kept to pick one of 8, 9, a or b, so a random
  // 'f' (15 & 3 = 3) becomes 'b'.
  h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20));
}

api::Event MakeEvent(const Env& env, TimePoint tick, std::string_view type, std::string_view level,
                     std::string message) {
  api::Event e;
  // The event's start is the tick's time, not the time of the read, so every event of one tick
  // carries the same start.
  e.Start = telemetry::Ts::FromTime(tick);
  e.UUID = RandomUUID();
  e.Host = env.host_id;
  e.Type = std::string(type);
  e.Level = std::string(level);
  e.Message = std::move(message);
  return e;
}

void Offer(EventQueue& events, api::Event e) {
  // TrySend never waits: when the queue is full the event is lost and only logged, while the
  // caller still records the change.
  if (!events.TrySend(std::move(e)))
    log::Println("getVars: unable to send event to events channel");
}

// Inside [...] a "]" is written twice; inside N'...' a "'" is.
std::string BracketQuoted(std::string_view s) {
  // Builds the text one character at a time, adding a second copy of each ']' or '\'' before it.
  // For example, a]b' becomes [a]]b''].
  std::string o = "[";
  for (char c : s) {
    if (c == ']') o += ']';
    if (c == '\'') o += '\'';
    o += c;
  }
  return o + "]";
}

// Reads (name, value) rows into `out`; rows that do not scan, NULL values
// and ignored names are left out.
Status ReadVars(db::Rows& rows, log::logerr::errorState* logErr, checkin::State* state, Vars& out) {
  // Each row callback returns Ok, so one bad row never ends the loop. Errors of the loop itself go
  // through rowsLoop with the given logger and state, which may be null. A name seen twice keeps
  // its last value.
  return rowsLoop(rows, logErr, state, [&] {
    std::string name;
    std::optional<std::string> value;
    if (rows.Scan(name, value).ok() && value && !Ignored(name)) out[name] = std::move(*value);
    return Status::Ok();
  });
}

// Sends a copy of `v` to the uploader, waiting while the queue is full, but
// not past the end of the ticks (nobody may be reading any more then).
void Hand(const Env& env, VarsQueue& vars, TickQueue& ticks, const Vars& v) {
  // Waits in one-second slices of env.clock and checks between slices whether either queue has
  // closed. A successful send ends the loop at once.
  while (!vars.SendUntil(v, *env.clock, env.clock->Now() + std::chrono::seconds(1))) {
    if (vars.Closed() || ticks.Closed()) return;
  }
}

}  // namespace

std::shared_ptr<VarsQueue> NewVarsCh() { return std::make_shared<VarsQueue>(10); }

// Only the first SELECT names the columns Property and Value, and every later SELECT takes those
// names through UNION ALL.
std::string StaticVarsStatement() {
  std::string s;
  for (size_t i = 0; i < std::size(kStaticProperties); ++i) {
    if (i == 0) {
      s += fmt::format("SELECT '{0}' AS Property, SERVERPROPERTY('{0}') AS Value",
                       kStaticProperties[i]);
    } else {
      s += fmt::format("\nUNION ALL\nSELECT '{0}', SERVERPROPERTY('{0}')", kStaticProperties[i]);
    }
  }
  return s;
}

// The UNPIVOTs turn columns of sys.dm_os_sys_info into (k, v) rows. The optional part maps OFF to
// 0 and ON to 1 and drops scoped settings whose value does not cast to INT, because TRY_CAST gives
// NULL and the WHERE removes it.
std::string PeriodicVarsStatement(bool with_scoped_configurations) {
  std::string s =
      "SELECT name, value_in_use FROM sys.configurations UNION SELECT k, v FROM "
      "sys.dm_os_sys_info UNPIVOT (v FOR k IN (cpu_count, stack_size_in_bytes, os_error_mode, "
      "os_priority_class, max_workers_count, scheduler_count, affinity_type, "
      "virtual_machine_type)) u UNION SELECT k, v FROM sys.dm_os_sys_info UNPIVOT (v FOR k IN "
      "(sqlserver_start_time_ms_ticks)) v";
  if (with_scoped_configurations) {
    s += " UNION SELECT k, v FROM (SELECT * FROM (SELECT name AS k, TRY_CAST(IIF(value='OFF', "
         "'0', IIF(value='ON', '1', value)) AS INT) AS v FROM "
         "sys.database_scoped_configurations) AS u WHERE u.v IS NOT NULL) AS w";
  }
  return s;
}

// Returns false on a failed query, no row, a failed scan or any value other than 1. The rows are
// closed on every path that opened them, and the close result is ignored.
bool TableOrViewExists(const Env& env, std::string_view schema, std::string_view name) {
  // The names are quoted, so that no name can change what the statement does.
  auto rows = env.Query(fmt::format("SELECT 1 WHERE OBJECT_ID(N'{}.{}') IS NOT NULL",
                                    BracketQuoted(schema), BracketQuoted(name)),
                        kVarsStatementTimeout);
  if (!rows) return false;
  db::Rows& r = **rows;
  bool exists = false;
  if (r.Next()) {
    int64_t one = 0;
    exists = r.Scan(one).ok() && one == 1;
  }
  (void)r.Close();
  return exists;
}

// Depth rises with each "(" and falls with each ")"; the first return to depth 0 is the partner of
// the opening "(". For example, "((a))x" gives 5 and "(a)(b)" gives 3, while "((a)" never returns
// to 0 and gives 0.
size_t SkipOutermostParens(std::string_view text) {
  if (text.size() < 2 || text[0] != '(') return 0;
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')' && --depth == 0) {
      return i + 1;
    }
  }
  return 0;
}

// No logger or check-in is passed, so a failure of the rows comes back to the caller as an error.
// NULL properties are dropped by ReadVars.
Result<Vars> getStaticVars(const Env& env) {
  ZV_ASSIGN_OR_RETURN(auto rows, env.Query(StaticVarsStatement(), kVarsStatementTimeout));
  Vars out;
  ZV_RETURN_IF_ERROR(ReadVars(*rows, nullptr, nullptr, out));
  return out;
}

VarsOutcome getVars(const Env& env, VarsQueue& vars, EventQueue& events,
                    runtime::polytick::Subscriber& sub, TickQueue& ticks, int period,
                    checkin::State& state, VarsStore& store) {
  // Returns before SetPeriod and before any query, so a disabled task never touches the database
  // or the store.
  if (period < 1) {
    log::Println("getVars is disabled");
    return VarsOutcome::kDisabled;
  }
  sub.SetPeriod(period, 0);
  auto logErr = NewErrorLogger(kVarsTask, env);
  // The existence check runs once before the first tick, so the statement keeps its form for the
  // worker's whole life.
  const std::string statement =
      PeriodicVarsStatement(TableOrViewExists(env, "sys", "database_scoped_configurations"));
  // Stays empty until a read succeeds. A failed read is retried on the next tick, and after the
  // first success the fixed properties are never read again.
  std::optional<Vars> statics;
  Vars snapshot;
  while (auto tick = ticks.Recv()) {
    if (!statics) {
      auto s = getStaticVars(env);
      if (!s) {
        // Errors while the agent is stopping are neither logged nor put on the check-in.
        if (env.Stopping()) continue;
        logErr->Update(s.error());
        state.Error("");
        continue;
      }
      statics = std::move(*s);
    }
    auto rows = env.Query(statement, kVarsStatementTimeout);
    if (!rows) {
      if (env.Stopping()) continue;
      logErr->Update(rows.error());
      state.Error("");
      continue;
    }
    Vars fresh;
    // rowsLoop has already logged and flagged the failure. The tick is skipped and the snapshot
    // stays as it was.
    if (!ReadVars(**rows, logErr.get(), &state, fresh).ok()) continue;
    // A fixed property overwrites a periodic row of the same name.
    for (const auto& [k, v] : *statics) fresh[k] = v;

    bool changed = false;
    // The first non-empty set is taken whole and queued without events.
    if (snapshot.empty()) {
      snapshot = std::move(fresh);
      changed = true;
    } else {
      const std::string key(kStartTicksVariable);
      // A missing start value reads as "", so a value that vanishes is told apart from one that
      // changed.
      const std::string old_ticks = snapshot.count(key) ? snapshot[key] : "";
      const std::string new_ticks = fresh.count(key) ? fresh[key] : "";
      // Only keys present in the new read are visited. A key that disappears keeps its old value
      // in the snapshot.
      for (const auto& [k, v] : fresh) {
        auto it = snapshot.find(k);
        const std::string old = it == snapshot.end() ? "" : it->second;
        if (it != snapshot.end() && old == v) continue;
        // Reached on the first differing key, so a start value that changes, for example from 1000
        // to 2000, ends the worker before any change event of that tick. The return also skips the
        // snapshot, the queue and the store. An empty new value is no restart.
        if (old_ticks != new_ticks && !new_ticks.empty()) {
          api::Event e = MakeEvent(
              env, *tick, kServerRestartEvent, "warn",
              fmt::format("MSSQL server restart or failover: uptime changed from {} to {}",
                          old_ticks, new_ticks));
          const std::string msg = e.Message;
          Offer(events, std::move(e));
          log::Println(msg);
          return VarsOutcome::kRestart;
        }
        api::Event e = MakeEvent(env, *tick, kConfigurationChangeEvent, "info",
                                 fmt::format("{}: '{}' -> '{}'", k, old, v));
        const std::string msg = e.Message;
        Offer(events, std::move(e));
        log::Println("variable", msg);
        snapshot[k] = v;
        changed = true;
      }
    }
    if (changed) {
      // The queue gets the whole snapshot before the store is updated, and only on ticks that
      // changed something.
      Hand(env, vars, ticks, snapshot);
      store.SetVars(snapshot);
    }
  }
  return VarsOutcome::kStopped;
}

void getVarsTask(const Env& env, checkin::Registry& registry, runtime::polytick::Ticker& ticker,
                 VarsQueue& vars, EventQueue& events, int period, VarsStore& store,
                 const std::function<void()>& restart_hook) {
  // Stays kStopped unless the worker sets it.
  VarsOutcome outcome = VarsOutcome::kStopped;
  RunTask(kVarsTask, registry, ticker,
          [&](runtime::polytick::Subscriber& sub, TickQueue& ticks, checkin::State& state) {
            outcome = getVars(env, vars, events, sub, ticks, period, state, store);
          });
  // Only a restart with a non-empty hook goes on to the delayed hook.
  if (outcome != VarsOutcome::kRestart || !restart_hook) return;
  // The task has ended (check-in and subscription); the agent follows a
  // moment later, unless it is stopping anyway.
  std::shared_ptr<Signal> stopped = ticker.StopCh();
  std::optional<std::monostate> fired;
  Select sel;
  sel.Recv(*stopped, fired);
  // A timeout means the ticker did not stop within kRestartDelay on env.clock, so the hook runs
  // once. A stop inside the 500 ms skips it.
  if (sel.WaitUntil(*env.clock, env.clock->Now() + kRestartDelay) == Select::kTimeout) {
    restart_hook();
  }
}

}  // namespace zv::collectors

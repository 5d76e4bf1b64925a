// The server variables task ("getVars"): reads the server's fixed
// properties once and its configuration settings, a few system figures and
// (where the server has them) its database-scoped settings once a period;
// keeps the latest full set, reports every change as a "Database
// Configuration Change" event, publishes the set in the variables store and
// hands it to the variables uploader (send_vars.h).
//
// A change of the server's start time (sqlserver_start_time_ms_ticks) means
// the server restarted or failed over: the task reports one "Database
// Server Restart" event and ends, and half a second later the agent is
// taken down through the restart hook, so that its supervisor starts it
// again with fresh state.
//
// Thread-safety: the task owns its snapshot and hands copies to the queue
// and the store.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/payloads.h"
#include "collectors/collector.h"
#include "collectors/vars_store.h"

namespace zv::collectors {

inline constexpr std::string_view kVarsTask = "getVars";

// Sets of variables on their way to the uploader.
using VarsQueue = Channel<Vars>;
// Events on their way to the event reporter.
using EventQueue = Channel<api::Event>;

// The variables queue (capacity 10).
std::shared_ptr<VarsQueue> NewVarsCh();

inline constexpr std::string_view kStartTicksVariable = "sqlserver_start_time_ms_ticks";
inline constexpr std::string_view kConfigurationChangeEvent = "Database Configuration Change";
inline constexpr std::string_view kServerRestartEvent = "Database Server Restart";

// The statements (without the marker comment).
std::string StaticVarsStatement();
std::string PeriodicVarsStatement(bool with_scoped_configurations);
// The time-out of both: they run once a period, not once a second, and the
// unions take a little longer than one view.
inline constexpr std::chrono::seconds kVarsStatementTimeout{10};
// How long after a detected restart the agent is taken down.
inline constexpr Duration kRestartDelay = std::chrono::milliseconds(500);

// Whether the table or view [schema].[name] exists (any error: false).
bool TableOrViewExists(const Env& env, std::string_view schema, std::string_view name);
// For a text of at least two bytes that begins with "(", the position just
// after the ")" that closes it (nested pairs counted); else 0.
size_t SkipOutermostParens(std::string_view text);

// The server's fixed properties (NULL ones left out).
Result<Vars> getStaticVars(const Env& env);

enum class VarsOutcome {
  kDisabled,  // a period below 1: nothing is read
  kStopped,   // the tick queue was closed
  kRestart,   // the server restarted; the agent should be taken down
};

// The worker of "getVars": reads every `period` ticks of `sub` until the
// tick queue is closed or a restart is seen. Events are offered to
// `events` without waiting.
VarsOutcome getVars(const Env& env, VarsQueue& vars, EventQueue& events,
                    runtime::polytick::Subscriber& sub, TickQueue& ticks, int period,
                    checkin::State& state, VarsStore& store);

// The "getVars" task: the worker under its check-in and subscription; after
// a restart, `restart_hook` is called once, kRestartDelay later by
// env.clock (not at all when the ticker stops first).
void getVarsTask(const Env& env, checkin::Registry& registry, runtime::polytick::Ticker& ticker,
                 VarsQueue& vars, EventQueue& events, int period, VarsStore& store,
                 const std::function<void()>& restart_hook);

}  // namespace zv::collectors

// The collector framework: what every server-metric collector shares.
//
// A collector is a periodic task that, on every tick of the agent's ticker,
// runs one fixed statement (the SQL marker comment in front) on the shared
// database handle, turns the rows into one telemetry::Sample stamped with
// the tick's second and puts it on the aggregator queue. Statement errors
// go to the task's error-state logger (a new error at once, repeats at most
// once a minute) and to its check-in; a failing statement never ends the
// task, which simply tries again on the next tick.
//
// Every statement carries a time-out (whole seconds, as ODBC counts them),
// so a stuck statement cannot hold one of the few pooled connections for
// long, and a canceller, through which the agent stops the statements in
// flight when it shuts down.
//
// Thread-safety: an Env is shared read-only by the tasks; everything a task
// builds from it (its logger, its sample, its caches) is its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/checkin/checkin.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/status.h"
#include "db/database.h"
#include "log/logerr.h"
#include "runtime/ticker.h"
#include "telemetry/telemetry.h"

namespace zv::collectors {

using SampleQueue = Channel<telemetry::Sample>;
using TickQueue = Channel<TimePoint>;

// The time-out of the once-a-second statements: well below the seconds a
// stuck statement would need to starve the three pooled connections.
inline constexpr std::chrono::seconds kStatementTimeout{5};

// What the collectors get from the agent.
struct Env {
  db::Database* db = nullptr;
  SampleQueue* samples = nullptr;  // the aggregator queue
  uint64_t host_id = 0;
  // The SQL marker comment ("/*zvopts=sampleexplain*/ " by default).
  std::string marker;
  // Measures statement costs and stamps events.
  Clock* clock = &Clock::Real();
  // Where the error-state loggers write; null: WARN lines of the agent log.
  log::logerr::LogFunc warn;
  // The error-state loggers' seconds; null: the process uptime.
  std::function<uint32_t()> uptime;
  // Cancels the statements in flight when the agent stops; may be null.
  std::shared_ptr<db::StatementCanceller> canceller;

  // Whether the agent is stopping (the canceller has fired).
  bool Stopping() const { return canceller != nullptr && canceller->Cancelled(); }
  // Runs `statement` (without the marker, which is put in front) with
  // `timeout` and the canceller.
  Result<std::unique_ptr<db::Rows>> Query(std::string_view statement,
                                          std::chrono::seconds timeout) const;
};

// The error-state logger of the task `name`: prefix name + " error", the
// error digestor that keys by error code or number, no call trace.
std::unique_ptr<log::logerr::errorState> NewErrorLogger(std::string_view name, const Env& env);

// Walks `rows`, calling `rowFunc` for each row until it fails; closes the
// rows however the loop ends. The error (of a row step, or the one that
// ended the iteration) goes to `logErr`, and `state` learns whether the
// walk succeeded; both may be null. Returns that error.
Status rowsLoop(db::Rows& rows, log::logerr::errorState* logErr, checkin::State* state,
                const std::function<Status()>& rowFunc);

// A multi-row collector: scans each row into points of the tick's sample.
class RowCollector {
 public:
  virtual ~RowCollector() = default;
  // Before the rows of a tick.
  virtual void Begin() {}
  // Scans the current row of `rows`; adds its points to `sample`. An error
  // stops the walk and nothing is sent for the tick.
  virtual Status Row(db::Rows& rows, telemetry::Sample& sample) = 0;
  // Whether the rows of this tick gave nothing to send.
  virtual bool Empty(const telemetry::Sample& sample) const { return sample.Points.empty(); }
  // After the rows, unless Empty: adds the totals.
  virtual void Finish(telemetry::Sample& /*sample*/) {}

  // The task's error-state logger, for rows that are skipped with a
  // message; set by the Poller.
  void SetLogger(log::logerr::errorState* logErr) { logErr_ = logErr; }

 protected:
  log::logerr::errorState* logErr_ = nullptr;
};

// How a multi-row collector polls.
struct PollPlan {
  std::string name;       // the task name ("getWaitCategories")
  std::string statement;  // without the marker
  std::chrono::seconds timeout = kStatementTimeout;
  // Logged through the error-state logger when a tick gives no points;
  // empty: an empty tick is silent.
  std::string empty_error;
};

// The per-tick cycle of a multi-row collector.
class Poller {
 public:
  Poller(const Env& env, PollPlan plan, std::unique_ptr<RowCollector> rows);

  // One cycle for `tick`: runs the statement, walks the rows, sends the
  // sample when it has points. Returns whether a sample was sent.
  bool Poll(TimePoint tick, checkin::State& state);
  // Polls on every tick until the tick queue is closed.
  void Run(TickQueue& ticks, checkin::State& state);

  const Env& env() const { return env_; }
  log::logerr::errorState& logger() { return *log_; }

 private:
  const Env& env_;
  PollPlan plan_;
  std::unique_ptr<RowCollector> rows_;
  std::unique_ptr<log::logerr::errorState> log_;
};

// The sample of a tick: the host, the tick's second, no points yet.
telemetry::Sample SampleFor(const Env& env, TimePoint tick);

// The body of a task: its subscription, the subscription's tick queue and
// its check-in.
using TaskBody = std::function<void(runtime::polytick::Subscriber& sub, TickQueue& ticks,
                                    checkin::State& state)>;

// Runs `body` as the task `name`: registers the check-in (no time-out),
// subscribes to `ticker` under the same name, and on every way out
// unsubscribes and ends the check-in.
void RunTask(std::string_view name, checkin::Registry& registry, runtime::polytick::Ticker& ticker,
             const TaskBody& body);

}  // namespace zv::collectors

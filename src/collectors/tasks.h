// The server-metric tasks as the agent's assembly starts them, one thread
// each: every entry registers its check-in under the task name, subscribes
// to the ticker under the same name, runs its worker until the ticker stops
// and then leaves (unsubscribes, ends the check-in). The variables task and
// its uploader have their entries in variables.h and send_vars.h.
//
// StopStatements ties the statements in flight to the ticker: once the
// ticker stops, the canceller of the collectors' Env fires, so that no task
// waits for a slow statement to finish while the agent shuts down.
//
// Thread-safety: the entries share the Env, the registry and the ticker
// (all thread-safe); everything else is per task.
#pragma once

#include <memory>
#include <thread>

#include "collectors/collector.h"
#include "collectors/os_counters.h"
#include "collectors/server_metrics.h"
#include "collectors/vars_store.h"

namespace zv::collectors {

void getWaitCategoriesTask(const Env& env, checkin::Registry& registry,
                           runtime::polytick::Ticker& ticker);
void getIoPendingTask(const Env& env, checkin::Registry& registry,
                      runtime::polytick::Ticker& ticker);
void getBufferDescriptorsTask(const Env& env, checkin::Registry& registry,
                              runtime::polytick::Ticker& ticker);
void getDatabaseMetricsTask(const Env& env, checkin::Registry& registry,
                            runtime::polytick::Ticker& ticker);
void getOsSysInfoTask(const Env& env, checkin::Registry& registry,
                      runtime::polytick::Ticker& ticker);
void getOsPerformanceCountersTask(const Env& env, checkin::Registry& registry,
                                  runtime::polytick::Ticker& ticker, const VarsStore& store,
                                  CounterNameCache& cache);

// Cancels `canceller` once `ticker` stops (or when destroyed).
class StopStatements {
 public:
  StopStatements(std::shared_ptr<runtime::polytick::Ticker> ticker,
                 std::shared_ptr<db::StatementCanceller> canceller);
  ~StopStatements();
  StopStatements(const StopStatements&) = delete;
  StopStatements& operator=(const StopStatements&) = delete;

 private:
  std::shared_ptr<db::StatementCanceller> canceller_;
  std::shared_ptr<Signal> done_ = std::make_shared<Signal>();
  std::jthread watcher_;
};

}  // namespace zv::collectors

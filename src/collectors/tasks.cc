/*
 * Starts each server-metric worker under RunTask with its task name. It adapts the worker's (env,
 * ticks, state) shape to RunTask's callback, which also receives the ticker subscriber that these
 * workers do not use. StopStatements runs one watcher thread that waits for whichever comes first:
 * the ticker's stop channel or its own done signal. It then calls Cancel once. The destructor
 * fires done and joins, so the cancel happens on both paths.
 */
#include "collectors/tasks.h"

#include <optional>

namespace zv::collectors {
namespace {

// Bridges a worker with the plain (env, ticks, state) signature into RunTask. The lambda holds env
// and worker by reference, and both live until Run returns.
template <typename W>
void Run(std::string_view name, const Env& env, checkin::Registry& registry,
         runtime::polytick::Ticker& ticker, W worker) {
  RunTask(name, registry, ticker,
          [&](runtime::polytick::Subscriber&, TickQueue& ticks, checkin::State& state) {
            worker(env, ticks, state);
          });
}

}  // namespace

void getWaitCategoriesTask(const Env& env, checkin::Registry& registry,
                           runtime::polytick::Ticker& ticker) {
  Run(kWaitCategoriesTask, env, registry, ticker, getWaitCategories);
}

void getIoPendingTask(const Env& env, checkin::Registry& registry,
                      runtime::polytick::Ticker& ticker) {
  Run(kIoPendingTask, env, registry, ticker, getIoPending);
}

void getBufferDescriptorsTask(const Env& env, checkin::Registry& registry,
                              runtime::polytick::Ticker& ticker) {
  Run(kBufferDescriptorsTask, env, registry, ticker, getBufferDescriptors);
}

void getDatabaseMetricsTask(const Env& env, checkin::Registry& registry,
                            runtime::polytick::Ticker& ticker) {
  Run(kDatabaseMetricsTask, env, registry, ticker, getDatabaseMetrics);
}

void getOsSysInfoTask(const Env& env, checkin::Registry& registry,
                      runtime::polytick::Ticker& ticker) {
  Run(kSysInfoTask, env, registry, ticker, getOsSysInfo);
}

void getOsPerformanceCountersTask(const Env& env, checkin::Registry& registry,
                                  runtime::polytick::Ticker& ticker, const VarsStore& store,
                                  CounterNameCache& cache) {
  // The performance-counter worker needs the store and the name cache as well, so a lambda binds
  // them here to give it the plain worker shape that Run expects.
  Run(kPerformanceCountersTask, env, registry, ticker,
      [&](const Env& e, TickQueue& ticks, checkin::State& state) {
        getOsPerformanceCounters(e, ticks, state, store, cache);
      });
}

StopStatements::StopStatements(std::shared_ptr<runtime::polytick::Ticker> ticker,
                               std::shared_ptr<db::StatementCanceller> canceller)
    : canceller_(std::move(canceller)) {
  // The stop channel and the done signal are captured as shared pointers, so the watcher keeps
  // both alive on its own. done_ already exists here because it is declared before watcher_.
  watcher_ = std::jthread([this, stopped = ticker->StopCh(), done = done_] {
    std::optional<std::monostate> a, b;
    Select sel;
    sel.Recv(*stopped, a).Recv(*done, b);
    sel.Wait();
    canceller_->Cancel();
  });
}

StopStatements::~StopStatements() {
  // Firing done wakes the watcher even if the ticker never stopped, so the join does not wait on
  // the ticker and Cancel still runs before destruction.
  done_->Fire();
  watcher_.join();
}

}  // namespace zv::collectors

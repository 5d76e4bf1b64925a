#include "queries/query_metrics_task.h"

#include "collectors/collector.h"
#include "db/connect/sqlserver.h"
#include "db/pool.h"

namespace zv::queries {
namespace {

// The task's own pool: at most two connections, both kept, so a slow text
// fetch never waits for the poll's connection, nor the poll for the fetch's.
constexpr int kPoolConnections = 2;

Result<std::unique_ptr<db::Database>> OpenPool(const QueryMetricsEnv& env) {
  connect::DriverOptions d;
  d.sql_marker_comment = env.marker;
  d.odbc_driver = env.odbc_driver;
  d.enter_namespace = env.enter_namespace;
  auto pool = connect::getDB(env.creds, true, d);
  if (!pool) return pool.error();
  (*pool)->SetMaxOpenConns(kPoolConnections);
  (*pool)->SetMaxIdleConns(kPoolConnections);
  return std::unique_ptr<db::Database>(std::move(*pool));
}

// The task's work between its subscription and its end: why it ended.
Status RunQueryMetrics(const QueryMetricsEnv& env, DigestSink& sink, TickQueue& ticks,
                       checkin::State& state) {
  if (env.feature != nullptr) env.feature->MirrorCheckin(state);
  PollerOptions o = env.poller;
  o.marker = env.marker;
  o.host_id = env.host_id;
  o.canceller = env.canceller;
  auto db = env.open ? env.open() : OpenPool(env);
  if (!db) {
    // Without its pool the task cannot run: shown like a failed start.
    NewErrorLogger(o)->Update(db.error());
    state.Error("");
    return db.error();
  }
  Status why = GetQueryMetrics(*env.samples, &sink, ticks, **db, env.query_slots, state, o);
  if (auto* pool = dynamic_cast<db::Pool*>(db->get())) pool->Close();
  return why;
}

}  // namespace

void GetQueryMetricsTask(const QueryMetricsEnv& env, checkin::Registry& registry,
                         runtime::polytick::Ticker& ticker, DigestSink& sink,
                         const std::function<void(const Status&)>& ended) {
  Status why;
  collectors::RunTask(kQueryMetricsTask, registry, ticker,
                      [&](runtime::polytick::Subscriber&, TickQueue& ticks, checkin::State& state) {
                        why = RunQueryMetrics(env, sink, ticks, state);
                      });
  if (ended) ended(why);
}

}  // namespace zv::queries

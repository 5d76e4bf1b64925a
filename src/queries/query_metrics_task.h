// The query statistics task as the agent's assembly starts it (when
// `enable-offhost` is "query-cache"), on its own thread:
//
//   std::jthread t([&] {
//     queries::GetQueryMetricsTask(env, registry, *ticker, digestQueue,
//                                  [&](const Status& why) { /* see below */ });
//   });
//
// It registers the check-in "GetQueryMetrics" (mirrored by the "Query
// Metrics" feature), subscribes to the ticker under the same name, opens its
// own pool (the connection URL of env.creds with read-only intent, the SQL
// marker comment in front of the session settings, at most 2 open and 2
// idle connections) and runs the poller with its ID provider until the tick
// queue closes or the run cannot go on (no pool, the start statement or
// the first poll failed). It then closes the pool, unsubscribes, ends the
// check-in and calls `ended` with why it ended: Ok when its tick queue
// closed, else the error. Any end while the agent is not shutting down is
// unexpected, and the agent answers it with a self-interrupt.
//
// Thread-safety: the Env, the registry, the ticker and the sink are shared
// (all thread-safe); everything else belongs to the task.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/checkin/checkin.h"
#include "api/features/features.h"
#include "base/clock.h"
#include "base/status.h"
#include "db/cancel.h"
#include "db/connect/creds.h"
#include "db/database.h"
#include "log/logerr.h"
#include "queries/digest_sink.h"
#include "queries/poller.h"
#include "runtime/ticker.h"

namespace zv::queries {

struct QueryMetricsEnv {
  // The credentials the agent's connection step found working.
  connect::Creds creds;
  // The SQL marker comment ("/*zvopts=sampleexplain*/ " by default).
  std::string marker;
  // The agent's host id (option `host-id`).
  uint64_t host_id = 0;
  // The aggregator queue.
  SampleQueue* samples = nullptr;
  // Option `max-query-slots` (the digest queue's; passed on, not used).
  int query_slots = 20000;
  // Fires when the agent stops (the collectors' canceller), so that no
  // statement in flight holds the stop up; may be null.
  std::shared_ptr<db::StatementCanceller> canceller;
  // The ODBC driver and the network-namespace switch of the agent's
  // connection (connect::DriverOptions); empty: FreeTDS, no switch.
  std::string odbc_driver;
  std::function<std::function<void()>()> enter_namespace;
  // Clock, logger output, uptime and tuning of the poller (its marker,
  // host id and canceller are taken from the fields above).
  PollerOptions poller;
  // The "Query Metrics" feature, which mirrors the task's check-in; may be
  // null.
  features::Feature* feature = nullptr;
  // Opens the task's pool instead of the driver (tests); null: the real
  // pool as described above.
  std::function<Result<std::unique_ptr<db::Database>>()> open;
};

// Runs the task until it ends (see above); `ended` may be null.
void GetQueryMetricsTask(const QueryMetricsEnv& env, checkin::Registry& registry,
                         runtime::polytick::Ticker& ticker, DigestSink& sink,
                         const std::function<void(const Status&)>& ended);

}  // namespace zv::queries

// The query ID provider: maps a plan-cache statement (by its query_hash) to
// the agent's query identifier and verb. On the first request for a hash it
// fetches the batch text through the row's sql_handle, digests it with the
// agent digest flags and offers the new digest to the digest sink; results
// are cached per hash, a failed fetch is retried after it ages out (a hash
// that failed four times, or whose text digests to nothing, is given up),
// and the cache is aged every 900 seconds.
//
// Every identifier that reaches the aggregator must have its digest at the
// API sooner or later, so a digest the sink refused (full queue) is offered
// again on later lookups of its identifier, and all digests are offered
// again once the sink's DropGeneration moves (it forgot what it was given).
//
// Thread-safety: ID may be called from any thread; the fetches and the
// ageing run on the provider's own task. The mutex is never held while a
// statement runs or while the sink is called.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/status.h"
#include "db/cancel.h"
#include "db/database.h"
#include "queries/digest_sink.h"
#include "queries/query_row.h"

namespace zv::queries {

inline constexpr std::string_view kSqlTextStatement =
    "SELECT text FROM sys.dm_exec_sql_text(@p1) WHERE text IS NOT NULL";

class QueryIDProvider {
 public:
  virtual ~QueryIDProvider() = default;
  // The identifier (0: none) and verb of the row's statement; blocks while
  // its text is fetched. The verb stays valid for the provider's life.
  virtual std::pair<uint64_t, std::string_view> ID(const dm_exec_query_stats_row& row) = 0;
  // The last statement error of a text fetch since the previous call (a
  // plan that left the cache is no error); Ok when there was none.
  virtual Status TakeFetchError() { return Status::Ok(); }
  // Ends the provider's task; requests still queued are not served.
  virtual void Close() = 0;
};

struct IDProviderOptions {
  // The SQL marker comment, in front of the text statement.
  std::string marker;
  // A text fetch that hangs becomes an error after this long.
  std::chrono::seconds fetch_timeout{10};
  // Stops a fetch in flight when the agent stops; may be null.
  std::shared_ptr<db::StatementCanceller> canceller;
  // Paces the ageing pass.
  Clock* clock = &Clock::Real();
  Duration ageing_period = std::chrono::seconds(900);
  // Seconds for the entries' last use; null: the process uptime.
  std::function<uint32_t()> uptime;
  // Where the ageing line goes; null: the agent log at info level.
  std::function<void(const std::string&)> info;
};

// Starts a provider on `db` (the poller's own pool) that offers new digests
// to `sink` (may be null: nothing is offered). `db` and `sink` must outlive
// it. The destructor closes it and waits for its task.
std::unique_ptr<QueryIDProvider> newQueryIDProvider(db::Database& db, DigestSink* sink,
                                                    IDProviderOptions options);

}  // namespace zv::queries

// The query statistics poller ("GetQueryMetrics"): once per tick it reads
// the plan-cache rows (sys.dm_exec_query_stats) executed since its
// watermark, turns their cumulative counters into per-interval deltas
// against a baseline per cached statement, sums them per query identifier
// (from the query ID provider) and per verb, and sends one telemetry Sample
// per tick to the aggregator queue.
//
// Exactness rules:
// - A cached statement is known by its query_hash, creation_time, sql_handle
//   and both statement offsets: the same statement twice in one batch, or
//   literal variants compiled together, share (query_hash, creation_time).
// - A statement's counters land when an execution ends, while
//   last_execution_time says when it started; so each poll reads from a
//   margin below the watermark, and the baselines turn rows read again into
//   zero deltas (which send no points).
// - A counter that went down (recompile, reset) sets a new baseline and
//   counts nothing: no value sent is ever negative.
// - Baselines and the watermark change only after all rows of a poll were
//   read and closed without error: a failed poll loses nothing and counts
//   nothing twice.
// - The watermark is the server's own datetime value (local time, never
//   converted). When the server's clock steps back below it, it is reset to
//   the server's time instead of waiting, blind, for the clock to catch up.
// - Baselines unseen for a bounded time (or beyond a cap) are dropped; the
//   latest creation_time among them is kept, so a dropped statement that
//   comes back sets its baseline instead of counting its whole history.
//
// Thread-safety: a QueryStatsPoller belongs to its task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/checkin/checkin.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/status.h"
#include "db/cancel.h"
#include "db/database.h"
#include "log/logerr.h"
#include "queries/digest_sink.h"
#include "queries/id_provider.h"
#include "queries/query_row.h"
#include "telemetry/telemetry.h"

namespace zv::queries {

using SampleQueue = Channel<telemetry::Sample>;
using TickQueue = Channel<TimePoint>;

inline constexpr std::string_view kQueryMetricsTask = "GetQueryMetrics";
inline constexpr std::string_view kStartStatement =
    "SELECT ISNULL(MAX(last_execution_time),GETDATE()) FROM sys.dm_exec_query_stats";
inline constexpr std::string_view kPollStatement =
    "SELECT sql_handle, statement_start_offset, statement_end_offset, query_hash, "
    "creation_time, last_execution_time, execution_count, total_worker_time FROM "
    "sys.dm_exec_query_stats WHERE last_execution_time > @p1 AND query_hash <> 0";
// Asked only after a poll that read no row: has the server's clock gone
// back below the watermark?
inline constexpr std::string_view kServerTimeStatement = "SELECT GETDATE()";

struct PollerOptions {
  // The SQL marker comment, in front of every statement.
  std::string marker;
  uint64_t host_id = 0;
  // The poll and the start statement become errors after this long.
  std::chrono::seconds statement_timeout{5};
  // The text fetch of the ID provider.
  std::chrono::seconds fetch_timeout{10};
  // How far below the watermark a poll reads: executions that end within
  // this long of their start are counted in the poll after they end.
  std::chrono::seconds reread_margin{60};
  // Baselines not seen for this long (tick seconds) are dropped, and the
  // oldest beyond max_baselines.
  std::chrono::seconds baseline_max_age{3600};
  size_t max_baselines = 250000;
  // Stops the statements in flight when the agent stops; may be null.
  std::shared_ptr<db::StatementCanceller> canceller;
  // Measures the poll's own cost; paces the ID provider's ageing.
  Clock* clock = &Clock::Real();
  // The error-state logger's output and seconds; null: the agent log's WARN
  // lines and the process uptime.
  log::logerr::LogFunc warn;
  std::function<uint32_t()> uptime;
  // Info lines; null: the agent log.
  std::function<void(const std::string&)> info;
};

// The per-identifier and per-verb sums of one poll.
struct observation {
  double execution_count = 0;
  double total_worker_time_us = 0;
};

class QueryStatsPoller {
 public:
  QueryStatsPoller(db::Database& db, SampleQueue& samples, PollerOptions options);

  // Reads the starting watermark. An error goes to the error-state logger
  // and the check-in; the run cannot go on.
  Status Start(checkin::State& state);
  // Where identifiers come from; set before the first Poll.
  void SetIDProvider(QueryIDProvider* provider) { ids_ = provider; }

  // One poll for the tick `tick`: reads, counts, sends the sample (waiting
  // for room) and reports to the check-in. An error goes to the error-state
  // logger and the check-in, and is returned; nothing is sent then.
  Status Poll(TimePoint tick, checkin::State& state);

  // The steps of a poll over rows already read (Poll uses them; benchmarks
  // call them directly): Begin, AddRow per row, then Commit (which returns
  // the sample) or Abort.
  void Begin();
  void AddRow(const dm_exec_query_stats_row& row);
  telemetry::Sample Commit(TimePoint tick, Duration took);
  void Abort();

  // The watermark and the start time as server time stamps.
  db::Timestamp Watermark() const;
  db::Timestamp StartTime() const;
  size_t Baselines() const { return baselines_.size(); }
  // The creation_time mark below which a statement without baseline is
  // taken as one seen before (0: nothing dropped yet), in server ticks.
  int64_t PrunedBefore() const { return pruned_before_; }
  log::logerr::errorState& logger() { return *log_; }

 private:
  struct Key {
    uint64_t query_hash;
    int64_t creation;    // server ticks
    uint64_t handle;     // a 64-bit fingerprint of sql_handle
    int32_t start, end;  // statement offsets
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  // The counters of the poll in which the statement was last counted.
  struct Baseline {
    int64_t execution_count = 0;
    int64_t total_worker_time = 0;
    uint32_t last_seen = 0;  // tick second
    uint32_t staged = 0;     // 1 + index into staged_ while a poll has it; else 0
  };
  using Entry = std::pair<const Key, Baseline>;
  struct Staged {
    Entry* entry;
    bool fresh;  // inserted by this poll
    int64_t execution_count;
    int64_t total_worker_time;
  };

  Status Fail(const Error& err, checkin::State& state);
  void CheckServerClock();
  void Prune(uint32_t now);
  void Drop(std::vector<Key>& keys);

  db::Database& db_;
  SampleQueue& samples_;
  PollerOptions o_;
  std::unique_ptr<log::logerr::errorState> log_;
  QueryIDProvider* ids_ = nullptr;
  std::string poll_statement_;

  std::unordered_map<Key, Baseline, KeyHash> baselines_;
  int64_t watermark_ = 0;  // server ticks
  int64_t start_ = 0;      // server ticks
  int64_t pruned_before_ = 0;
  bool first_poll_ = true;
  uint32_t last_prune_ = 0;

  // The poll in progress.
  std::vector<Staged> staged_;
  int64_t poll_watermark_ = 0;
  std::unordered_map<uint64_t, observation> by_id_;
  std::vector<std::pair<uint64_t, observation>> ids_sorted_;
  std::unordered_map<std::string_view, observation> by_verb_;
  int64_t rows_read_ = 0;
  int64_t valid_rows_ = 0;
};

// The error-state logger "GetQueryMetrics error" of the options: warnings,
// errors keyed by their code or number, no call trace.
std::unique_ptr<log::logerr::errorState> NewErrorLogger(const PollerOptions& options);

// The poller's run: the start statement, the ID provider (offering new
// digests to `digests`, which may be null), then one poll per tick until
// the tick queue closes (Ok) or the first poll fails (its error). Errors of
// later polls are reported and the next tick is tried. `querySlots` (the
// `max-query-slots` option) is accepted for the digest queue's sake and not
// used here.
Status GetQueryMetrics(SampleQueue& samples, DigestSink* digests, TickQueue& ticks,
                       db::Database& db, int querySlots, checkin::State& state,
                       const PollerOptions& options);

}  // namespace zv::queries

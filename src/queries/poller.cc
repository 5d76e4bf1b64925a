/*
 * Runs the plan-cache poll. Poll reads rows from a margin below the watermark, scans each into a
 * reused row, and feeds it to AddRow, then calls Commit or Abort. AddRow turns cumulative counters
 * into deltas against a baseline per Key and stages the new counters in staged_, so baselines_
 * holds its old counters until Commit. Abort undoes the staging. Commit writes the staged counters
 * back, advances the watermark, builds the sample in name order and prunes baselines from time to
 * time. GetQueryMetrics connects a query ID provider and polls once per tick.
 */
#include "queries/poller.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/uptime.h"
#include "collectors/collector.h"
#include "log/log.h"

namespace zv::queries {
namespace {

// This verb stands in when the provider gives none, so no by-verb sum has an empty name.
constexpr std::string_view kUnknownVerb = "unknown";
// How often (tick seconds) the baselines are checked for dropping.
constexpr uint32_t kPruneEvery = 60;

// Scrambles all 64 bits, so keys that differ only in a few bits spread over the hash table.
uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Hashes the handle bytes into a fingerprint; two handles that share a fingerprint would share one
// Key.
uint64_t HandleFingerprint(const db::Bytes& b) {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Saturates at the int32 limits, so any two offsets beyond them compare equal inside a Key.
int32_t Offset(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Scans column i unless it is NULL (then `null` is set).
template <typename T>
Status Column(db::Rows& r, size_t i, T& out, bool& null) {
  const db::Value& v = r.Get(i);
  // On NULL, out is left untouched and keeps the previous row's value; null is only ever set to
  // true here, so one NULL in any column marks the whole row.
  if (db::IsNull(v)) {
    null = true;
    return Status::Ok();
  }
  Status s = db::ScanInto(v, out);
  if (s.ok()) return s;
  return Errorf("sql: Scan error on column index {}, name {}: {}", i, Quote(r.Columns()[i].name),
                s.message());
}

Status ScanRow(db::Rows& r, dm_exec_query_stats_row& row, bool& null) {
  if (r.Columns().size() != 8) {
    return Errorf("sql: expected {} destination arguments in Scan, not 8", r.Columns().size());
  }
  null = false;
  // query_hash is scanned through sql_handle's buffer and converted first; column 0 then
  // overwrites that buffer, so column 3 must be read before column 0.
  db::Bytes& hash = row.sql_handle;  // reused below; query_hash is read first
  ZV_RETURN_IF_ERROR(Column(r, 3, hash, null));
  // A NULL query_hash becomes 0, which AddRow would reject anyway.
  row.query_hash = null ? 0 : QueryHashFromBytes(hash);
  ZV_RETURN_IF_ERROR(Column(r, 0, row.sql_handle, null));
  ZV_RETURN_IF_ERROR(Column(r, 1, row.statement_start_offset, null));
  ZV_RETURN_IF_ERROR(Column(r, 2, row.statement_end_offset, null));
  ZV_RETURN_IF_ERROR(Column(r, 4, row.creation_time, null));
  ZV_RETURN_IF_ERROR(Column(r, 5, row.last_execution_time, null));
  ZV_RETURN_IF_ERROR(Column(r, 6, row.execution_count, null));
  ZV_RETURN_IF_ERROR(Column(r, 7, row.total_worker_time, null));
  return Status::Ok();
}

}  // namespace

// Only warn and uptime are passed on; the logger is named after the task.
std::unique_ptr<log::logerr::errorState> NewErrorLogger(const PollerOptions& options) {
  collectors::Env env;
  env.warn = options.warn;
  env.uptime = options.uptime;
  return collectors::NewErrorLogger(kQueryMetricsTask, env);
}

size_t QueryStatsPoller::KeyHash::operator()(const Key& k) const {
  // start is cast through uint32_t before the shift, so a negative start does not spread sign bits
  // over end. For example, start -1 gives 0xFFFFFFFF00000000, and end fills only the low 32 bits.
  uint64_t h = Mix(k.query_hash ^ Mix(static_cast<uint64_t>(k.creation)));
  h = Mix(h ^ k.handle);
  return static_cast<size_t>(
      Mix(h ^ ((static_cast<uint64_t>(static_cast<uint32_t>(k.start)) << 32) |
               static_cast<uint32_t>(k.end))));
}

QueryStatsPoller::QueryStatsPoller(db::Database& db, SampleQueue& samples, PollerOptions options)
    : db_(db), samples_(samples), o_(std::move(options)) {
  // With these defaults filled in, later code calls clock, uptime and info without null checks.
  if (o_.clock == nullptr) o_.clock = &Clock::Real();
  if (!o_.uptime) o_.uptime = [] { return uptime::Get(); };
  if (!o_.info) o_.info = [](const std::string& line) { log::Println(line); };
  log_ = NewErrorLogger(o_);
  poll_statement_ = o_.marker + std::string(kPollStatement);
}

// Records the error in the error-state logger, marks the check-in as failed with an empty message,
// and returns the error.
Status QueryStatsPoller::Fail(const Error& err, checkin::State& state) {
  log_->Update(err);
  state.Error("");
  return err;
}

Status QueryStatsPoller::Start(checkin::State& state) {
  db::QueryOptions qo;
  qo.timeout = o_.statement_timeout;
  qo.canceller = o_.canceller;
  db::Timestamp start;
  Status s;
  {
    auto rows = db_.Query(o_.marker + std::string(kStartStatement), {}, qo);
    if (!rows) return Fail(rows.error(), state);
    db::Rows& r = **rows;
    // An empty result is an error too, but an error from the row iteration takes precedence.
    if (r.Next()) {
      s = r.Scan(start);
    } else {
      s = r.Err();
      if (s.ok()) s = Errorf("sql: no rows in result set");
    }
    Status c = r.Close();
    // Close's error surfaces only when everything before it succeeded.
    if (s.ok()) s = c;
  }
  if (s.ok() && ServerTicks(start) < 0) {
    s = Errorf("invalid starting time {}", db::FormatTimestamp(start));
  }
  if (!s.ok()) return Fail(s.error(), state);
  // start_ later decides whether a statement first seen after the first poll counts from zero:
  // only one created after the start does.
  watermark_ = start_ = ServerTicks(start);
  o_.info(fmt::format("{} MAX(last_execution_time) = {}", kQueryMetricsTask,
                      db::FormatTimestamp(start)));
  return Status::Ok();
}

db::Timestamp QueryStatsPoller::Watermark() const { return TimestampFromServerTicks(watermark_); }
db::Timestamp QueryStatsPoller::StartTime() const { return TimestampFromServerTicks(start_); }

void QueryStatsPoller::Begin() {
  staged_.clear();
  by_id_.clear();
  by_verb_.clear();
  // poll_watermark_ starts at the committed watermark, so a poll can only raise it.
  poll_watermark_ = watermark_;
  rows_read_ = 0;
  valid_rows_ = 0;
}

void QueryStatsPoller::AddRow(const dm_exec_query_stats_row& row) {
  ++rows_read_;
  const int64_t created = ServerTicks(row.creation_time);
  const int64_t last = ServerTicks(row.last_execution_time);
  // The zero time (0001-01-01 00:00:00) reads as 0.
  if (row.query_hash == 0 || created <= 0 || last < 0 || row.execution_count <= 0 ||
      row.total_worker_time <= 0) {
    return;
  }
  Key key{row.query_hash, created, HandleFingerprint(row.sql_handle),
          Offset(row.statement_start_offset), Offset(row.statement_end_offset)};
  // A statement cached after its last execution is not valid, unless it was
  // counted before: then the server's clock went back since it was cached,
  // and its counters are as good as ever.
  if (created > last && !baselines_.contains(key)) return;
  // The watermark moves before the ID lookup, so a row whose identifier turns out to be 0 still
  // advances it.
  if (last > poll_watermark_) poll_watermark_ = last;
  auto [id, verb] = ids_ != nullptr ? ids_->ID(row) : std::pair<uint64_t, std::string_view>{};
  if (id == 0) return;
  if (verb.empty()) verb = kUnknownVerb;

  // A new key gets a zero baseline; inserted records that this poll created it, so Abort can erase
  // it.
  auto [it, inserted] = baselines_.try_emplace(key);
  Baseline& b = it->second;
  int64_t baseCount = 0, baseTime = 0;
  bool had = !inserted;
  // When the key is already staged, the delta counts from the earlier row's counters. For example,
  // rows of 10 and then 12 against a base of 4 give 6 and then 2, which is 8 in all.
  if (b.staged != 0) {
    // The same statement twice in one answer: count from the first.
    baseCount = staged_[b.staged - 1].execution_count;
    baseTime = staged_[b.staged - 1].total_worker_time;
    had = true;
  } else if (had) {
    baseCount = b.execution_count;
    baseTime = b.total_worker_time;
  }
  // A key without history counts from zero only after the first poll, and only when it was created
  // after both the start and every dropped creation time. Otherwise its history before the agent
  // watched only sets the baseline.
  const bool counted = had || (!first_poll_ && created > start_ && created > pruned_before_);
  if (counted) {
    const int64_t dCount = row.execution_count - baseCount;
    const int64_t dTime = row.total_worker_time - baseTime;
    // A counter that went down started again (recompile, reset): the row
    // only sets its new baseline.
    if (dCount >= 0 && dTime >= 0 && (dCount > 0 || dTime > 0)) {
      // by_verb_ keys are string_views; the provider keeps its verbs valid for its life, and
      // kUnknownVerb is static.
      observation& q = by_id_[id];
      q.execution_count += static_cast<double>(dCount);
      q.total_worker_time_us += static_cast<double>(dTime);
      observation& v = by_verb_[verb];
      v.execution_count += static_cast<double>(dCount);
      v.total_worker_time_us += static_cast<double>(dTime);
    }
  }
  if (b.staged != 0) {
    Staged& s = staged_[b.staged - 1];
    s.execution_count = row.execution_count;
    s.total_worker_time = row.total_worker_time;
  } else {
    // The pointer into the unordered_map node survives rehashing, and nothing is erased while a
    // poll is open. The index is stored 1-based because 0 means not staged.
    staged_.push_back(Staged{&*it, inserted, row.execution_count, row.total_worker_time});
    b.staged = static_cast<uint32_t>(staged_.size());
  }
  // This count also includes rows whose delta was zero.
  ++valid_rows_;
}

void QueryStatsPoller::Abort() {
  // Erases the keys this poll inserted and unmarks the others, leaving baselines_ as it was before
  // Begin; watermark_ is untouched because only Commit copies poll_watermark_.
  for (const Staged& s : staged_) {
    if (s.fresh) {
      const Key k = s.entry->first;  // not a reference into the node erased
      baselines_.erase(k);
    } else {
      s.entry->second.staged = 0;
    }
  }
  staged_.clear();
  by_id_.clear();
  by_verb_.clear();
}

telemetry::Sample QueryStatsPoller::Commit(TimePoint tick, Duration took) {
  const telemetry::Ts ts = telemetry::Ts::FromTime(tick);
  const uint32_t now = ts.seconds();
  for (const Staged& s : staged_) {
    Baseline& b = s.entry->second;
    b.execution_count = s.execution_count;
    b.total_worker_time = s.total_worker_time;
    b.last_seen = now;
    b.staged = 0;
  }
  staged_.clear();
  // The max keeps Commit from moving the watermark back; only CheckServerClock lowers it.
  watermark_ = std::max(watermark_, poll_watermark_);

  // Points are made in name order and appended at the end of the ordered
  // map: a busy poll has thousands of them.
  telemetry::Sample sample = telemetry::NewSample(o_.host_id, ts);
  telemetry::PointMap& points = sample.Points;
  // The key is copied because name is moved into the Specimen. A hint that is not the true spot
  // only costs a search, and the map stays ordered either way.
  auto add = [&](std::string name, double v) {
    std::string key = name;
    points.emplace_hint(points.end(), std::move(key),
                        telemetry::Specimen{std::move(name), v, telemetry::TypeGauge});
  };
  add("agents.zv_mssql_metrics.qc.row_count", static_cast<double>(rows_read_));
  add("agents.zv_mssql_metrics.qc.time_us",
      static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  add("agents.zv_mssql_metrics.qc.valid_row_count", static_cast<double>(valid_rows_));
  ids_sorted_.assign(by_id_.begin(), by_id_.end());
  std::sort(ids_sorted_.begin(), ids_sorted_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  observation total;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string base = "host.queries.q.0000000000000000";
  for (const auto& [id, q] : ids_sorted_) {
    // Writes the id as 16 lowercase hex digits, low nibble last; for example, 0x2a becomes
    // 000000000000002a. The fixed width makes string order match numeric order.
    for (int i = 0; i < 16; ++i) base[base.size() - 1 - i] = kHex[(id >> (4 * i)) & 0xf];
    add(base + ".time_us", q.total_worker_time_us);
    add(base + ".tput", q.execution_count);
    // The totals add up only per-identifier sums, so rows skipped for id 0 are in neither the
    // totals nor any point.
    total.execution_count += q.execution_count;
    total.total_worker_time_us += q.total_worker_time_us;
  }
  add("host.totals.queries.time_us", total.total_worker_time_us);
  add("host.totals.queries.tput", total.execution_count);
  std::vector<std::pair<std::string_view, observation>> verbs(by_verb_.begin(), by_verb_.end());
  std::sort(verbs.begin(), verbs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [verb, q] : verbs) {
    std::string vb = fmt::format("host.verbs.{}", verb);
    add(vb + ".time_us", q.total_worker_time_us);
    add(vb + ".tput", q.execution_count);
  }
  // clear keeps the vectors' capacity for the next poll.
  ids_sorted_.clear();
  by_id_.clear();
  by_verb_.clear();
  // first_poll_ changes only here, so an aborted first poll leaves it true.
  first_poll_ = false;
  // When now is below last_prune_, the unsigned difference wraps to a large value and pruning runs
  // at once.
  if (now - last_prune_ >= kPruneEvery || baselines_.size() > o_.max_baselines) {
    Prune(now);
    last_prune_ = now;
  }
  return sample;
}

void QueryStatsPoller::Drop(std::vector<Key>& keys) {
  for (const Key& k : keys) {
    // pruned_before_ is raised to the newest creation time dropped, so a dropped statement that
    // returns sets its baseline instead of counting its history.
    pruned_before_ = std::max(pruned_before_, k.creation);
    baselines_.erase(k);
  }
  keys.clear();
}

void QueryStatsPoller::Prune(uint32_t now) {
  const auto maxAge = static_cast<uint32_t>(o_.baseline_max_age.count());
  std::vector<Key> gone;
  for (const auto& [k, b] : baselines_) {
    // A tick clock that went back leaves last_seen ahead: such keys are kept.
    if (now > b.last_seen && now - b.last_seen > maxAge) gone.push_back(k);
  }
  Drop(gone);
  if (baselines_.size() <= o_.max_baselines) return;
  // Beyond the cap: the least recently seen go, down to nine tenths of it.
  std::vector<uint32_t> seen;
  seen.reserve(baselines_.size());
  for (const auto& [k, b] : baselines_) seen.push_back(b.last_seen);
  // For example, with max_baselines 250000 and 260000 entries, the target is 225000 and drop is
  // 35000; cut becomes the 35000th smallest last_seen.
  const size_t drop = baselines_.size() - o_.max_baselines * 9 / 10;
  std::nth_element(seen.begin(), seen.begin() + static_cast<ptrdiff_t>(drop - 1), seen.end());
  const uint32_t cut = seen[drop - 1];
  size_t left = drop;
  // Entries tied at cut may outnumber drop; left stops at exactly drop, and which of the tied
  // entries go follows the map's iteration order.
  for (const auto& [k, b] : baselines_) {
    if (left == 0) break;
    if (b.last_seen <= cut) {
      gone.push_back(k);
      --left;
    }
  }
  Drop(gone);
}

void QueryStatsPoller::CheckServerClock() {
  db::QueryOptions qo;
  qo.timeout = o_.statement_timeout;
  qo.canceller = o_.canceller;
  db::Timestamp now;
  auto rows = db_.Query(o_.marker + std::string(kServerTimeStatement), {}, qo);
  // Any failure here is ignored and leaves the watermark as it is.
  if (!rows) return;
  db::Rows& r = **rows;
  bool ok = r.Next() && r.Scan(now).ok();
  (void)r.Close();
  if (!ok) return;
  const int64_t t = ServerTicks(now);
  // Allow for the server's datetime rounding; a real step back is far more.
  if (t < 0 || t + kServerTicksPerSecond >= watermark_) return;
  o_.info(fmt::format("{} server time {} is before the watermark {}: watermark reset",
                      kQueryMetricsTask, db::FormatTimestamp(now),
                      db::FormatTimestamp(TimestampFromServerTicks(watermark_))));
  // Both values are set, so Commit's max cannot restore the old watermark.
  watermark_ = poll_watermark_ = t;
}

Status QueryStatsPoller::Poll(TimePoint tick, checkin::State& state) {
  const MonoTime began = o_.clock->Monotonic();
  Begin();
  db::QueryOptions qo;
  qo.timeout = o_.statement_timeout;
  qo.canceller = o_.canceller;
  // For example, with a margin of 60 s, rows whose last_execution_time is up to 60 s below the
  // watermark are read again, and their baselines turn them into zero deltas.
  const int64_t from =
      watermark_ - static_cast<int64_t>(o_.reread_margin.count()) * kServerTicksPerSecond;
  auto rows = db_.Query(poll_statement_, {db::Value(TimestampFromServerTicks(from))}, qo);
  if (!rows) return Fail(rows.error(), state);
  db::Rows& r = **rows;
  Status err;
  dm_exec_query_stats_row row;
  while (r.Next()) {
    bool null = false;
    err = ScanRow(r, row, null);
    if (!err.ok()) break;
    if (null) {
      ++rows_read_;  // a NULL where the view has none: not a valid row
      continue;
    }
    AddRow(row);
  }
  // The first error wins: a scan error, then the iteration error, then the close error.
  if (err.ok()) err = r.Err();
  Status closed = r.Close();
  if (err.ok()) err = closed;
  if (!err.ok()) {
    // Abort runs before Fail, so a failed poll changes no baseline.
    Abort();
    return Fail(err.error(), state);
  }
  // Only an empty result asks the server for its time.
  if (rows_read_ == 0) CheckServerClock();
  telemetry::Sample sample = Commit(tick, o_.clock->Monotonic() - began);
  // A refused Send means the queue closed; the poll returns Ok without touching the check-in.
  if (!samples_.Send(std::move(sample))) return Status::Ok();  // the agent is stopping
  if (ids_ != nullptr) {
    // A text fetch that failed (a hung statement cut by its time-out) is
    // shown like a failed poll, though the poll itself went through.
    if (Status f = ids_->TakeFetchError(); !f.ok()) {
      log_->Update(f.error());
      state.Error("");
      return Status::Ok();
    }
  }
  state.Ok();
  return Status::Ok();
}

Status GetQueryMetrics(SampleQueue& samples, DigestSink* digests, TickQueue& ticks,
                       db::Database& db, int /*querySlots*/, checkin::State& state,
                       const PollerOptions& options) {
  QueryStatsPoller poller(db, samples, options);
  ZV_RETURN_IF_ERROR(poller.Start(state));
  IDProviderOptions io;
  io.marker = options.marker;
  io.fetch_timeout = options.fetch_timeout;
  io.canceller = options.canceller;
  io.clock = options.clock;
  io.uptime = options.uptime;
  io.info = options.info;
  // provider is destroyed before poller on return, and poller makes no lookup after the loop ends.
  std::unique_ptr<QueryIDProvider> provider = newQueryIDProvider(db, digests, std::move(io));
  poller.SetIDProvider(provider.get());
  bool first = true;
  while (std::optional<TimePoint> tick = ticks.Recv()) {
    Status s = poller.Poll(*tick, state);
    // Only a failure before any success ends the run. Later failures were already reported by
    // Poll, and the loop waits for the next tick.
    if (s.ok()) {
      first = false;
    } else if (first) {
      return s;
    }
  }
  return Status::Ok();
}

}  // namespace zv::queries

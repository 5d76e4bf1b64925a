/*
 * Turns the rows of four server statements into telemetry samples, with one row collector per
 * statement, each run by a Poller built from a PollPlan that names the task, the statement and,
 * where set, an empty-error text or a time-out. The wait and pending-I/O collectors add a point
 * per type as rows arrive, reset their sums in Begin and add the total in Finish; the file-stats
 * collector gathers rows in a map and adds points only in Finish. Three workers hand the tick loop
 * to Poller::Run, while getBufferDescriptors runs its own loop and skips ticks in proportion to
 * what each poll cost.
 */
#include "collectors/server_metrics.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <optional>
#include <string>

#include "base/gofmt.h"
#include "collectors/names.h"
#include "log/log.h"

namespace zv::collectors {
namespace {

using telemetry::Sample;
using telemetry::Specimen;
using telemetry::TypeDerive;
using telemetry::TypeGauge;

class WaitRows final : public RowCollector {
 public:
  void Begin() override {
    count_ = 0;
    ms_ = 0;
  }
  Status Row(db::Rows& rows, Sample& sample) override {
    std::string type;
    double count = 0, ms = 0;
    ZV_RETURN_IF_ERROR(rows.Scan(type, count, ms));
    // The return comes before the sums, so a type that scrubs to nothing gives no point and is
    // also left out of the totals.
    std::string name = scrubMetricNameComponent(type);
    if (name.empty()) return Status::Ok();
    const std::string p = "mssql.waiting_tasks." + name;
    sample.Add(Specimen{p + ".count", count, TypeDerive});
    // The server counts milliseconds, so 2.5 ms becomes a time_us of 2500.
    sample.Add(Specimen{p + ".time_us", ms * 1000, TypeDerive});
    count_ += count;
    ms_ += ms;
    return Status::Ok();
  }
  void Finish(Sample& sample) override {
    sample.Add(Specimen{"mssql.waiting_tasks.count", count_, TypeDerive});
    sample.Add(Specimen{"mssql.waiting_tasks.time_us", ms_ * 1000, TypeDerive});
  }

 private:
  double count_ = 0;
  double ms_ = 0;
};

class IoPendingRows final : public RowCollector {
 public:
  void Begin() override { sum_ = 0; }
  Status Row(db::Rows& rows, Sample& sample) override {
    std::string type;
    double pending = 0;
    ZV_RETURN_IF_ERROR(rows.Scan(type, pending));
    // Counts of zero or less are skipped before scrubbing, and they do not reach the total either.
    if (pending <= 0) return Status::Ok();
    std::string name = scrubMetricNameComponent(type);
    if (name.empty()) return Status::Ok();
    sample.Add(Specimen{"mssql.io_pending." + name + ".count", pending, TypeGauge});
    sum_ += pending;
    return Status::Ok();
  }
  void Finish(Sample& sample) override {
    sample.Add(Specimen{"mssql.io_pending.count", sum_, TypeGauge});
  }

 private:
  double sum_ = 0;
};

class BufferRows final : public RowCollector {
 public:
  Status Row(db::Rows& rows, Sample& sample) override {
    std::string type;
    double pages = 0;
    ZV_RETURN_IF_ERROR(rows.Scan(type, pages));
    // No total is kept here, and page types with no pages give no point.
    if (pages <= 0) return Status::Ok();
    std::string name = scrubMetricNameComponent(type);
    if (name.empty()) return Status::Ok();
    sample.Add(Specimen{"mssql.buffer_descriptors." + name + ".count", pages, TypeGauge});
    return Status::Ok();
  }
};

// io_stall, num_of_reads, num_of_bytes_read, io_stall_read_ms,
// num_of_writes, num_of_bytes_written, io_stall_write_ms.
using dm_io_virtual_file_stats_row = std::array<double, 7>;

class FileStatsRows final : public RowCollector {
 public:
  void Begin() override { dbs_.clear(); }
  Status Row(db::Rows& rows, Sample& /*sample*/) override {
    std::string db;
    dm_io_virtual_file_stats_row r{};
    ZV_RETURN_IF_ERROR(rows.Scan(db, r[0], r[1], r[2], r[3], r[4], r[5], r[6]));
    // ISNULL in the statement turns a database without a name into an empty string, and that row
    // is skipped.
    if (db.empty()) return Status::Ok();
    // A database with neither reads (index 1) nor writes (index 4) gives no points, whatever its
    // stall and byte columns hold.
    if (r[1] <= 0 && r[4] <= 0) return Status::Ok();
    std::string name = scrubMetricNameComponent(db);
    if (name.empty()) return Status::Ok();
    // The first row under a name is stored as it is; a later one, for example "sales db" after
    // "Sales-DB" (both scrub to sales_db), is added column by column, so a stall of 1 and a stall
    // of 2 give 3.
    auto [it, fresh] = dbs_.try_emplace(name, r);
    if (!fresh) {
      // Databases whose names scrub alike share their points: add them up.
      for (size_t i = 0; i < r.size(); ++i) it->second[i] += r[i];
    }
    return Status::Ok();
  }
  // The points are added here rather than per row, so a row that joins an
  // earlier one's name changes the sum, not a copy.
  void Finish(Sample& sample) override {
    for (const auto& [name, r] : dbs_) {
      const std::string p = "host.dbs." + name;
      // Columns 0, 3 and 6 are milliseconds and are scaled to microseconds, while the others are
      // counts and bytes.
      sample.Add(Specimen{p + ".stall_us", r[0] * 1000, TypeDerive});
      sample.Add(Specimen{p + ".reads.tput", r[1], TypeDerive});
      sample.Add(Specimen{p + ".reads.bytes", r[2], TypeDerive});
      sample.Add(Specimen{p + ".reads.stall_us", r[3] * 1000, TypeDerive});
      sample.Add(Specimen{p + ".writes.tput", r[4], TypeDerive});
      sample.Add(Specimen{p + ".writes.bytes", r[5], TypeDerive});
      sample.Add(Specimen{p + ".writes.stall_us", r[6] * 1000, TypeDerive});
    }
  }
  // Emptiness is judged by the map and not by the sample, since Row adds nothing to the sample.
  bool Empty(const Sample& /*sample*/) const override { return dbs_.empty(); }

 private:
  std::map<std::string, dm_io_virtual_file_stats_row> dbs_;
};

}  // namespace

std::string BufferDescriptorsStatement() {
  // The resource database id is formatted into the WHERE clause, so that database's pages are left
  // out of the counts.
  return fmt::format(
      "SELECT page_type, COUNT(*) FROM sys.dm_os_buffer_descriptors WHERE database_id<>{} GROUP "
      "BY page_type",
      kResourceDatabaseId);
}

void getWaitCategories(const Env& env, TickQueue& ticks, checkin::State& state) {
  Poller p(env,
           PollPlan{.name = std::string(kWaitCategoriesTask),
                    .statement = std::string(kWaitStatsStatement),
                    .empty_error = "no waits"},
           std::make_unique<WaitRows>());
  p.Run(ticks, state);
}

void getIoPending(const Env& env, TickQueue& ticks, checkin::State& state) {
  Poller p(
      env,
      PollPlan{.name = std::string(kIoPendingTask), .statement = std::string(kIoPendingStatement)},
      std::make_unique<IoPendingRows>());
  p.Run(ticks, state);
}

void getBufferDescriptors(const Env& env, TickQueue& ticks, checkin::State& state) {
  Poller p(env,
           PollPlan{.name = std::string(kBufferDescriptorsTask),
                    .statement = BufferDescriptorsStatement(),
                    .timeout = kBufferDescriptorsTimeout},
           std::make_unique<BufferRows>());
  // The first tick at or after which the statement may run again.
  std::optional<TimePoint> next;
  bool pacing = false;
  const Duration tick_period = std::chrono::seconds(1);
  // Ticks are received even while pacing, so the loop ends as soon as the tick queue is closed.
  while (auto tick = ticks.Recv()) {
    // A tick earlier than the allowed time is dropped without polling.
    if (next && *tick < *next) continue;
    const TimePoint start = env.clock->Now();
    p.Poll(*tick, state);
    const Duration cost = env.clock->Now() - start;
    // The cost is read on the environment's clock around the poll and counts failed runs too. For
    // example, 300 ms × 10 gives a 3 s pause, and 50 ms × 10 gives 500 ms, which still allows
    // every tick.
    const Duration pause = cost * kBufferDescriptorsCostFactor;
    // The pause counts from the tick and not from the end of the poll.
    next = *tick + pause;
    // The comparison is strict, so a 100 ms run gives exactly one second and still counts as
    // running every tick.
    const bool now_pacing = pause > tick_period;
    // Only the switches between running every tick and pacing are logged, not each paced run.
    if (now_pacing && !pacing) {
      log::Printf("{}: the statement took {}, running it at most once every {}",
                  kBufferDescriptorsTask, FormatDuration(cost), FormatDuration(pause));
    } else if (!now_pacing && pacing) {
      log::Printf("{}: the statement took {}, running it every tick again", kBufferDescriptorsTask,
                  FormatDuration(cost));
    }
    pacing = now_pacing;
  }
}

void getDatabaseMetrics(const Env& env, TickQueue& ticks, checkin::State& state) {
  Poller p(env,
           PollPlan{.name = std::string(kDatabaseMetricsTask),
                    .statement = std::string(kFileStatsStatement)},
           std::make_unique<FileStatsRows>());
  p.Run(ticks, state);
}

}  // namespace zv::collectors

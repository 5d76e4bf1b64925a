// The collectors of the server's wait statistics, pending I/O, buffer pool
// pages and per-database file I/O. Each polls one dynamic management view
// once a tick with the framework of collector.h:
//
//   getWaitCategories     mssql.waiting_tasks.<type>.count / .time_us  (d)
//                         mssql.waiting_tasks.count / .time_us totals  (d)
//   getIoPending          mssql.io_pending.<type>.count, total .count  (g)
//   getBufferDescriptors  mssql.buffer_descriptors.<page type>.count   (g)
//   getDatabaseMetrics    host.dbs.<db>.stall_us, .reads.tput, .reads.bytes,
//                         .reads.stall_us, .writes.tput, .writes.bytes,
//                         .writes.stall_us                              (d)
//
// The server reports times in milliseconds; the metrics carry microseconds.
//
// Thread-safety: each worker runs in its own task and owns its state.
#pragma once

#include <memory>
#include <string_view>

#include "collectors/collector.h"

namespace zv::collectors {

inline constexpr std::string_view kWaitCategoriesTask = "getWaitCategories";
inline constexpr std::string_view kIoPendingTask = "getIoPending";
inline constexpr std::string_view kBufferDescriptorsTask = "getBufferDescriptors";
inline constexpr std::string_view kDatabaseMetricsTask = "getDatabaseMetrics";

// The statements, without the marker comment.
inline constexpr std::string_view kWaitStatsStatement =
    "SELECT wait_type, waiting_tasks_count, wait_time_ms FROM sys.dm_os_wait_stats WHERE "
    "waiting_tasks_count > 0";
inline constexpr std::string_view kIoPendingStatement =
    "SELECT io_type, SUM(io_pending) FROM sys.dm_io_pending_io_requests GROUP BY io_type";
// The database id of the server's internal resource database, left out.
inline constexpr int kResourceDatabaseId = 32767;
std::string BufferDescriptorsStatement();
inline constexpr std::string_view kFileStatsStatement =
    "SELECT ISNULL(db_name(database_id),''), SUM(io_stall), SUM(num_of_reads), "
    "SUM(num_of_bytes_read), SUM(io_stall_read_ms), SUM(num_of_writes), "
    "SUM(num_of_bytes_written), SUM(io_stall_write_ms) FROM sys.dm_io_virtual_file_stats(NULL, "
    "NULL) GROUP BY database_id";

// The buffer-descriptor statement reads one row per cached 8 KB page, so on
// a large server it is far from free. Its worker measures what each run
// costs (d) and lets at least 10 × d pass between the ticks it runs on; a
// run that fits ten times into a tick keeps the one-second cadence.
inline constexpr int kBufferDescriptorsCostFactor = 10;
// Its time-out is longer than the others', since the walk legitimately
// takes seconds on a server with much memory; pacing keeps it rare then.
inline constexpr std::chrono::seconds kBufferDescriptorsTimeout{10};

// The workers: poll on every tick until the tick queue is closed.
void getWaitCategories(const Env& env, TickQueue& ticks, checkin::State& state);
void getIoPending(const Env& env, TickQueue& ticks, checkin::State& state);
void getBufferDescriptors(const Env& env, TickQueue& ticks, checkin::State& state);
void getDatabaseMetrics(const Env& env, TickQueue& ticks, checkin::State& state);

}  // namespace zv::collectors

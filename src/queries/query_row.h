// One row of the plan-cache poll (sys.dm_exec_query_stats) and the server
// time stamps it carries.
//
// Time stamps stay the server's own values: SQL Server keeps local time
// without a zone, so they are compared and shifted as plain date-and-time
// values and never converted through the agent's clock or zone.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>

#include "db/value.h"

namespace zv::queries {

// Key: query_hash and creation_time; the rest is the payload.
struct dm_exec_query_stats_row {
  uint64_t query_hash = 0;
  db::Timestamp creation_time;
  db::Bytes sql_handle;
  int64_t statement_start_offset = 0;
  int64_t statement_end_offset = 0;
  db::Timestamp last_execution_time;
  int64_t execution_count = 0;
  int64_t total_worker_time = 0;  // microseconds
};

// 100 ns units since 0001-01-01 00:00:00 (datetime2's own resolution; finer
// digits are dropped). An impossible date or time gives -1.
int64_t ServerTicks(const db::Timestamp& t);
// The time stamp of a tick count (clamped to 0001-01-01 .. 9999-12-31).
db::Timestamp TimestampFromServerTicks(int64_t ticks);

inline constexpr int64_t kServerTicksPerSecond = 10'000'000;

// query_hash as the poll reads it: 8 bytes taken as a little-endian number.
// Any other length gives 0 (no hash).
uint64_t QueryHashFromBytes(const db::Bytes& b);

}  // namespace zv::queries

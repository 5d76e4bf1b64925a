// The agent's metrics about itself: once a second a sample about its API
// traffic (requests and request body bytes, in total and per first path
// segment) and one about ticks its tasks failed to take from the
// multi-ticker; plus the kernel release text.
//
// Names, with A the scrubbed agent name:
//   agents.A.api.total.req_count     d  requests since start
//   agents.A.api.total.bytes_sent    d  body bytes since start
//   agents.A.api.S.bytes_sent        d  body bytes since start, path segment S
//   agents.all.api.total.req_count   c  requests since the previous sample (> 0 only)
//   agents.all.api.total.bytes_sent  c  bytes since the previous sample (> 0 only)
//   agents.A.dropped_ticks           c  the tickers' total of dropped ticks
//   agents.A.N.dropped_ticks         g  dropped ticks of subscriber N
//
// Thread-safety: each function runs in the task that calls it and owns its
// state; the statistics and tickers it reads are safe to read from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/checkin/checkin.h"
#include "api/client.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/status.h"
#include "runtime/ticker.h"
#include "telemetry/telemetry.h"

namespace zv::selfmetrics {

// The task names start-up gives them (also their check-in and ticker names).
inline constexpr std::string_view kApiTrafficTask = "GetApiTraffic";
inline constexpr std::string_view kMissedMultiticksTask = "sys.GetMissedMultiticks";

// Where the traffic figures come from: the totals of every API client.
using StatsSource = std::function<api::Stats()>;

// One traffic sample per tick on `samples`, reporting Ok on `state` (when
// set) after each; returns when the ticks end or `samples` is closed.
// Check-in exit is the caller's.
void GetApiTraffic(Channel<telemetry::Sample>& samples, uint64_t hostID, std::string_view agentName,
                   Channel<TimePoint>& ticks, std::shared_ptr<checkin::State> state,
                   StatsSource stats = api::GetStats);

// One dropped-tick sample per second of `clock` about `tickers`; returns,
// without a last sample, once every ticker has stopped (at once when there
// is none), or when `samples` is closed.
void GetMissedMultiticks(Channel<telemetry::Sample>& samples, uint64_t hostID,
                         std::string_view agentName,
                         const std::vector<std::shared_ptr<runtime::polytick::Ticker>>& tickers,
                         Clock& clock = Clock::Real());

// The kernel release (/proc/sys/kernel/osrelease up to the first newline).
Result<std::string> GetOsRelease();
// The same, read from `path`.
Result<std::string> ReadOsRelease(const std::string& path);

}  // namespace zv::selfmetrics

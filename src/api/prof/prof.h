// The agent's self-profiler: on request (the `profiling` option, kind/interval
// such as cpu/30s) it profiles the agent over and over and uploads each
// profile to the API under its kind.
//
// Kinds:
//   cpu      a sampling CPU profile (100 Hz on the process CPU clock) over the
//            interval, as a gzip-compressed pprof profile;
//   heap     the allocator's statistics (glibc malloc_info XML) at the end of
//            each interval;
//   threads  every thread's stack (text) at the end of each interval.
// Any other kind is refused: there is no blocking or lock-contention profiler
// we could honestly offer.
//
// Thread-safety: Profile runs in its own task and owns its state; the CPU
// profiler behind it is process-wide, so only one cpu profile runs at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/status.h"

namespace zv::prof {

// A parsed profiling option.
struct ProfileRequest {
  std::string kind;
  Duration interval{0};
};

// Splits and checks a profiling option ("cpu/30s").
Result<ProfileRequest> ParseProfileOption(std::string_view option);

// The current profile of a kind other than cpu ("heap", "threads").
Result<std::string> CaptureProfile(std::string_view kind);

// Profiles and uploads as `option` says until an error ends it, which is
// returned; when `stop` fires it returns an ok Status instead. Waits run on
// `clock`.
Status Profile(api::Client& client, uint64_t hostID, std::string_view agentName,
               std::string_view option, Clock& clock = Clock::Real(),
               std::shared_ptr<Signal> stop = nullptr);

}  // namespace zv::prof

// The sampling CPU profiler: CPU-time timers raise SIGPROF about 100 times
// per CPU-second used; the handler records the stack of the thread it
// interrupted into fixed, preallocated storage (no locks and no allocation in
// the handler; samples beyond the storage are counted and dropped). Stopping
// disarms the timers, puts the previous SIGPROF handling back, and turns the
// samples into a gzip-compressed pprof profile.
//
// Two kinds of timer: one on the process CPU clock, whose signal Linux 6.4
// and later delivers to the thread that used the CPU (earlier kernels prefer
// the main thread, which would put every sample on it); or one timer on each
// thread's own CPU clock that signals that thread, which is right on every
// kernel but covers only the threads that exist when the profile starts.
// By default the process timer is used from Linux 6.4 on.
//
// If a signal raised by a timer cannot be seen delivered when stopping (a
// thread never takes it), our handler stays installed, idle, rather than
// letting the signal's default action end the process later.
//
// The profiler is process-wide: one profile at a time. Start/Stop may be
// called from any thread and are serialised internally.
#pragma once

#include <cstdint>
#include <string>

#include "api/prof/pprof.h"
#include "base/clock.h"
#include "base/status.h"

namespace zv::prof {

// Sampling rate of the CPU profiler.
inline constexpr int kCpuSampleHz = 100;

enum class CpuTimer {
  kAuto,       // kProcess on Linux 6.4 and later, else kPerThread
  kProcess,    // one timer on the process CPU clock
  kPerThread,  // one timer per thread on its own CPU clock
};

// What kAuto chooses for the kernel release `release` (such as "6.1.0-9").
CpuTimer AutoCpuTimer(std::string_view release);

// Starts sampling. Fails when a CPU profile is already running or the timer
// cannot be set up; `clock` stamps the profile's start and duration.
Status StartCpuProfile(Clock& clock = Clock::Real(), CpuTimer timer = CpuTimer::kAuto);

// Stops sampling and returns the samples, aggregated by stack, with
// addresses not yet symbolised. Fails when no CPU profile is running.
Result<CpuProfileData> StopCpuProfileData();

// StopCpuProfileData, then symbolised and encoded as a gzip-compressed pprof
// profile.
Result<std::string> StopCpuProfile();

// The samples the running (or last) profile has recorded so far.
uint64_t CpuSamplesTaken();

}  // namespace zv::prof

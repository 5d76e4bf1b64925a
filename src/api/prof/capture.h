// Stack capture inside signal handlers, shared by the CPU profiler and the
// thread dump. Everything here except WarmUpBacktrace is async-signal-safe
// once WarmUpBacktrace has run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zv::prof::internal {

// Deepest stack kept per sample.
inline constexpr int kMaxFrames = 64;

// Loads the unwinder that backtrace() uses. The first backtrace() call may
// load a shared library (which allocates and locks), so this must run once
// outside any signal handler before a handler captures stacks.
void WarmUpBacktrace();

// Marks the calling thread as capturing a stack; false when it already is
// (a handler interrupted another capture), in which case the caller must
// give up. Pair a true result with EndCapture.
bool BeginCapture();
void EndCapture();

// From a signal handler: the stack of the code the signal interrupted, as
// raw program counters (the interrupted instruction first, then return
// addresses), leaving out the handler's own frames. `ucontext` is the
// handler's third argument. Returns the number of entries written to `pcs`
// (at most `max`).
int CaptureInterrupted(void* ucontext, uintptr_t* pcs, int max);

// Raw program counters as addresses to symbolise: the first entry as it is,
// the return addresses minus one so that they point into the call.
std::vector<uintptr_t> CallSiteAddresses(const uintptr_t* pcs, int n);

// The ids of this process's threads, ascending (from /proc/self/task).
std::vector<pid_t> ThreadIds();

// Whether signal `sig` is set in the mask `field` ("SigBlk:", "SigPnd:") of
// thread `tid`'s status file; false when the file cannot be read.
bool ThreadMaskHas(pid_t tid, std::string_view field, int sig);

}  // namespace zv::prof::internal

// A dump of every thread's stack. Each thread of the process is asked, one
// at a time, with a real-time signal (SIGRTMIN+18) whose handler records the
// stack of the code it interrupted; a thread that does not answer within the
// wait is listed as such. The previous handling of the signal is put back
// afterwards, unless a thread was signalled and never answered: the signal
// may still reach it later, and the default action of a real-time signal
// would end the process, so the (then idle) handler stays installed.
//
// Thread-safe: dumps are serialised internally.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "api/prof/pprof.h"
#include "base/clock.h"

namespace zv::prof {

// The signal the dump sends to each thread: SIGRTMIN+18 (52 with glibc).
int ThreadDumpSignal();

struct ThreadStack {
  pid_t tid = 0;
  std::string name;  // the thread's comm name
  enum class Answer { kAnswered, kNoAnswer, kBlocked } answer = Answer::kNoAnswer;
  std::vector<uintptr_t> addresses;  // innermost first, ready to symbolise
};

// The stacks of every thread of the process, in thread-id order; each
// thread gets up to `answer_wait` (real time) to answer. A thread that is
// merely waiting answers at once; the generous default is for a loaded host,
// where being scheduled can take a while.
std::vector<ThreadStack> CaptureThreadStacks(Duration answer_wait = std::chrono::seconds(1));

// "thread <tid> [<name>]:" and then "function\n\tfile:line" per frame, or
// "(no answer)", with a blank line after each thread.
std::string FormatThreadDump(const std::vector<ThreadStack>& threads, const Symbolizer& symbolize);

// CaptureThreadStacks, formatted with this process's symbols.
std::string DumpThreads();

}  // namespace zv::prof

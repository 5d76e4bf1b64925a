#include "api/prof/thread_dump.h"

#include <errno.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "api/prof/capture.h"

namespace zv::prof {
namespace {

using internal::kMaxFrames;

// The one request in flight. `want` holds the tid asked to answer; that
// thread's handler swaps in kTaken, writes the stack, raises `done` and
// then wakes the dumper through `event_fd`. A late answer from a thread that
// is no longer asked finds another value in `want` and does nothing.
constexpr pid_t kTaken = -1;
struct Request {
  std::atomic<pid_t> want{0};
  std::atomic<bool> done{false};
  int depth = 0;
  uintptr_t pcs[kMaxFrames];
  // Created once and never closed, so that a handler can never write into
  // a descriptor that has meanwhile been reused.
  int event_fd = -1;
};
Request request;
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the dump handler needs lock-free atomics");

std::mutex mu;
bool installed = false;        // guarded by mu: our handler is in place
bool keep_installed = false;   // guarded by mu: a signal may still arrive late
struct sigaction previous {};  // guarded by mu: what to put back

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void OnDumpSignal(int /*sig*/, siginfo_t* /*info*/, void* ucontext) {
  const int saved_errno = errno;
  pid_t expect = CurrentTid();
  if (request.want.compare_exchange_strong(expect, kTaken)) {
    int n = 0;
    if (internal::BeginCapture()) {
      n = internal::CaptureInterrupted(ucontext, request.pcs, kMaxFrames);
      internal::EndCapture();
    }
    request.depth = n;
    request.done.store(true, std::memory_order_release);
    uint64_t one = 1;
    ssize_t w = write(request.event_fd, &one, sizeof(one));
    (void)w;
  }
  errno = saved_errno;
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

[[gnu::noinline]] std::vector<uintptr_t> OwnStack() {
  void* raw[kMaxFrames + 1];
  int n = backtrace(raw, kMaxFrames + 1);
  std::vector<uintptr_t> out;
  // Frame 0 is this function; every other entry is a return address.
  for (int i = 1; i < n; ++i) out.push_back(reinterpret_cast<uintptr_t>(raw[i]) - 1);
  return out;
}

// Waits until the asked thread has answered or `wait` has passed. Returns
// whether it answered.
bool AwaitAnswer(pid_t tid, Duration wait) {
  using Steady = std::chrono::steady_clock;
  const auto deadline = Steady::now() + wait;
  bool withdrawn_failed = false;
  for (;;) {
    if (request.done.load(std::memory_order_acquire)) return true;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0 && !withdrawn_failed) {
      pid_t expect = tid;
      if (request.want.compare_exchange_strong(expect, 0)) return false;
      // The handler has taken the request and is writing; it ends shortly.
      withdrawn_failed = true;
    }
    pollfd p{request.event_fd, POLLIN, 0};
    int ms = withdrawn_failed ? 10 : static_cast<int>(std::max<int64_t>(left.count(), 1));
    if (poll(&p, 1, ms) > 0) {
      uint64_t count = 0;
      ssize_t r = read(request.event_fd, &count, sizeof(count));
      (void)r;
    }
  }
}

}  // namespace

int ThreadDumpSignal() { return SIGRTMIN + 18; }

std::vector<ThreadStack> CaptureThreadStacks(Duration answer_wait) {
  std::lock_guard<std::mutex> lk(mu);
  const int sig = ThreadDumpSignal();
  internal::WarmUpBacktrace();
  if (request.event_fd < 0) request.event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  bool can_ask = request.event_fd >= 0;
  if (can_ask && !installed) {
    struct sigaction sa {};
    sa.sa_sigaction = OnDumpSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // Never nest with the CPU profiler's capture on the same thread.
    sigaddset(&sa.sa_mask, SIGPROF);
    can_ask = sigaction(sig, &sa, &previous) == 0;
    installed = can_ask;
  }

  const pid_t self = CurrentTid();
  const pid_t pid = getpid();
  std::vector<ThreadStack> out;
  for (pid_t tid : internal::ThreadIds()) {
    ThreadStack t;
    t.tid = tid;
    t.name = ReadFirstLine(fmt::format("/proc/self/task/{}/comm", tid));
    if (tid == self) {
      t.answer = ThreadStack::Answer::kAnswered;
      t.addresses = OwnStack();
      out.push_back(std::move(t));
      continue;
    }
    if (!can_ask) {
      out.push_back(std::move(t));
      continue;
    }
    if (internal::ThreadMaskHas(tid, "SigBlk:", sig)) {
      // Asking would leave the signal pending on it for good.
      t.answer = ThreadStack::Answer::kBlocked;
      out.push_back(std::move(t));
      continue;
    }
    request.done.store(false);
    request.depth = 0;
    request.want.store(tid);
    if (syscall(SYS_tgkill, pid, tid, sig) != 0) {
      request.want.store(0);
      if (errno == ESRCH) continue;  // it ended meanwhile
      out.push_back(std::move(t));
      continue;
    }
    if (AwaitAnswer(tid, answer_wait)) {
      t.answer = ThreadStack::Answer::kAnswered;
      t.addresses = internal::CallSiteAddresses(request.pcs, request.depth);
    } else {
      keep_installed = true;
    }
    out.push_back(std::move(t));
  }
  request.want.store(0);
  if (installed && !keep_installed) {
    sigaction(sig, &previous, nullptr);
    installed = false;
  }
  return out;
}

std::string FormatThreadDump(const std::vector<ThreadStack>& threads, const Symbolizer& symbolize) {
  std::string out;
  for (const ThreadStack& t : threads) {
    out += fmt::format("thread {} [{}]:\n", t.tid, t.name);
    switch (t.answer) {
      case ThreadStack::Answer::kNoAnswer:
        out += "(no answer)\n";
        break;
      case ThreadStack::Answer::kBlocked:
        out += fmt::format("(no answer: it blocks signal {})\n", ThreadDumpSignal());
        break;
      case ThreadStack::Answer::kAnswered:
        for (uintptr_t a : t.addresses) {
          for (const StackFrame& f : symbolize(a)) {
            out += fmt::format("{}\n\t{}:{}\n", f.function, f.file.empty() ? "?" : f.file, f.line);
          }
        }
        break;
    }
    out += "\n";
  }
  return out;
}

std::string DumpThreads() { return FormatThreadDump(CaptureThreadStacks(), SymbolizePC); }

}  // namespace zv::prof

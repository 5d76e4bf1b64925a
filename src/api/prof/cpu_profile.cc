#include "api/prof/cpu_profile.h"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "api/prof/capture.h"
#include "api/prof/thread_dump.h"

namespace zv::prof {
namespace {

using internal::kMaxFrames;

// Samples kept per profile: about five minutes of one busy core at 100 Hz.
// The storage is reserved with mmap, so only the pages samples touch take
// memory.
constexpr uint64_t kCapacity = uint64_t{1} << 15;

struct Slot {
  uint32_t depth;  // 0 until the sample is complete
  uint32_t unused;
  uintptr_t pcs[kMaxFrames];
};

// Shared with the signal handler. Only atomics and a pointer that is set
// before `recording` is raised.
struct Shared {
  std::atomic<bool> recording{false};
  std::atomic<int> in_handler{0};
  std::atomic<uint64_t> next{0};     // slots claimed (may pass kCapacity)
  std::atomic<uint64_t> dropped{0};  // samples not stored
  Slot* slots = nullptr;
};
Shared shared;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<uint64_t>::is_always_lock_free,
              "the SIGPROF handler needs lock-free atomics");

// Owned by whoever holds `mu`.
struct Session {
  bool running = false;
  bool per_thread = false;
  std::vector<timer_t> timers;
  Clock* clock = nullptr;
  TimePoint start;
  size_t bytes = 0;
};
std::mutex mu;
Session session;                 // guarded by mu
bool handler_installed = false;  // guarded by mu
struct sigaction previous {};    // guarded by mu: the handling to put back

void OnSigprof(int /*sig*/, siginfo_t* /*info*/, void* ucontext) {
  const int saved_errno = errno;
  // Sequentially consistent with Stop: either Stop sees this handler in
  // flight, or this handler sees that recording has ended.
  shared.in_handler.fetch_add(1);
  if (shared.recording.load()) {
    if (!internal::BeginCapture()) {
      shared.dropped.fetch_add(1, std::memory_order_relaxed);
    } else {
      const uint64_t i = shared.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= kCapacity) {
        shared.dropped.fetch_add(1, std::memory_order_relaxed);
      } else {
        Slot& s = shared.slots[i];
        int n = internal::CaptureInterrupted(ucontext, s.pcs, kMaxFrames);
        std::atomic_ref<uint32_t>(s.depth).store(n > 0 ? static_cast<uint32_t>(n) : 0,
                                                 std::memory_order_release);
      }
      internal::EndCapture();
    }
  }
  shared.in_handler.fetch_sub(1);
  errno = saved_errno;
}

size_t StorageBytes() {
  const size_t page = 4096;
  return (kCapacity * sizeof(Slot) + page - 1) / page * page;
}

// A thread's CPU clock, as glibc's pthread_getcpuclockid builds it, for a
// thread known only by its id.
clockid_t ThreadCpuClock(pid_t tid) {
  constexpr clockid_t kPerThread = 4, kSched = 2;
  return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | kPerThread | kSched);
}

// Whether any thread still has a SIGPROF waiting to be handled. The calling
// thread unblocks SIGPROF and enters the kernel, which hands it any such
// signal meant for it or for the process on the way back.
bool SigprofPending(const std::vector<pid_t>& others) {
  sigset_t prof, old, pending;
  sigemptyset(&prof);
  sigaddset(&prof, SIGPROF);
  pthread_sigmask(SIG_UNBLOCK, &prof, &old);
  sigemptyset(&pending);
  bool any = sigpending(&pending) == 0 && sigismember(&pending, SIGPROF);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  for (pid_t tid : others) {
    if (any) break;
    any = internal::ThreadMaskHas(tid, "SigPnd:", SIGPROF);
  }
  return any;
}

// After the timers are gone: waits (a bounded real time) until every SIGPROF
// they raised has reached our handler and every handler has returned.
// Returns false when some signal is still pending.
bool Settle(bool per_thread) {
  std::vector<pid_t> others;
  if (per_thread) {
    const pid_t self = static_cast<pid_t>(gettid());
    for (pid_t tid : internal::ThreadIds()) {
      if (tid != self) others.push_back(tid);
    }
  }
  bool pending = true;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while ((pending = SigprofPending(others)) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // A handler running on another thread finishes in microseconds.
  while (shared.in_handler.load() != 0) std::this_thread::yield();
  return !pending;
}

// Stops the timers and, once their signals have all been handled, puts the
// previous SIGPROF handling back. Under mu.
void DisarmLocked() {
  shared.recording.store(false);
  for (timer_t t : session.timers) timer_delete(t);
  session.timers.clear();
  if (Settle(session.per_thread) && handler_installed) {
    sigaction(SIGPROF, &previous, nullptr);
    handler_installed = false;
  }
}

// Frees the sample storage and ends the session. Under mu, after DisarmLocked.
void ReleaseLocked() {
  if (shared.slots != nullptr) munmap(shared.slots, session.bytes);
  shared.slots = nullptr;
  session.running = false;
}

void TearDownLocked() {
  DisarmLocked();
  ReleaseLocked();
}

// Creates a timer on `clock` that signals the process (tid 0) or thread
// `tid`. Returns 0 or the errno of the failure.
int CreateTimer(clockid_t clock, pid_t tid, timer_t* timer) {
  sigevent sev{};
  sev.sigev_signo = SIGPROF;
  if (tid == 0) {
    sev.sigev_notify = SIGEV_SIGNAL;
  } else {
    sev.sigev_notify = SIGEV_THREAD_ID;
    sev._sigev_un._tid = tid;
  }
  return timer_create(clock, &sev, timer) == 0 ? 0 : errno;
}

}  // namespace

CpuTimer AutoCpuTimer(std::string_view release) {
  int major = 0, minor = 0;
  const char* p = release.data();
  const char* end = release.data() + release.size();
  auto r = std::from_chars(p, end, major);
  if (r.ec == std::errc() && r.ptr < end && *r.ptr == '.') {
    (void)std::from_chars(r.ptr + 1, end, minor);
  }
  return major > 6 || (major == 6 && minor >= 4) ? CpuTimer::kProcess : CpuTimer::kPerThread;
}

Status StartCpuProfile(Clock& clock, CpuTimer timer) {
  std::lock_guard<std::mutex> lk(mu);
  if (session.running) return MakeError("cpu profiling already in use");
  if (timer == CpuTimer::kAuto) {
    utsname u{};
    timer = AutoCpuTimer(uname(&u) == 0 ? u.release : "");
  }
  const bool per_thread = timer == CpuTimer::kPerThread;
  internal::WarmUpBacktrace();

  session = Session{};
  session.per_thread = per_thread;
  session.bytes = StorageBytes();
  void* mem = mmap(nullptr, session.bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) return Errorf("sample buffer: {}", std::strerror(errno));
  shared.slots = static_cast<Slot*>(mem);
  shared.next.store(0);
  shared.dropped.store(0);
  session.running = true;

  if (!handler_installed) {
    struct sigaction sa {};
    sa.sa_sigaction = OnSigprof;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // Never nest with the thread dump's capture on the same thread.
    sigaddset(&sa.sa_mask, ThreadDumpSignal());
    if (sigaction(SIGPROF, &sa, &previous) != 0) {
      Status err = Errorf("sigaction: {}", std::strerror(errno));
      TearDownLocked();
      return err;
    }
    handler_installed = true;
  }

  if (per_thread) {
    for (pid_t tid : internal::ThreadIds()) {
      // A thread that blocks SIGPROF would keep the signal pending for good.
      if (internal::ThreadMaskHas(tid, "SigBlk:", SIGPROF)) continue;
      timer_t t{};
      int err = CreateTimer(ThreadCpuClock(tid), tid, &t);
      if (err == 0) {
        session.timers.push_back(t);
      } else if (err != EINVAL && err != ESRCH) {  // else the thread has ended
        TearDownLocked();
        return Errorf("timer_create: {}", std::strerror(err));
      }
    }
    if (session.timers.empty()) {
      TearDownLocked();
      return MakeError("no thread can be sampled");
    }
  } else {
    timer_t t{};
    if (int err = CreateTimer(CLOCK_PROCESS_CPUTIME_ID, 0, &t); err != 0) {
      TearDownLocked();
      return Errorf("timer_create: {}", std::strerror(err));
    }
    session.timers.push_back(t);
  }

  shared.recording.store(true);
  itimerspec period{};
  period.it_interval.tv_nsec = 1'000'000'000 / kCpuSampleHz;
  period.it_value = period.it_interval;
  for (timer_t t : session.timers) {
    if (timer_settime(t, 0, &period, nullptr) != 0) {
      Status err = Errorf("timer_settime: {}", std::strerror(errno));
      TearDownLocked();
      return err;
    }
  }
  session.clock = &clock;
  session.start = clock.Now();
  return Status::Ok();
}

Result<CpuProfileData> StopCpuProfileData() {
  std::lock_guard<std::mutex> lk(mu);
  if (!session.running) return MakeError("cpu profiling is not running");
  // Every handler has returned after this, so the samples are complete.
  DisarmLocked();

  CpuProfileData data;
  data.start = session.start;
  data.duration = session.clock->Now() - session.start;
  data.period = std::chrono::nanoseconds(1'000'000'000 / kCpuSampleHz);
  data.dropped = shared.dropped.load();
  const uint64_t n = std::min(shared.next.load(), kCapacity);
  std::map<std::vector<uintptr_t>, int64_t> counts;
  for (uint64_t i = 0; i < n; ++i) {
    Slot& s = shared.slots[i];
    uint32_t depth = std::atomic_ref<uint32_t>(s.depth).load(std::memory_order_acquire);
    if (depth == 0) continue;
    ++counts[internal::CallSiteAddresses(s.pcs, static_cast<int>(depth))];
  }
  ReleaseLocked();
  data.stacks.reserve(counts.size());
  for (auto& [stack, count] : counts) data.stacks.push_back(StackCount{stack, count});
  return data;
}

Result<std::string> StopCpuProfile() {
  ZV_ASSIGN_OR_RETURN(CpuProfileData data, StopCpuProfileData());
  return GzipCpuProfile(data);
}

uint64_t CpuSamplesTaken() { return std::min(shared.next.load(), kCapacity); }

}  // namespace zv::prof

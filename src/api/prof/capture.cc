#include "api/prof/capture.h"

#include <dirent.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <signal.h>
#include <ucontext.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

namespace zv::prof::internal {
namespace {

// initial-exec: reading it in a signal handler must not allocate TLS.
thread_local bool capturing __attribute__((tls_model("initial-exec"))) = false;

uintptr_t InterruptedPC(void* ucontext) {
  if (ucontext == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

}  // namespace

void WarmUpBacktrace() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* pcs[4];
    (void)backtrace(pcs, 4);
  });
}

bool BeginCapture() {
  if (capturing) return false;
  capturing = true;
  return true;
}

void EndCapture() { capturing = false; }

int CaptureInterrupted(void* ucontext, uintptr_t* pcs, int max) {
  if (max <= 0) return 0;
  // The handler's own frame and the signal trampoline come first; a few
  // spare slots keep the interrupted stack at full depth.
  constexpr int kSpare = 8;
  void* raw[kMaxFrames + kSpare];
  int n = backtrace(raw, kMaxFrames + kSpare);
  const uintptr_t pc = InterruptedPC(ucontext);
  int first = -1;
  for (int i = 0; i < n && pc != 0; ++i) {
    if (reinterpret_cast<uintptr_t>(raw[i]) == pc) {
      first = i;
      break;
    }
  }
  int out = 0;
  if (first < 0) {
    // The unwinder did not get past the signal frame (or found no PC):
    // keep at least the interrupted instruction.
    if (pc == 0) return 0;
    pcs[out++] = pc;
    return out;
  }
  for (int i = first; i < n && out < max; ++i) pcs[out++] = reinterpret_cast<uintptr_t>(raw[i]);
  return out;
}

std::vector<uintptr_t> CallSiteAddresses(const uintptr_t* pcs, int n) {
  std::vector<uintptr_t> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) out.push_back(i == 0 || pcs[i] == 0 ? pcs[i] : pcs[i] - 1);
  return out;
}

std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> tids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && v > 0) tids.push_back(static_cast<pid_t>(v));
  }
  closedir(dir);
  std::sort(tids.begin(), tids.end());
  return tids;
}

bool ThreadMaskHas(pid_t tid, std::string_view field, int sig) {
  std::ifstream in(fmt::format("/proc/self/task/{}/status", tid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size(), field) != 0) continue;
    unsigned long long mask = std::strtoull(line.c_str() + field.size(), nullptr, 16);
    return sig >= 1 && sig <= 64 && ((mask >> (sig - 1)) & 1) != 0;
  }
  return false;
}

}  // namespace zv::prof::internal

#include "base/uptime.h"

#include <atomic>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/clock.h"

namespace zv::uptime {
namespace {

std::atomic<uint32_t> g_seconds{0};
std::mutex g_mu;
std::jthread* g_thread = nullptr;  // guarded by g_mu

void Count(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  bool first = true;
  std::unique_lock<std::mutex> lk(m);
  for (;;) {
    cv.wait_until(lk, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    // The first tick passes uncounted, so the counter trails the process
    // age by one second.
    if (!first) g_seconds.fetch_add(1);
    first = false;
    next += std::chrono::seconds(1);
  }
}

}  // namespace

void Start() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_thread == nullptr) g_thread = new std::jthread(Count);
}

void Stop() {
  std::lock_guard<std::mutex> lk(g_mu);
  delete g_thread;  // requests stop and joins
  g_thread = nullptr;
}

uint32_t Get() { return g_seconds.load(); }

void SetForTest(uint32_t seconds) { g_seconds.store(seconds); }

}  // namespace zv::uptime

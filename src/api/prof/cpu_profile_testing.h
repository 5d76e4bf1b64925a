// Tests only: a thread that burns CPU under a name a profile can be searched
// for, and a wait for the CPU profiler's samples.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "api/prof/cpu_profile.h"
#include "base/channel.h"

namespace zv::prof::testing {

[[gnu::noinline]] inline void SpinForCpuProfileTest(const std::atomic<bool>& stop) {
  volatile double x = 1;
  while (!stop.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 10000; ++i) x = x * 1.0000001 + 0.5;
  }
}

// A thread that burns CPU in SpinForCpuProfileTest while it lives. It is
// running before the profile starts, as per-thread timers cover only the
// threads that exist then (and a thread still being created blocks signals).
class Burner {
 public:
  Burner()
      : thread_([this] {
          running_.Fire();
          SpinForCpuProfileTest(stop_);
        }) {
    running_.Wait();
  }
  ~Burner() { stop_.store(true); }

 private:
  std::atomic<bool> stop_{false};
  Signal running_;
  std::jthread thread_;
};

// Waits until `n` samples are in (or a generous real-time bound passes,
// which fails the test).
inline void AwaitSamples(uint64_t n) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (CpuSamplesTaken() < n && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(CpuSamplesTaken(), n);
}

}  // namespace zv::prof::testing

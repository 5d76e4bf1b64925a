// AtomicBool: a boolean readable and writable from any thread; Set answers
// the previous value, so exactly one of several racing setters sees false.
#pragma once

#include <atomic>
#include <cstdint>

namespace zv {

class AtomicBool {
 public:
  explicit AtomicBool(bool initial = false) : v_(initial ? 1 : 0) {}
  bool Get() const { return v_.load() != 0; }
  // Stores v and returns the previous value.
  bool Set(bool v) { return v_.exchange(v ? 1 : 0) != 0; }

 private:
  std::atomic<uint32_t> v_;
};

inline AtomicBool NewAtomicBool(bool initial) { return AtomicBool(initial); }

}  // namespace zv

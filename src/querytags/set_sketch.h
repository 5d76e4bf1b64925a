// Set sketches: a compact, fixed-size memory of which 64-bit values (set) or
// byte strings (setbyte, through their CRC-64) were seen. Seven arrays of
// 32-bit slots, each indexed by the value modulo a distinct prime; an update
// overwrites the value's slot in every array, so the sketch forgets under
// load and its answers are approximate: "never seen" is certain, "seen" and
// "perhaps seen" are not.
//
// Not thread-safe: the owner serialises access.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace zv::querytags {

// Up to `count` ascending primes >= `start` (2 included when start <= 2),
// from a table of the primes below 1498111; fewer when the table ends.
std::vector<uint32_t> GetPrimesFrom(uint64_t start, size_t count);

namespace set {

// What Update learned about a value.
enum Status : int {
  kNeverSeen = 0,
  kPerhapsSeen = 1,
  kSeen = 2,
};

class Sketch {
 public:
  static constexpr int kArrays = 7;

  // Stores the value and says whether it was there before.
  Status Update(uint64_t h);
  // Clears all slots and both counters.
  void Reset();
  // Diagnostics: one "Modulus %d: [slots]" line per array.
  std::string String() const;

  const std::array<uint32_t, kArrays>& moduli() const { return moduli_; }
  // (first array's length × 7 + 9) / 10.
  uint32_t capacity() const { return capacity_; }
  // Updates that found the value surely new; and those that found it
  // surely or perhaps new.
  uint32_t usedLower() const { return usedLower_; }
  uint32_t usedUpper() const { return usedUpper_; }

 private:
  friend zv::Result<Sketch> NewSketch(int64_t n);
  Sketch() = default;

  std::array<uint32_t, kArrays> moduli_{};
  std::array<size_t, kArrays> offsets_{};  // start of each array in slots_
  // From calloc: the pages of a large sketch are the system's zero pages
  // until a slot on them is written, so memory grows with the values
  // stored rather than with the size asked for (tens of megabytes by
  // default).
  struct Free {
    void operator()(uint32_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint32_t[], Free> slots_;
  size_t total_ = 0;
  uint32_t capacity_ = 0;
  uint32_t usedLower_ = 0;
  uint32_t usedUpper_ = 0;
};

// A sketch for about `n` values: the arrays get the lengths of the first
// seven primes >= ceil(n × 10 / 7). Fails with "NewSketch unsupported size"
// when the table has fewer than seven such primes (or n is negative).
zv::Result<Sketch> NewSketch(int64_t n);

}  // namespace set

namespace setbyte {

// A set sketch of byte strings, keyed by their CRC-64/XZ.
class Sketch {
 public:
  explicit Sketch(set::Sketch s) : s_(std::move(s)) {}

  set::Status Update(std::string_view bytes);
  // The same for a CRC-64 already computed over the bytes.
  set::Status UpdateCrc(uint64_t crc) { return s_.Update(crc); }
  void Reset() { s_.Reset(); }
  std::string String() const { return s_.String(); }
  const set::Sketch& set() const { return s_; }

 private:
  set::Sketch s_;
};

zv::Result<Sketch> NewSketch(int64_t n);

}  // namespace setbyte
}  // namespace zv::querytags

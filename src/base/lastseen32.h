// Sketch: a compact "last seen" table of 32-bit values keyed by 64-bit ids
// (query identifiers, error digests). Seven rows of cells, each row indexed
// by the key modulo a distinct prime; a lookup takes the minimum over the
// rows, so collisions can make a key look seen when it was not, never the
// other way round. A cell of 0 means "never".
//
// Not thread-safe: the owner serialises access.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace zv::lastseen32 {

class Sketch {
 public:
  static constexpr int kRows = 7;
  // The largest supported value of ceil(10 * size / 7), where the rows start.
  static constexpr uint64_t kMaxRowStart = 1'490'000;

  // A sketch for about `size` keys: the row lengths are the first seven
  // primes not below ceil(10 * size / 7). Fails with "NewSketch unsupported
  // size" when size is negative or too large.
  static Result<Sketch> New(int64_t size);

  // Stores `value` in the key's cell of every row; true when all seven
  // previous cells were non-zero (the key, or a colliding one, was seen).
  bool Update(uint64_t key, uint32_t value);
  // The minimum of the key's cells, 0 as soon as one of them is 0.
  uint32_t Lookup(uint64_t key) const;
  // Clears every cell.
  void Reset();
  // Diagnostics: one "Modulus %d: [cells]" line per row.
  std::string String() const;

  const std::array<uint32_t, kRows>& moduli() const { return moduli_; }

 private:
  Sketch() = default;

  std::array<uint32_t, kRows> moduli_{};
  std::array<size_t, kRows> offsets_{};  // start of each row in cells_
  std::vector<uint32_t> cells_;
};

// Same as Sketch::New.
inline Result<Sketch> NewSketch(int64_t size) { return Sketch::New(size); }

}  // namespace zv::lastseen32

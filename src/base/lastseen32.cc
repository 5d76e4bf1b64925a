/*
 * A sketch of several rows of cells, packed into one vector with per-row offsets, each row sized
 * by its own prime. A key's cell in a row is key mod that prime. Update writes the value into
 * every row and reports whether all those cells were nonzero. Lookup returns the least of the
 * key's cells, or 0 if any is 0.
 */
#include "base/lastseen32.h"

#include <fmt/format.h>

#include <algorithm>

namespace zv::lastseen32 {
namespace {

// Trial division by odd numbers up to the square root. 0 and 1 are not prime.
bool IsPrime(uint64_t n) {
  if (n < 2) return false;
  if (n % 2 == 0) return n == 2;
  for (uint64_t d = 3; d * d <= n; d += 2) {
    if (n % d == 0) return false;
  }
  return true;
}

}  // namespace

Result<Sketch> Sketch::New(int64_t size) {
  if (size < 0) return MakeError("NewSketch unsupported size");
  // ceil(10 * size / 7) without floating point.
  const uint64_t start = (10 * static_cast<uint64_t>(size) + 6) / 7;
  if (static_cast<uint64_t>(size) > kMaxRowStart || start > kMaxRowStart) {
    return MakeError("NewSketch unsupported size");
  }
  Sketch s;
  uint64_t candidate = start;
  size_t total = 0;
  for (int row = 0; row < kRows; ++row) {
    while (!IsPrime(candidate)) ++candidate;
    s.moduli_[row] = static_cast<uint32_t>(candidate);
    s.offsets_[row] = total;
    total += candidate;
    ++candidate;
  }
  s.cells_.assign(total, 0);
  return s;
}

bool Sketch::Update(uint64_t key, uint32_t value) {
  bool all_seen = true;
  for (int row = 0; row < kRows; ++row) {
    uint32_t& cell = cells_[offsets_[row] + key % moduli_[row]];
    if (cell == 0) all_seen = false;
    cell = value;
  }
  return all_seen;
}

uint32_t Sketch::Lookup(uint64_t key) const {
  uint32_t least = UINT32_MAX;
  for (int row = 0; row < kRows; ++row) {
    const uint32_t cell = cells_[offsets_[row] + key % moduli_[row]];
    // A single zero cell gives 0 at once, without reading the remaining rows.
    if (cell == 0) return 0;
    least = std::min(least, cell);
  }
  return least;
}

void Sketch::Reset() { std::fill(cells_.begin(), cells_.end(), 0); }

std::string Sketch::String() const {
  std::string out;
  for (int row = 0; row < kRows; ++row) {
    const uint32_t* begin = cells_.data() + offsets_[row];
    // One line per row: its modulus, then its cells separated by spaces.
    fmt::format_to(std::back_inserter(out), "Modulus {}: [{}]\n", moduli_[row],
                   fmt::join(begin, begin + moduli_[row], " "));
  }
  return out;
}

}  // namespace zv::lastseen32

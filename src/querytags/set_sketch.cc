/*
 * Builds and queries set sketches. A sieve of the odd primes below 1498111 feeds GetPrimesFrom,
 * which picks seven distinct prime array lengths, and NewSketch lays the seven arrays end to end
 * in one zeroed block. Update finds a value's slot in each array as the value modulo that array's
 * prime, checks what the slot holds before overwriting it, and counts new values. The setbyte
 * sketch keys a set sketch by CRC-64.
 */
#include "querytags/set_sketch.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/crc64.h"

namespace zv::querytags {
namespace {

// The table's bound: the primality of every odd number below it is known.
constexpr uint32_t kPrimeTableEnd = 1498111;

// Bit i tells whether 2i+1 is prime, for every odd number below the bound;
// sieved once, on first use.
const std::vector<bool>& OddPrimes() {
  // Index i stands for 2i+1, so the 749055 entries cover 1, 3, ..., 1498109. The first caller
  // builds the table, and later calls share it read-only.
  static const std::vector<bool> table = [] {
    const uint32_t n = kPrimeTableEnd / 2;  // odd numbers 1, 3, ..., below the bound
    std::vector<bool> prime(n, true);
    prime[0] = false;  // 1
    for (uint32_t i = 1; (2 * i + 1) * (2 * i + 1) < kPrimeTableEnd; ++i) {
      if (!prime[i]) continue;
      const uint32_t p = 2 * i + 1;
      // Crossing off starts at p*p because smaller multiples were already crossed off by smaller
      // primes. Since p*p is odd, its index is p*p/2, and a step of p in the index is a step of 2p
      // in value, which skips the even multiples.
      for (uint32_t k = (p * p) / 2; k < n; k += p) prime[k] = false;
    }
    return prime;
  }();
  return table;
}

}  // namespace

std::vector<uint32_t> GetPrimesFrom(uint64_t start, size_t count) {
  std::vector<uint32_t> out;
  if (count == 0) return out;
  // 2 is not in the odd table. It counts toward `count`, so start 0 with count 1 yields only {2}.
  if (start <= 2) out.push_back(2);
  const std::vector<bool>& odd = OddPrimes();
  // Index start/2 makes the first candidate start itself when start is odd, or start+1 when it is
  // even. A start past the table skips the loop and gives an empty result.
  for (uint64_t i = start / 2; i < odd.size() && out.size() < count; ++i) {
    if (odd[i] && 2 * i + 1 >= start) out.push_back(static_cast<uint32_t>(2 * i + 1));
  }
  return out;
}

namespace set {

zv::Result<Sketch> NewSketch(int64_t n) {
  if (n < 0 || n > int64_t{1} << 40) return MakeError("NewSketch unsupported size");
  // m = ceil(10n/7); for example, n=7 gives m=10 and moduli 11 to 31. The bound on n keeps 10n far
  // from overflow.
  const uint64_t m = (static_cast<uint64_t>(n) * 10 + 6) / 7;
  const std::vector<uint32_t> primes = GetPrimesFrom(m, Sketch::kArrays);
  if (primes.size() < Sketch::kArrays) return MakeError("NewSketch unsupported size");
  Sketch s;
  size_t total = 0;
  for (int i = 0; i < Sketch::kArrays; ++i) {
    s.moduli_[i] = primes[i];
    // The arrays sit back to back: array i starts at the sum of the earlier moduli.
    s.offsets_[i] = total;
    total += primes[i];
  }
  s.slots_.reset(static_cast<uint32_t*>(std::calloc(total, sizeof(uint32_t))));
  if (!s.slots_) return MakeError("NewSketch: out of memory");
  s.total_ = total;
  // With a first modulus of 11, capacity is (77+9)/10 = 8.
  s.capacity_ = (s.moduli_[0] * 7 + 9) / 10;
  return s;
}

Status Sketch::Update(uint64_t h) {
  auto b = static_cast<uint32_t>(h);
  // The stored value comes from the low half, else the high half. Two values with equal residues
  // therefore usually still differ here.
  if (b == 0) b = static_cast<uint32_t>(h >> 32);
  // 0 marks an empty slot, so a value must never store it.
  if (b == 0) b = 0x89A50209;
  Status status = kPerhapsSeen;
  for (int i = 0; i < kArrays; ++i) {
    uint32_t& slot = slots_[offsets_[i] + h % moduli_[i]];
    // Each slot is checked before it is overwritten. One empty slot fixes the answer at
    // kNeverSeen. A match gives kSeen unless a later array has an empty slot. No empty slot and no
    // match leaves kPerhapsSeen.
    if (status != kNeverSeen) {
      if (slot == 0) {
        status = kNeverSeen;
      } else if (slot == b) {
        status = kSeen;
      }
    }
    slot = b;
  }
  if (status == kNeverSeen) {
    ++usedLower_;
    ++usedUpper_;
  } else if (status == kPerhapsSeen) {
    ++usedUpper_;
  }
  return status;
}

void Sketch::Reset() {
  // A fresh zeroed block gives the written pages back.
  if (auto* fresh = static_cast<uint32_t*>(std::calloc(total_, sizeof(uint32_t)))) {
    slots_.reset(fresh);
  } else {
    std::fill(slots_.get(), slots_.get() + total_, 0);
  }
  usedLower_ = 0;
  usedUpper_ = 0;
}

std::string Sketch::String() const {
  std::string out;
  for (int i = 0; i < kArrays; ++i) {
    const uint32_t* begin = slots_.get() + offsets_[i];
    fmt::format_to(std::back_inserter(out), "Modulus {}: [{}]\n", moduli_[i],
                   fmt::join(begin, begin + moduli_[i], " "));
  }
  return out;
}

}  // namespace set

namespace setbyte {

set::Status Sketch::Update(std::string_view bytes) { return s_.Update(Crc64(bytes)); }

zv::Result<Sketch> NewSketch(int64_t n) {
  auto s = set::NewSketch(n);
  if (!s) return s.error();
  return Sketch(std::move(s).value());
}

}  // namespace setbyte
}  // namespace zv::querytags

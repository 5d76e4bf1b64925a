/*
 * Computes a reflected 64-bit CRC one byte at a time. MakeTable builds, at compile time, the
 * remainder of each of the 256 byte values, and Crc64Update folds each input byte into the running
 * value through that table.
 */
#include "base/crc64.h"

#include <array>

namespace zv {
namespace {

constexpr uint64_t kPoly = 0xC96C5795D7870F42ULL;  // ECMA-182, reflected

constexpr std::array<uint64_t, 256> MakeTable() {
  std::array<uint64_t, 256> t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint64_t, 256> kTable = MakeTable();

}  // namespace

uint64_t Crc64Update(uint64_t crc, std::string_view data) {
  // Inverting on entry and exit makes a start of 0 act as an all-ones register and lets a returned
  // CRC be passed back in to continue.
  crc = ~crc;
  for (unsigned char c : data) crc = kTable[(crc ^ c) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint64_t Crc64(std::string_view data) { return Crc64Update(0, data); }

}  // namespace zv

// CRC-64/XZ (ECMA-182 polynomial, reflected, all-ones initial value and
// final inversion). Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace zv {

// CRC-64/XZ of `data`; "123456789" gives 0x995dc9bbdf1939fa.
uint64_t Crc64(std::string_view data);
// Continues a running CRC: Crc64Update(Crc64Update(0, a), b) == Crc64(a + b).
uint64_t Crc64Update(uint64_t crc, std::string_view data);

}  // namespace zv

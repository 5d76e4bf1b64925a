// The 64-bit identifier of a byte string: the first eight bytes of its MD5
// digest read big-endian. Query identifiers and other ids the API shares
// with every agent are made this way. Thread-safe, no allocation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv {

// MD5 (RFC 1321) of `data`.
std::array<uint8_t, 16> Md5(std::string_view data);

uint64_t IDFromBytes(std::string_view data);
inline uint64_t IDFromString(std::string_view s) { return IDFromBytes(s); }

// An identifier as 16 lower-case hexadecimal digits.
std::string IDHex(uint64_t id);

}  // namespace zv

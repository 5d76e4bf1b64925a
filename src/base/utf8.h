// UTF-8 decoding shared by the text encoders (Go-style quoting, JSON).
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zv {

// Length of the valid UTF-8 sequence at s[i] (i < s.size()) and its code
// point, or 0 when the bytes there are not valid UTF-8 (overlong forms and
// surrogates included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune);

}  // namespace zv

// The read and write positions of one normaliser call over its buffer. The
// digest is written over the text already read, so `w` stays at or behind
// `r`; every write is still bounded by the buffer. Not thread-safe: a Cursor
// belongs to one call.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace zv::digest::internal {

struct Cursor {
  char* b = nullptr;  // the call's buffer; its digest starts at b[0]
  int64_t r = 0;      // read position
  int64_t w = 0;      // write position: the digest so far is b[0, w)
  int64_t end = 0;    // parse end: no token starts at or after it
  int64_t hard = 0;   // hard end: the buffer's length

  void Put(char c) {
    if (w < hard) b[w++] = c;
  }
  // Writes `s` at `at` (bounded by the buffer) and returns the position after it.
  int64_t WriteAt(int64_t at, std::string_view s) {
    int64_t n = static_cast<int64_t>(s.size());
    if (at + n > hard) n = hard - at;
    if (n > 0) std::memcpy(b + at, s.data(), static_cast<size_t>(n));
    return at + (n > 0 ? n : 0);
  }
  bool EndsWith(std::string_view s) const {
    const int64_t n = static_cast<int64_t>(s.size());
    return w >= n && std::memcmp(b + w - n, s.data(), s.size()) == 0;
  }
  // The last byte written, or -1.
  int Last() const { return w > 0 ? static_cast<uint8_t>(b[w - 1]) : -1; }
};

}  // namespace zv::digest::internal

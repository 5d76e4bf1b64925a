/*
 * Trims Unicode white space from server texts and turns them into metric-name components of at
 * most kMaxComponentBytes bytes: trimming comes before scrubbing, and the cut comes after it.
 */
#include "collectors/names.h"

#include <cstdint>

#include "base/utf8.h"
#include "telemetry/telemetry.h"

namespace zv::collectors {
namespace {

bool IsWhiteSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  // begin starts past the end and end starts at 0, so a text of only blanks, or an empty one,
  // leaves begin >= end and yields an empty view.
  size_t begin = text.size();
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    uint32_t r = 0;
    size_t n = DecodeRune(text, i, &r);
    // A byte that is not valid UTF-8 is not white space.
    bool space = n > 0 && IsWhiteSpace(r);
    // An undecodable byte is stepped over one byte at a time and counts as text, so "\xffab" keeps
    // all three bytes through the trim.
    if (n == 0) n = 1;
    if (!space) {
      if (begin == text.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

std::string scrubMetricNameComponent(std::string_view text) {
  std::string s = telemetry::ScrubMetricNameComponent(TrimSpace(text));
  // The cut is by bytes and is made on the scrubbed text, so the scrubbing decides which 64 bytes
  // remain.
  if (s.size() > kMaxComponentBytes) s.resize(kMaxComponentBytes);
  return s;
}

}  // namespace zv::collectors

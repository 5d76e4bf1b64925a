/*
 * Turns comment text into normalised name/value tags and gathers comment bodies. ParseTags finds
 * each separator and takes the word bytes just before it as the name and the bytes up to the
 * terminator as the value. It rewrites both in place through digestValue, then copies them into
 * Tag entries. CollectComment only appends to the caller's string.
 */
#include "digest/tags.h"

#include <cstring>
#include <string_view>

#include "digest/bytes.h"

namespace zv::digest::internal {
namespace {

int64_t Find(const char* p, int64_t from, int64_t to, char c) {
  if (from >= to) return -1;
  const void* hit = std::memchr(p + from, c, static_cast<size_t>(to - from));
  return hit == nullptr ? -1 : static_cast<const char*>(hit) - p;
}

}  // namespace

// Rewrites in place with a write index w that never passes the read index, so bytes still to be
// read are untouched. For example, 'App-Name!' gives 'app_name_' (9 bytes), and '/cart' gives
// 'cart' because a separator is dropped while nothing has been written yet.
int64_t digestValue(char* p, int64_t n) {
  int64_t w = 0;
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t c = static_cast<uint8_t>(p[i]);
    if (IsUpper(c)) {
      p[w++] = ToLower(c);
    } else if (isWordByte(c)) {
      p[w++] = static_cast<char>(c);
    } else if (w > 0 && p[w - 1] != '_') {
      p[w++] = '_';
    }
  }
  return w;
}

void ParseTags(char* p, int64_t n, char separator, char terminator, const DigestSettings& settings,
               std::vector<Tag>* out) {
  int64_t end = n;
  if (end > 0 && IsSpace(static_cast<uint8_t>(p[end - 1]))) --end;  // one trailing blank
  int64_t pos = 0;
  for (;;) {
    const int64_t sep = Find(p, pos, end, separator);
    // Finding no further separator ends the whole parse, and so does finding one exactly where
    // scanning resumes.
    if (sep < 0 || sep == pos) return;
    int64_t name = sep;
    while (name > 0 && isWordByte(static_cast<uint8_t>(p[name - 1]))) --name;
    if (name == sep) {
      pos = sep + 1;
      continue;
    }
    if (sep + 1 < end && p[sep + 1] == separator) {  // "==" is not a tag
      pos = sep + 2;
      continue;
    }
    const int64_t value = sep + 1;
    int64_t term = Find(p, value, end, terminator);
    if (term < 0) term = end;
    int64_t value_end = term;
    // "[name=value]" leaves the closing bracket out of the value.
    if (name > 0 && p[name - 1] == '[' && value_end > value && p[value_end - 1] == ']') {
      --value_end;
    }
    if (value_end > value) {
      // Normalising the name rewrites only bytes before sep, so the value bytes from sep+1 on are
      // still intact. With '=' and ' ', 'app=web route=/cart' yields app/web, then route/cart.
      const int64_t name_len = digestValue(p + name, sep - name);
      if (name_len > 0 && !settings.IsBlacklistedTag(std::string_view(p + name, name_len))) {
        const int64_t value_len = digestValue(p + value, value_end - value);
        if (value_len > 0) {
          if (out->capacity() == 0) out->reserve(4);  // one allocation for the usual few tags
          out->push_back(Tag{std::string(p + name, name_len), std::string(p + value, value_len)});
        }
      }
    }
    pos = term + 1;
  }
}

void CollectComment(const char* p, int64_t n, std::string* comments) {
  if (comments->empty()) comments->append("/* ");
  comments->append(p, static_cast<size_t>(n));
  if (comments->back() != ' ') comments->push_back(' ');
}

}  // namespace zv::digest::internal

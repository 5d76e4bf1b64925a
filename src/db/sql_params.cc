/*
 * Rewrites a statement in one left-to-right pass: literals, quoted names, line comments and nested
 * block comments are copied whole, each standalone @pN becomes ? with N-1 appended to bind, and
 * anything else is copied a character at a time.
 */
#include "db/sql_params.h"

#include <cctype>

namespace zv::db {
namespace {

// Bytes from 0x80 up count, so every byte of a multibyte character does; a parameter next to any
// of these is part of a longer name.
bool IsIdent(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

Result<TranslatedStatement> TranslateParameters(std::string_view q, size_t args) {
  TranslatedStatement out;
  out.text.reserve(q.size());
  size_t i = 0;
  const size_t n = q.size();
  auto copy_until = [&](size_t end) {
    out.text.append(q.substr(i, end - i));
    i = end;
  };
  while (i < n) {
    char c = q[i];
    // Unterminated, j reaches n and the rest of the text is copied.
    if (c == '\'' || c == '"' || c == '[') {
      // A literal or a quoted name; the closing character doubled escapes it.
      char close = c == '[' ? ']' : c;
      size_t j = i + 1;
      while (j < n) {
        if (q[j] == close) {
          if (j + 1 < n && q[j + 1] == close) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      copy_until(j);
      continue;
    }
    // The newline itself is left for the default path.
    if (c == '-' && i + 1 < n && q[i + 1] == '-') {
      size_t j = q.find('\n', i);
      copy_until(j == std::string_view::npos ? n : j);
      continue;
    }
    if (c == '/' && i + 1 < n && q[i + 1] == '*') {
      // T-SQL block comments nest.
      size_t j = i + 2;
      int depth = 1;
      while (j < n && depth > 0) {
        if (q[j] == '/' && j + 1 < n && q[j + 1] == '*') {
          ++depth;
          j += 2;
        } else if (q[j] == '*' && j + 1 < n && q[j + 1] == '/') {
          --depth;
          j += 2;
        } else {
          ++j;
        }
      }
      copy_until(j);
      continue;
    }
    if (c == '?') {
      return Errorf(
          "statement holds a ? outside literals and comments; name parameters @p1, @p2, ...");
    }
    if (c == '@' && i + 2 < n && (q[i + 1] == 'p' || q[i + 1] == 'P') &&
        std::isdigit(static_cast<unsigned char>(q[i + 2])) && (i == 0 || !IsIdent(q[i - 1]))) {
      size_t j = i + 2;
      size_t num = 0;
      while (j < n && std::isdigit(static_cast<unsigned char>(q[j]))) {
        // Further digits still advance j but num stops growing, so it cannot overflow and still
        // fails the args check.
        if (num < 100000) num = num * 10 + static_cast<size_t>(q[j] - '0');
        ++j;
      }
      // Otherwise, as in @p1x, the whole run is copied and binds nothing.
      if (j == n || !IsIdent(q[j])) {
        if (num < 1 || num > args) {
          return Errorf("statement uses @p{} but {} arguments were given", num, args);
        }
        out.text += '?';
        out.bind.push_back(num - 1);
        i = j;
        continue;
      }
      copy_until(j);
      continue;
    }
    out.text += c;
    ++i;
  }
  return out;
}

}  // namespace zv::db

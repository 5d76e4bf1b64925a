/*
 * ParseBindings splits off an optional NAME@( ... ) wrapper, then canonicalises each
 * comma-separated address through net::GetBindStr. String prints the result back, and Equal and
 * Contains compare through that printed form.
 */
#include "sys/bindings.h"

#include <algorithm>

#include "net/address.h"

namespace zv::sys {
namespace {

// Always returns at least one piece: "a," splits into "a" and "", and "" into one empty piece.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + sep.size());
  }
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += v[i];
  }
  return out;
}

}  // namespace

std::optional<Bindings> ParseBindings(std::string_view text) {
  Bindings b;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    auto parts = Split(text, "@(");
    // Exactly one "@(" is allowed: "a@(b@(x))" splits into three parts and "db1@(x" lacks the
    // closing parenthesis, so both fail.
    if (parts.size() != 2 || parts[0].empty() || parts[1].size() < 2 || !parts[1].ends_with(')')) {
      return std::nullopt;
    }
    b.ns = std::string(parts[0]);
    list = parts[1].substr(0, parts[1].size() - 1);
  }
  for (std::string_view piece : Split(list, ",")) {
    std::string addr = net::GetBindStr(piece);
    // An empty result from GetBindStr rejects the whole text.
    if (addr.empty()) return std::nullopt;
    b.bind.push_back(std::move(addr));
  }
  if (b.bind.empty()) return std::nullopt;
  return b;
}

std::string String(const std::optional<Bindings>& b) {
  if (!b) return "";
  if (b->ns.empty()) return Join(b->bind);
  return b->ns + "@(" + Join(b->bind) + ")";
}

bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  return String(a) == String(b);
}

bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  if (!a || !b) return !a && !b;
  if (a->ns != b->ns || a->bind.size() < b->bind.size()) return false;
  // Equal sizes require the same addresses in the same order; a larger `a` need only hold each of
  // b's, in any order.
  if (a->bind.size() == b->bind.size()) return Equal(a, b);
  return std::all_of(b->bind.begin(), b->bind.end(), [&](const std::string& addr) {
    return std::find(a->bind.begin(), a->bind.end(), addr) != a->bind.end();
  });
}

std::string NormalizeBindingText(std::string_view text) {
  auto b = ParseBindings(text);
  return b ? Join(b->bind) : std::string(text);
}

}  // namespace zv::sys

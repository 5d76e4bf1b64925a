/*
 * Parses three-part version numbers strictly or leniently into a fixed array, formats them, and
 * compares them by their zero-padded text.
 */
#include "base/version.h"

#include <fmt/format.h>

#include <charconv>

namespace zv {
namespace {

Error InvalidVersion(std::string_view text) {
  return MakeError(fmt::format("invalid version string '{}'", text));
}

// A decimal number from 0 to 9999 made of digits only.
bool ParsePart(std::string_view s, int& out) {
  if (s.empty() || s.size() > 4) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  std::from_chars(s.data(), s.data() + s.size(), out);
  return true;
}

}  // namespace

Result<Version> Version::New(std::string_view text) {
  Version v;
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = text.find('.', start);
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return InvalidVersion(text);
    std::string_view part = text.substr(start, last ? std::string_view::npos : dot - start);
    if (!ParsePart(part, v.parts_[i])) return InvalidVersion(text);
    start = dot + 1;
  }
  return v;
}

Result<Version> Version::NewGeneric(std::string_view text) {
  size_t cut = text.find_first_not_of("0123456789.");
  std::string_view kept = text.substr(0, cut);
  Version v;
  size_t start = 0;
  for (int i = 0; i < 3 && start <= kept.size(); ++i) {
    size_t dot = kept.find('.', start);
    std::string_view part = kept.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // An empty part is rejected, so a trailing dot fails: "1.x" is cut to "1.", whose second part
    // is empty, and the error quotes the cut text.
    if (!ParsePart(part, v.parts_[i])) return InvalidVersion(kept);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return v;
}

Status Version::Set(std::string_view text) {
  auto v = New(text);
  if (!v.has_value()) return v.error();
  *this = *v;
  return Status::Ok();
}

std::string Version::String() const {
  return fmt::format("{}.{}.{}", parts_[0], parts_[1], parts_[2]);
}

std::string Version::Padded(int width) const {
  if (width < 1) width = 4;
  return fmt::format("{:0{}}.{:0{}}.{:0{}}", parts_[0], width, parts_[1], width, parts_[2], width);
}

int Version::Compare(const Version& a, const Version& b) {
  // Padding to four digits makes text order match numeric order for parts up to 9999: 4.9.0
  // becomes 0004.0009.0000, which sorts below 0004.0014.0000.
  int c = a.Padded(4).compare(b.Padded(4));
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

}  // namespace zv

// Version: a three-part version number ("5.4.0"), with a strict and a
// lenient parse and a comparison by zero-padded text. A plain value.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/status.h"

namespace zv {

class Version {
 public:
  Version() = default;

  // Strict: exactly three dot-separated numbers from 0 to 9999.
  static Result<Version> New(std::string_view text);
  // Lenient: cut at the first byte that is neither a digit nor "."; at most
  // three parts, missing parts are 0 ("4.9" is 4.9.0, "5.4.0-42" is 5.4.0).
  static Result<Version> NewGeneric(std::string_view text);

  // Strict parse into this value; on error the value is unchanged.
  Status Set(std::string_view text);
  std::string String() const;
  // Each number zero-padded to `width` digits (4 when width < 1).
  std::string Padded(int width = 4) const;
  // 1 when a > b, -1 when a < b, 0 when equal.
  static int Compare(const Version& a, const Version& b);

  const std::array<int, 3>& parts() const { return parts_; }
  bool operator==(const Version&) const = default;

 private:
  std::array<int, 3> parts_{0, 0, 0};
};

}  // namespace zv

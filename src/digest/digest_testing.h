// Test helpers: digest a text through an exactly-sized heap copy (so the
// address sanitizer sees any access past it) and keep owned results.
// Thread-safe as Digest is.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "digest/digest.h"

namespace zv::digest::testing {

struct Digested {
  std::string digest;
  std::string verb;
  std::vector<Tag> tags;
  std::string comments;
  bool truncated = false;
};

inline Digested DigestText(std::string_view text, SqlDigestFlags flags,
                           const DigestSettings& settings, std::string_view delimiters = {}) {
  std::vector<char> buf(text.begin(), text.end());
  const DigestResult r =
      Digest(std::span<char>(buf.data(), buf.size()), flags, delimiters, settings);
  EXPECT_TRUE(r.digest.empty() || r.digest.data() == buf.data()) << "digest is not a prefix";
  EXPECT_LE(r.digest.size(), text.size());
  return {std::string(r.digest), r.verb, r.tags, r.comments, r.truncated};
}

}  // namespace zv::digest::testing

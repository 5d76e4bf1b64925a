// Query comments: collecting their text and parsing name/value tags out of
// them ("/* app=web route=/cart */"). Stateless helpers of the normaliser;
// thread-safe apart from the caller-owned buffers they rewrite.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "digest/settings.h"

namespace zv::digest::internal {

// Normalises a tag name or value in place (A-Z lowered, a-z 0-9 _ kept,
// every other run of bytes one `_`, none at the start) and returns the new
// length.
int64_t digestValue(char* p, int64_t n);

// Appends the tags in the comment body p[0, n) to `out`: `separator` joins
// a name to its value and `terminator` ends the value. Names and values are
// normalised in place; blacklisted names are skipped.
void ParseTags(char* p, int64_t n, char separator, char terminator, const DigestSettings& settings,
               std::vector<Tag>* out);

// Appends a comment body to the collected comment text: "/* " before the
// first, a blank after each unless the text already ends with one.
void CollectComment(const char* p, int64_t n, std::string* comments);

}  // namespace zv::digest::internal

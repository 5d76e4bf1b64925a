// The SQL digest normaliser: turns the text of one statement into its
// digest, a canonical text in which literals become `?`, names are
// lower-cased, whitespace and comments collapse and value lists shrink, so
// that statements differing only in their values share one digest and one
// query identifier (zv::IDFromBytes of the digest). It also returns the
// statement's verb, the name/value tags found in its comments, optionally
// the comment text, and whether the text was cut.
//
// Thread-safety: Digest may be called from any number of threads at once;
// calls share only the read-only settings (see settings.h). Each call
// rewrites the buffer it is given, which must belong to that call.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "digest/settings.h"
#include "digest/sql_digest_flags.h"

namespace zv::digest {

// A name/value pair parsed from a query comment.
struct Tag {
  std::string Name;
  std::string Value;

  bool operator==(const Tag&) const = default;
};

struct DigestResult {
  // A prefix of the buffer passed to Digest; valid while that buffer is.
  std::string_view digest;
  std::string verb;
  std::vector<Tag> tags;
  // The text of all /* */ comments, only with kCollectComments.
  std::string comments;
  bool truncated = false;
};

// Digests the statement in `query`, rewriting the buffer in place; the
// digest is a prefix of it. `delimiters`, when exactly two bytes long,
// replaces the tag delimiters of the settings for this call. Never fails: an
// empty or all-whitespace statement gives an empty digest.
DigestResult Digest(std::span<char> query, SqlDigestFlags flags, std::string_view delimiters = {});

// The same with explicit settings instead of the process-wide ones.
DigestResult Digest(std::span<char> query, SqlDigestFlags flags, std::string_view delimiters,
                    const DigestSettings& settings);

// The verb of a finished digest: its first run of a-z and `_` after blanks,
// `(` and /*! */ sections; empty when there is none.
std::string_view getVerb(std::string_view digest);

}  // namespace zv::digest

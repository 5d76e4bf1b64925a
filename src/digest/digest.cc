/*
 * Normalises one statement in place by first fixing two bounds over the buffer: a parse end, after
 * which no token may start, and a hard end, which bounds reads and writes. Before scanning, the
 * statement may be rewritten into the normalised form that the triggers are matched against, and a
 * matching trigger adds its flags. The per-call context is then filled from the settings and
 * handed to a Scanner, whose written length becomes the digest. The verb is taken from that digest
 * before the optional truncation cut is applied.
 */
#include "digest/digest.h"

#include <re2/re2.h>

#include <algorithm>

#include "digest/bytes.h"
#include "digest/scanner.h"

namespace zv::digest {

// Uses the process-wide settings.
DigestResult Digest(std::span<char> query, SqlDigestFlags flags, std::string_view delimiters) {
  return Digest(query, flags, delimiters, ProcessDigestSettings());
}

DigestResult Digest(std::span<char> query, SqlDigestFlags flags, std::string_view delimiters,
                    const DigestSettings& settings) {
  DigestResult res;
  char* const b = query.data();
  const int64_t n = static_cast<int64_t>(query.size());
  const int64_t limit = settings.LengthLimit();
  int64_t hard = n;
  int64_t end = n;
  // The hard end gives the scanner up to 63 bytes past the parse end, so it can finish a token
  // that starts before the limit; e.g. n=100 and limit=10 give end=10 and hard=73.
  if (limit < n) {
    hard = std::min(n, limit + 63);
    end = limit;
  }
  res.digest = std::string_view(b, 0);
  // A zero-length buffer or a limit of 0 returns here with truncated still false.
  if (end == 0) return res;
  const bool truncated = n > limit;

  uint32_t effective = flags.bits();
  if (const TriggerSet* triggers = settings.Triggers()) {
    // Triggers are matched against normalised text, and the statement is
    // digested in that form too.
    const int64_t m = static_cast<int64_t>(normalizeTriggerText(query.first(hard)).size());
    hard = std::min(hard, m);
    end = std::min(end, m);
    const std::string_view text(b, static_cast<size_t>(hard));
    // One trigger set carries one flag set, so the search stops at the first text found.
    for (const std::string& t : triggers->texts) {
      if (text.find(t) != std::string_view::npos) {
        effective |= triggers->flags.bits();
        break;
      }
    }
  }

  internal::DigestContext ctx;
  ctx.flags = effective;
  ctx.length_limit = limit;
  // The low byte of the packed delimiters is the separator and the high byte is the terminator.
  const uint16_t packed = settings.PackedTagDelimiters();
  ctx.separator = static_cast<char>(packed & 0xff);
  ctx.terminator = static_cast<char>(packed >> 8);
  // A per-call override of any other length is ignored, and the settings' pair stays in effect.
  if (delimiters.size() == 2) {
    ctx.separator = delimiters[0];
    ctx.terminator = delimiters[1];
  }
  ctx.protect_all = settings.ProtectAll();
  ctx.protect = ctx.protect_all ? nullptr : settings.ProtectRegexp();
  ctx.expressions = {settings.InsertColumnsRegexp(), settings.SelectColumnsRegexp(),
                     settings.UpdateColumnsRegexp()};
  ctx.settings = &settings;
  ctx.tags = &res.tags;
  // Without the flag the scanner gets no sink for comment text.
  if (effective & kCollectComments.bits()) ctx.comments = &res.comments;

  internal::Scanner scanner(ctx, b, hard, end, truncated);
  const internal::CallResult call = scanner.Run();

  std::string_view digest(b, static_cast<size_t>(call.length));
  // The verb is read before the cut, so a short cut still keeps the whole verb.
  res.verb = std::string(getVerb(digest));
  res.truncated = call.truncated;
  const int64_t cut = settings.TruncationLimit();
  // A cut of 0 or less is off; a digest already within the cut is not marked as truncated.
  if (cut > 0 && cut < call.length) {
    digest = digest.substr(0, static_cast<size_t>(cut));
    res.truncated = true;
  }
  res.digest = digest;
  // Closes the collected text only when some comment added to it.
  if (!res.comments.empty()) res.comments += "*/";
  return res;
}

std::string_view getVerb(std::string_view digest) {
  using internal::IsLower;
  const size_t n = digest.size();
  size_t i = 0;
  for (;;) {
    while (i < n && (internal::IsSpace(static_cast<uint8_t>(digest[i])) || digest[i] == '(')) ++i;
    if (i + 2 < n && digest[i] == '/' && digest[i + 1] == '*' && digest[i + 2] == '!') {
      const size_t close = digest.find("*/", i + 3);
      if (close == std::string_view::npos) return {};
      i = close + 2;
      continue;
    }
    break;
  }
  if (i >= n || !IsLower(static_cast<uint8_t>(digest[i]))) return {};
  const size_t start = i++;
  while (i < n && (IsLower(static_cast<uint8_t>(digest[i])) || digest[i] == '_')) ++i;
  // A byte above '~' directly after the run means the word goes on in non-ASCII, so it is not a
  // verb; e.g. "select\xc3\xa9" gives an empty verb.
  if (i<n&& static_cast<uint8_t>(digest[i])> '~') return {};
  return digest.substr(start, i - start);
}

}  // namespace zv::digest

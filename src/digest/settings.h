// The settings of the SQL digest normaliser: the length and truncation
// limits, the trigger texts that switch on extra flags, the column-strip and
// protect expressions, the tag blacklist and the tag delimiters; plus the
// process-wide instance read by every agent digest, its start-up setters and
// the agent digest flags.
//
// Thread-safety: the agent writes the process-wide settings during start-up
// only, before the first statement is digested; afterwards Digest calls read
// them concurrently. Every value is published atomically (numbers as atomics,
// expressions and trigger lists as immutable objects behind atomic pointers
// that live as long as their settings object), so a read never sees a torn
// value. The tag blacklist has its own mutex, taken by every lookup and by
// SetBlacklistedTags.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/status.h"
#include "digest/sql_digest_flags.h"

namespace re2 {
class RE2;
}

namespace zv::digest {

// Trigger texts (already normalised) and the flags they add.
struct TriggerSet {
  std::vector<std::string> texts;
  SqlDigestFlags flags;
};

class DigestSettings {
 public:
  static constexpr int64_t kDefaultLengthLimit = 2147483583;

  DigestSettings();
  ~DigestSettings();
  DigestSettings(const DigestSettings&) = delete;
  DigestSettings& operator=(const DigestSettings&) = delete;

  // Bytes of statement text that are digested; a negative value counts as 0.
  void SetLengthLimit(int64_t limit);
  int64_t LengthLimit() const { return length_limit_.load(std::memory_order_relaxed); }

  // Maximum length of a finished digest; only a positive value cuts.
  void SetTruncationLimit(int64_t limit) {
    truncation_limit_.store(limit, std::memory_order_relaxed);
  }
  int64_t TruncationLimit() const { return truncation_limit_.load(std::memory_order_relaxed); }

  // Replaces the trigger texts: each is normalised like statement text and
  // the non-empty results are kept; with none kept, or with `flags` 0, the
  // triggers are off.
  void SetDigestFlagTriggers(SqlDigestFlags flags, const std::vector<std::string>& triggers);

  // Sets the column-strip expression of each verb ("insert", "select",
  // "update"; all three when `verbs` is empty). An empty expression clears
  // it. Fails on an unsupported verb or an expression that does not compile
  // (which clears that verb's expression); verbs before it keep their value.
  Status SetColumnStripRegexp(std::string_view expression,
                              const std::vector<std::string>& verbs = {});

  // Sets the expression of names that are never folded; "*" protects every
  // name. Fails (leaving no expression) when it does not compile.
  Status SetPreserveLiteralRegexp(std::string_view expression);

  // Replaces the tag blacklist by the non-empty names, taken as given.
  void SetBlacklistedTags(const std::vector<std::string>& names);

  // Sets the two tag delimiters (name/value separator, tag terminator). A
  // shorter text is padded with blanks; a longer one is refused.
  Status SetTagDelimiters(std::string_view delimiters);
  std::string TagDelimiters() const;

  // Readers for the normaliser. Pointers stay valid for the life of this
  // object; nullptr means "not set".
  const TriggerSet* Triggers() const { return triggers_.load(std::memory_order_acquire); }
  const re2::RE2* InsertColumnsRegexp() const { return insert_.load(std::memory_order_acquire); }
  const re2::RE2* SelectColumnsRegexp() const { return select_.load(std::memory_order_acquire); }
  const re2::RE2* UpdateColumnsRegexp() const { return update_.load(std::memory_order_acquire); }
  const re2::RE2* ProtectRegexp() const { return protect_.load(std::memory_order_acquire); }
  bool ProtectAll() const { return protect_all_.load(std::memory_order_relaxed); }
  // The separator in the low byte, the terminator in the high byte.
  uint16_t PackedTagDelimiters() const { return delimiters_.load(std::memory_order_relaxed); }
  // Whether a (normalised) tag name is blacklisted; takes the blacklist mutex.
  bool IsBlacklistedTag(std::string_view name) const;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Compiles `expression`, keeps the result alive and publishes it in `slot`.
  Status PublishRegexp(std::atomic<const re2::RE2*>& slot, std::string_view expression);

  std::atomic<int64_t> length_limit_{kDefaultLengthLimit};
  std::atomic<int64_t> truncation_limit_{-1};
  std::atomic<const TriggerSet*> triggers_{nullptr};
  std::atomic<const re2::RE2*> insert_{nullptr};
  std::atomic<const re2::RE2*> select_{nullptr};
  std::atomic<const re2::RE2*> update_{nullptr};
  std::atomic<const re2::RE2*> protect_{nullptr};
  std::atomic<bool> protect_all_{false};
  std::atomic<uint16_t> delimiters_{static_cast<uint16_t>('=' | (' ' << 8))};

  // Serialises setters; owns everything ever published so that a reader's
  // pointer never dangles.
  std::mutex write_mu_;
  std::vector<std::unique_ptr<const re2::RE2>> regexps_;         // guarded by write_mu_
  std::vector<std::unique_ptr<const TriggerSet>> trigger_sets_;  // guarded by write_mu_

  mutable std::mutex blacklist_mu_;
  std::unordered_set<std::string, StringHash, std::equal_to<>>
      blacklist_;  // guarded by blacklist_mu_
};

// The settings read by Digest unless a call names others. Written during
// start-up only (see above).
DigestSettings& ProcessDigestSettings();

// Start-up setters of the process-wide settings; see DigestSettings.
void SetDigestFlagTriggers(SqlDigestFlags flags, const std::vector<std::string>& triggers);
Status SetColumnStripRegexp(std::string_view expression,
                            const std::vector<std::string>& verbs = {});
Status SetPreserveLiteralRegexp(std::string_view expression);
void SetBlacklistedTags(const std::vector<std::string>& names);
void SetLengthLimit(int64_t limit);
void SetTruncationLimit(int64_t limit);
Status SetTagDelimiters(std::string_view delimiters);

// The length limit for a max-digest-length option value: below 1 or above
// 65000 becomes 65000.
int64_t ClampMaxDigestLength(int64_t value);

// The flags of a trigger-flags choice: "collapse-columns", "collapse-tables"
// or "both".
Result<SqlDigestFlags> TriggerFlagsFromChoice(std::string_view choice);

// Rewrites `text` in place (A-Z lowered, each whitespace run one blank) and
// returns the shortened prefix.
std::span<char> normalizeTriggerText(std::span<char> text);

// The process-wide digest flags for query statistics and the processlist:
// load with .load(), replace at start-up with .exchange().
std::atomic<uint32_t>& AgentDigestFlags();

}  // namespace zv::digest

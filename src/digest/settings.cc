/*
 * Implements the digest settings. Each setter checks or compiles its input under write_mu_, keeps
 * the built object in an owning vector, and then publishes a raw pointer through an atomic.
 * Concurrent Digest calls can then load a pointer that stays valid for as long as the settings
 * object lives. Numbers and the packed delimiters are relaxed atomics, while the tag blacklist is
 * a set guarded by its own mutex. The free Set* functions forward to the process-wide instance,
 * which is allocated once and never freed.
 */
#include "digest/settings.h"

#include <re2/re2.h>

#include <algorithm>

#include "digest/bytes.h"

namespace zv::digest {

DigestSettings::DigestSettings() = default;
DigestSettings::~DigestSettings() = default;

void DigestSettings::SetLengthLimit(int64_t limit) {
  // Negatives are clamped to 0, so -5 stores 0.
  length_limit_.store(std::max<int64_t>(limit, 0), std::memory_order_relaxed);
}

void DigestSettings::SetDigestFlagTriggers(SqlDigestFlags flags,
                                           const std::vector<std::string>& triggers) {
  std::lock_guard<std::mutex> lk(write_mu_);
  // Triggers are cleared first, so every early return below leaves them off; the old set stays
  // owned in trigger_sets_, so a reader still holding its pointer is unaffected.
  triggers_.store(nullptr, std::memory_order_release);
  if (triggers.empty() || flags.bits() == 0) return;
  auto set = std::make_unique<TriggerSet>();
  for (const std::string& t : triggers) {
    // Each text is normalised in a copy that is then cut to the shortened prefix, so "FOO  Bar" is
    // kept as "foo bar".
    std::string copy = t;
    const size_t n = normalizeTriggerText(std::span<char>(copy)).size();
    copy.resize(n);
    // A text that normalises to nothing, such as "", is dropped.
    if (!copy.empty()) set->texts.push_back(std::move(copy));
  }
  if (set->texts.empty()) return;
  set->flags = flags;
  // The pointer is published before the unique_ptr moves into trigger_sets_; moving a unique_ptr
  // leaves its pointee in place, so the published pointer stays valid.
  triggers_.store(set.get(), std::memory_order_release);
  trigger_sets_.push_back(std::move(set));
}

Status DigestSettings::PublishRegexp(std::atomic<const re2::RE2*>& slot,
                                     std::string_view expression) {
  RE2::Options options;
  // Parse errors come back in the returned Status instead of being logged.
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(expression.data(), expression.size()), options);
  if (!re->ok()) {
    // A failed compile clears the slot, so the failing verb or protect expression ends up unset
    // rather than keeping its previous value.
    slot.store(nullptr, std::memory_order_release);
    return Errorf("error parsing regexp: {}", re->error());
  }
  slot.store(re.get(), std::memory_order_release);
  // Every compiled expression is kept until the settings object dies, even after its slot is
  // replaced, because a concurrent reader may still hold the old pointer.
  regexps_.push_back(std::move(re));
  return Status::Ok();
}

Status DigestSettings::SetColumnStripRegexp(std::string_view expression,
                                            const std::vector<std::string>& verbs) {
  static const std::vector<std::string> kAllVerbs = {"insert", "select", "update"};
  std::lock_guard<std::mutex> lk(write_mu_);
  // Verbs are handled in order, and the first bad verb or expression returns at once;
  // {"insert","delete","update"} sets insert, fails on delete and never touches update.
  for (const std::string& verb : verbs.empty() ? kAllVerbs : verbs) {
    std::atomic<const re2::RE2*>* slot = nullptr;
    if (verb == "insert") {
      slot = &insert_;
    } else if (verb == "select") {
      slot = &select_;
    } else if (verb == "update") {
      slot = &update_;
    } else {
      return Errorf("unsupported verb: {}", verb);
    }
    if (expression.empty()) {
      // An empty expression clears this verb only and moves on to the next.
      slot->store(nullptr, std::memory_order_release);
      continue;
    }
    ZV_RETURN_IF_ERROR(PublishRegexp(*slot, expression));
  }
  return Status::Ok();
}

Status DigestSettings::SetPreserveLiteralRegexp(std::string_view expression) {
  std::lock_guard<std::mutex> lk(write_mu_);
  protect_.store(nullptr, std::memory_order_release);
  // "*" switches on protect_all and needs no compile; any other non-empty text turns it off and is
  // compiled below.
  protect_all_.store(expression == "*", std::memory_order_relaxed);
  if (expression.empty() || expression == "*") return Status::Ok();
  return PublishRegexp(protect_, expression);
}

void DigestSettings::SetBlacklistedTags(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lk(blacklist_mu_);
  blacklist_.clear();
  for (const std::string& n : names) {
    // Names are stored exactly as given, with no normalising; empty names are skipped.
    if (!n.empty()) blacklist_.insert(n);
  }
}

bool DigestSettings::IsBlacklistedTag(std::string_view name) const {
  std::lock_guard<std::mutex> lk(blacklist_mu_);
  // The mutex is taken even when the blacklist is empty; the empty check only skips the hash
  // lookup.
  return !blacklist_.empty() && blacklist_.find(name) != blacklist_.end();
}

Status DigestSettings::SetTagDelimiters(std::string_view delimiters) {
  if (delimiters.size() > 2) return MakeError("too many delimiters provided");
  // A missing character defaults to a blank, so ":" gives separator ':' and terminator ' '.
  const uint8_t sep = delimiters.size() > 0 ? static_cast<uint8_t>(delimiters[0]) : ' ';
  const uint8_t term = delimiters.size() > 1 ? static_cast<uint8_t>(delimiters[1]) : ' ';
  // Only reached after the size check, so a refused value keeps the previous pair.
  delimiters_.store(static_cast<uint16_t>(sep | (term << 8)), std::memory_order_relaxed);
  return Status::Ok();
}

std::string DigestSettings::TagDelimiters() const {
  const uint16_t d = PackedTagDelimiters();
  return {static_cast<char>(d & 0xff), static_cast<char>(d >> 8)};
}

DigestSettings& ProcessDigestSettings() {
  // Leaked on purpose of the code's shape: never destroyed, so readers at exit never see a dead
  // object.
  static DigestSettings* const settings = new DigestSettings();  // never destroyed: read until exit
  return *settings;
}

void SetDigestFlagTriggers(SqlDigestFlags flags, const std::vector<std::string>& triggers) {
  ProcessDigestSettings().SetDigestFlagTriggers(flags, triggers);
}
Status SetColumnStripRegexp(std::string_view expression, const std::vector<std::string>& verbs) {
  return ProcessDigestSettings().SetColumnStripRegexp(expression, verbs);
}
Status SetPreserveLiteralRegexp(std::string_view expression) {
  return ProcessDigestSettings().SetPreserveLiteralRegexp(expression);
}
void SetBlacklistedTags(const std::vector<std::string>& names) {
  ProcessDigestSettings().SetBlacklistedTags(names);
}
void SetLengthLimit(int64_t limit) { ProcessDigestSettings().SetLengthLimit(limit); }
void SetTruncationLimit(int64_t limit) { ProcessDigestSettings().SetTruncationLimit(limit); }
Status SetTagDelimiters(std::string_view delimiters) {
  return ProcessDigestSettings().SetTagDelimiters(delimiters);
}

int64_t ClampMaxDigestLength(int64_t value) {
  constexpr int64_t kMax = 65000;
  // Values outside [1, 65000] become 65000: 0 and 70000 both give 65000, while 2048 stays 2048.
  return value < 1 || value > kMax ? kMax : value;
}

Result<SqlDigestFlags> TriggerFlagsFromChoice(std::string_view choice) {
  const SqlDigestFlags columns = kStripSelectColumns | kStripUpdateColumns | kStripInsertColumns;
  if (choice == "collapse-columns") return columns;
  if (choice == "collapse-tables") return kStripSelectTablesAlways;
  if (choice == "both") return columns | kStripSelectTablesAlways;
  return MakeError("value not allowed");
}

std::span<char> normalizeTriggerText(std::span<char> text) {
  using internal::IsSpace;
  char* b = text.data();
  const size_t n = text.size();
  size_t w = 0;
  size_t i = 0;
  // w never passes i, so writing into the same buffer never overwrites a byte not yet read.
  while (i < n) {
    const uint8_t c = static_cast<uint8_t>(b[i]);
    if (IsSpace(c)) {
      // A whitespace run anywhere, including at either end, becomes one blank: "  a \t B  " gives
      // " a b ".
      b[w++] = ' ';
      ++i;
      while (i < n && IsSpace(static_cast<uint8_t>(b[i]))) ++i;
      continue;
    }
    // Every other byte goes through ToLower; the tests show multibyte UTF-8 bytes kept as they
    // are.
    b[w++] = internal::ToLower(c);
    ++i;
  }
  return text.first(w);
}

std::atomic<uint32_t>& AgentDigestFlags() {
  // Starts at the default agent flags; a start-up exchange() replaces them.
  static std::atomic<uint32_t> flags{kDefaultAgentDigestFlags.bits()};
  return flags;
}

}  // namespace zv::digest

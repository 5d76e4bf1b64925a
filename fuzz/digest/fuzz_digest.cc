// libFuzzer target for the SQL digest normaliser. The first bytes of an
// input choose the digest flags, the settings (triggers, column-strip and
// protect expressions, protect-all, blacklist, tag delimiters) and the
// length and truncation limits; the rest is the statement. The statement is
// digested in an exactly-sized heap buffer so that the sanitizers catch any
// access past it, and the result is checked against what every digest must
// satisfy.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/ident.h"
#include "digest/digest.h"
#include "digest/settings.h"

namespace {

using zv::digest::DigestSettings;
using zv::digest::SqlDigestFlags;

constexpr size_t kHeader = 6;

// Every flag bit the normaliser knows, in the order of the selector bits.
constexpr uint32_t kFlagBits[] = {0x2,   0x4,    0x8,    0x10,    0x20,    0x40,    0x80,    0x100,
                                  0x200, 0x1000, 0x8000, 0x20000, 0x40000, 0x80000, 0x400000};

std::vector<std::unique_ptr<DigestSettings>> MakeSettings() {
  std::vector<std::unique_ptr<DigestSettings>> all;
  auto add = [&all] { return all.emplace_back(std::make_unique<DigestSettings>()).get(); };
  add();  // defaults
  DigestSettings* s = add();
  s->SetDigestFlagTriggers(SqlDigestFlags(0x402A0), {"select", "FROM  "});
  s = add();
  s->SetDigestFlagTriggers(SqlDigestFlags(0x2A0), {"e"});
  (void)s->SetColumnStripRegexp("a");
  s = add();
  (void)s->SetPreserveLiteralRegexp("*");
  (void)s->SetTagDelimiters(":,");
  s = add();
  (void)s->SetPreserveLiteralRegexp("(?i)tbl_[a-z0-9]+|[0-9]");
  (void)s->SetColumnStripRegexp("orders|t", {"select"});
  s->SetBlacklistedTags({"app", "a"});
  s = add();
  (void)s->SetColumnStripRegexp("values", {"insert"});
  (void)s->SetColumnStripRegexp("set", {"update"});
  (void)s->SetColumnStripRegexp("^select", {"select"});
  s = add();
  s->SetDigestFlagTriggers(SqlDigestFlags(0x40000), {" "});
  (void)s->SetPreserveLiteralRegexp("[a-z]");
  (void)s->SetTagDelimiters("");
  s = add();
  s->SetDigestFlagTriggers(SqlDigestFlags(0x4022A0), {"(", "select"});
  (void)s->SetColumnStripRegexp("");
  (void)s->SetTagDelimiters("==");
  return all;
}

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "digest invariant broken: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::unique_ptr<DigestSettings>> settings = MakeSettings();
  if (size < kHeader) return 0;
  const uint16_t selector = static_cast<uint16_t>(data[0] | (data[1] << 8));
  uint32_t bits = 0;
  for (size_t i = 0; i < std::size(kFlagBits); ++i) {
    if (selector & (1u << i)) bits |= kFlagBits[i];
  }
  DigestSettings& s = *settings[data[2] % settings.size()];
  const size_t n = size - kHeader;

  // Length limits around the statement's length, small ones, or none.
  const uint8_t lim = data[3];
  int64_t limit = DigestSettings::kDefaultLengthLimit;
  switch (lim >> 6) {
    case 0:
      break;
    case 1:
      limit = lim & 0x3f;
      break;
    case 2:
      limit = static_cast<int64_t>(n) + (lim & 0x0f) - 8;
      break;
    default:
      limit = static_cast<int64_t>(n) / 2 + (lim & 0x0f);
      break;
  }
  s.SetLengthLimit(limit);
  s.SetTruncationLimit(data[4] < 128 ? -1 : data[4] & 0x7f);

  std::string_view delimiters;
  switch (data[5] % 5) {
    case 1:
      delimiters = "= ";
      break;
    case 2:
      delimiters = ":,";
      break;
    case 3:
      delimiters = "x";  // ignored: not two bytes
      break;
    case 4:
      delimiters = "abc";  // ignored
      break;
    default:
      break;
  }

  auto buf = std::make_unique<char[]>(n == 0 ? 1 : n);
  if (n > 0) std::memcpy(buf.get(), data + kHeader, n);
  const zv::digest::DigestResult r =
      zv::digest::Digest(std::span<char>(buf.get(), n), SqlDigestFlags(bits), delimiters, s);

  if (r.digest.size() > n) Fail("digest longer than its input");
  if (!r.digest.empty() && r.digest.data() != buf.get())
    Fail("digest is not a prefix of the buffer");
  const int64_t cut = s.TruncationLimit();
  if (cut > 0 && static_cast<int64_t>(r.digest.size()) > cut) Fail("truncation limit ignored");
  for (const zv::digest::Tag& t : r.tags) {
    if (t.Name.empty() || t.Value.empty()) Fail("empty tag");
    for (const char c : t.Name + t.Value) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) Fail("tag byte");
    }
  }
  if (!(bits & 0x1000) && !r.comments.empty()) Fail("comments without collect_comments");
  volatile uint64_t id = zv::IDFromBytes(r.digest);
  (void)id;
  return 0;
}

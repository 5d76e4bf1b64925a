// PatternFilter: the user's last word on what may be sampled. A text is
// refused when the blacklist matches it anywhere or when a whitelist exists
// and matches nowhere. The sample uploader asks CanSample too.
//
// Thread-safety: CanSample may be called from several tasks at once (the
// compiled expressions are immutable).
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string_view>

#include "base/status.h"
#include "sampling/filter.h"

namespace zv::sampling {

class PatternFilter final : public Filter {
 public:
  // Either expression may be null (no list).
  PatternFilter(std::unique_ptr<const re2::RE2> whitelist,
                std::unique_ptr<const re2::RE2> blacklist);

  Result Check(TimePoint t, const Event& e, Result r) override;
  // Whether `text` may be sampled.
  bool CanSample(std::string_view text) const;

 private:
  std::unique_ptr<const re2::RE2> whitelist_;
  std::unique_ptr<const re2::RE2> blacklist_;
};

namespace pattern {

// Compiles each non-empty pattern (Perl-like syntax, leftmost-first, matched
// anywhere in the text). A bad one fails with "Invalid whitelist pattern: "
// or "Invalid blacklist pattern: " followed by the compiler's message.
zv::Result<std::shared_ptr<PatternFilter>> New(std::string_view whitelist,
                                               std::string_view blacklist);

}  // namespace pattern
}  // namespace zv::sampling

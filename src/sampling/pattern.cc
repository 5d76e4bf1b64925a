/*
 * Decides from a query's text whether it may be sampled: Check adds kDrop when CanSample refuses.
 * pattern::New compiles the two optional expressions and turns an empty one into a null pointer,
 * which CanSample treats as no list.
 */
#include "sampling/pattern.h"

#include <fmt/format.h>

#include <utility>

namespace zv::sampling {

PatternFilter::PatternFilter(std::unique_ptr<const re2::RE2> whitelist,
                             std::unique_ptr<const re2::RE2> blacklist)
    : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}

Result PatternFilter::Check(TimePoint, const Event& e, Result r) {
  return CanSample(e.Text()) ? r : r.With(Result::kDrop);
}

bool PatternFilter::CanSample(std::string_view text) const {
  // The blacklist is tested first, so a text matching both lists is refused.
  if (blacklist_ && re2::RE2::PartialMatch(text, *blacklist_)) return false;
  if (whitelist_ && !re2::RE2::PartialMatch(text, *whitelist_)) return false;
  return true;
}

namespace pattern {
namespace {

zv::Result<std::unique_ptr<const re2::RE2>> Compile(std::string_view expr, std::string_view list) {
  if (expr.empty()) return std::unique_ptr<const re2::RE2>();
  re2::RE2::Options opts;
  // Compile errors come back in the returned error instead of being logged by RE2.
  opts.set_log_errors(false);
  auto re = std::make_unique<const re2::RE2>(expr, opts);
  if (!re->ok()) return MakeError(fmt::format("Invalid {} pattern: {}", list, re->error()));
  return re;
}

}  // namespace

zv::Result<std::shared_ptr<PatternFilter>> New(std::string_view whitelist,
                                               std::string_view blacklist) {
  // The whitelist is compiled first, so when both are bad only its error is reported.
  auto white = Compile(whitelist, "whitelist");
  if (!white) return white.error();
  auto black = Compile(blacklist, "blacklist");
  if (!black) return black.error();
  return std::make_shared<PatternFilter>(std::move(white).value(), std::move(black).value());
}

}  // namespace pattern
}  // namespace zv::sampling

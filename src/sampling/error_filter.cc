/*
 * Samples failed or warning events as important, and malformed texts that have text; a malformed
 * event without text is dropped.
 */
#include "sampling/error_filter.h"

#include "base/ident.h"

namespace zv::sampling {

uint64_t MalformedQueryID() {
  // Computed once, on the first call; later calls return the stored value.
  static const uint64_t id = IDFromString("malformed query");
  return id;
}

Result ErrorFilter::Check(TimePoint, const Event& e, Result r) {
  if (!e.Error().empty() || e.Warnings() != 0) return r.With(Result::kSample | Result::kImportant);
  if (e.QueryID() == MalformedQueryID()) {
    return e.TextIsEmpty() ? r.With(Result::kDrop) : r.With(Result::kSample | Result::kImportant);
  }
  return r;
}

}  // namespace zv::sampling

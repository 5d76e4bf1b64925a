// ErrorFilter: a query that failed or warned is sampled as important, and so
// is a text the digest could not parse, unless it has no text at all.
#pragma once

#include <cstdint>

#include "sampling/filter.h"

namespace zv::sampling {

// The query identifier of texts the digest could not parse.
uint64_t MalformedQueryID();

class ErrorFilter final : public Filter {
 public:
  Result Check(TimePoint t, const Event& e, Result r) override;
};

}  // namespace zv::sampling

// A name/value pair bound to a query identifier, on its way from the
// processlist to the query-tag processor.
#pragma once

#include <cstdint>
#include <string>

#include "base/channel.h"

namespace zv::queries {

struct QueryTag {
  uint64_t Query = 0;
  std::string Key;
  std::string Value;
};

using TagQueue = Channel<QueryTag>;

// The tag queue's capacity.
inline constexpr size_t kTagQueueSize = 4096;

}  // namespace zv::queries

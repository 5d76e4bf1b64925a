// The heap summary: glibc's own allocator statistics as the XML document of
// malloc_info() (per arena: free chunks by size class, fast bins, system
// bytes in use and at most). Thread-safe.
#pragma once

#include <string>

#include "base/status.h"

namespace zv::prof {

// The allocator's statistics as malloc_info() writes them.
Result<std::string> HeapSummary();

}  // namespace zv::prof

/*
 * Captures glibc's malloc_info report as a string through an in-memory stream; the buffer is
 * copied out and freed before any error is returned, and errno is saved before fclose can change
 * it.
 */
#include "api/prof/heap.h"

#include <malloc.h>
#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zv::prof {

Result<std::string> HeapSummary() {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  if (f == nullptr) return Errorf("open_memstream: {}", std::strerror(errno));
  const int rc = malloc_info(0, f);
  const int err = errno;
  // fclose fixes buf and size for the last time.
  const bool closed = fclose(f) == 0;
  std::string out = buf != nullptr ? std::string(buf, size) : std::string();
  std::free(buf);
  if (rc != 0) return Errorf("malloc_info: {}", std::strerror(err));
  if (!closed) return MakeError("malloc_info: cannot finish the memory stream");
  return out;
}

}  // namespace zv::prof

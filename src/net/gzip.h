// gzip compression of request bodies and decompression of replies.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"

namespace zv::net {

// gzip of `data` at `level` (-1: the default level).
Result<std::string> Gzip(std::string_view data, int level);

// Inflates a gzip text (one or more members) into `out`, stopping with
// "http: response body too large" past `limit` bytes. A text that ends
// early fails with "unexpected EOF"; `out` keeps what was inflated.
Status Gunzip(std::string_view in, size_t limit, std::string* out);

}  // namespace zv::net

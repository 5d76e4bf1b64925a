// Internal to src/net: the curl handles a Transport lends to one request at
// a time, and the one-time initialisation of libcurl.
#pragma once

#include <curl/curl.h>

#include "net/transport.h"

namespace zv::net {

// Initialises libcurl once per process (thread-safe).
void EnsureCurlInit();

struct Transport::Handles {
  Handles();
  ~Handles();
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  CURLM* multi = nullptr;  // owns the cache of open connections
  CURL* easy = nullptr;
};

}  // namespace zv::net

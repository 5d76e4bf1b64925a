// The fixed time-outs of the process-wide HTTP transport, and the three
// settings that start-up takes from the options for network setup.
// Constants and a plain struct; thread-safe.
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"

namespace zv::net {

inline constexpr Duration kDialTimeout = std::chrono::seconds(30);
inline constexpr Duration kTLSHandshakeTimeout = std::chrono::seconds(15);
inline constexpr Duration kResponseHeaderTimeout = std::chrono::seconds(30);
inline constexpr Duration kIdleConnTimeout = std::chrono::seconds(180);
// Overall time-out of the process-wide default HTTP client.
inline constexpr Duration kClientTimeout = std::chrono::seconds(60);

// What NetSetup needs from the configuration.
struct Settings {
  std::string proxy_uri;  // "", "auto", or an http/https/socks/socks5 URL
  bool override_os_certs = false;
  bool skip_certs = false;
};

}  // namespace zv::net

// IP addresses, address ranges and the small "host:port" parsers used by the
// endpoint matching and the process bindings, plus the host/port splitting
// rules the dialers share.
//
// An IP is 4 bytes for IPv4 (also when it was written as IPv4-mapped IPv6)
// and 16 bytes for IPv6; its text form is the dotted quad or the canonical
// IPv6 text (lower case, the first longest run of zero groups as "::").
// Everything here is a pure function of its input except
// GetOrResolveBindStr, which asks the system resolver. Thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace zv::net {

class IP {
 public:
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // The IPv6 unspecified address "::".
  static IP V6Unspecified();
  // From raw bytes: 4 or 16 of them (an IPv4-mapped 16 becomes 4).
  static std::optional<IP> FromBytes(const uint8_t* p, size_t n);

  size_t size() const { return len_; }
  const uint8_t* data() const { return bytes_.data(); }
  bool Is4() const { return len_ == 4; }
  bool IsLoopback() const;
  std::string String() const;

  bool operator==(const IP& o) const {
    return len_ == o.len_ && std::equal(bytes_.begin(), bytes_.begin() + len_, o.bytes_.begin());
  }

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
};

// Parses an IPv4 dotted quad (no leading zeros) or an IPv6 text (no zone).
std::optional<IP> ParseIP(std::string_view text);

// An address range in CIDR notation ("10.0.0.0/8", "fd00::/8").
struct IPNet {
  IP ip;  // the network address (host bits cleared)
  int bits = 0;
  bool Contains(const IP& addr) const;
};
std::optional<IPNet> ParseCIDR(std::string_view text);

// Splits "host:port", "[host]:port" (the brackets are dropped). The errors
// read "address <text>: missing port in address" and the like.
Result<std::pair<std::string, std::string>> SplitHostPortStrict(std::string_view hostport);
// "host:port", or "[host]:port" when the host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A decimal port number of 0..65535 (digits only), or nullopt.
std::optional<int> ParsePort(std::string_view text);

// The address in `text` ("1.2.3.4", "::1", "[::1]"), or nullopt.
std::optional<IP> GetIP(std::string_view text);
// The text form of GetIP, or "".
std::string GetIPStr(std::string_view text);
// The IP text and port of an "ip:port" text, or ("", 0).
std::pair<std::string, int> GetIPandPortStr(std::string_view text);
// The canonical binding "ip:port" or "[ip]:port"; the host "0" stands for
// the IPv6 unspecified address ("0:1433" gives "[::]:1433"). "" when the
// text is not an address with a port.
std::string GetBindStr(std::string_view text);
// Host and port of "name:port" or "[host]:port", or ("", 0).
std::pair<std::string, int> SplitHostAndPort(std::string_view text);
// GetBindStr as a one-element list; otherwise every address the resolver
// gives for the host of SplitHostAndPort, each with the port. Empty when
// nothing parses or the lookup fails.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

}  // namespace zv::net

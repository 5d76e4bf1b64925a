/*
 * Parses, formats and matches IP addresses, CIDR networks and host-and-port texts. IP holds 4 or
 * 16 raw bytes plus a length. FromBytes folds IPv4-mapped IPv6 bytes down to 4, and ParseIP,
 * ParseCIDR and the resolver loop all build addresses through it, so an IPv4-mapped address from
 * these paths prints and compares as IPv4. ParseAddrPort underlies GetIPandPortStr and GetBindStr.
 * GetOrResolveBindStr tries that literal form first and falls back to SplitHostAndPort plus
 * getaddrinfo. Failures come back as nullopt, an empty string or {"", 0}; only SplitHostPortStrict
 * returns an error.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace zv::net {

namespace {

// These are the 12 leading bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); the last 4 bytes
// are then the IPv4 address.
constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Splits at every separator and keeps empty pieces: "a::b" on ":" gives "a", "", "b", and a text
// without the separator gives one piece.
std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + sep.size();
  }
}

// Host and port of an address text; `allow_zero` lets the host "0" stand
// for the IPv6 unspecified address.
std::optional<std::pair<IP, int>> ParseAddrPort(std::string_view text, bool allow_zero) {
  // Texts under 4 characters are rejected. A 3-character text such as "0:1" is allowed only when
  // the host "0" is allowed, so "0:" always fails.
  if (text.size() < 4 && !(allow_zero && text.size() == 3)) return std::nullopt;
  if (text.front() == '[') {
    // Bracketed form, such as "[::1]:80": the rest must split on "]:" into exactly a host and a
    // port, and the port is required here.
    auto parts = SplitAll(text.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() <= 1) return std::nullopt;
    auto port = ParsePort(parts[1]);
    if (!port) return std::nullopt;
    auto ip = ParseIP(parts[0]);
    if (!ip) return std::nullopt;
    return std::make_pair(*ip, *port);
  }
  auto parts = SplitAll(text, ":");
  if (parts.size() == 2) {
    int port = 0;
    if (!parts[1].empty()) {
      auto p = ParsePort(parts[1]);
      if (!p) return std::nullopt;
      port = *p;
    }
    // Seven characters is the shortest dotted quad; a shorter host only passes as "0".
    if (parts[0].size() >= 7) {
      auto ip = ParseIP(parts[0]);
      if (!ip) return std::nullopt;
      return std::make_pair(*ip, port);
    }
    if (allow_zero && parts[0] == "0") return std::make_pair(IP::V6Unspecified(), port);
    return std::nullopt;
  }
  // With more than one colon, the text is read as an unbracketed IPv6 address whose last part is
  // the port: "::1:80" gives ::1 and 80.
  if (parts.size() > 2) {
    auto port = ParsePort(parts.back());
    if (!port) return std::nullopt;
    auto ip = ParseIP(text.substr(0, text.rfind(':')));
    if (!ip) return std::nullopt;
    return std::make_pair(*ip, *port);
  }
  return std::nullopt;
}

// IPv6 goes in brackets so that the port colon cannot be read as part of the address.
std::string BindText(const IP& ip, int port) {
  if (ip.Is4()) return fmt::format("{}:{}", ip.String(), port);
  return fmt::format("[{}]:{}", ip.String(), port);
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.bytes_ = {a, b, c, d};
  ip.len_ = 4;
  return ip;
}

IP IP::V6Unspecified() {
  IP ip;
  ip.len_ = 16;
  return ip;
}

std::optional<IP> IP::FromBytes(const uint8_t* p, size_t n) {
  IP ip;
  if (n == 4) {
    std::memcpy(ip.bytes_.data(), p, 4);
    ip.len_ = 4;
    return ip;
  }
  if (n != 16) return std::nullopt;
  if (std::memcmp(p, kV4InV6Prefix, 12) == 0) {
    std::memcpy(ip.bytes_.data(), p + 12, 4);
    ip.len_ = 4;
    return ip;
  }
  std::memcpy(ip.bytes_.data(), p, 16);
  ip.len_ = 16;
  return ip;
}

// Any 127.x.x.x address counts for IPv4, and only ::1 for IPv6. A mapped loopback address built by
// FromBytes is already 4 bytes long, so it counts too.
bool IP::IsLoopback() const {
  if (len_ == 4) return bytes_[0] == 127;
  if (len_ != 16) return false;
  for (int i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

std::string IP::String() const {
  if (len_ == 4) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  if (len_ != 16) return "<nil>";
  // The first longest run of at least two zero groups becomes "::".
  int best = -1, best_len = 0;
  // Trace for 2001:db8:0:0:1:0:0:1: zero runs at groups 2–3 and 5–6 both have length 2. The strict
  // > keeps the first, giving "2001:db8::1:0:0:1". A single zero group stays "0".
  for (int i = 0; i < 8;) {
    if (bytes_[2 * i] != 0 || bytes_[2 * i + 1] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && bytes_[2 * j] == 0 && bytes_[2 * j + 1] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run. The next group needs no extra ':' because out already ends with
      // one.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    fmt::format_to(std::back_inserter(out), "{:x}", (bytes_[2 * i] << 8) | bytes_[2 * i + 1]);
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  uint8_t buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) != 1) return std::nullopt;
    return IP::FromBytes(buf, 4);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
  return IP::FromBytes(buf, 16);
}

// Addresses of different lengths never match. For bits 20, the first 2 bytes must be equal, and
// the third byte is compared under the mask 0xf0.
bool IPNet::Contains(const IP& addr) const {
  if (addr.size() != ip.size()) return false;
  int full = bits / 8;
  if (std::memcmp(addr.data(), ip.data(), full) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (addr.data()[full] & mask) == (ip.data()[full] & mask);
}

std::optional<IPNet> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash), mask = text.substr(slash + 1);
  // One to three digits keep bits at most 999, so the sum cannot overflow; a leading zero as in
  // "/08" is accepted.
  if (mask.empty() || mask.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : mask) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // An IPv4-mapped text keeps its IPv6 prefix length.
  std::optional<IP> ip;
  uint8_t buf[16];
  std::string s(addr);
  if (s.find(':') == std::string::npos) {
    // Fifteen characters is the longest dotted quad. A prefix over 32 is caught by the size check
    // below.
    if (s.size() > 15 || inet_pton(AF_INET, s.c_str(), buf) != 1) return std::nullopt;
    ip = IP::FromBytes(buf, 4);
  } else {
    if (s.size() > 64 || inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
    if (bits > 128) return std::nullopt;
    if (std::memcmp(buf, kV4InV6Prefix, 12) == 0) {
      if (bits < 96) return std::nullopt;
      bits -= 96;
    }
    ip = IP::FromBytes(buf, 16);
  }
  if (!ip || bits > static_cast<int>(ip->size()) * 8) return std::nullopt;
  uint8_t raw[16];
  std::memcpy(raw, ip->data(), ip->size());
  for (size_t i = 0; i < ip->size(); ++i) {
    int keep = bits - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    raw[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  IPNet net;
  net.ip = *IP::FromBytes(raw, ip->size());
  // An all-zero IPv4 network must stay 4 bytes; FromBytes keeps the length.
  net.bits = bits;
  return net;
}

// "[::1]:80" gives "::1" and "80", and "a:b:c" fails with too many colons. The port comes back as
// text that is not checked, so "host:" gives an empty port.
Result<std::pair<std::string, std::string>> SplitHostPortStrict(std::string_view hostport) {
  auto fail = [&](std::string_view why) -> Error {
    return Error("net.AddrError", fmt::format("address {}: {}", hostport, why));
  };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  size_t j = 0, k = 0;
  std::string_view host;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The ']' must be followed directly by the last ':'. "[::1]80" is missing a port, and
    // "[::1]:80:1" has too many colons.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // A '[' may appear only as the first character of the bracketed form, and a ']' only as its
  // closing bracket.
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::make_pair(std::string(host), std::string(hostport.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Digits only, checked against 65535 after each one, so v never exceeds 655359. "0080" gives 80,
// and "+80" is rejected.
std::optional<int> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > 65535) return std::nullopt;
  }
  return v;
}

// Both brackets must be present or both absent; "[]" leaves an empty text, which ParseIP rejects.
std::optional<IP> GetIP(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  return ParseIP(text);
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? ip->String() : std::string();
}

std::pair<std::string, int> GetIPandPortStr(std::string_view text) {
  auto a = ParseAddrPort(text, false);
  if (!a) return {"", 0};
  return {a->first.String(), a->second};
}

std::string GetBindStr(std::string_view text) {
  auto a = ParseAddrPort(text, true);
  if (!a) return "";
  return BindText(a->first, a->second);
}

std::pair<std::string, int> SplitHostAndPort(std::string_view text) {
  // No name lookup happens here. The host only has to be non-empty and free of stray brackets, and
  // the port must be numeric: "[::1]:8080" gives "::1" and 8080.
  if (text.find_first_of(" ,@!") != std::string_view::npos) return {"", 0};
  size_t i = text.rfind(':');
  if (i == std::string_view::npos || i == 0 || i == text.size() - 1) return {"", 0};
  std::string_view host = text.substr(0, i);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {"", 0};
  auto port = ParsePort(text.substr(i + 1));
  if (!port) return {"", 0};
  return {std::string(host), *port};
}

// A literal address is returned as it stands. Otherwise each resolved address is paired with the
// given port, duplicates are dropped and the resolver's order is kept. Mapped IPv6 results turn
// into IPv4 text, so they merge with their IPv4 twins.
std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  std::string bind = GetBindStr(text);
  if (!bind.empty()) return {bind};
  auto [host, port] = SplitHostAndPort(text);
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // No service is passed, since the port comes from the text. On failure nothing was allocated, so
  // there is nothing to free.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    std::optional<IP> ip;
    if (a->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      ip = IP::FromBytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4);
    } else if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      ip = IP::FromBytes(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16);
    }
    if (!ip) continue;
    std::string s = BindText(*ip, port);
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace zv::net

/*
 * Implements a SOCKS5 client dialer, a per-host dialer that sends excepted destinations to a
 * bypass dialer, and builders that make them from a proxy URL or from environment variables. A
 * socks5 dialer first reaches the proxy through its forward dialer. connect then runs the
 * greeting, the optional username/password exchange and the CONNECT request on that stream,
 * leaving it as a raw tunnel. PerHost splits off the target's host and picks one of its two
 * dialers from lists filled by AddFromString. FromEnvironmentUsing tries the SOCKS variables in
 * order, builds the proxy with FromURL, and wraps it in a PerHost only when a no-proxy list is
 * set.
 */
#include "net/proxy.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "net/settings.h"

namespace zv::net::proxy {

namespace {

// A decimal integer with an optional sign, as the port fields of proxy
// URLs and targets are read; nullopt when it is not one or is out of range.
std::optional<int64_t> Atoi(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Any further digit is refused once the value passes 2^40, which keeps the arithmetic inside
    // int64_t. Callers check the port range, so "65536" parses here and is refused later.
    if (v > (int64_t{1} << 40)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// Text for the REP byte of a connect reply. Code 0 is success and gives "", which connect reads as
// no failure; codes above 8 give "unknown error".
const char* ReplyText(uint8_t code) {
  switch (code) {
    case 0:
      return "";
    case 1:
      return "general failure";
    case 2:
      return "connection forbidden";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthNone = 0;
constexpr uint8_t kAuthPassword = 2;
constexpr uint8_t kAuthUnacceptable = 0xff;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kIP4 = 1;
constexpr uint8_t kDomain = 3;
constexpr uint8_t kIP6 = 4;

}  // namespace

socks5::socks5(std::string addr, const Auth* auth, std::shared_ptr<Dialer> forward)
    : addr_(std::move(addr)), forward_(std::move(forward)) {
  if (auth != nullptr) {
    user_ = auth->User;
    password_ = auth->Password;
  }
}

Result<Conn> socks5::DialContext(const std::stop_token* ctx, std::string_view network,
                                 std::string_view address) {
  // Checked before the proxy is dialled, so an unsupported type opens no connection.
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return MakeError(
        fmt::format("proxy: no support for SOCKS5 proxy connections of type {}", network));
  }
  // The proxy is dialled with network_ ("tcp") whatever tcp variant was asked for, and forward_'s
  // errors are returned unchanged.
  ZV_ASSIGN_OR_RETURN(Conn conn, forward_->DialContext(ctx, network_, addr_));
  // A proxy that accepts the connection but never answers must not hold
  // the caller for ever: the handshake gets the dial time-out.
  conn.SetDeadline(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<SteadyTime::duration>(kDialTimeout));
  if (ctx != nullptr) conn.SetStop(*ctx);
  Status s = connect(conn, address);
  if (!s.ok()) return s.error();  // closes the connection
  // Cleared after a successful handshake, so the returned tunnel keeps neither the time limit nor
  // the caller's stop token.
  conn.SetDeadline(std::nullopt);
  conn.SetStop(std::stop_token());
  return conn;
}

Status socks5::connect(Conn& conn, std::string_view target) const {
  auto hp = SplitHostPortStrict(target);
  if (!hp.has_value()) return hp.error();
  const std::string& host = hp->first;
  const std::string& port_text = hp->second;
  auto port = Atoi(port_text);
  if (!port) return MakeError("proxy: failed to parse port number: " + port_text);
  // Port 0 is refused, and values above 65535 do not fit the two-byte port field of the request.
  if (*port < 1 || *port > 0xffff) {
    return MakeError("proxy: port number out of range: " + port_text);
  }

  // Credentials are offered only when a user is set and both strings fit a one-byte length. The
  // greeting is then 05 02 00 02; otherwise it is 05 01 00.
  const bool offer_password = !user_.empty() && user_.size() <= 255 && password_.size() <= 255;
  std::string buf;
  buf.push_back(static_cast<char>(kVersion));
  if (offer_password) {
    buf.append({2, static_cast<char>(kAuthNone), static_cast<char>(kAuthPassword)});
  } else {
    buf.append({1, static_cast<char>(kAuthNone)});
  }
  if (Status w = conn.WriteAll(buf.data(), buf.size()); !w.ok()) {
    return MakeError(fmt::format("proxy: failed to write greeting to SOCKS5 proxy at {}: {}", addr_,
                                 w.message()));
  }
  uint8_t reply[4];
  if (Status r = conn.ReadFull(reply, 2); !r.ok()) {
    return MakeError(fmt::format("proxy: failed to read greeting from SOCKS5 proxy at {}: {}",
                                 addr_, r.message()));
  }
  if (reply[0] != kVersion) {
    return MakeError(
        fmt::format("proxy: SOCKS5 proxy at {} has unexpected version {}", addr_, reply[0]));
  }
  if (reply[1] == kAuthUnacceptable) {
    return MakeError(fmt::format("proxy: SOCKS5 proxy at {} requires authentication", addr_));
  }
  if (reply[1] == kAuthPassword) {
    // Only answer with credentials that were offered: a length byte cannot
    // carry more than 255 bytes.
    if (!offer_password) {
      return MakeError(fmt::format("proxy: SOCKS5 proxy at {} requires authentication", addr_));
    }
    buf.clear();
    // RFC 1929 request: version 1, then the length-prefixed user and password. User "u" with
    // password "p" gives 01 01 75 01 70.
    buf.push_back(1);
    buf.push_back(static_cast<char>(user_.size()));
    buf += user_;
    buf.push_back(static_cast<char>(password_.size()));
    buf += password_;
    if (Status w = conn.WriteAll(buf.data(), buf.size()); !w.ok()) {
      return MakeError(
          fmt::format("proxy: failed to write authentication request to SOCKS5 proxy at {}: {}",
                      addr_, w.message()));
    }
    if (Status r = conn.ReadFull(reply, 2); !r.ok()) {
      return MakeError(
          fmt::format("proxy: failed to read authentication reply from SOCKS5 proxy at {}: {}",
                      addr_, r.message()));
    }
    if (reply[1] != 0) {
      return MakeError(fmt::format("proxy: SOCKS5 proxy at {} rejected username/password", addr_));
    }
  }

  buf.clear();
  buf.append({static_cast<char>(kVersion), static_cast<char>(kConnect), 0});
  // Literal addresses are sent as 4 or 16 raw bytes. Names are sent length-prefixed, so the proxy
  // resolves them.
  if (auto ip = ParseIP(host)) {
    buf.push_back(static_cast<char>(ip->Is4() ? kIP4 : kIP6));
    buf.append(reinterpret_cast<const char*>(ip->data()), ip->size());
  } else {
    // This fails after the greeting but before any connect request is written.
    if (host.size() > 255) {
      return MakeError("proxy: destination hostname too long: " + host);
    }
    buf.push_back(static_cast<char>(kDomain));
    buf.push_back(static_cast<char>(host.size()));
    buf += host;
  }
  // Big-endian: 8080 (0x1F90) is sent as 1F, then 90.
  buf.push_back(static_cast<char>(*port >> 8));
  buf.push_back(static_cast<char>(*port & 0xff));
  if (Status w = conn.WriteAll(buf.data(), buf.size()); !w.ok()) {
    return MakeError(fmt::format("proxy: failed to write connect request to SOCKS5 proxy at {}: {}",
                                 addr_, w.message()));
  }
  if (Status r = conn.ReadFull(reply, 4); !r.ok()) {
    return MakeError(fmt::format("proxy: failed to read connect reply from SOCKS5 proxy at {}: {}",
                                 addr_, r.message()));
  }
  std::string_view failure = ReplyText(reply[1]);
  if (!failure.empty()) {
    return MakeError(
        fmt::format("proxy: SOCKS5 proxy at {} failed to connect: {}", addr_, failure));
  }
  // The bound address must be consumed exactly, or its bytes would lead the tunnelled stream. A
  // domain is at most 255 bytes, which fits scratch.
  size_t discard = 0;
  switch (reply[3]) {
    case kIP4:
      discard = 4;
      break;
    case kIP6:
      discard = 16;
      break;
    case kDomain: {
      uint8_t len = 0;
      if (Status r = conn.ReadFull(&len, 1); !r.ok()) {
        return MakeError(fmt::format(
            "proxy: failed to read domain length from SOCKS5 proxy at {}: {}", addr_, r.message()));
      }
      discard = len;
      break;
    }
    default:
      return MakeError(fmt::format("proxy: got unknown address type {} from SOCKS5 proxy at {}",
                                   reply[3], addr_));
  }
  uint8_t scratch[256];
  if (Status r = conn.ReadFull(scratch, discard); !r.ok()) {
    return MakeError(fmt::format("proxy: failed to read address from SOCKS5 proxy at {}: {}", addr_,
                                 r.message()));
  }
  // The bound port is read and ignored; after it, the stream carries only tunnel data.
  if (Status r = conn.ReadFull(scratch, 2); !r.ok()) {
    return MakeError(
        fmt::format("proxy: failed to read port from SOCKS5 proxy at {}: {}", addr_, r.message()));
  }
  return Status::Ok();
}

Result<Conn> PerHost::DialContext(const std::stop_token* ctx, std::string_view network,
                                  std::string_view address) {
  auto hp = SplitHostPortStrict(address);
  if (!hp.has_value()) return hp.error();
  // Routes on the host part alone but hands the full address, port included, to the chosen dialer.
  // An address without a port fails before either dialer is used.
  return DialerForRequest(hp->first)->DialContext(ctx, network, address);
}

Dialer* PerHost::DialerForRequest(std::string_view host) const {
  if (auto ip = ParseIP(host)) {
    for (const IPNet& n : bypassNetworks_) {
      if (n.Contains(*ip)) return bypass_.get();
    }
    for (const IP& b : bypassIPs_) {
      if (b == *ip) return bypass_.get();
    }
    return def_.get();
  }
  // Zones start with '.', so ".corp.example" matches "a.corp.example" by suffix and "corp.example"
  // through the text after the dot, but not "notcorp.example". Literal IPs never reach this check.
  for (const std::string& zone : bypassZones_) {
    if (host.ends_with(zone)) return bypass_.get();
    if (host == std::string_view(zone).substr(1)) return bypass_.get();
  }
  for (const std::string& h : bypassHosts_) {
    if (h == host) return bypass_.get();
  }
  return def_.get();
}

void PerHost::AddFromString(std::string_view list) {
  size_t start = 0;
  // Running up to size()+1 processes the piece after the last comma, and blank pieces are skipped.
  // For example, "a,,b" yields "a", "" (skipped) and "b".
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view entry = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    size_t b = entry.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) continue;
    entry = entry.substr(b, entry.find_last_not_of(" \t\r\n\v\f") - b + 1);
    if (entry.find('/') != std::string_view::npos) {
      // An unparsable range such as "bad/cidr" is dropped without an error.
      if (auto n = ParseCIDR(entry)) bypassNetworks_.push_back(*n);
      continue;
    }
    if (auto ip = ParseIP(entry)) {
      bypassIPs_.push_back(*ip);
      continue;
    }
    // "*.zone." is stored as ".zone". Host entries lose a trailing dot too, so "host.name."
    // matches "host.name".
    if (entry.starts_with("*.")) {
      std::string zone(entry.substr(1));
      if (zone.ends_with('.')) zone.pop_back();
      if (!zone.starts_with('.')) zone.insert(zone.begin(), '.');
      bypassZones_.push_back(std::move(zone));
      continue;
    }
    if (entry.ends_with('.')) entry.remove_suffix(1);
    bypassHosts_.emplace_back(entry);
  }
}

Result<std::shared_ptr<Dialer>> FromURL(const URL* url, std::shared_ptr<Dialer> forward) {
  if (url == nullptr || url->host.empty() || url->scheme.empty()) {
    return MakeError("proxy: invalid URL");
  }
  Auth auth;
  const Auth* auth_ptr = nullptr;
  // A user without a password gets an empty password.
  if (url->has_user) {
    auth.User = url->username;
    if (url->has_password) auth.Password = url->password;
    auth_ptr = &auth;
  }
  std::string host = url->host;
  // url->host still carries any port. Without one, ":1080" is appended and the result must split:
  // "proxy.local" becomes "proxy.local:1080", while "proxy.local:" gives "proxy.local::1080" and
  // is refused.
  if (url->Port().empty()) {
    std::string with_port = host + ":1080";
    if (!SplitHostPortStrict(with_port).has_value()) {
      return MakeError("proxy: invalid Host " + host);
    }
    host = std::move(with_port);
  } else {
    auto port = Atoi(url->Port());
    if (!port || *port < 1 || *port > 65535) return MakeError("proxy: invalid port in " + host);
  }
  if (url->scheme == "socks" || url->scheme == "socks5") {
    return std::shared_ptr<Dialer>(std::make_shared<socks5>(host, auth_ptr, std::move(forward)));
  }
  return MakeError("proxy: unknown scheme: " + url->scheme);
}

std::string OsGetenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::shared_ptr<Dialer> FromEnvironmentUsing(const Getenv& getenv, std::shared_ptr<Dialer> direct) {
  // The first variable that yields a dialer wins. Empty, unparsable or non-SOCKS values fall
  // through to the next, and a bare value like "proxy.local" gets the socks scheme.
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = getenv(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    auto url = URL::Parse(value);
    if (!url.has_value()) continue;
    auto dialer = FromURL(&*url, direct);
    if (!dialer.has_value()) continue;
    // NO_PROXY takes precedence; no_proxy is read only when NO_PROXY is empty. Excepted hosts go
    // to `direct`, the same dialer that reaches the proxy.
    std::string no_proxy = getenv("NO_PROXY");
    if (no_proxy.empty()) no_proxy = getenv("no_proxy");
    if (no_proxy.empty()) return *dialer;
    auto per_host = std::make_shared<PerHost>(*dialer, direct);
    per_host->AddFromString(no_proxy);
    return per_host;
  }
  return direct;
}

std::shared_ptr<Dialer> FromEnvironment() {
  return FromEnvironmentUsing(OsGetenv, DefaultDirectDialer());
}

}  // namespace zv::net::proxy

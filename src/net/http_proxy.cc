#include "net/http_proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/gofmt.h"

namespace zv::net {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1));
}

std::string FirstSet(const proxy::Getenv& getenv, const char* upper, const char* lower) {
  std::string v = getenv(upper);
  if (v.empty()) v = getenv(lower);
  return v;
}

// A proxy variable's value as a URL; a value without a scheme is read as
// an http URL.
Result<std::optional<URL>> ParseProxy(const std::string& raw) {
  if (raw.empty()) return std::optional<URL>();
  auto u = URL::Parse(raw);
  if (!u.has_value() || u->scheme.empty() || u->host.empty()) {
    auto retry = URL::Parse("http://" + raw);
    if (retry.has_value()) return std::optional<URL>(std::move(*retry));
  }
  if (!u.has_value()) {
    return MakeError(fmt::format("invalid proxy address {}: {}", Quote(RedactURLText(raw)),
                                 u.error().message()));
  }
  return std::optional<URL>(std::move(*u));
}

}  // namespace

ProxyFunc FixedProxy(URL proxy) {
  return [proxy = std::move(proxy)](const URL& request) -> Result<std::optional<URL>> {
    if (request.Hostname().starts_with("169.254.")) return std::optional<URL>();
    return std::optional<URL>(proxy);
  };
}

EnvProxy::EnvProxy(const proxy::Getenv& getenv)
    : http_raw_(FirstSet(getenv, "HTTP_PROXY", "http_proxy")),
      https_raw_(FirstSet(getenv, "HTTPS_PROXY", "https_proxy")),
      cgi_(!getenv("REQUEST_METHOD").empty()) {
  std::string list = FirstSet(getenv, "NO_PROXY", "no_proxy");
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string p = Lower(Trim(std::string_view(list).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start)));
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (p.empty()) continue;
    if (p == "*") {
      all_direct_ = true;
      return;
    }
    if (auto n = ParseCIDR(p)) {
      cidrs_.push_back(*n);
      continue;
    }
    std::string host = p, port;
    if (auto hp = SplitHostPortStrict(p); hp.has_value()) {
      host = hp->first;
      port = hp->second;
      if (host.empty()) continue;
    }
    if (auto ip = ParseIP(host)) {
      ips_.push_back({*ip, port});
      continue;
    }
    if (host.empty()) continue;
    if (host.starts_with("*.")) host.erase(0, 1);
    bool match_host = false;
    if (host.front() != '.') {
      match_host = true;
      host.insert(host.begin(), '.');
    }
    domains_.push_back({host, port, match_host});
  }
}

bool EnvProxy::UseProxy(const std::string& host, const std::string& port) const {
  if (all_direct_) return false;
  if (host == "localhost") return false;
  if (auto ip = ParseIP(host)) {
    if (ip->IsLoopback()) return false;
    for (const IPNet& n : cidrs_) {
      if (n.Contains(*ip)) return false;
    }
    for (const IPMatch& m : ips_) {
      if (m.ip == *ip && (m.port.empty() || m.port == port)) return false;
    }
  }
  for (const DomainMatch& m : domains_) {
    bool hit = host.ends_with(m.host) || (m.match_host && host == m.host.substr(1));
    if (hit && (m.port.empty() || m.port == port)) return false;
  }
  return true;
}

Result<std::optional<URL>> EnvProxy::ProxyForURL(const URL& request) const {
  std::string raw;
  if (request.scheme == "https") {
    raw = https_raw_;
  } else if (request.scheme == "http") {
    raw = http_raw_;
    if (!raw.empty() && cgi_) {
      return MakeError(
          "refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");
    }
  }
  if (raw.empty()) return std::optional<URL>();
  std::string host = Lower(request.Hostname());
  std::string port = request.Port();
  if (port.empty()) port = request.scheme == "https" ? "443" : "80";
  if (!UseProxy(host, port)) return std::optional<URL>();
  return ParseProxy(raw);
}

ProxyFunc EnvProxy::Func() const {
  auto self = std::make_shared<EnvProxy>(*this);
  return [self](const URL& request) { return self->ProxyForURL(request); };
}

}  // namespace zv::net

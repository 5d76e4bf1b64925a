// The choice of an HTTP or HTTPS proxy for one request: a fixed proxy URL
// (with the link-local 169.254.* destinations sent directly), or the proxy
// variables of the environment (HTTP_PROXY, HTTPS_PROXY and NO_PROXY, or
// their lower-case forms) read the way the rest of the agent's suite reads
// them. Immutable after construction; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/address.h"
#include "net/proxy.h"
#include "net/url.h"

namespace zv::net {

// The proxy for a request URL; nullopt means a direct connection.
using ProxyFunc = std::function<Result<std::optional<URL>>(const URL& request)>;

// Every request through `proxy`, except those whose host begins with
// "169.254." (such as the cloud metadata service).
ProxyFunc FixedProxy(URL proxy);

class EnvProxy {
 public:
  // Reads the variables once.
  explicit EnvProxy(const proxy::Getenv& getenv);

  Result<std::optional<URL>> ProxyForURL(const URL& request) const;
  ProxyFunc Func() const;

 private:
  struct DomainMatch {
    std::string host;  // begins with "."
    std::string port;
    bool match_host;  // also the bare domain
  };
  struct IPMatch {
    IP ip;
    std::string port;
  };
  bool UseProxy(const std::string& host, const std::string& port) const;

  std::string http_raw_;
  std::string https_raw_;
  bool cgi_ = false;
  bool all_direct_ = false;
  std::vector<IPNet> cidrs_;
  std::vector<IPMatch> ips_;
  std::vector<DomainMatch> domains_;
};

}  // namespace zv::net

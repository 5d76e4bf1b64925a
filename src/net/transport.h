// Transport: how outbound HTTP(S) requests reach their servers. It holds
// the time-outs, the TLS trust settings, the dialer that opens every
// connection (direct, SOCKS5 or per-host) and the HTTP proxy choice, and it
// keeps the idle connections of earlier requests for reuse.
//
// Network setup installs one process-wide transport; HTTP clients built
// without a transport of their own read it at each request, so a client
// made before network setup still uses the final settings. A Transport is
// immutable after construction apart from its connection cache, which is
// guarded internally; it is safe to share between threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "net/dial.h"
#include "net/http_proxy.h"
#include "net/settings.h"

namespace zv::net {

class Transport {
 public:
  struct Config {
    Duration dial_timeout = kDialTimeout;
    Duration tls_handshake_timeout = kTLSHandshakeTimeout;
    Duration response_header_timeout = kResponseHeaderTimeout;
    Duration idle_conn_timeout = kIdleConnTimeout;
    // Accept any certificate and any host name (skip-certs).
    bool insecure_skip_verify = false;
    // Trusted roots in PEM form; null means the operating system's roots.
    std::shared_ptr<const std::string> root_cas_pem;
    // Opens every connection; null means a direct Dial with dial_timeout.
    std::shared_ptr<Dialer> dialer;
    // The HTTP(S) proxy of each request; null means none.
    ProxyFunc proxy;
  };

  explicit Transport(Config config);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const Config& config() const { return config_; }

  // A pair of curl handles with the connection cache of earlier requests.
  struct Handles;
  std::unique_ptr<Handles> Acquire() const;
  void Release(std::unique_ptr<Handles> h) const;

 private:
  Config config_;
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<Handles>> idle_;  // guarded by mu_
};

// The process-wide transport (a direct one with the standard time-outs
// until network setup installs its own).
std::shared_ptr<Transport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<Transport> t);

// The built-in set of public root certificates (PEM).
std::string_view BuiltinRootCAs();

}  // namespace zv::net

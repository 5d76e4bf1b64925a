// Outbound TCP dialing with a time-out, and the Dialer interface through
// which the HTTP transport and the proxies open their connections.
//
// Dial resolves the host with the system resolver, tries each address in
// turn within the dial time-out (each gets a fair share of what is left, at
// least two seconds), turns on TCP keep-alive at three quarters of the dial
// time-out, and logs a failure at debug level. Dialers are immutable once
// built and safe to use from any thread.
#pragma once

#include <memory>
#include <stop_token>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"
#include "net/conn.h"

namespace zv::net {

// Opens a connection to `address` ("host:port") over "tcp", "tcp4" or
// "tcp6". `ctx`, when given, cancels the attempt once triggered. A zero
// dial time-out means none. The connection carries no I/O time-out: the
// agent never sets one, so `rw_timeout` is only reported in the log line.
Result<Conn> Dial(const std::stop_token* ctx, std::string_view network, std::string_view address,
                  Duration dial_timeout, Duration rw_timeout);

class Dialer {
 public:
  virtual ~Dialer() = default;
  // A connection to `address` over `network`; `ctx` as for Dial.
  virtual Result<Conn> DialContext(const std::stop_token* ctx, std::string_view network,
                                   std::string_view address) = 0;
  Result<Conn> Dial(std::string_view network, std::string_view address) {
    return DialContext(nullptr, network, address);
  }
};

// The direct dialer: Dial with a fixed dial time-out.
class timeoutCapableDialer final : public Dialer {
 public:
  explicit timeoutCapableDialer(Duration dial_timeout, Duration rw_timeout = Duration::zero())
      : dialTimeout(dial_timeout), rwTimeout(rw_timeout) {}
  Result<Conn> DialContext(const std::stop_token* ctx, std::string_view network,
                           std::string_view address) override {
    return net::Dial(ctx, network, address, dialTimeout, rwTimeout);
  }

  const Duration dialTimeout;
  const Duration rwTimeout;
};

// The process-wide direct dialer that proxies use to reach their proxy.
// Network setup replaces it; until then it dials with the standard 30 s.
std::shared_ptr<Dialer> DefaultDirectDialer();
void SetDefaultDirectDialer(std::shared_ptr<Dialer> d);

}  // namespace zv::net

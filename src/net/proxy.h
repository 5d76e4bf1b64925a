// Dialers that reach destinations through a SOCKS5 proxy (RFC 1928, with
// the username/password method of RFC 1929), the per-host dialer that sends
// excepted destinations around the proxy, and their construction from a
// proxy URL or from the environment (SOCKS_SERVER, ALL_PROXY, all_proxy,
// NO_PROXY, no_proxy).
//
// Every failure comes back as an error with the texts below and leaves no
// connection open. Dialers are immutable after construction (AddFromString
// is for building) and safe to use from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/address.h"
#include "net/dial.h"
#include "net/url.h"

namespace zv::net::proxy {

using net::Dialer;

struct Auth {
  std::string User;
  std::string Password;
};

class socks5 final : public Dialer {
 public:
  // `addr` is the proxy's host:port; `forward` reaches it.
  socks5(std::string addr, const Auth* auth, std::shared_ptr<Dialer> forward);

  // A connection to `address` tunnelled through the proxy.
  Result<Conn> DialContext(const std::stop_token* ctx, std::string_view network,
                           std::string_view address) override;

  const std::string& addr() const { return addr_; }
  const std::string& user() const { return user_; }

 private:
  Status connect(Conn& conn, std::string_view target) const;

  std::string user_;
  std::string password_;
  std::string network_ = "tcp";
  std::string addr_;
  std::shared_ptr<Dialer> forward_;
};

// Sends some destinations to `bypass` instead of `def`.
class PerHost final : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}

  Result<Conn> DialContext(const std::stop_token* ctx, std::string_view network,
                           std::string_view address) override;

  // Adds the exceptions of a comma-separated list: address ranges (with
  // "/"), addresses, zones ("*.example.com") and host names.
  void AddFromString(std::string_view list);
  // The dialer that `host` (no port) goes through.
  Dialer* DialerForRequest(std::string_view host) const;

  const std::shared_ptr<Dialer>& def() const { return def_; }
  const std::shared_ptr<Dialer>& bypass() const { return bypass_; }

 private:
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<IPNet> bypassNetworks_;
  std::vector<IP> bypassIPs_;
  std::vector<std::string> bypassZones_;  // each begins with "."
  std::vector<std::string> bypassHosts_;
};

// A dialer for a proxy URL with scheme "socks" or "socks5" (port 1080 when
// none is given), reaching the proxy through `forward`.
Result<std::shared_ptr<Dialer>> FromURL(const URL* url, std::shared_ptr<Dialer> forward);

// Reads an environment variable ("" when unset).
using Getenv = std::function<std::string(const char* name)>;
std::string OsGetenv(const char* name);

// The dialer the environment describes, or `direct` when no SOCKS variable
// yields one.
std::shared_ptr<Dialer> FromEnvironmentUsing(const Getenv& getenv, std::shared_ptr<Dialer> direct);
// FromEnvironmentUsing(OsGetenv, DefaultDirectDialer()).
std::shared_ptr<Dialer> FromEnvironment();

}  // namespace zv::net::proxy

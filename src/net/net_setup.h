// Network setup: installs, once at start-up, the process-wide HTTP
// transport and default HTTP client that every outbound HTTPS call uses:
// the standard time-outs, the proxy choice, optionally the built-in root
// certificates instead of the operating system's, optionally acceptance of
// any certificate.
//
// NetSetup runs during start-up, before other tasks make HTTP calls; the
// installed objects are read-only afterwards. loadCaRootCerts guards itself.
#pragma once

#include <string_view>

#include "base/status.h"
#include "net/proxy.h"
#include "net/settings.h"

namespace zv::net {

// Installs the transport for `proxyURI` ("" none, "auto" from the
// environment, or an http, https, socks or socks5 URL). Fails for a URL
// that does not parse, a SOCKS URL the dialer refuses, or another scheme
// ("unknown scheme ftp").
Status NetSetup(std::string_view proxyURI, bool overrideOsCerts, bool skipCerts);
Status NetSetup(const Settings& settings);
// As NetSetup, reading environment variables through `getenv`.
Status NetSetupUsing(const Settings& settings, const proxy::Getenv& getenv);

// Makes the built-in root certificates the only trusted roots of the
// installed transport. Panics with "invalid PEM" when the built-in set
// holds no readable certificate (a build fault); the set is checked once.
void loadCaRootCerts();

// The number of certificates in a PEM text.
int CountPEMCertificates(std::string_view pem);

}  // namespace zv::net

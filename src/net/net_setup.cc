#include "net/net_setup.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

#include "base/panic.h"
#include "net/dial.h"
#include "net/http_client.h"
#include "net/http_proxy.h"
#include "net/transport.h"
#include "net/url.h"

namespace zv::net {

namespace {

std::mutex g_roots_mu;
bool g_roots_checked = false;                // guarded by g_roots_mu
std::shared_ptr<const std::string> g_roots;  // guarded by g_roots_mu

}  // namespace

int CountPEMCertificates(std::string_view pem) {
  if (pem.empty() || pem.size() > (1u << 30)) return 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  return n;
}

void loadCaRootCerts() {
  std::shared_ptr<const std::string> roots;
  {
    std::lock_guard<std::mutex> lk(g_roots_mu);
    if (!g_roots_checked) {
      std::string_view pem = BuiltinRootCAs();
      if (CountPEMCertificates(pem) == 0) throw Panic("invalid PEM");
      g_roots = std::make_shared<const std::string>(pem);
      g_roots_checked = true;
    }
    roots = g_roots;
  }
  Transport::Config cfg = DefaultTransport()->config();
  cfg.root_cas_pem = roots;
  SetDefaultTransport(std::make_shared<Transport>(std::move(cfg)));
}

Status NetSetup(std::string_view proxyURI, bool overrideOsCerts, bool skipCerts) {
  return NetSetup(Settings{std::string(proxyURI), overrideOsCerts, skipCerts});
}

Status NetSetup(const Settings& settings) { return NetSetupUsing(settings, proxy::OsGetenv); }

Status NetSetupUsing(const Settings& settings, const proxy::Getenv& getenv) {
  Transport::Config cfg;
  cfg.insecure_skip_verify = settings.skip_certs;
  auto direct = std::make_shared<timeoutCapableDialer>(kDialTimeout);

  const std::string& uri = settings.proxy_uri;
  if (uri == "auto") {
    auto dialer = proxy::FromEnvironmentUsing(getenv, direct);
    if (dialer == direct) {
      cfg.proxy = EnvProxy(getenv).Func();
    } else {
      cfg.dialer = dialer;
    }
  } else if (!uri.empty()) {
    ZV_ASSIGN_OR_RETURN(URL url, URL::Parse(uri));
    if (url.scheme == "http" || url.scheme == "https") {
      cfg.proxy = FixedProxy(url);
    } else if (url.scheme == "socks" || url.scheme == "socks5") {
      ZV_ASSIGN_OR_RETURN(cfg.dialer, proxy::FromURL(&url, direct));
    } else {
      return MakeError("unknown scheme " + url.scheme);
    }
  }

  SetDefaultDirectDialer(direct);
  SetDefaultTransport(std::make_shared<Transport>(std::move(cfg)));
  if (settings.override_os_certs) loadCaRootCerts();
  SetDefaultClient(std::make_shared<HttpClient>());
  return Status::Ok();
}

}  // namespace zv::net

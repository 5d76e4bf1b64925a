#include "net/transport.h"

#include <mutex>

#include "net/curl_internal.h"

extern "C" {
extern const unsigned char zv_builtin_root_cas[];
extern const unsigned long zv_builtin_root_cas_size;
}

namespace zv::net {

namespace {

// Idle handle pairs kept per transport; more are made when requests overlap.
constexpr size_t kMaxIdleHandles = 8;

std::mutex g_transport_mu;
std::shared_ptr<Transport> g_transport;  // guarded by g_transport_mu

}  // namespace

void EnsureCurlInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_ALL);
    return true;
  }();
  (void)done;
}

Transport::Handles::Handles() {
  EnsureCurlInit();
  multi = curl_multi_init();
  easy = curl_easy_init();
}

Transport::Handles::~Handles() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);
}

Transport::Transport(Config config) : config_(std::move(config)) { EnsureCurlInit(); }

Transport::~Transport() = default;

std::unique_ptr<Transport::Handles> Transport::Acquire() const {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handles>();
  if (h->multi == nullptr || h->easy == nullptr) return nullptr;
  return h;
}

void Transport::Release(std::unique_ptr<Handles> h) const {
  if (!h) return;
  std::lock_guard<std::mutex> lk(mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
}

std::shared_ptr<Transport> DefaultTransport() {
  std::lock_guard<std::mutex> lk(g_transport_mu);
  if (!g_transport) g_transport = std::make_shared<Transport>(Transport::Config{});
  return g_transport;
}

void SetDefaultTransport(std::shared_ptr<Transport> t) {
  std::lock_guard<std::mutex> lk(g_transport_mu);
  g_transport = std::move(t);
}

std::string_view BuiltinRootCAs() {
  return std::string_view(reinterpret_cast<const char*>(zv_builtin_root_cas),
                          zv_builtin_root_cas_size);
}

}  // namespace zv::net

/*
 * Opens outbound TCP connections. DialImpl checks the network name, splits host and port, resolves
 * them and keeps only IPv4 and IPv6 results. DialAddrs then tries them in order: non-blocking
 * connect, a wait in WaitReady within a share of the deadline, a check of SO_ERROR, and keep-alive
 * on success. Only the first failure is reported. The shared direct dialer is created on first use
 * under a mutex and can be replaced.
 */
#include "net/dial.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/gofmt.h"
#include "log/log.h"
#include "net/address.h"
#include "net/settings.h"

namespace zv::net {

namespace {

std::mutex g_dialer_mu;
std::shared_ptr<Dialer> g_direct;  // guarded by g_dialer_mu

std::string GaiText(int rc) {
  // Both not-found codes read "no such host". Other codes use the gai_strerror text.
  if (rc == EAI_NONAME || rc == EAI_NODATA) return "no such host";
  return gai_strerror(rc);
}

void SetKeepAlive(int fd, Duration dial_timeout) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // Three quarters of the dial time-out, rounded up to whole seconds.
  auto period = dial_timeout * 3 / 4;
  // A zero dial time-out uses 15 s. For 30 s the period is 22.5 s, rounded up to 23 s, and it is
  // used for both the idle time and the probe interval.
  if (period <= Duration::zero()) period = std::chrono::seconds(15);
  int secs = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(period).count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

Result<Conn> DialAddrs(const std::stop_token& stop, const std::vector<addrinfo*>& addrs,
                       std::optional<SteadyTime> deadline, Duration dial_timeout) {
  // Only the first failure is kept. Errors from later addresses are dropped.
  Error first;
  bool have_first = false;
  for (size_t i = 0; i < addrs.size(); ++i) {
    const addrinfo* a = addrs[i];
    std::string text = SockaddrText(a->ai_addr, a->ai_addrlen);
    auto fail = [&](std::string why) {
      if (!have_first) {
        first = Error("net.OpError", fmt::format("dial tcp {}: {}", text, why));
        have_first = true;
      }
    };
    std::optional<SteadyTime> partial = deadline;
    if (deadline) {
      auto now = std::chrono::steady_clock::now();
      auto left = *deadline - now;
      if (left <= Duration::zero()) {
        fail("i/o timeout");
        break;
      }
      // The time left is split among the addresses still to try, but each attempt gets at least 2
      // s unless less remains. With 10 s and 3 addresses each gets 3.33 s, and with 12 addresses
      // each gets 2 s. The last address gets everything left.
      auto share = left / static_cast<int64_t>(addrs.size() - i);
      const Duration sane_minimum = std::chrono::seconds(2);
      if (share < sane_minimum) share = left < sane_minimum ? left : sane_minimum;
      partial = now + std::chrono::duration_cast<SteadyTime::duration>(share);
    }
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      fail(fmt::format("socket: {}", ErrnoText(errno)));
      continue;
    }
    // Conn owns the fd, so every continue below closes the failed socket.
    Conn c(fd);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      // EINTR is treated like EINPROGRESS: the connect goes on and completion is awaited.
      if (errno != EINPROGRESS && errno != EINTR) {
        fail(fmt::format("connect: {}", ErrnoText(errno)));
        continue;
      }
      Status ready = WaitReady(fd, POLLOUT, partial, stop);
      if (!ready.ok()) {
        fail(ready.message());
        // A stop ends all attempts. A time-out on one share moves on to the next address.
        if (stop.stop_requested()) break;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        fail(fmt::format("connect: {}", ErrnoText(err)));
        continue;
      }
    }
    SetKeepAlive(fd, dial_timeout);
    return c;
  }
  // With no usable addresses, no attempt was made, so there is no first error to return.
  if (!have_first) return MakeError("dial tcp: no suitable address found");
  return first;
}

Result<Conn> DialImpl(const std::stop_token* ctx, std::string_view network,
                      std::string_view address, Duration dial_timeout) {
  int family;
  if (network == "tcp") {
    family = AF_UNSPEC;
  } else if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else {
    // An unknown network is rejected before any lookup.
    return Error("net.OpError", fmt::format("dial {}: unknown network {}", network, network));
  }
  auto hp = SplitHostPortStrict(address);
  if (!hp.has_value()) {
    return Error("net.OpError", fmt::format("dial {}: {}", network, hp.error().message()));
  }
  auto& [host, port] = *hp;
  std::optional<SteadyTime> deadline;
  // The deadline is set before the lookup, so time spent resolving reduces what is left for
  // connecting.
  if (dial_timeout > Duration::zero()) {
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<SteadyTime::duration>(dial_timeout);
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host passes nullptr, which makes getaddrinfo return loopback addresses. The error
  // message names "localhost" for that reason.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return Error("net.OpError", fmt::format("dial {}: lookup {}: {}", network,
                                            host.empty() ? "localhost" : host, GaiText(rc)));
  }
  std::vector<addrinfo*> addrs;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) addrs.push_back(a);
  }
  // A default stop_token can never be stopped, so WaitReady creates no eventfd for it.
  std::stop_token none;
  auto result = DialAddrs(ctx != nullptr ? *ctx : none, addrs, deadline, dial_timeout);
  ::freeaddrinfo(res);
  return result;
}

}  // namespace

Result<Conn> Dial(const std::stop_token* ctx, std::string_view network, std::string_view address,
                  Duration dial_timeout, Duration rw_timeout) {
  auto result = DialImpl(ctx, network, address, dial_timeout);
  if (!result.has_value()) {
    // Only failures are logged. rw_timeout appears here but is not applied to the connection.
    log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", ctx != nullptr, network, address,
                FormatDuration(dial_timeout), FormatDuration(rw_timeout), result.error().message());
  }
  return result;
}

std::shared_ptr<Dialer> DefaultDirectDialer() {
  std::lock_guard<std::mutex> lk(g_dialer_mu);
  // The dialer is created lazily with kDialTimeout under the mutex, so concurrent first calls
  // share one instance.
  if (!g_direct) g_direct = std::make_shared<timeoutCapableDialer>(kDialTimeout);
  return g_direct;
}

void SetDefaultDirectDialer(std::shared_ptr<Dialer> d) {
  std::lock_guard<std::mutex> lk(g_dialer_mu);
  // Only later calls see the new dialer; callers keep any pointer they already hold.
  g_direct = std::move(d);
}

}  // namespace zv::net

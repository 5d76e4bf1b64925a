/*
 * Creates the transports to the aggregator behind one Client interface: a UDP client that sends
 * each write as a datagram to a resolved destination, a Unix stream client that connects on demand
 * and drops the connection after a failed write, and a dummy client that appends writes to a
 * process-wide buffer. NewClient picks the kind from the network name or, for "auto", from whether
 * the address starts with '/'. Failures come back as named Error values whose messages read "op
 * net addr: reason".
 */
#include "aggregator/client.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "base/panic.h"

namespace zv::aggregator {
namespace {

Error OpError(std::string_view op, std::string_view net, std::string_view addr, int errnum) {
  return Error("net.OpError", fmt::format("{} {} {}: {}", op, net, addr, std::strerror(errnum)));
}

// "host:port" or "[host]:port" split as the resolver expects it.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return Error("net.AddrError", fmt::format("address {}: {}", hostport, why));
  };
  std::string_view host;
  std::string_view port;
  // "[::1]:8034" yields host "::1" and port "8034"; text after ']' must start with ':'.
  if (!hostport.empty() && hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    host = hostport.substr(1, end - 1);
    std::string_view rest = hostport.substr(end + 1);
    if (rest.empty()) return fail("missing port in address");
    if (rest.front() != ':') return fail("unexpected ']' in address");
    port = rest.substr(1);
  } else {
    // The last colon splits; a host holding another colon, as in "::1:80", must be bracketed.
    // "no-port" has no colon and fails with "missing port in address".
    size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (port.find_first_of("[]") != std::string_view::npos ||
      host.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  // An all-digit port longer than 5 characters or above 65535 is rejected; a non-numeric port is
  // passed on to the resolver, and an empty one fails as missing.
  bool digits = !port.empty();
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (digits && (port.size() > 5 || std::stoi(std::string(port)) > 65535)) {
    return fail("invalid port");
  }
  if (port.empty()) return fail("missing port in address");
  return std::make_pair(std::string(host), std::string(port));
}

std::string SockaddrText(const sockaddr_storage& ss) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  // Only IPv4 and IPv6 lengths are chosen here; the text is numeric and an IPv6 host is bracketed,
  // so it can be parsed again by SplitHostPort.
  socklen_t len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (ss.ss_family == AF_INET6) return fmt::format("[{}]:{}", host, serv);
  return fmt::format("{}:{}", host, serv);
}

class UDPClientImpl final : public Client {
 public:
  UDPClientImpl(int fd, const sockaddr_storage& dst, socklen_t dst_len)
      : fd_(fd), dst_(dst), dst_len_(dst_len), addr_(SockaddrText(dst)) {}
  ~UDPClientImpl() override { (void)Close(); }

  std::string Addr() const override { return addr_; }

  // Second and later calls return Ok; the descriptor is forgotten even when close fails.
  Status Close() override {
    if (fd_ < 0) return Status::Ok();
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return OpError("close", "udp", addr_, errno);
    return Status::Ok();
  }

  bool IsPacketOriented() const override { return true; }
  // No connection is kept, so there is nothing to reset.
  void Reset() override {}

  // Each call is one sendto, so the whole buffer goes out as one datagram; writes after Close fail
  // with EBADF, and EINTR is retried.
  WriteResult Write(std::string_view bytes) override {
    if (fd_ < 0) return {0, OpError("write", "udp", addr_, EBADF)};
    for (;;) {
      ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&dst_), dst_len_);
      if (n >= 0) return {static_cast<size_t>(n), Status::Ok()};
      if (errno != EINTR) return {0, OpError("write", "udp", addr_, errno)};
    }
  }

 private:
  int fd_;
  sockaddr_storage dst_;
  socklen_t dst_len_;
  std::string addr_;
};

class UnixClientImpl final : public Client {
 public:
  explicit UnixClientImpl(std::string_view path) : dst_(std::string(path)) {}
  ~UnixClientImpl() override { (void)Close(); }

  std::string Addr() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return dst_ ? *dst_ : "<nil>";
  }

  // Forgetting the path as well makes later writes fail with "closed" instead of reconnecting.
  Status Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    DropLocked();
    dst_.reset();
    return Status::Ok();
  }

  bool IsPacketOriented() const override { return false; }

  // Keeps the path, so the next Write connects again.
  void Reset() override {
    std::lock_guard<std::mutex> lk(mu_);
    DropLocked();
  }

  // Connects on first use, so an empty write is a probe: it fails with "cannot connect" when
  // nobody listens and otherwise returns Ok with zero written.
  WriteResult Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (fd_ < 0) {
      if (!dst_) return {0, MakeError("UnixClient.Write: closed")};
      fd_ = Connect(*dst_);
      if (fd_ < 0) return {0, MakeError("UnixClient.Write: cannot connect")};
    }
    size_t written = 0;
    int err = 0;
    while (written < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        err = n < 0 ? errno : 0;
        break;
      }
    }
    // After a send error the connection is dropped so the next Write reconnects; the count
    // returned includes bytes sent before the error.
    if (err != 0) {
      DropLocked();
      return {written, OpError("write", "unix", *dst_, err)};
    }
    if (written == 0 && !bytes.empty()) {
      DropLocked();
      return {written, Errorf("UnixClient.Write: Write returned with nr={} for write len={}",
                              written, bytes.size())};
    }
    return {written, Status::Ok()};
  }

 private:
  // A connected stream socket, or -1. A path starting with "@" names an
  // abstract socket.
  static int Connect(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path must fit in sun_path with room for a terminator, which the zero-initialised address
    // provides.
    if (path.empty() || path.size() >= sizeof(sa.sun_path)) return -1;
    std::memcpy(sa.sun_path, path.data(), path.size());
    // For an abstract name the leading '@' becomes a NUL and the length omits a trailing
    // terminator; "/run/x" gives the header size plus 7.
    if (path.front() == '@') sa.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                           (path.front() == '@' ? 0 : 1));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void DropLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  mutable std::mutex mu_;
  std::optional<std::string> dst_;  // guarded by mu_; empty after Close
  int fd_ = -1;                     // guarded by mu_; -1 while not connected
};

std::mutex& CaptureMu() {
  static std::mutex* mu = new std::mutex();  // never destroyed: used until exit
  return *mu;
}
std::string& CaptureBuf() {  // guarded by CaptureMu()
  static std::string* buf = new std::string();
  return *buf;
}

// Each write is stored newline-terminated: Write("a") then Write("b\n") leaves "a\nb\n", and an
// empty write adds "\n".
class DummyClient final : public Client {
 public:
  std::string Addr() const override { return "dummy"; }
  Status Close() override { return Status::Ok(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lk(CaptureMu());
    CaptureBuf().append(bytes);
    if (bytes.empty() || bytes.back() != '\n') CaptureBuf().push_back('\n');
    return {bytes.size(), Status::Ok()};
  }
};

}  // namespace

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  if (address == kDummyAddress) {
    std::lock_guard<std::mutex> lk(CaptureMu());
    CaptureBuf().clear();
    return std::unique_ptr<Client>(std::make_unique<DummyClient>());
  }
  if (network == "auto") network = address.starts_with('/') ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") {
    return UDPClient(network, address);
  }
  if (network == "unix") return UnixClient(address);
  RaisePanic(fmt::format("unsupported network type: {}", network));
}

Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address) {
  int family = AF_UNSPEC;
  if (network == "udp4") {
    family = AF_INET;
  } else if (network == "udp6") {
    family = AF_INET6;
  } else if (network != "udp") {
    return Error("net.UnknownNetworkError", fmt::format("unknown network {}", network));
  }
  ZV_ASSIGN_OR_RETURN(auto hp, SplitHostPort(address));
  auto& [host, port] = hp;

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // With an empty host and no AI_PASSIVE the resolver yields the loopback address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string what = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return Error("net.DNSError", fmt::format("lookup {}: {}", host.empty() ? address : host, what));
  }
  // Like the resolver of the rest of the suite, prefer an IPv4 address.
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  // The chosen address is copied before freeaddrinfo releases the list it points into.
  sockaddr_storage dst{};
  std::memcpy(&dst, pick->ai_addr, pick->ai_addrlen);
  socklen_t dst_len = pick->ai_addrlen;
  ::freeaddrinfo(res);

  int fd = ::socket(dst.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return OpError("listen", network, ":0", errno);
  sockaddr_storage local{};
  // A zeroed address with only the family set is the wildcard address with port 0, so the kernel
  // picks the local port; the socket is never connected.
  local.ss_family = dst.ss_family;  // any address, port 0
  socklen_t local_len = dst.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), local_len) != 0) {
    int e = errno;
    ::close(fd);
    return OpError("listen", network, ":0", e);
  }
  return std::unique_ptr<Client>(std::make_unique<UDPClientImpl>(fd, dst, dst_len));
}

// Never fails; connection errors appear on the first Write.
std::unique_ptr<Client> UnixClient(std::string_view path) {
  return std::make_unique<UnixClientImpl>(path);
}

std::string DummyCaptured() {
  std::lock_guard<std::mutex> lk(CaptureMu());
  return CaptureBuf();
}

}  // namespace zv::aggregator

/*
 * Runs a loopback SOCKS5 server for tests. An accept thread starts one worker per connection. Each
 * worker reads the greeting, the optional username/password and the connect request, records them,
 * answers as Config directs and relays bytes to the target. seen_ and workers_ are shared under
 * mu_. stopping_ is polled by the accept loop and the relays; Stop sets it, then joins the accept
 * thread and after that the workers.
 */
#include "net/socks5_test_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "net/address.h"

namespace zv::net::testing {

namespace {

// Loops over partial reads and returns false on an error or on end of stream before n bytes
// arrive.
bool ReadN(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteN(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int ConnectLoopback(const std::string& host, int port) {
  auto ip = ParseIP(host);
  if (!ip && (host == "localhost")) ip = IP::V4(127, 0, 0, 1);
  if (!ip || !ip->IsLoopback()) return -1;  // the tests only ever reach loopback
  int fd;
  if (ip->Is4()) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sa.sin_addr, ip->data(), 4);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
  } else {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sa.sin6_addr, ip->data(), 16);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

void Relay(int a, int b, const std::atomic<bool>& stopping) {
  char buf[16384];
  while (!stopping.load()) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // The 50 ms poll time-out lets the loop notice stopping_ when there is no traffic. A ready
    // side is read, and a zero or failed read from either side ends the relay.
    int n = ::poll(fds, 2, 50);
    if (n < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t r = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (r <= 0) return;
      if (!WriteN(fds[1 - i].fd, buf, static_cast<size_t>(r))) return;
    }
  }
}

}  // namespace

int ListenLoopback(int backlog, int* port) {
  *port = 0;
  // Binding port 0 lets the kernel choose, and getsockname reads the chosen port back. On failure,
  // *port stays 0 and -1 is returned.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

Socks5TestServer::Socks5TestServer(Config config) : config_(std::move(config)) {
  listen_fd_ = ListenLoopback(16, &port_);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

Socks5TestServer::~Socks5TestServer() { Stop(); }

std::string Socks5TestServer::Address() const { return fmt::format("127.0.0.1:{}", port_); }

std::vector<Socks5TestServer::Seen> Socks5TestServer::Connections() const {
  std::lock_guard<std::mutex> lk(mu_);
  return seen_;
}

void Socks5TestServer::Stop() {
  // The exchange makes Stop run once, whether a test or the destructor calls it.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  // Workers are joined outside mu_ because each one takes mu_ to record. The accept thread is
  // already joined, so no worker can be added after the swap.
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void Socks5TestServer::AcceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lk(mu_);
    workers_.emplace_back([this, fd] {
      Serve(fd);
      ::close(fd);
    });
  }
}

void Socks5TestServer::Serve(int fd) {
  Seen seen;
  // Every early return records what was seen so far, so Connections also shows handshakes that
  // were cut short.
  auto record = [&] {
    std::lock_guard<std::mutex> lk(mu_);
    seen_.push_back(seen);
  };
  uint8_t head[2];
  if (!ReadN(fd, head, 2)) return record();
  seen.greeting = {head[0], head[1]};
  std::vector<uint8_t> methods(head[1]);
  if (!ReadN(fd, methods.data(), methods.size())) return record();
  seen.greeting.insert(seen.greeting.end(), methods.begin(), methods.end());
  if (config_.close_after_greeting) return record();

  // Method 2 is chosen whenever a user is configured, whatever the client offered, unless
  // force_method overrides it.
  uint8_t method = config_.user.empty() ? 0 : 2;
  if (config_.force_method >= 0) method = static_cast<uint8_t>(config_.force_method);
  uint8_t answer[2] = {config_.greeting_version, method};
  if (!WriteN(fd, answer, 2)) return record();
  // After refusing all methods or sending a version other than 5, the server sends nothing more.
  if (method == 0xff || config_.greeting_version != 5) return record();
  if (method == 2) {
    uint8_t ver_len[2];
    if (!ReadN(fd, ver_len, 2)) return record();
    seen.user.resize(ver_len[1]);
    if (!ReadN(fd, seen.user.data(), seen.user.size())) return record();
    uint8_t plen;
    if (!ReadN(fd, &plen, 1)) return record();
    seen.password.resize(plen);
    if (!ReadN(fd, seen.password.data(), seen.password.size())) return record();
    bool ok = seen.user == config_.user && seen.password == config_.password;
    uint8_t status[2] = {1, static_cast<uint8_t>(ok ? 0 : 1)};
    if (!WriteN(fd, status, 2) || !ok) return record();
  }
  uint8_t req[4];
  if (!ReadN(fd, req, 4)) return record();
  seen.got_connect = true;
  seen.atyp = req[3];
  if (req[3] == 1 || req[3] == 4) {
    uint8_t addr[16];
    size_t n = req[3] == 1 ? 4 : 16;
    if (!ReadN(fd, addr, n)) return record();
    seen.host = IP::FromBytes(addr, n)->String();
  } else if (req[3] == 3) {
    uint8_t len;
    if (!ReadN(fd, &len, 1)) return record();
    seen.host.resize(len);
    if (!ReadN(fd, seen.host.data(), len)) return record();
  } else {
    return record();
  }
  uint8_t port[2];
  if (!ReadN(fd, port, 2)) return record();
  // Big-endian: bytes 1F 90 give 8080.
  seen.port = (port[0] << 8) | port[1];
  record();

  int target = -1;
  uint8_t code = config_.reply_code;
  // Only reply code 0 dials the target, and a failed dial is reported as code 5.
  if (code == 0) {
    target = ConnectLoopback(seen.host, seen.port);
    if (target < 0) code = 5;
  }
  std::vector<uint8_t> reply = {5, code, 0, config_.bound_type};
  switch (config_.bound_type) {
    case 1:
      reply.insert(reply.end(), {127, 0, 0, 1});
      break;
    case 4:
      reply.insert(reply.end(), 16, 0);
      break;
    case 3:
      reply.push_back(9);
      for (char c : std::string("localhost")) reply.push_back(static_cast<uint8_t>(c));
      break;
    default:
      break;
  }
  // The bound port is 1080 (0x0438), which the client reads and ignores.
  reply.insert(reply.end(), {0x04, 0x38});
  WriteN(fd, reply.data(), reply.size());
  if (target >= 0) {
    if (code == 0) Relay(fd, target, stopping_);
    ::close(target);
  }
}

}  // namespace zv::net::testing

/*
 * Listens for aggr-sink. Listen opens an optional UDP socket, an optional Unix stream listening
 * socket and an eventfd. Serve polls them all on one thread until Stop writes to the eventfd.
 * Datagrams go whole through DecodeDatagram, while each connection's FrameSplitter cuts its stream
 * into frames for DecodeFrame. Observations reach the handler on Serve's thread, and stats_ is
 * read or waited on under mu_ from other threads.
 */
#include "aggr-sink/sink.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <utility>

#include "base/gofmt.h"
#include "log/log.h"

namespace zv::aggrsink {
namespace {

// Larger than any IPv4 UDP payload, so recv never cuts a datagram short. It is one buffer shared
// by UDP and all connections, since only Serve reads.
constexpr size_t kReadSize = 65536;
// Bad lines of one datagram logged one by one; the rest only counted.
constexpr size_t kLoggedErrorsPerDatagram = 3;

Error SysError(std::string_view what, std::string_view target, int errnum) {
  return Error("os.SyscallError", fmt::format("{} {}: {}", what, target, std::strerror(errnum)));
}

// Numeric output only, so no name lookup happens; IPv6 hosts get brackets, the form ListenUDP
// parses.
std::string SockaddrText(const sockaddr_storage& ss, socklen_t len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (ss.ss_family == AF_INET6) return fmt::format("[{}]:{}", host, serv);
  return fmt::format("{}:{}", host, serv);
}

Result<int> ListenUDP(const std::string& address, std::string& bound) {
  std::string host;
  std::string port;
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find("]:");
    if (end == std::string::npos) return MakeError("bad UDP address " + address);
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return MakeError("UDP address without a port: " + address);
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return MakeError(fmt::format("resolve {}: {}", address, gai_strerror(rc)));
  const addrinfo* pick = res;
  // An IPv4 result is preferred when both families resolve; otherwise the first result is used.
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  int fd = socket(pick->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    return SysError("socket", address, errno);
  }
  // Best effort only: a failed setsockopt is ignored.
  int rcvbuf = 1 << 20;  // bursts of a second's worth of samples
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    int e = errno;
    freeaddrinfo(res);
    close(fd);
    return SysError("bind", address, e);
  }
  freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // With port 0, this reports the port the kernel chose.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  bound = SockaddrText(ss, len);
  return fd;
}

Result<int> ListenUnix(const std::string& path) {
  sockaddr_un sa{};
  // The length must leave room for the terminating NUL; sa is zeroed, so the memcpy result stays
  // terminated.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return MakeError(fmt::format("unusable Unix socket path {}", Quote(path)));
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link at the path is refused as not a socket.
  if (lstat(path.c_str(), &st) == 0) {
    // Replace only what an earlier sink left behind, never a regular file.
    if (!S_ISSOCK(st.st_mode)) {
      return MakeError(fmt::format("{} exists and is not a socket", Quote(path)));
    }
    if (unlink(path.c_str()) != 0) return SysError("unlink", path, errno);
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket", path, errno);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
    int e = errno;
    close(fd);
    return SysError("listen", path, e);
  }
  return fd;
}

}  // namespace

struct Sink::Conn {
  int fd = -1;
  std::string name;  // for log lines
  FrameSplitter splitter;
};

Sink::Sink(Handler handler, Clock& clock, size_t max_connections)
    : handler_(std::move(handler)), clock_(clock), max_connections_(max_connections) {}

Result<std::unique_ptr<Sink>> Sink::Listen(const Options& options, Handler handler, Clock& clock) {
  if (options.unix_path.empty() && options.udp_address.empty()) {
    return MakeError("nothing to listen on: give a Unix socket path, a UDP address or both");
  }
  // On a failure below, returning destroys s, and its destructor closes whatever descriptors are
  // already open.
  std::unique_ptr<Sink> s(new Sink(std::move(handler), clock, options.max_connections));
  s->rbuf_.resize(kReadSize);
  s->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->wake_fd_ < 0) return SysError("eventfd", "", errno);
  if (!options.udp_address.empty()) {
    ZV_ASSIGN_OR_RETURN(s->udp_fd_, ListenUDP(options.udp_address, s->udp_addr_));
  }
  if (!options.unix_path.empty()) {
    ZV_ASSIGN_OR_RETURN(s->listen_fd_, ListenUnix(options.unix_path));
    // The destructor unlinks this path only while listen_fd_ is open.
    s->unix_path_ = options.unix_path;
  }
  return s;
}

Sink::~Sink() {
  if (udp_fd_ >= 0) close(udp_fd_);
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(unix_path_.c_str());
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Sink::Stop() {
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

Stats Sink::GetStats() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stats_;
}

bool Sink::WaitForObservations(uint64_t n, Duration timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  // True once n observations are counted, false if the timeout ran out first.
  return changed_.wait_for(lk, timeout, [&] { return stats_.observations >= n; });
}

bool Sink::WaitForErrors(uint64_t n, Duration timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return changed_.wait_for(lk, timeout, [&] { return stats_.errors >= n; });
}

void Sink::Fail(std::string_view source, std::string_view what) {
  log::Warnf("aggr-sink: malformed input from {}: {}", source, what);
  Count([](Stats& s) { ++s.errors; });
}

// The handler sees every observation before the count rises. Clearing lets the caller reuse the
// vector.
void Sink::Emit(std::vector<Observation>& obs) {
  for (const Observation& o : obs) handler_(o);
  const uint64_t n = obs.size();
  Count([n](Stats& s) { s.observations += n; });
  obs.clear();
}

void Sink::OnDatagram(std::string_view data) {
  std::vector<Observation> obs;
  DatagramResult r = DecodeDatagram(data, telemetry::Ts::Now(clock_), obs);
  // Lines are counted only for text datagrams, and a frame only when it decoded without error.
  const uint64_t lines = r.binary ? 0 : obs.size();
  const uint64_t frames = r.binary && r.errors.empty() ? 1 : 0;
  Count([&](Stats& s) {
    ++s.datagrams;
    s.lines += lines;
    s.frames += frames;
  });
  // Errors past the logged limit are summarised in one line but still fully counted. With 5
  // errors, 3 go through Fail and the fourth pass adds the remaining 2.
  for (size_t i = 0; i < r.errors.size(); ++i) {
    if (i < kLoggedErrorsPerDatagram) {
      Fail("udp", r.errors[i]);
    } else {
      log::Warnf("aggr-sink: malformed input from udp: {} more bad lines in the same datagram",
                 r.errors.size() - i);
      const uint64_t rest = r.errors.size() - i;
      Count([rest](Stats& s) { s.errors += rest; });
      break;
    }
  }
  Emit(obs);
}

bool Sink::OnReadable(Conn& c) {
  ssize_t n;
  do {
    // One read per wakeup is enough: poll is level-triggered, so unread bytes make the descriptor
    // ready again.
    n = read(c.fd, rbuf_.data(), rbuf_.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    Fail(c.name, std::strerror(errno));
    return false;
  }
  if (n == 0) {
    // At end of stream, leftover bytes of a partial frame are an error; the connection is closed
    // either way.
    if (c.splitter.Pending() > 0) {
      Fail(c.name, fmt::format("connection closed {} bytes into a frame", c.splitter.Pending()));
    }
    return false;
  }
  c.splitter.Append(std::string_view(rbuf_.data(), static_cast<size_t>(n)));
  std::vector<Observation> obs;
  for (;;) {
    auto next = c.splitter.Next();
    if (!next.has_value()) {
      // The stream lost its framing; nothing after this point can be trusted.
      Fail(c.name, next.error().message() + "; closing the connection");
      // Frames decoded before the framing broke are still handed on.
      Emit(obs);
      return false;
    }
    if (!next->has_value()) break;
    Status s = DecodeFrame(**next, obs);
    if (s.ok()) {
      Count([](Stats& st) { ++st.frames; });
    } else {
      // A bad frame leaves the connection open, because its length field was sound and the next
      // frame's start is known.
      Fail(c.name, s.error().message());
    }
  }
  Emit(obs);
  return true;
}

void Sink::Serve() {
  std::list<Conn> conns;
  uint64_t accepted = 0;
  for (;;) {
    // Rebuilt every round to match conns. The order is: wake descriptor first, then UDP and
    // listening sockets, then connections in list order.
    std::vector<pollfd> fds;
    fds.push_back({wake_fd_, POLLIN, 0});
    if (udp_fd_ >= 0) fds.push_back({udp_fd_, POLLIN, 0});
    if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
    const size_t first_conn = fds.size();
    for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
    int rc = poll(fds.data(), fds.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      log::Warnf("aggr-sink: poll: {}", std::strerror(errno));
      break;
    }
    // Stop takes precedence over any input that is pending.
    if (fds[0].revents != 0) break;  // stopped

    for (size_t i = 1; i < first_conn; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == udp_fd_) {
        // Reads until recv fails, normally with EAGAIN on the non-blocking socket, so one wakeup
        // handles a burst.
        for (;;) {  // drain what has arrived
          ssize_t n = recv(udp_fd_, rbuf_.data(), rbuf_.size(), 0);
          if (n < 0) break;
          OnDatagram(std::string_view(rbuf_.data(), static_cast<size_t>(n)));
        }
      } else {
        for (;;) {
          int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          // Accepting and closing at once keeps refused connections from sitting in the backlog.
          if (conns.size() >= max_connections_) {
            log::Warnf("aggr-sink: refusing a connection: {} are open already", conns.size());
            close(fd);
            continue;
          }
          conns.push_back(Conn{.fd = fd, .name = fmt::format("unix#{}", ++accepted)});
          Count([](Stats& s) { ++s.connections; });
        }
      }
    }

    size_t i = first_conn;
    // The bound i < fds.size() stops before connections accepted this round, which have no poll
    // entry yet.
    for (auto it = conns.begin(); it != conns.end() && i < fds.size(); ++i) {
      if (fds[i].revents != 0 && !OnReadable(*it)) {
        close(it->fd);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Only connections are closed here; the listening sockets are left to the destructor.
  for (Conn& c : conns) close(c.fd);
}

}  // namespace zv::aggrsink

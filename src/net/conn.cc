/*
 * Runs blocking-style I/O on a non-blocking socket. Read and WriteAll call recv or send first and
 * only wait in WaitReady after EAGAIN/EWOULDBLOCK. WaitReady polls the socket together with an
 * eventfd that a stop callback writes to, so a stop request wakes the poll at once. I/O errors are
 * wrapped by OpError with both endpoint addresses, which come from getsockname/getpeername through
 * SockaddrText.
 */
#include "net/conn.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "net/address.h"

namespace zv::net {

namespace {

// Writing 1 to the eventfd makes it readable, which ends the poll in WaitReady. The eventfd is
// non-blocking, so the callback never stalls the thread that requests the stop.
struct WakeEventFd {
  int fd;
  void operator()() const {
    uint64_t one = 1;
    ssize_t r = ::write(fd, &one, sizeof one);
    (void)r;
  }
};

}  // namespace

Status WaitReady(int fd, short events, std::optional<SteadyTime> deadline,
                 const std::stop_token& stop) {
  // Checking first avoids creating an eventfd for a stop that has already happened.
  if (stop.stop_requested()) return MakeError("operation was canceled");
  int efd = -1;
  std::optional<std::stop_callback<WakeEventFd>> wake;
  if (stop.stop_possible()) {
    // If eventfd fails, efd stays -1 and only the socket is polled. A stop is then seen only when
    // the socket becomes ready or the deadline passes.
    efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd >= 0) wake.emplace(stop, WakeEventFd{efd});
  }
  Status result;
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // The remaining time is rounded up, so 0.4 ms left polls for 1 ms instead of reporting a
      // time-out early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result = MakeError("i/o timeout");
        break;
      }
      // The value is capped at 2^30 ms so it fits in poll's int.
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd fds[2] = {{fd, events, 0}, {efd, POLLIN, 0}};
    int n = ::poll(fds, efd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0) {
      // On EINTR the loop retries and recomputes the time left.
      if (errno == EINTR) continue;
      result = MakeError(fmt::format("poll: {}", ErrnoText(errno)));
      break;
    }
    // This is checked after every wake-up, so cancellation wins over readiness.
    if (stop.stop_requested()) {
      result = MakeError("operation was canceled");
      break;
    }
    // Any revents on the socket, including POLLERR or POLLHUP, ends the wait. The caller's next
    // recv or send then reports the actual error.
    if (n > 0 && fds[0].revents != 0) break;
  }
  // The callback is removed before the eventfd is closed; destroying a stop_callback waits for a
  // running callback, so the write never hits a closed fd.
  wake.reset();
  if (efd >= 0) ::close(efd);
  return result;
}

Conn::Conn(Conn&& o) noexcept : fd_(o.fd_), deadline_(o.deadline_), stop_(std::move(o.stop_)) {
  // The source gives up its fd so its destructor does not close the moved socket.
  o.fd_ = -1;
}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    // The socket this Conn already holds is closed before it takes over the other one.
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
    deadline_ = o.deadline_;
    stop_ = std::move(o.stop_);
  }
  return *this;
}

int Conn::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error Conn::OpError(std::string_view op, std::string_view why) const {
  return Error("net.OpError", fmt::format("{} tcp {}->{}: {}", op, LocalAddr(), RemoteAddr(), why));
}

Result<size_t> Conn::Read(void* buf, size_t n) {
  if (fd_ < 0) return MakeError("use of closed network connection");
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    // A result of 0 means the peer closed the stream and is passed through as is.
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return OpError("read", fmt::format("read: {}", ErrnoText(errno)));
    }
    Status s = WaitReady(fd_, POLLIN, deadline_, stop_);
    if (!s.ok()) return OpError("read", s.message());
  }
}

Status Conn::ReadFull(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    ZV_ASSIGN_OR_RETURN(size_t r, Read(p + got, n - got));
    // The message is "EOF" when nothing was read and "unexpected EOF" after a partial read.
    if (r == 0) return MakeError(got == 0 ? "EOF" : "unexpected EOF");
    got += r;
  }
  return Status::Ok();
}

Status Conn::WriteAll(const void* buf, size_t n) {
  if (fd_ < 0) return MakeError("use of closed network connection");
  const auto* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    // With MSG_NOSIGNAL, a closed peer causes an EPIPE error instead of a SIGPIPE.
    ssize_t r = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
    if (r >= 0) {
      // A partial send just moves the offset forward and loops.
      done += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return OpError("write", fmt::format("write: {}", ErrnoText(errno)));
    }
    Status s = WaitReady(fd_, POLLOUT, deadline_, stop_);
    if (!s.ok()) return OpError("write", s.message());
  }
  return Status::Ok();
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Only the first letter is lowered, so "Connection refused" becomes "connection refused". A
  // message that starts with two capitals keeps its case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string SockaddrText(const void* sa, size_t len) {
  const auto* addr = static_cast<const sockaddr*>(sa);
  // The length checks keep a short buffer from being read as a full address.
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* sin = static_cast<const sockaddr_in*>(sa);
    auto ip = IP::FromBytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4);
    return fmt::format("{}:{}", ip->String(), ntohs(sin->sin_port));
  }
  if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* sin6 = static_cast<const sockaddr_in6*>(sa);
    auto ip = IP::FromBytes(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16);
    // JoinHostPort adds brackets. An IPv4-mapped peer turns into 4 bytes, has no colon and prints
    // without them.
    return JoinHostPort(ip->String(), std::to_string(ntohs(sin6->sin6_port)));
  }
  return "";
}

std::string Conn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A closed or unconnected socket gives "".
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(&ss, len);
}

std::string Conn::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(&ss, len);
}

}  // namespace zv::net

// Conn: one connected stream socket, owned by value, and the wait helper its
// I/O is built on.
//
// The socket is non-blocking underneath; Read/ReadFull/WriteAll wait with
// poll() and end early when the optional deadline passes ("i/o timeout") or
// the optional stop token is triggered ("operation was canceled"). A Conn is
// used by one thread at a time; moving it hands the socket over.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "base/status.h"

namespace zv::net {

using SteadyTime = std::chrono::steady_clock::time_point;

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT). Errors: "i/o
// timeout" at the deadline, "operation was canceled" when `stop` fires.
Status WaitReady(int fd, short events, std::optional<SteadyTime> deadline,
                 const std::stop_token& stop);

class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { Close(); }
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership of the socket.
  int Release();
  void Close();

  // Limits for the I/O calls below; unset means none.
  void SetDeadline(std::optional<SteadyTime> deadline) { deadline_ = deadline; }
  void SetStop(std::stop_token stop) { stop_ = std::move(stop); }

  // Up to n bytes; 0 at the end of the stream.
  Result<size_t> Read(void* buf, size_t n);
  // Exactly n bytes: "EOF" when the stream ends before the first byte,
  // "unexpected EOF" when it ends later.
  Status ReadFull(void* buf, size_t n);
  Status WriteAll(const void* buf, size_t n);

  // "ip:port" of the two ends ("" when unknown).
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

 private:
  Error OpError(std::string_view op, std::string_view why) const;

  int fd_ = -1;
  std::optional<SteadyTime> deadline_;
  std::stop_token stop_;
};

// The text of an errno value the way the agent's suite prints it: lower
// case ("connection refused").
std::string ErrnoText(int err);

// "ip:port" or "[ip]:port" of a socket address.
std::string SockaddrText(const void* sa, size_t len);

}  // namespace zv::net

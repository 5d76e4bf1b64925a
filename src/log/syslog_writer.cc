/*
 * Formats messages as system log lines and delivers them over a local Unix socket. Dial builds a
 * writer and connects under its mutex. connect walks the socket paths in order, trying a datagram
 * socket and then a stream socket for each, and keeps the first descriptor that connects. Write
 * formats the packet without holding the lock, then sends it on the shared descriptor and
 * reconnects once if the send fails.
 */
#include "log/syslog_writer.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace zv::log {
namespace {

// user.info: the informational severity in the facility of user programs.
constexpr int kPriority = (1 << 3) | 6;

// Returns -1 without creating a socket when the path and its terminating NUL do not fit in
// sun_path. The memcpy copies that NUL too.
int ConnectUnix(const std::string& path, int type) {
  struct sockaddr_un addr {};
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// "Jan  2 15:04:05", local time, as the system log expects from local senders.
std::string Stamp() {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The stamp is 15 characters long: the day is padded with a space, so May 2 gives "May  2
  // 09:05:07". The % 12 keeps the month index inside the table.
  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm {};
  localtime_r(&now, &tm);
  return fmt::format("{} {:>2} {:02d}:{:02d}:{:02d}", kMonths[tm.tm_mon % 12], tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::vector<std::string> SyslogWriter::DefaultSockets() {
  return {"/dev/log", "/var/run/syslog", "/var/run/log"};
}

SyslogWriter::SyslogWriter(std::string tag, std::vector<std::string> sockets)
    : tag_(std::move(tag)), sockets_(std::move(sockets)) {}

SyslogWriter::~SyslogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Dial(std::string tag,
                                                         std::vector<std::string> sockets) {
  // program_invocation_short_name is the glibc name of the running program without its directory.
  if (tag.empty()) tag = program_invocation_short_name;
  std::unique_ptr<SyslogWriter> w(new SyslogWriter(std::move(tag), std::move(sockets)));
  {
    std::lock_guard<std::mutex> lk(w->mu_);
    ZV_RETURN_IF_ERROR(w->connect());
  }
  return w;
}

// Any earlier descriptor is closed first. If every path and type fails, fd_ is left at -1, so the
// next Write tries to connect again.
Status SyslogWriter::connect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  for (const std::string& path : sockets_) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      fd_ = ConnectUnix(path, type);
      if (fd_ >= 0) return Status::Ok();
    }
  }
  return MakeError("Unix syslog delivery error");
}

Status SyslogWriter::Write(std::string_view msg) {
  const bool has_newline = !msg.empty() && msg.back() == '\n';
  const std::string packet = fmt::format("<{}>{} {}[{}]: {}{}", kPriority, Stamp(), tag_,
                                         ::getpid(), msg, has_newline ? "" : "\n");
  std::lock_guard<std::mutex> lk(mu_);
  // Attempt 0 reuses the current descriptor. Attempt 1 always reconnects, which covers a log
  // daemon that restarted. A short send counts as a failure, and MSG_NOSIGNAL keeps a broken
  // stream socket from raising SIGPIPE.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0 || attempt > 0) {
      if (!connect().ok()) continue;
    }
    const ssize_t n = ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(packet.size())) return Status::Ok();
  }
  // errno here is from the last failed send or connect step.
  return MakeError(fmt::format("syslog: {}", std::strerror(errno)));
}

}  // namespace zv::log

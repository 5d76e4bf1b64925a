// SyslogWriter: sends lines to the local system log over its Unix socket
// (/dev/log and the usual alternatives), with priority user.info, the given
// tag and the process id. A failed send reconnects once and retries.
//
// Thread-safe: Write serialises on an internal mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace zv::log {

class SyslogWriter {
 public:
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;
  ~SyslogWriter();

  // The sockets tried in order, as datagram then as stream socket.
  static std::vector<std::string> DefaultSockets();

  // Connects to the first socket of `sockets` that accepts. An empty tag
  // stands for the program name.
  static Result<std::unique_ptr<SyslogWriter>> Dial(
      std::string tag, std::vector<std::string> sockets = DefaultSockets());

  // Sends one message (a final line feed is added when missing).
  Status Write(std::string_view msg);

 private:
  SyslogWriter(std::string tag, std::vector<std::string> sockets);
  Status connect();  // requires mu_

  const std::string tag_;
  const std::vector<std::string> sockets_;
  std::mutex mu_;
  int fd_ = -1;  // guarded by mu_
};

}  // namespace zv::log

// A small SOCKS5 server for the tests, on 127.0.0.1: it records what the
// client sends, answers as configured (method choice, reply code, bound
// address form, version) and, on success, connects to the requested
// loopback target and relays bytes both ways. Thread-safe; every connection
// runs on its own thread, all joined by Stop().
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::net::testing {

// A TCP socket listening on 127.0.0.1 at a port the system picked, which is
// stored in `*port`; -1 when the socket cannot be set up.
int ListenLoopback(int backlog, int* port);

class Socks5TestServer {
 public:
  struct Config {
    std::string user;  // non-empty: require username/password
    std::string password;
    int force_method = -1;  // answer the greeting with this method instead
    uint8_t greeting_version = 5;
    uint8_t reply_code = 0;
    uint8_t bound_type = 1;  // 1 IPv4, 3 domain, 4 IPv6, or anything else
    bool close_after_greeting = false;
  };

  struct Seen {
    std::vector<uint8_t> greeting;
    std::string user, password;
    bool got_connect = false;
    uint8_t atyp = 0;
    std::string host;  // the name, or the address text
    int port = 0;
  };

  explicit Socks5TestServer(Config config);
  ~Socks5TestServer();

  // "127.0.0.1:<port>".
  std::string Address() const;
  int port() const { return port_; }
  std::vector<Seen> Connections() const;
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  Config config_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
  std::vector<Seen> seen_;            // guarded by mu_
};

}  // namespace zv::net::testing

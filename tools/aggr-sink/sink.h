// A stand-in for zv-aggregator on one machine: listens on a Unix stream
// socket and/or a UDP address, decodes the binary frames and plain lines the
// agent sends and hands every observation to a handler. Malformed input is
// logged (quoted, with its source), counted and skipped; the sink keeps
// serving.
//
// Thread-safety: Serve runs in one thread and calls the handler there. Stop,
// GetStats and WaitForObservations may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "aggr-sink/decode.h"
#include "base/clock.h"
#include "base/status.h"

namespace zv::aggrsink {

struct Options {
  // A Unix stream socket to create ("" for none). A stale socket left at
  // the path is replaced; any other kind of file there is an error.
  std::string unix_path;
  // A UDP "host:port" to listen on ("" for none); port 0 picks a free one.
  std::string udp_address;
  // Stream connections served at once; more are refused.
  size_t max_connections = 64;
};

struct Stats {
  uint64_t observations = 0;  // decoded and handed on
  uint64_t datagrams = 0;     // received, probes included
  uint64_t frames = 0;        // binary frames decoded, from datagrams and streams
  uint64_t lines = 0;         // plain lines decoded
  uint64_t connections = 0;   // stream connections accepted
  uint64_t errors = 0;        // malformed frames, lines and streams
};

class Sink {
 public:
  using Handler = std::function<void(const Observation&)>;

  // Opens the listeners. `clock` stamps plain lines, which carry no time.
  static Result<std::unique_ptr<Sink>> Listen(const Options& options, Handler handler,
                                              Clock& clock = Clock::Real());
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // The bound UDP address ("127.0.0.1:40123"), or "" without one.
  std::string UdpAddr() const { return udp_addr_; }
  // The Unix socket path, or "" without one.
  const std::string& UnixPath() const { return unix_path_; }

  // Serves until Stop is called.
  void Serve();
  // Makes Serve return soon. Idempotent.
  void Stop();

  Stats GetStats() const;
  // Blocks until at least n observations have arrived or `timeout` (real
  // time) has passed; true in the first case.
  bool WaitForObservations(uint64_t n, Duration timeout) const;
  // Blocks until at least n errors were counted or `timeout` has passed.
  bool WaitForErrors(uint64_t n, Duration timeout) const;

 private:
  struct Conn;
  Sink(Handler handler, Clock& clock, size_t max_connections);

  void OnDatagram(std::string_view data);
  // Reads what the connection has; false when it is to be closed.
  bool OnReadable(Conn& c);
  void Emit(std::vector<Observation>& obs);
  void Fail(std::string_view source, std::string_view what);
  template <typename F>
  void Count(F f) {
    std::lock_guard<std::mutex> lk(mu_);
    f(stats_);
    changed_.notify_all();
  }

  Handler handler_;
  Clock& clock_;
  size_t max_connections_;
  int udp_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::string udp_addr_;
  std::string unix_path_;
  std::vector<char> rbuf_;  // one read or datagram at a time

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Stats stats_;  // guarded by mu_
};

}  // namespace zv::aggrsink

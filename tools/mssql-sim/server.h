// The SQL Server simulator's TCP server: accepts TDS 7.4 connections, one
// thread per connection, and answers them from a scenario Engine.
//
// A session runs PRELOGIN (with optional TLS inside it), LOGIN7 and then
// SQLBatch, RPC (sp_executesql, sp_prepexec, sp_prepare, sp_execute,
// sp_unprepare), transaction-manager and ATTENTION requests until the client
// or the server closes it. Every login and statement is recorded in the
// statement log, which tests read to assert what a client sent.
//
// Server is thread-safe: its accessors may be called from any thread while
// sessions run. Stop() closes the listener and every connection and joins
// all threads; the destructor calls it.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "mssql-sim/scenario.h"
#include "mssql-sim/tls.h"

namespace zv::mssqlsim {

enum class EncryptionMode {
  kOff,        // answers ENCRYPT_NOT_SUP: plaintext sessions only
  kSupported,  // login-only TLS for clients asking OFF, full TLS for clients asking ON
  kRequired,   // full TLS, clients that cannot encrypt are turned away
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: an ephemeral port
  EncryptionMode encryption = EncryptionMode::kOff;
  std::shared_ptr<TlsContext> tls;  // generated when needed and not given
  std::string statement_log_path;   // JSON lines; empty: none
  Clock* clock = nullptr;           // nullptr: the real clock
  // The in-memory log keeps about this many recent records.
  size_t max_recorded_statements = 100000;
};

// One entry of the statement log. Passwords are never recorded.
struct StatementRecord {
  TimePoint time;
  uint16_t spid = 0;
  std::string kind;  // "login", "batch", "rpc", "attention"
  std::string proc;  // RPC procedure name
  std::string text;  // batch or statement text; the user name for logins
  std::vector<Value> params;
  std::vector<uint8_t> param_types;  // RPC: the TDS type byte of each parameter
  std::string database;              // logins
  std::string app;                   // logins
  bool read_only = false;            // logins: the read-only intent flag
  bool encrypted = false;            // logins: the login travelled inside TLS
};

// A statement record as one JSON line.
std::string StatementRecordJson(const StatementRecord& r);

class Server {
 public:
  // Binds and starts accepting; the engine plays `scenario`.
  static Result<std::unique_ptr<Server>> Start(ServerOptions options, Scenario scenario);
  // A server that does not listen; sessions are played with ServeBytes.
  static Result<std::unique_ptr<Server>> Offline(ServerOptions options, Scenario scenario);
  // Plays one session over `client_bytes` (what a client sent, in order)
  // and returns the server's replies; the session ends where the bytes do
  // (a slow statement or a hanging login ends at the next bytes, as if the
  // client had sent them at once). For the fuzz target and protocol tests.
  Bytes ServeBytes(std::span<const uint8_t> client_bytes);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  const std::string& host() const { return options_.host; }
  Engine& engine() { return *engine_; }
  // The PEM certificate clients should trust, when TLS is on.
  std::string CertificatePem() const;

  // Closes the listener and every connection; joins every thread. Idempotent.
  void Stop();
  // Drops every open connection now (the listener stays).
  void DropConnections();

  std::vector<StatementRecord> Statements() const;
  void ClearStatements();
  // Sessions connected now, and the most at any one time.
  int ActiveSessions() const { return active_.load(); }
  int MaxActiveSessions() const { return max_active_.load(); }
  // Requests being executed now (including slow ones that are waiting).
  int ExecutingRequests() const { return executing_.load(); }

 private:
  class Session;
  friend class Session;

  Server(ServerOptions options, Scenario scenario);
  void AcceptLoop();
  void Record(StatementRecord r);
  void ReapFinished();

  ServerOptions options_;
  Clock* clock_;
  std::unique_ptr<Engine> engine_;
  int listen_fd_ = -1;  // owned by the accept thread once it runs
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::atomic<int> max_active_{0};
  std::atomic<int> executing_{0};
  std::atomic<uint16_t> next_spid_{51};

  mutable std::mutex sessions_mu_;
  struct Running {
    std::shared_ptr<Session> session;
    std::thread thread;
  };
  std::vector<Running> sessions_;  // guarded by sessions_mu_

  mutable std::mutex log_mu_;
  std::vector<StatementRecord> log_;  // guarded by log_mu_
  std::ofstream log_file_;            // guarded by log_mu_
};

}  // namespace zv::mssqlsim

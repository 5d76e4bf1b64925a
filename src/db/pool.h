// db::Pool: a connection pool with open and idle limits behind the Database
// interface, over any Connector (ODBC in production, fakes in tests).
//
// A statement takes a connection until its Rows are closed or their
// iteration ends (Next answered false), whichever comes first; when the
// pool already has max_open connections in use the caller waits for one. A
// connection that a failure showed to be broken is discarded, never handed
// out again. When a connection taken from the idle list turns out to be dead
// as a statement starts (the server restarted or dropped it while it was
// idle), the statement is tried once more on a fresh connection (never after
// a time-out); the statements sent through this pool read monitoring views,
// so running one again is harmless.
//
// Pool is thread-safe. Rows may outlive the Pool object: the shared state
// they need stays alive until they are closed.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "db/database.h"

namespace zv::db {

// One connection as the pool sees it; used by one thread at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs a statement; its rows must be closed before the next call.
  virtual Result<std::unique_ptr<Rows>> Query(std::string_view query,
                                              const std::vector<Value>& args,
                                              const QueryOptions& options) = 0;
  virtual Status Ping() = 0;
  // Whether a failure has shown this connection to be unusable.
  virtual bool Broken() const = 0;
};

// Opens connections; called from any thread.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual Result<std::unique_ptr<Conn>> Connect() = 0;
};

struct PoolOptions {
  int max_open = 0;  // 0: no limit
  int max_idle = 2;  // idle connections kept for reuse
};

struct PoolStats {
  int open = 0;  // connections that exist (idle or in use)
  int idle = 0;
  int in_use = 0;
  int64_t waits = 0;      // times a caller had to wait for a connection
  int64_t discarded = 0;  // broken connections thrown away
};

class Pool final : public Database {
 public:
  explicit Pool(std::unique_ptr<Connector> connector, PoolOptions options = {});
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<std::unique_ptr<Rows>> Query(std::string_view query, std::vector<Value> args = {},
                                      const QueryOptions& options = {}) override;
  Status Ping() override;

  // Limits: max_open 0 means no limit; the idle limit never exceeds it.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  PoolStats Stats() const;
  // Closes idle connections and refuses new work; connections in use close
  // when their rows are closed. Idempotent.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zv::db

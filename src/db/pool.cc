#include "db/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace zv::db {
namespace {

// Whether a failure on a connection from the idle list means it died while
// idle, so that the statement is worth one more try on a fresh connection.
// A statement that timed out is not tried again, even if the cancel cost
// the connection.
bool DiedWhileIdle(const Conn& c, const Error& e) {
  return c.Broken() && e.code() != "HYT00" && e.code() != "HY008";
}

}  // namespace

struct Pool::State {
  std::unique_ptr<Connector> connector;
  mutable std::mutex mu;
  std::condition_variable freed;
  std::deque<std::unique_ptr<Conn>> idle;  // guarded by mu; most recent at the back
  int open = 0;                            // guarded by mu
  int max_open = 0;                        // guarded by mu
  int max_idle = 2;                        // guarded by mu
  int64_t waits = 0;                       // guarded by mu
  int64_t discarded = 0;                   // guarded by mu
  bool closed = false;                     // guarded by mu

  struct Lease {
    std::unique_ptr<Conn> conn;
    bool reused = false;
  };

  Result<Lease> Acquire(bool fresh_only) {
    std::unique_lock<std::mutex> lk(mu);
    bool waited = false;
    for (;;) {
      if (closed) return Errorf("sql: database is closed");
      if (!fresh_only && !idle.empty()) {
        Lease l{std::move(idle.back()), true};
        idle.pop_back();
        return l;
      }
      if (max_open <= 0 || open < max_open) break;
      if (fresh_only && !idle.empty()) {
        // Make room for a fresh connection by closing an idle one.
        std::unique_ptr<Conn> old = std::move(idle.front());
        idle.pop_front();
        --open;
        lk.unlock();
        old.reset();
        lk.lock();
        continue;
      }
      if (!waited) {
        ++waits;
        waited = true;
      }
      freed.wait(lk);
    }
    ++open;
    lk.unlock();
    auto c = connector->Connect();
    if (!c) {
      lk.lock();
      --open;
      freed.notify_one();
      return c.error();
    }
    return Lease{std::move(*c), false};
  }

  void Release(std::unique_ptr<Conn> c) {
    std::unique_lock<std::mutex> lk(mu);
    if (!closed && !c->Broken() && static_cast<int>(idle.size()) < max_idle &&
        (max_open <= 0 || open <= max_open)) {
      idle.push_back(std::move(c));
      freed.notify_one();
      return;
    }
    if (c->Broken()) ++discarded;
    --open;
    freed.notify_one();
    lk.unlock();
    c.reset();  // disconnect outside the lock
  }

  // Hands a connection back after `e` failed it; true when it died while
  // idle, so that the caller tries once more (attempt 0 only) on a fresh
  // connection. The other idle connections go too: after a server restart
  // they are just as dead.
  bool ReleaseAfterFailure(Lease l, const Error& e, int attempt) {
    const bool stale = attempt == 0 && l.reused && DiedWhileIdle(*l.conn, e);
    Release(std::move(l.conn));
    if (stale) {
      std::deque<std::unique_ptr<Conn>> old;  // closed after the lock is released
      std::lock_guard<std::mutex> lk(mu);
      old = TakeIdleLocked();
      freed.notify_all();
    }
    return stale;
  }

  // Caps the idle limit by the open limit and closes the idle connections
  // beyond either (oldest first); they go to `out`, closed outside the lock.
  void ApplyLimitsLocked(std::vector<std::unique_ptr<Conn>>& out) {
    if (max_open > 0 && max_idle > max_open) max_idle = max_open;
    while (!idle.empty() &&
           (static_cast<int>(idle.size()) > max_idle || (max_open > 0 && open > max_open))) {
      out.push_back(std::move(idle.front()));
      idle.pop_front();
      --open;
    }
  }

  // Takes every idle connection off the list, to be closed outside the lock.
  std::deque<std::unique_ptr<Conn>> TakeIdleLocked() {
    open -= static_cast<int>(idle.size());
    return std::exchange(idle, {});
  }
};

namespace {

// Rows that hand their connection back to the pool when the iteration ends
// or when they are closed, whichever comes first: a caller that reads to the
// end and closes only later (or never, until destruction) holds no
// connection in between.
class PooledRows final : public Rows {
 public:
  PooledRows(std::shared_ptr<Pool::State> pool, std::unique_ptr<Conn> conn,
             std::unique_ptr<Rows> rows)
      : pool_(std::move(pool)), conn_(std::move(conn)), rows_(std::move(rows)) {}
  ~PooledRows() override { (void)Close(); }

  const std::vector<ColumnInfo>& Columns() const override { return rows_->Columns(); }
  bool Next() override {
    if (conn_ == nullptr) return false;
    has_row_ = rows_->Next();
    if (!has_row_) closed_ = Release();
    return has_row_;
  }
  const Value& Get(size_t i) const override { return rows_->Get(i); }
  // Still answers after the connection went back: the rows keep their error.
  Status Err() const override { return rows_->Err(); }
  Status Close() override {
    if (conn_ != nullptr) closed_ = Release();
    return closed_;
  }

 protected:
  bool HasRow() const override { return has_row_; }

 private:
  // Ends the result set on its connection, then hands the connection over.
  Status Release() {
    has_row_ = false;
    Status s = rows_->Close();
    pool_->Release(std::move(conn_));
    return s;
  }

  std::shared_ptr<Pool::State> pool_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<Rows> rows_;
  bool has_row_ = false;
  Status closed_;  // what closing the result set gave
};

}  // namespace

Pool::Pool(std::unique_ptr<Connector> connector, PoolOptions options)
    : state_(std::make_shared<State>()) {
  state_->connector = std::move(connector);
  SetMaxOpenConns(options.max_open);
  SetMaxIdleConns(options.max_idle);
}

Pool::~Pool() { Close(); }

Result<std::unique_ptr<Rows>> Pool::Query(std::string_view query, std::vector<Value> args,
                                          const QueryOptions& options) {
  for (int attempt = 0;; ++attempt) {
    auto lease = state_->Acquire(/*fresh_only=*/attempt > 0);
    if (!lease) return lease.error();
    auto rows = lease->conn->Query(query, args, options);
    if (rows) {
      return std::unique_ptr<Rows>(
          std::make_unique<PooledRows>(state_, std::move(lease->conn), std::move(*rows)));
    }
    if (!state_->ReleaseAfterFailure(std::move(*lease), rows.error(), attempt)) {
      return rows.error();
    }
  }
}

Status Pool::Ping() {
  for (int attempt = 0;; ++attempt) {
    auto lease = state_->Acquire(/*fresh_only=*/attempt > 0);
    if (!lease) return lease.error();
    Status s = lease->conn->Ping();
    if (s.ok()) {
      state_->Release(std::move(lease->conn));
      return s;
    }
    if (!state_->ReleaseAfterFailure(std::move(*lease), s.error(), attempt)) return s;
  }
}

void Pool::SetMaxOpenConns(int n) {
  std::vector<std::unique_ptr<Conn>> old;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->max_open = n < 0 ? 0 : n;
    state_->ApplyLimitsLocked(old);
    state_->freed.notify_all();
  }
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Conn>> old;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->max_idle = n < 0 ? 0 : n;
    state_->ApplyLimitsLocked(old);
  }
}

PoolStats Pool::Stats() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  PoolStats s;
  s.open = state_->open;
  s.idle = static_cast<int>(state_->idle.size());
  s.in_use = s.open - s.idle;
  s.waits = state_->waits;
  s.discarded = state_->discarded;
  return s;
}

void Pool::Close() {
  std::deque<std::unique_ptr<Conn>> old;  // closed after the lock is released
  std::lock_guard<std::mutex> lk(state_->mu);
  if (state_->closed) return;
  state_->closed = true;
  old = state_->TakeIdleLocked();
  state_->freed.notify_all();
}

}  // namespace zv::db

// The generic SQL access interface that collectors use: run a statement with
// parameters and iterate its rows with typed, nullable scanning.
//
// Statement texts name their parameters @p1, @p2, ... (the first argument
// is @p1). Implementations: db::Pool (ODBC, the real thing) and
// db::FakeDatabase (in memory, for unit tests).
//
// A Database is thread-safe. A Rows object belongs to one thread; it holds a
// connection until its iteration ends or it is closed (explicitly, or when
// destroyed).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/gofmt.h"
#include "base/status.h"
#include "db/cancel.h"
#include "db/value.h"

namespace zv::db {

// One result column. `odbc_type` is the ODBC SQL data type the driver
// reported (SQL_INTEGER, SQL_WVARCHAR, -150 for sql_variant, ...).
struct ColumnInfo {
  std::string name;
  int odbc_type = 0;
  bool nullable = true;
};

struct QueryOptions {
  // Cancel the statement after this long (whole seconds; 0: no limit). The
  // driver sends ATTENTION and the connection stays usable.
  std::chrono::seconds timeout{0};
  // When set, Cancel() on it stops the statement in flight (and refuses it
  // when it comes later) with an error of code HY008.
  std::shared_ptr<StatementCanceller> canceller;
};

class Rows {
 public:
  virtual ~Rows() = default;

  virtual const std::vector<ColumnInfo>& Columns() const = 0;
  // Moves to the next row: false at the end of the rows or on an error
  // (then Err tells which). Rows of a db::Pool release their result set and
  // connection at that point; Close is still due, as on every way out.
  virtual bool Next() = 0;
  // Column i of the current row; only valid after Next returned true.
  virtual const Value& Get(size_t i) const = 0;
  // The error that ended the iteration, if any.
  virtual Status Err() const = 0;
  // Releases the result set and its connection unless the end of the
  // iteration already did; answers what closing the result set gave.
  virtual Status Close() = 0;

  // Scans the current row into one destination per column.
  template <typename... T>
  Status Scan(T&... dest) {
    if (sizeof...(T) != Columns().size()) {
      return Errorf("sql: expected {} destination arguments in Scan, not {}", Columns().size(),
                    sizeof...(T));
    }
    if (!HasRow()) return Errorf("sql: Scan called without calling Next");
    size_t i = 0;
    Status s;
    auto one = [&](auto& d) {
      if (s.ok()) s = ScanColumn(i, d);
      ++i;
    };
    (one(dest), ...);
    return s;
  }

 protected:
  virtual bool HasRow() const = 0;

 private:
  template <typename T>
  Status ScanColumn(size_t i, T& dest) {
    Status s = ScanInto(Get(i), dest);
    if (s.ok()) return s;
    return Errorf("sql: Scan error on column index {}, name {}: {}", i, Quote(Columns()[i].name),
                  s.message());
  }
};

class Database {
 public:
  virtual ~Database() = default;

  // Runs `query` with `args` bound to @p1, @p2, ...; returns its first
  // result set (statements without results give no columns and no rows).
  virtual Result<std::unique_ptr<Rows>> Query(std::string_view query, std::vector<Value> args = {},
                                              const QueryOptions& options = {}) = 0;
  // Checks that the server answers.
  virtual Status Ping() = 0;
};

// Runs `query` and scans its first row into `dest`; the error
// "sql: no rows in result set" when there is none.
template <typename... T>
Status QueryRow(Database& db, std::string_view query, std::vector<Value> args, T&... dest) {
  auto rows = db.Query(query, std::move(args));
  if (!rows) return rows.error();
  Rows& r = **rows;
  if (!r.Next()) {
    Status err = r.Err();
    (void)r.Close();
    if (!err.ok()) return err;
    return Errorf("sql: no rows in result set");
  }
  Status s = r.Scan(dest...);
  Status c = r.Close();
  if (!s.ok()) return s;
  return c;
}

}  // namespace zv::db

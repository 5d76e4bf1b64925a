// FakeDatabase: an in-memory db::Database for unit tests of the code that
// runs statements. It answers each statement text from a canned result (or a
// handler of the arguments), can fail a statement, its iteration or its
// close, and records every call and whether every result set was closed.
// A statement whose canceller has been cancelled is refused, as by the
// real layer.
//
// Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/database.h"

namespace zv::db {

struct FakeResult {
  std::vector<ColumnInfo> columns;
  std::vector<std::vector<Value>> rows;
  Status error;        // the statement fails with this
  Status rows_error;   // iteration stops with this after the rows
  Status close_error;  // Close returns this

  // A result with columns of these names (type 0) and these rows.
  static FakeResult Of(std::vector<std::string> names, std::vector<std::vector<Value>> rows);
  static FakeResult Failing(Error e);
};

class FakeDatabase final : public Database {
 public:
  struct Call {
    std::string query;
    std::vector<Value> args;
    QueryOptions options;
  };
  using Handler = std::function<FakeResult(const std::vector<Value>& args)>;

  // Answers `query` (exact text) with `result` from now on.
  void Set(std::string query, FakeResult result);
  // Answers `query` with whatever `handler` makes of the arguments.
  void SetHandler(std::string query, Handler handler);
  void SetPingError(Status s);

  Result<std::unique_ptr<Rows>> Query(std::string_view query, std::vector<Value> args = {},
                                      const QueryOptions& options = {}) override;
  Status Ping() override;

  std::vector<Call> Calls() const;
  // Result sets handed out and not yet closed.
  int OpenRows() const;

  struct OpenCount {
    std::mutex mu;
    int n = 0;  // guarded by mu
  };
  using OpenCountPtr = std::shared_ptr<OpenCount>;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Handler, std::less<>> handlers_;  // guarded by mu_
  std::vector<Call> calls_;                               // guarded by mu_
  Status ping_error_;                                     // guarded by mu_
  OpenCountPtr open_rows_ = std::make_shared<OpenCount>();
};

}  // namespace zv::db

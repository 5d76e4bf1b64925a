/*
 * An in-memory Database for unit tests. Statements are matched by exact text to handlers
 * registered with Set or SetHandler, and every Query call is recorded, including failed ones. Each
 * Rows handed out raises a shared open count that its Close lowers, so tests can check that
 * results were released. A FakeResult carrying an error fails the query; otherwise FakeRows walks
 * its rows, reports rows_error once iteration passes the last row, and returns close_error from
 * the first Close.
 */
#include "db/fake_database.h"

#include "base/gofmt.h"

namespace zv::db {
namespace {

class FakeRows final : public Rows {
 public:
  FakeRows(FakeResult r, FakeDatabase::OpenCountPtr open)
      : r_(std::move(r)), open_(std::move(open)) {}
  // Closing here lowers the open count even when the caller never calls Close.
  ~FakeRows() override { (void)Close(); }

  const std::vector<ColumnInfo>& Columns() const override { return r_.columns; }
  bool Next() override {
    has_row_ = false;
    if (closed_) return false;
    // err_ is set only when iteration runs past the last row, so a result's rows_error shows up
    // after all its rows have been read.
    if (next_ >= r_.rows.size()) {
      err_ = r_.rows_error;
      return false;
    }
    current_ = next_++;
    has_row_ = true;
    return true;
  }
  const Value& Get(size_t i) const override { return r_.rows.at(current_).at(i); }
  Status Err() const override { return err_; }
  Status Close() override {
    // A second Close returns Ok and does not lower the count again.
    if (closed_) return Status::Ok();
    closed_ = true;
    has_row_ = false;
    std::lock_guard<std::mutex> lk(open_->mu);
    --open_->n;
    return r_.close_error;
  }

 protected:
  bool HasRow() const override { return has_row_; }

 private:
  FakeResult r_;
  FakeDatabase::OpenCountPtr open_;
  size_t next_ = 0;
  size_t current_ = 0;
  bool has_row_ = false;
  bool closed_ = false;
  Status err_;
};

}  // namespace

FakeResult FakeResult::Of(std::vector<std::string> names, std::vector<std::vector<Value>> rows) {
  FakeResult r;
  for (auto& n : names) r.columns.push_back(ColumnInfo{std::move(n), 0, true});
  r.rows = std::move(rows);
  return r;
}

FakeResult FakeResult::Failing(Error e) {
  FakeResult r;
  r.error = Status(std::move(e));
  return r;
}

void FakeDatabase::Set(std::string query, FakeResult result) {
  // The lambda holds a copy of result, so every Query gets its own copy regardless of the args.
  SetHandler(std::move(query), [result](const std::vector<Value>&) { return result; });
}

void FakeDatabase::SetHandler(std::string query, Handler handler) {
  std::lock_guard<std::mutex> lk(mu_);
  handlers_[std::move(query)] = std::move(handler);
}

void FakeDatabase::SetPingError(Status s) {
  std::lock_guard<std::mutex> lk(mu_);
  ping_error_ = std::move(s);
}

Result<std::unique_ptr<Rows>> FakeDatabase::Query(std::string_view query, std::vector<Value> args,
                                                  const QueryOptions& options) {
  Handler h;
  {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(Call{std::string(query), args, options});
    // A cancelled canceller refuses the statement before the handler lookup, but the call is still
    // recorded.
    if (options.canceller && options.canceller->Cancelled()) return CancelledError();
    auto it = handlers_.find(query);
    if (it == handlers_.end()) {
      return Errorf("fake database: no result for statement {}", Quote(query));
    }
    h = it->second;
  }
  // The handler runs outside mu_, so it can call back into this non-recursive lock, for example
  // through Set, without deadlocking.
  FakeResult r = h(args);
  if (!r.error.ok()) return r.error.error();
  {
    std::lock_guard<std::mutex> lk(open_rows_->mu);
    // The count goes up here and goes down in FakeRows::Close, which the destructor also reaches.
    ++open_rows_->n;
  }
  return std::unique_ptr<Rows>(std::make_unique<FakeRows>(std::move(r), open_rows_));
}

Status FakeDatabase::Ping() {
  std::lock_guard<std::mutex> lk(mu_);
  return ping_error_;
}

std::vector<FakeDatabase::Call> FakeDatabase::Calls() const {
  std::lock_guard<std::mutex> lk(mu_);
  return calls_;
}

int FakeDatabase::OpenRows() const {
  std::lock_guard<std::mutex> lk(open_rows_->mu);
  return open_rows_->n;
}

}  // namespace zv::db

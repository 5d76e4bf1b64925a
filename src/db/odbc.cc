/*
 * Runs SQL statements over ODBC and turns their results into Values. OdbcConnector connects
 * through one process-wide environment; OdbcConn::Query translates parameter markers, binds
 * arguments from ParamBuffers that the returned OdbcRows owns, executes, skips results without
 * columns and describes the first result with columns. OdbcRows::Next reads each row column by
 * column, converting driver UTF-16 to UTF-8, and Close unregisters the canceller before freeing
 * the statement. A failed call becomes an Error built from the handle's diagnostic records, and
 * records that signal a lost connection mark the connection broken. When a CA file is given for a
 * non-Microsoft driver, a private freetds.conf, named by FREETDSCONF, gets one section per host,
 * port and CA file, with links to the CA files, all removed at exit.
 */
#include "db/odbc.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/ident.h"
#include "base/utf8.h"
#include "db/sql_params.h"

namespace zv::db {
namespace {

using WString = std::vector<SQLWCHAR>;

// UTF-16 for the driver; bytes that are not valid UTF-8 become U+FFFD.
WString ToWide(std::string_view s) {
  WString out;
  // One slot more than the byte count leaves room for the terminator that callers push after
  // conversion.
  out.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    // A return of 0 marks an invalid byte; it becomes U+FFFD and the scan moves on by one byte, so
    // the loop always advances.
    size_t len = DecodeRune(s, i, &cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    i += len;
    // Code points above the BMP become a surrogate pair: U+1F600 gives 0xF600 after the
    // subtraction, so 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<SQLWCHAR>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<SQLWCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<SQLWCHAR>(cp));
    }
  }
  return out;
}

// Picks the UTF-8 length by range: U+00E9 is below 0x800 and becomes 0xC3 0xA9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string FromWide(const SQLWCHAR* w, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = w[i];
    // A high surrogate followed by a low one is joined back into one code point and both units are
    // consumed.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (w[i + 1] - 0xDC00u));
      ++i;
      continue;
    }
    // A surrogate left unpaired, including a high one at the end, becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendUtf8(out, u);
  }
  return out;
}

// The text a driver wrote into a fixed buffer, `len` characters long (cut
// to the buffer less its terminator).
template <size_t N>
std::string FromWideBuffer(const SQLWCHAR (&buf)[N], SQLSMALLINT len) {
  // A negative length reads as 0; a length past the buffer is cut, so a 1500-character message in
  // a 1024-unit buffer yields 1023 characters.
  return FromWide(buf, std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)), N - 1));
}

struct DiagRecord {
  std::string state;
  SQLINTEGER native = 0;
  std::string message;
};

std::vector<DiagRecord> Diagnostics(SQLSMALLINT type, SQLHANDLE h) {
  std::vector<DiagRecord> recs;
  // At most 16 records are read; the first SQL_NO_DATA or failure ends the list.
  for (SQLSMALLINT i = 1; i <= 16; ++i) {
    SQLWCHAR state[6] = {0};
    SQLWCHAR msg[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, h, i, state, &native, msg,
                                  static_cast<SQLSMALLINT>(std::size(msg)), &len);
    if (rc == SQL_NO_DATA || !SQL_SUCCEEDED(rc)) break;
    DiagRecord r;
    // The SQLSTATE is always five characters; the sixth slot holds the driver's terminator.
    r.state = FromWide(state, 5);
    r.native = native;
    r.message = FromWideBuffer(msg, len);
    recs.push_back(std::move(r));
  }
  return recs;
}

bool LostConnection(std::string_view state, int64_t native) {
  // 08xxx: connection exceptions. FreeTDS: 20004 read failed, 20006 write
  // failed, 20017 unexpected EOF, 20047 dead connection.
  return state.starts_with("08") || native == 20004 || native == 20006 || native == 20017 ||
         native == 20047;
}

Error MakeOdbcError(std::string_view op, const std::vector<DiagRecord>& recs) {
  // Without records the error has no SQLSTATE and no number, so IsConnectionError never treats it
  // as a lost connection.
  if (recs.empty()) return Error("odbc.Error", fmt::format("{}: unknown ODBC failure", op));
  // The first record that is not a mere warning carries the SQLSTATE and the
  // native error of the failure.
  const DiagRecord* primary = &recs[0];
  for (const auto& r : recs) {
    if (!r.state.starts_with("01")) {
      primary = &r;
      break;
    }
  }
  std::string msg(op);
  msg += ": ";
  // Every record, warnings included, goes into the message, joined by "; ", e.g. "SQLExecDirect:
  // boom (SQLSTATE 42000, native error 50000); ...".
  for (size_t i = 0; i < recs.size(); ++i) {
    if (i > 0) msg += "; ";
    msg += fmt::format("{} (SQLSTATE {}, native error {})", recs[i].message, recs[i].state,
                       recs[i].native);
  }
  Error e("odbc.Error", msg, primary->state);
  // A native error of 0 leaves the number unset; IsConnectionError then reads it as 0.
  if (primary->native != 0) e.WithNumber(primary->native);
  return e;
}

class OdbcEnv {
 public:
  // The function-local static is built once even under concurrent first calls; a failed allocation
  // is kept, so every later call returns the same error.
  static Result<SQLHENV> Get() {
    static OdbcEnv* env = new OdbcEnv();  // lives until exit, like the driver manager
    if (env->env_ == SQL_NULL_HENV)
      return Error("odbc.Error", "cannot allocate an ODBC environment");
    return env->env_;
  }

 private:
  OdbcEnv() {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_))) {
      env_ = SQL_NULL_HENV;
      return;
    }
    // Declares ODBC 3 behaviour before any connection handle is allocated from this environment;
    // the result of the call is not checked.
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  }
  SQLHENV env_ = SQL_NULL_HENV;
};

class OdbcConn;

// One bound parameter; its buffers must stay put until the statement ends.
struct ParamBuffer {
  // The defaults describe wide text, so a null Value is bound as a WVARCHAR whose indicator says
  // SQL_NULL_DATA.
  SQLSMALLINT c_type = SQL_C_WCHAR;
  SQLSMALLINT sql_type = SQL_WVARCHAR;
  SQLULEN column_size = 1;
  SQLSMALLINT digits = 0;
  SQLLEN indicator = 0;
  int64_t i = 0;
  double d = 0;
  SQL_TIMESTAMP_STRUCT ts{};
  std::vector<uint8_t> bytes;
  WString text;
};

void FillParam(const Value& v, ParamBuffer& p) {
  if (IsNull(v)) {
    p.indicator = SQL_NULL_DATA;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    p.c_type = SQL_C_SBIGINT;
    p.sql_type = SQL_BIGINT;
    p.column_size = 19;
    p.i = *i;
  } else if (auto* d = std::get_if<double>(&v)) {
    p.c_type = SQL_C_DOUBLE;
    p.sql_type = SQL_DOUBLE;
    p.column_size = 15;
    p.d = *d;
  } else if (auto* s = std::get_if<std::string>(&v)) {
    p.text = ToWide(*s);
    // The size counts UTF-16 units and is at least 1, so an empty string binds with size 1 and
    // indicator 0.
    p.column_size = std::max<SQLULEN>(1, p.text.size());
    // A text of 5000 units goes as SQL_WLONGVARCHAR; 4000 or fewer stay SQL_WVARCHAR.
    if (p.text.size() > 4000) p.sql_type = SQL_WLONGVARCHAR;
    // The indicator is in bytes, not characters.
    p.indicator = static_cast<SQLLEN>(p.text.size() * sizeof(SQLWCHAR));
  } else if (auto* b = std::get_if<Bytes>(&v)) {
    p.c_type = SQL_C_BINARY;
    // Binary data over 8000 bytes is sent as SQL_LONGVARBINARY.
    p.sql_type = b->size() > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
    p.bytes = *b;
    p.column_size = std::max<SQLULEN>(1, b->size());
    p.indicator = static_cast<SQLLEN>(b->size());
  } else if (auto* t = std::get_if<Timestamp>(&v)) {
    // FreeTDS sends datetime2 at TDS 7.4; give it the full precision.
    p.c_type = SQL_C_TYPE_TIMESTAMP;
    p.sql_type = SQL_TYPE_TIMESTAMP;
    p.column_size = 27;
    p.digits = 7;
    p.ts.year = static_cast<SQLSMALLINT>(t->year);
    p.ts.month = static_cast<SQLUSMALLINT>(t->month);
    p.ts.day = static_cast<SQLUSMALLINT>(t->day);
    p.ts.hour = static_cast<SQLUSMALLINT>(t->hour);
    p.ts.minute = static_cast<SQLUSMALLINT>(t->minute);
    p.ts.second = static_cast<SQLUSMALLINT>(t->second);
    // datetime2 keeps 100 ns; finer digits would be a truncation error.
    p.ts.fraction = static_cast<SQLUINTEGER>(t->nanos / 100 * 100);
  }
}

// Returns a pointer into the ParamBuffer itself, which the driver keeps until the statement ends,
// so the buffer must not move after binding.
SQLPOINTER ParamData(ParamBuffer& p, SQLLEN& buffer_len) {
  switch (p.c_type) {
    case SQL_C_SBIGINT:
      buffer_len = sizeof(p.i);
      return &p.i;
    case SQL_C_DOUBLE:
      buffer_len = sizeof(p.d);
      return &p.d;
    case SQL_C_TYPE_TIMESTAMP:
      buffer_len = sizeof(p.ts);
      return &p.ts;
    case SQL_C_BINARY:
      buffer_len = static_cast<SQLLEN>(p.bytes.size());
      // An empty vector may give a null data pointer, so a pointer to an unused field is passed
      // instead with length 0.
      return p.bytes.empty() ? static_cast<SQLPOINTER>(&p.i) : p.bytes.data();
    default:
      buffer_len = static_cast<SQLLEN>(p.text.size() * sizeof(SQLWCHAR));
      return p.text.empty() ? static_cast<SQLPOINTER>(&p.i) : p.text.data();
  }
}

enum class Fetch { kInt, kDouble, kTimestamp, kBinary, kAscii, kWide };

// Maps a described SQL type to the way its value is read; DECIMAL and NUMERIC are read as narrow
// text, so they arrive as strings of digits rather than doubles.
Fetch FetchKind(SQLSMALLINT t) {
  switch (t) {
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIGINT:
    case SQL_BIT:
      return Fetch::kInt;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return Fetch::kDouble;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_DATE:
      return Fetch::kTimestamp;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return Fetch::kBinary;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      return Fetch::kAscii;
    default:  // texts, GUIDs, sql_variant, xml, time, datetimeoffset
      return Fetch::kWide;
  }
}

class OdbcRows final : public Rows {
 public:
  explicit OdbcRows(OdbcConn* conn) : conn_(conn) {}
  // Destruction closes the statement and drops the registration with the canceller, discarding any
  // close error.
  ~OdbcRows() override { (void)Close(); }

  const std::vector<ColumnInfo>& Columns() const override { return columns_; }
  bool Next() override;
  const Value& Get(size_t i) const override { return values_.at(i); }
  Status Err() const override { return err_; }
  Status Close() override;

  // Set up by OdbcConn::Query.
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  std::shared_ptr<StatementCanceller> canceller_;
  uint64_t cancel_id_ = 0;
  std::vector<ParamBuffer> params_;
  std::vector<ColumnInfo> columns_;

 protected:
  bool HasRow() const override { return has_row_; }

 private:
  Status FetchColumn(size_t i);
  Result<std::optional<std::string>> GetLong(SQLUSMALLINT col, SQLSMALLINT c_type, size_t term);
  Error Fail(std::string_view op);

  OdbcConn* conn_;
  std::vector<Value> values_;
  Status err_;
  bool done_ = false;
  bool has_row_ = false;
};

class OdbcConn final : public Conn {
 public:
  explicit OdbcConn(SQLHDBC dbc) : dbc_(dbc) {}
  ~OdbcConn() override {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }

  Result<std::unique_ptr<Rows>> Query(std::string_view query, const std::vector<Value>& args,
                                      const QueryOptions& options) override;
  Status Ping() override;
  bool Broken() const override { return broken_; }

  // The error of a failed call `op` on handle `h` (of this connection),
  // after recording what it says about the connection.
  Error Fail(SQLSMALLINT type, SQLHANDLE h, std::string_view op) {
    auto recs = Diagnostics(type, h);
    for (const auto& r : recs) {
      if (LostConnection(r.state, r.native)) broken_ = true;
    }
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (SQL_SUCCEEDED(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
        dead == SQL_CD_TRUE) {
      broken_ = true;
    }
    return MakeOdbcError(op, recs);
  }

 private:
  SQLHDBC dbc_;
  bool broken_ = false;
};

Error OdbcRows::Fail(std::string_view op) { return conn_->Fail(SQL_HANDLE_STMT, stmt_, op); }

bool OdbcRows::Next() {
  has_row_ = false;
  if (done_ || stmt_ == SQL_NULL_HSTMT) return false;
  // A statement that produced no result with columns yields no rows and never calls SQLFetch.
  if (columns_.empty()) {
    done_ = true;
    return false;
  }
  SQLRETURN rc = SQLFetch(stmt_);
  if (rc == SQL_NO_DATA) {
    done_ = true;
    // An error raised after the last row arrives with the next result.
    SQLRETURN more = SQLMoreResults(stmt_);
    // Only SQL_ERROR is kept; other returns of SQLMoreResults, including further results, are
    // ignored here.
    if (more == SQL_ERROR) err_ = Fail("SQLMoreResults");
    return false;
  }
  if (!SQL_SUCCEEDED(rc)) {
    done_ = true;
    err_ = Fail("SQLFetch");
    return false;
  }
  // Every column starts as a null Value, so a NULL indicator only has to leave its slot alone.
  values_.assign(columns_.size(), Value());
  for (size_t i = 0; i < columns_.size(); ++i) {
    Status s = FetchColumn(i);
    // A column that cannot be read ends iteration; the error goes to Err and the row is not
    // reported.
    if (!s.ok()) {
      done_ = true;
      err_ = s;
      return false;
    }
  }
  has_row_ = true;
  return true;
}

// Reads one column in pieces: `term` is the terminator size the driver adds for this C type (0 for
// binary, 1 for narrow text, sizeof(SQLWCHAR) for wide).
Result<std::optional<std::string>> OdbcRows::GetLong(SQLUSMALLINT col, SQLSMALLINT c_type,
                                                     size_t term) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc =
        SQLGetData(stmt_, col, c_type, buf.data(), static_cast<SQLLEN>(buf.size()), &ind);
    // SQL_NO_DATA ends the loop with what has been read so far.
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) return Fail("SQLGetData");
    // An empty optional tells a NULL column apart from an empty value.
    if (ind == SQL_NULL_DATA) return std::optional<std::string>();
    size_t room = buf.size() - term;
    // A driver that cannot tell the total (SQL_NO_TOTAL) is read piece after piece at the same
    // buffer size.
    bool truncated = ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > room;
    if (rc == SQL_SUCCESS_WITH_INFO && truncated) {
      out.append(buf.data(), room);
      if (ind != SQL_NO_TOTAL) {
        // The driver told the size of the rest: fetch it in one more call.
        size_t rest = static_cast<size_t>(ind) - room;
        // With 64 KiB, term 2 and ind 200000: room is 65534, rest 134466, the buffer grows to
        // 134470, and the next call returns the rest and ends the loop.
        buf.resize(std::max(buf.size(), rest + term + 2));
      }
      continue;
    }
    out.append(buf.data(), std::min(static_cast<size_t>(ind), room));
    break;
  }
  return std::optional<std::string>(std::move(out));
}

Status OdbcRows::FetchColumn(size_t i) {
  // ODBC numbers columns from 1.
  const auto col = static_cast<SQLUSMALLINT>(i + 1);
  SQLLEN ind = 0;
  switch (FetchKind(static_cast<SQLSMALLINT>(columns_[i].odbc_type))) {
    case Fetch::kInt: {
      SQLBIGINT v = 0;
      if (!SQL_SUCCEEDED(SQLGetData(stmt_, col, SQL_C_SBIGINT, &v, sizeof(v), &ind))) {
        return Fail("SQLGetData");
      }
      if (ind != SQL_NULL_DATA) values_[i] = static_cast<int64_t>(v);
      return Status::Ok();
    }
    case Fetch::kDouble: {
      double v = 0;
      if (!SQL_SUCCEEDED(SQLGetData(stmt_, col, SQL_C_DOUBLE, &v, sizeof(v), &ind))) {
        return Fail("SQLGetData");
      }
      if (ind != SQL_NULL_DATA) values_[i] = v;
      return Status::Ok();
    }
    case Fetch::kTimestamp: {
      SQL_TIMESTAMP_STRUCT ts{};
      if (!SQL_SUCCEEDED(SQLGetData(stmt_, col, SQL_C_TYPE_TIMESTAMP, &ts, sizeof(ts), &ind))) {
        return Fail("SQLGetData");
      }
      if (ind != SQL_NULL_DATA) {
        values_[i] = Timestamp{ts.year,
                               ts.month,
                               ts.day,
                               ts.hour,
                               ts.minute,
                               ts.second,
                               static_cast<int>(ts.fraction)};
      }
      return Status::Ok();
    }
    case Fetch::kBinary: {
      auto r = GetLong(col, SQL_C_BINARY, 0);
      if (!r) return r.error();
      if (*r) values_[i] = Bytes((*r)->begin(), (*r)->end());
      return Status::Ok();
    }
    case Fetch::kAscii: {
      auto r = GetLong(col, SQL_C_CHAR, 1);
      if (!r) return r.error();
      if (*r) values_[i] = std::move(**r);
      return Status::Ok();
    }
    case Fetch::kWide: {
      auto r = GetLong(col, SQL_C_WCHAR, sizeof(SQLWCHAR));
      if (!r) return r.error();
      if (*r) {
        const std::string& raw = **r;
        // The raw bytes are reinterpreted as UTF-16 units; an odd trailing byte is dropped.
        WString w(raw.size() / sizeof(SQLWCHAR));
        if (!w.empty()) std::memcpy(w.data(), raw.data(), w.size() * sizeof(SQLWCHAR));
        values_[i] = FromWide(w.data(), w.size());
      }
      return Status::Ok();
    }
  }
  return Status::Ok();
}

Status OdbcRows::Close() {
  has_row_ = false;
  // Unregistering first means a later cancel cannot reach this statement handle once it is freed.
  if (canceller_) {
    canceller_->Unregister(cancel_id_);
    canceller_.reset();
  }
  // A second Close finds no statement and returns Ok.
  if (stmt_ == SQL_NULL_HSTMT) return Status::Ok();
  // Freeing a statement with unread results makes FreeTDS cancel it
  // (ATTENTION) and wait for the server's acknowledgement.
  Status s;
  SQLRETURN rc = SQLFreeStmt(stmt_, SQL_CLOSE);
  if (!SQL_SUCCEEDED(rc)) s = Fail("SQLFreeStmt");
  // The handle is freed even when the close failed, and the error is still returned.
  SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
  stmt_ = SQL_NULL_HSTMT;
  done_ = true;
  return s;
}

Result<std::unique_ptr<Rows>> OdbcConn::Query(std::string_view query,
                                              const std::vector<Value>& args,
                                              const QueryOptions& options) {
  // The translated text carries driver markers; marker i+1 takes the argument args[tr.bind[i]].
  ZV_ASSIGN_OR_RETURN(TranslatedStatement tr, TranslateParameters(query, args.size()));
  // The rows object takes the statement handle at once, so any early return below frees the handle
  // through its destructor.
  auto rows = std::make_unique<OdbcRows>(this);
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) {
    Error e = Fail(SQL_HANDLE_DBC, dbc_, "SQLAllocHandle");
    // A connection that cannot even make a statement is of no further use.
    broken_ = true;
    return e;
  }
  rows->stmt_ = stmt;
  if (options.canceller) {
    // SQLCancel may be called from another thread while this one waits in
    // the driver; FreeTDS then sends ATTENTION and the wait ends with HY008.
    rows->canceller_ = options.canceller;
    // The callback captures the handle, not the rows object; a zero id means the canceller refused
    // the registration, and the statement is not run.
    rows->cancel_id_ = options.canceller->Register([stmt] { SQLCancel(stmt); });
    if (rows->cancel_id_ == 0) return CancelledError();
  }
  // The attribute counts seconds; a zero or negative timeout leaves the driver's default.
  if (options.timeout.count() > 0) {
    SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(options.timeout.count())),
                   0);
  }
  // Sized once before binding, so the elements never move while the driver holds pointers into
  // them.
  rows->params_.resize(tr.bind.size());
  for (size_t i = 0; i < tr.bind.size(); ++i) {
    ParamBuffer& p = rows->params_[i];
    FillParam(args[tr.bind[i]], p);
    SQLLEN buffer_len = 0;
    SQLPOINTER data = ParamData(p, buffer_len);
    SQLRETURN rc =
        SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, p.c_type,
                         p.sql_type, p.column_size, p.digits, data, buffer_len, &p.indicator);
    if (!SQL_SUCCEEDED(rc)) {
      // Read straight from the diagnostics, so a failed bind does not mark the connection broken.
      return MakeOdbcError("SQLBindParameter", Diagnostics(SQL_HANDLE_STMT, stmt));
    }
  }
  WString text = ToWide(tr.text);
  // The terminator is added although the length passed excludes it.
  text.push_back(0);
  SQLRETURN rc = SQLExecDirectW(stmt, text.data(), static_cast<SQLINTEGER>(text.size() - 1));
  // SQL_NO_DATA from execution returns a result set without columns, whose Next returns false at
  // once.
  if (rc == SQL_NO_DATA) return std::unique_ptr<Rows>(std::move(rows));
  if (!SQL_SUCCEEDED(rc)) {
    return Fail(SQL_HANDLE_STMT, stmt, "SQLExecDirect");
  }
  // Skip leading results without columns (row counts of SET and the like).
  for (;;) {
    SQLSMALLINT ncols = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(stmt, &ncols))) {
      return Fail(SQL_HANDLE_STMT, stmt, "SQLNumResultCols");
    }
    // The first result with columns stops the scan; its descriptions become the columns that Next
    // reads.
    if (ncols > 0) {
      for (SQLSMALLINT c = 1; c <= ncols; ++c) {
        SQLWCHAR name[256] = {0};
        SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        if (!SQL_SUCCEEDED(SQLDescribeColW(stmt, static_cast<SQLUSMALLINT>(c), name,
                                           static_cast<SQLSMALLINT>(std::size(name)), &name_len,
                                           &type, &size, &digits, &nullable))) {
          return Fail(SQL_HANDLE_STMT, stmt, "SQLDescribeCol");
        }
        ColumnInfo info;
        info.name = FromWideBuffer(name, name_len);
        info.odbc_type = type;
        // SQL_NULLABLE_UNKNOWN counts as nullable.
        info.nullable = nullable != SQL_NO_NULLS;
        rows->columns_.push_back(std::move(info));
      }
      break;
    }
    rc = SQLMoreResults(stmt);
    // If every result lacked columns, the rows object is returned with no columns.
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) {
      return Fail(SQL_HANDLE_STMT, stmt, "SQLMoreResults");
    }
  }
  return std::unique_ptr<Rows>(std::move(rows));
}

Status OdbcConn::Ping() {
  // A full round trip: the statement runs, its rows are drained so a late error can surface, and
  // the statement is closed.
  auto rows = Query("SELECT 1", {}, {});
  if (!rows) return rows.error();
  while ((*rows)->Next()) {
  }
  Status err = (*rows)->Err();
  Status closed = (*rows)->Close();
  // An iteration error is reported before a close error.
  if (!err.ok()) return err;
  return closed;
}

// The private freetds.conf: one section per (host, port, CA file).
class FreeTdsConf {
 public:
  static FreeTdsConf& Get() {
    static FreeTdsConf* conf = new FreeTdsConf();  // lives until exit, like the environment
    return *conf;
  }

  Status Prepare() {
    std::lock_guard<std::mutex> lk(mu_);
    return PrepareLocked();
  }

  // The section for these parameters, written to the file if it is new.
  Result<std::string> Section(const ConnParams& p) {
    std::lock_guard<std::mutex> lk(mu_);
    ZV_RETURN_IF_ERROR(PrepareLocked());
    // The name is a hash of host, port and CA file joined by newlines, so the same three values
    // always reuse one section.
    std::string name =
        "zv-" + IDHex(IDFromString(fmt::format("{}\n{}\n{}", p.host, p.port, p.ca_file)));
    if (sections_.count(name)) return name;
    ZV_ASSIGN_OR_RETURN(std::string ca_file, CaFileLinkLocked(p.ca_file));
    sections_[name] = fmt::format(
        "[{}]\n\thost = {}\n\tport = {}\n\ttds version = 7.4\n\tencryption = require\n"
        "\tca file = {}\n\tcheck certificate hostname = yes\n",
        name, p.host, p.port, ca_file);
    std::string text;
    // The whole file is rewritten from every known section, in the map's name order.
    for (const auto& [n, body] : sections_) text += body;
    // Replace the file whole, so a concurrent connect reads an old or a new
    // version, never half of one.
    std::string tmp = path_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Errorf("cannot write {}: {}", tmp, std::strerror(errno));
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
      // Forgetting the section on failure lets the next call write it again.
      sections_.erase(name);
      return Errorf("cannot write {}: {}", path_, std::strerror(errno));
    }
    return name;
  }

 private:
  // Whether freetds.conf can name `path` as it is: its values end at '#' or
  // ';', runs of blanks fold into one, and a line holds at most 255 bytes.
  static bool ConfSafe(std::string_view path) {
    // For example, a path with a space or a '#' is refused, as is one longer than 160 bytes.
    return !path.empty() && path.size() <= 160 &&
           std::none_of(path.begin(), path.end(), [](char c) {
             auto u = static_cast<unsigned char>(c);
             return u <= 0x20 || u == 0x7F || c == '#' || c == ';';
           });
  }

  // The name under which freetds.conf reaches `ca_file`: a link of a plain
  // name in the private directory, so that any path works ("system", the
  // system's roots, as it is).
  Result<std::string> CaFileLinkLocked(const std::string& ca_file) {
    // "system" goes to freetds.conf as it is, with no link.
    if (ca_file == "system") return ca_file;
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::absolute(ca_file, ec);
    if (ec) return Errorf("cannot resolve the CA file path: {}", ec.message());
    // The link's name is a hash of the absolute path, so one file always gets one link.
    std::string link = fmt::format("{}/ca-{}.pem", dir_, IDHex(IDFromString(target.native())));
    if (links_.count(link)) return link;
    std::string tmp = link + ".tmp";
    ::unlink(tmp.c_str());
    // The rename replaces an existing link in one step.
    if (::symlink(target.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link.c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return Errorf("cannot link the CA file into {}: {}", dir_, std::strerror(err));
    }
    links_.insert(link);
    return link;
  }

  Status PrepareLocked() {
    // Runs once; after success every call returns Ok at once.
    if (!path_.empty()) return Status::Ok();
    const char* tmpdir = std::getenv("TMPDIR");
    // The directory's name appears in freetds.conf (the CA file links).
    std::string templ = fmt::format("{}/zv-freetds-XXXXXX",
                                    tmpdir != nullptr && ConfSafe(tmpdir) ? tmpdir : "/tmp");
    if (::mkdtemp(templ.data()) == nullptr) {
      return Errorf("cannot create a directory for freetds.conf: {}", std::strerror(errno));
    }
    std::string path = templ + "/freetds.conf";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Errorf("cannot create {}: {}", path, std::strerror(errno));
    ::close(fd);
    // The variable is process-wide; FreeTDS finds the private file through it.
    if (::setenv("FREETDSCONF", path.c_str(), 1) != 0) {
      return Errorf("cannot set FREETDSCONF: {}", std::strerror(errno));
    }
    path_ = std::move(path);
    dir_ = std::move(templ);
    // At exit the links, the file and the directory are removed under the lock.
    std::atexit([] {
      FreeTdsConf& c = Get();
      std::lock_guard<std::mutex> lk(c.mu_);
      for (const std::string& link : c.links_) ::unlink(link.c_str());
      ::unlink(c.path_.c_str());
      ::rmdir(c.dir_.c_str());
    });
    return Status::Ok();
  }

  std::mutex mu_;
  std::string path_;                             // guarded by mu_; set once
  std::string dir_;                              // guarded by mu_; set once
  std::map<std::string, std::string> sections_;  // guarded by mu_
  std::set<std::string> links_;                  // guarded by mu_; CA file links
};

class OdbcConnector final : public Connector {
 public:
  OdbcConnector(std::string conn_str, ConnParams params)
      : conn_str_(std::move(conn_str)), params_(std::move(params)) {}

  Result<std::unique_ptr<Conn>> Connect() override {
    ZV_ASSIGN_OR_RETURN(SQLHENV env, OdbcEnv::Get());
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
      return MakeOdbcError("SQLAllocHandle", Diagnostics(SQL_HANDLE_ENV, env));
    }
    // The login timeout is passed as the count of params_.login_timeout; the result of the call is
    // not checked.
    SQLSetConnectAttr(
        dbc, SQL_ATTR_LOGIN_TIMEOUT,
        reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(params_.login_timeout.count())), 0);
    WString cs = ToWide(conn_str_);
    cs.push_back(0);
    SQLRETURN rc =
        SQLDriverConnectW(dbc, nullptr, cs.data(), static_cast<SQLSMALLINT>(cs.size() - 1), nullptr,
                          0, nullptr, SQL_DRIVER_NOPROMPT);
    std::fill(cs.begin(), cs.end(), 0);  // the copy held the password
    if (!SQL_SUCCEEDED(rc)) {
      auto recs = Diagnostics(SQL_HANDLE_DBC, dbc);
      // The diagnostics are read before the handle is freed, since they live on it.
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      // The error names host and port, never the connection string.
      return MakeOdbcError(fmt::format("connecting to {}:{}", params_.host, params_.port), recs);
    }
    return std::unique_ptr<Conn>(std::make_unique<OdbcConn>(dbc));
  }

 private:
  std::string conn_str_;
  ConnParams params_;
};

}  // namespace

bool IsConnectionError(const Error& e) {
  // Applies the live test for a lost connection to a stored error's SQLSTATE and number; an error
  // with no number counts as native 0.
  return e.type() == "odbc.Error" && LostConnection(e.code(), e.number().value_or(0));
}

Status PrepareDriverEnvironment() { return FreeTdsConf::Get().Prepare(); }

Result<std::unique_ptr<Connector>> NewOdbcConnector(const ConnParams& params) {
  ZV_RETURN_IF_ERROR(ValidateConnParams(params));
  std::string section;
  // A section is made only when a CA file is given and IsMicrosoftDriver rejects the driver;
  // otherwise the section name stays empty.
  if (!params.ca_file.empty() && !IsMicrosoftDriver(params.driver)) {
    ZV_ASSIGN_OR_RETURN(section, FreeTdsConf::Get().Section(params));
  }
  ZV_ASSIGN_OR_RETURN(std::string cs, ConnectionString(params, section));
  return std::unique_ptr<Connector>(std::make_unique<OdbcConnector>(std::move(cs), params));
}

Result<std::unique_ptr<Pool>> OpenPool(const ConnParams& params, PoolOptions options) {
  ZV_ASSIGN_OR_RETURN(auto connector, NewOdbcConnector(params));
  // The pool takes ownership of the connector and calls it for each new connection.
  return std::make_unique<Pool>(std::move(connector), options);
}

}  // namespace zv::db

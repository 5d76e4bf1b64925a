// Error values: zv::Error, zv::Status and zv::Result<T>.
//
// Ordinary failures travel as values; exceptions are reserved for panics.
// An Error answers the two questions the agent asks of errors: a type name
// for log lines that print an error's type (e.g. "odbc.Error") and an
// optional code (an AWS error code, or a SQL Server error number) used to
// de-duplicate repeated errors. The member names follow std::expected so a
// later switch is a rename. All types are plain values, safe to copy between
// threads.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zv {

class Error {
 public:
  Error() = default;
  // `type` names the kind of error ("net.OpError"); `message` is the text
  // printed for it; `code` is optional (empty when the error has none).
  Error(std::string type, std::string message, std::string code = {})
      : type_(std::move(type)), message_(std::move(message)), code_(std::move(code)) {}

  const std::string& type() const { return type_; }
  const std::string& message() const { return message_; }
  // An AWS-style error code, the SQLSTATE of a database error, or empty.
  const std::string& code() const { return code_; }
  // A SQL Server error number, when the error came from the server.
  std::optional<int64_t> number() const { return number_; }

  Error& WithNumber(int64_t n) {
    number_ = n;
    return *this;
  }
  Error& WithCode(std::string c) {
    code_ = std::move(c);
    return *this;
  }
  // Prefixes the message ("context: message"), keeping type and code.
  Error Wrap(std::string_view context) const {
    Error e = *this;
    e.message_ = fmt::format("{}: {}", context, message_);
    return e;
  }

  bool operator==(const Error&) const = default;

 private:
  std::string type_;
  std::string message_;
  std::string code_;
  std::optional<int64_t> number_;
};

// A generic error with the type name "errors.errorString".
inline Error MakeError(std::string message) {
  return Error("errors.errorString", std::move(message));
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return MakeError(fmt::format(f, std::forward<Args>(args)...));
}

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : error_(std::move(e)) {}  // NOLINT: implicit like std::unexpected

  static Status Ok() { return Status(); }
  bool ok() const { return !error_.has_value(); }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }
  // Only valid when !ok().
  const Error& error() const { return *error_; }
  // The error's text, or empty when ok.
  std::string message() const { return error_ ? error_->message() : std::string(); }
  void IgnoreError() const {}

 private:
  std::optional<Error> error_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT
  // Converts a failed Status; converting an ok Status is a programming error.
  Result(const Status& s) : v_(std::in_place_index<1>, s.error()) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  bool ok() const { return has_value(); }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T value_or(T other) const { return has_value() ? std::get<0>(v_) : std::move(other); }
  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return has_value() ? Status() : Status(error()); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace zv

template <>
struct fmt::formatter<zv::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zv::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

#define ZV_STATUS_CONCAT_INNER_(a, b) a##b
#define ZV_STATUS_CONCAT_(a, b) ZV_STATUS_CONCAT_INNER_(a, b)

// Returns the error of a Status or Result expression from the current function.
#define ZV_RETURN_IF_ERROR(expr)                                    \
  do {                                                              \
    auto zv_status_tmp_ = (expr);                                   \
    if (!zv_status_tmp_.has_value()) return zv_status_tmp_.error(); \
  } while (0)

// ZV_ASSIGN_OR_RETURN(auto x, Compute()); binds the value or returns the error.
#define ZV_ASSIGN_OR_RETURN(lhs, expr)                      \
  auto ZV_STATUS_CONCAT_(zv_result_, __LINE__) = (expr);    \
  if (!ZV_STATUS_CONCAT_(zv_result_, __LINE__).has_value()) \
    return ZV_STATUS_CONCAT_(zv_result_, __LINE__).error(); \
  lhs = std::move(ZV_STATUS_CONCAT_(zv_result_, __LINE__)).value()

// The process-wide leveled logger.
//
// Every line is "[LEVEL] msg", or "[LEVEL] pid[N] msg" while the current
// level is INFO or more verbose, handed to one line logger that adds the
// local date and time ("YYYY/MM/DD hh:mm:ss "), the caller's "file:line: "
// at the SOURCE level, and a final line feed. The line logger writes to
// standard error at first; start-up may move it to a rotated log file or to
// the system log (which stamps lines itself, so the date is left out there).
//
// Thread-safe: any thread may log; lines are written whole, one at a time.
// The level is read without locking. Redirection (UseLogfile, UseSyslog,
// UseStderr) is meant for start-up but is safe at any time.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "base/status.h"
#include "log/logfile.h"

namespace zv::log {

// The caller's position, taken by default arguments of the logging calls.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// Clang before 15 cannot use libstdc++'s std::source_location; the same
// builtins give the same call-site positions.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.function_ = function;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

enum Level : int {
  kDisabled = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,
};

// "DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE";
// "LogLevel(N)" for any other value.
std::string LevelName(int level);
// Clamps to 0..7; 7 stores DEBUG and turns on the "file:line: " prefix, any
// other value turns it off.
void SetLevel(int level);
// The current level (never 7), read without locking.
int GetLevel();
// GetLevel() >= level.
bool Enabled(int level);

namespace internal {

using RuntimeFormat = decltype(fmt::runtime(std::string_view()));

// A format string together with the position of the call that passed it.
template <typename... A>
struct FormatLoc {
  template <typename S,
            std::enable_if_t<std::is_convertible_v<const S&, std::string_view>, int> = 0>
  FMT_CONSTEVAL FormatLoc(const S& s,  // NOLINT: implicit so that callers pass a literal
                          SourceLocation l = SourceLocation::current())
      : fmt(s), loc(l) {}
  FormatLoc(RuntimeFormat s,  // NOLINT
            SourceLocation l = SourceLocation::current())
      : fmt(s), loc(l) {}

  fmt::format_string<A...> fmt;
  SourceLocation loc;
};

// One operand of the Print/Println forms, printed on demand with "{}".
struct Operand {
  const void* value;
  void (*append)(std::string& out, const void* value);
  bool is_text;  // texts are joined without spaces by the Print forms
};

template <typename T>
void AppendOperand(std::string& out, const void* value) {
  const T& v = *static_cast<const T*>(value);
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append(std::string_view(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

template <typename T>
Operand MakeOperand(const T& v) {
  return Operand{&v, &AppendOperand<T>, std::is_convertible_v<const T&, std::string_view>};
}

// The first operand also carries the caller's position.
struct FirstOperand {
  template <typename T>
  FirstOperand(const T& v,  // NOLINT: implicit so that callers pass plain values
               SourceLocation l = SourceLocation::current())
      : op(MakeOperand(v)), loc(l) {}
  Operand op;
  SourceLocation loc;
};

// Println: operands separated by single spaces.
std::string JoinLn(std::initializer_list<Operand> ops);
// Print: a space only between two operands that are both not texts.
std::string JoinPrint(std::initializer_list<Operand> ops);

// Writes msg with `level`'s label (the caller checked the level).
void Emit(int level, std::string_view msg, const SourceLocation& loc);
// The FATAL line unless logging is disabled, then exit status 1.
[[noreturn]] void EmitFatal(std::string_view msg, const SourceLocation& loc);
// The FATAL line when the level is above FATAL, then a zv::Panic.
[[noreturn]] void EmitPanic(std::string msg, const SourceLocation& loc);

}  // namespace internal

// The three families below differ only in level and in how the message is
// made: ...f formats with fmt ("{}" placeholders), ...ln joins operands with
// spaces, the plain form joins them with spaces only between two non-texts.

#define ZV_LOG_DEFINE_LEVEL_FUNCS_(Name, level)                                                  \
  template <typename... A>                                                                       \
  void Name##f(internal::FormatLoc<std::type_identity_t<A>...> f, A&&... a) {                    \
    if (Enabled(level)) internal::Emit(level, fmt::format(f.fmt, std::forward<A>(a)...), f.loc); \
  }                                                                                              \
  template <typename... A>                                                                       \
  void Name##ln(internal::FirstOperand first, const A&... rest) {                                \
    if (Enabled(level))                                                                          \
      internal::Emit(level, internal::JoinLn({first.op, internal::MakeOperand(rest)...}),        \
                     first.loc);                                                                 \
  }                                                                                              \
  inline void Name##ln(SourceLocation loc = SourceLocation::current()) {                         \
    if (Enabled(level)) internal::Emit(level, "", loc);                                          \
  }                                                                                              \
  template <typename... A>                                                                       \
  void Name(internal::FirstOperand first, const A&... rest) {                                    \
    if (Enabled(level))                                                                          \
      internal::Emit(level, internal::JoinPrint({first.op, internal::MakeOperand(rest)...}),     \
                     first.loc);                                                                 \
  }

// Printf/Println/Print: INFO. Warnf/Warnln/Warn: WARN. Debugf/Debugln/Debug: DEBUG.
ZV_LOG_DEFINE_LEVEL_FUNCS_(Print, kInfo)
ZV_LOG_DEFINE_LEVEL_FUNCS_(Warn, kWarn)
ZV_LOG_DEFINE_LEVEL_FUNCS_(Debug, kDebug)
#undef ZV_LOG_DEFINE_LEVEL_FUNCS_

// The FATAL line (unless the level is DISABLED), then the process exits with
// status 1 without running static destructors.
template <typename... A>
[[noreturn]] void Fatalf(internal::FormatLoc<std::type_identity_t<A>...> f, A&&... a) {
  internal::EmitFatal(fmt::format(f.fmt, std::forward<A>(a)...), f.loc);
}
template <typename... A>
[[noreturn]] void Fatalln(internal::FirstOperand first, const A&... rest) {
  internal::EmitFatal(internal::JoinLn({first.op, internal::MakeOperand(rest)...}), first.loc);
}
template <typename... A>
[[noreturn]] void Fatal(internal::FirstOperand first, const A&... rest) {
  internal::EmitFatal(internal::JoinPrint({first.op, internal::MakeOperand(rest)...}), first.loc);
}

// The FATAL line when the level is above FATAL, then throws zv::Panic with
// the message.
template <typename... A>
[[noreturn]] void Panicf(internal::FormatLoc<std::type_identity_t<A>...> f, A&&... a) {
  internal::EmitPanic(fmt::format(f.fmt, std::forward<A>(a)...), f.loc);
}
template <typename... A>
[[noreturn]] void Panicln(internal::FirstOperand first, const A&... rest) {
  internal::EmitPanic(internal::JoinLn({first.op, internal::MakeOperand(rest)...}), first.loc);
}
template <typename... A>
[[noreturn]] void Panic(internal::FirstOperand first, const A&... rest) {
  internal::EmitPanic(internal::JoinPrint({first.op, internal::MakeOperand(rest)...}), first.loc);
}

// Writes msg with the label of `level` when 1 <= level <= GetLevel().
void Write(int level, std::string_view msg, SourceLocation loc = SourceLocation::current());
// Hands text to the line logger as it is (it adds the prefixes and the line
// feed); no level check.
void Output(std::string_view text, SourceLocation loc = SourceLocation::current());
// Returns once every line handed over so far has been written.
void Flush();

// Sends lines to a log file from now on, keeping the prefix settings. On
// error the logger is left as it was.
Status UseLogfile(const std::string& path, const logfile::Options& opts);
// Sends lines to the local system log with `tag`, without the date prefix.
// On error the logger is left as it was.
Status UseSyslog(const std::string& tag);
// Sends lines to standard error, with the date prefix.
void UseStderr();
// Tests: every finished line (prefixes and line feed included) goes to
// `sink`, called with the line logger's lock held (it must not log).
void UseCaptureForTest(std::function<void(std::string_view line)> sink);

// A handle for components that take a logger object; every method forwards
// to the function of the same name.
class Logger {
 public:
#define ZV_LOG_FORWARD_(Name)                                                       \
  template <typename... A>                                                          \
  void Name##f(internal::FormatLoc<std::type_identity_t<A>...> f, A&&... a) const { \
    ::zv::log::Name##f<A...>(std::move(f), std::forward<A>(a)...);                  \
  }                                                                                 \
  template <typename... A>                                                          \
  void Name##ln(internal::FirstOperand first, const A&... rest) const {             \
    ::zv::log::Name##ln(std::move(first), rest...);                                 \
  }                                                                                 \
  template <typename... A>                                                          \
  void Name(internal::FirstOperand first, const A&... rest) const {                 \
    ::zv::log::Name(std::move(first), rest...);                                     \
  }
  ZV_LOG_FORWARD_(Print)
  ZV_LOG_FORWARD_(Warn)
  ZV_LOG_FORWARD_(Debug)
#undef ZV_LOG_FORWARD_
#define ZV_LOG_FORWARD_NORETURN_(Name)                                                           \
  template <typename... A>                                                                       \
  [[noreturn]] void Name##f(internal::FormatLoc<std::type_identity_t<A>...> f, A&&... a) const { \
    ::zv::log::Name##f<A...>(std::move(f), std::forward<A>(a)...);                               \
  }                                                                                              \
  template <typename... A>                                                                       \
  [[noreturn]] void Name##ln(internal::FirstOperand first, const A&... rest) const {             \
    ::zv::log::Name##ln(std::move(first), rest...);                                              \
  }                                                                                              \
  template <typename... A>                                                                       \
  [[noreturn]] void Name(internal::FirstOperand first, const A&... rest) const {                 \
    ::zv::log::Name(std::move(first), rest...);                                                  \
  }
  ZV_LOG_FORWARD_NORETURN_(Fatal)
  ZV_LOG_FORWARD_NORETURN_(Panic)
#undef ZV_LOG_FORWARD_NORETURN_
};

}  // namespace zv::log

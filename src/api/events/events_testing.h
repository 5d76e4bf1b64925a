// Test helpers for the event reporter and action timers: an event client that
// records what it is given and can be told to fail, and a log capture that
// splits lines into level and message.
//
// Thread-safe: both may be fed from the threads under test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/events/eventreporter.h"
#include "base/status.h"
#include "log/log.h"

namespace zv::eventreporter::testing {

class FakeEventClient final : public EventClient {
 public:
  api::Reply Create(api::Event& event) override {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(event);
    changed_.notify_all();
    api::Reply r;
    if (failures_ > 0 && (fail_type_.empty() || event.Type == fail_type_)) {
      --failures_;
      r.error = Errorf("HTTP Status Code: 500 Internal Server Error [sending 97 bytes]");
    } else {
      r.response = api::ApiResponse{.status = "200 OK", .status_code = 200};
    }
    return r;
  }

  // The next n calls for events of `type` (any type when empty) fail.
  void FailNext(int n, std::string_view type = {}) {
    std::lock_guard<std::mutex> lk(mu_);
    failures_ = n;
    fail_type_ = std::string(type);
  }
  // Every event handed over (failed ones too), except those of `skip_type`.
  std::vector<api::Event> Events(std::string_view skip_type = {}) const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<api::Event> out;
    for (const api::Event& e : calls_) {
      if (skip_type.empty() || e.Type != skip_type) out.push_back(e);
    }
    return out;
  }
  // Waits until `n` events of `type` (any type when empty) were handed over;
  // false after a generous real-time bound, so a broken test fails instead
  // of hanging.
  bool WaitFor(size_t n, std::string_view type = {}) const {
    std::unique_lock<std::mutex> lk(mu_);
    return changed_.wait_for(lk, std::chrono::seconds(20), [&] {
      size_t have = 0;
      for (const api::Event& e : calls_) have += type.empty() || e.Type == type;
      return have >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<api::Event> calls_;  // guarded by mu_
  int failures_ = 0;               // guarded by mu_
  std::string fail_type_;          // guarded by mu_
};

// One captured log line, without date and pid.
struct LogLine {
  std::string level;  // "WARN"
  std::string msg;
  bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& l) {
  return os << "[" << l.level << "] " << l.msg;
}

// Captures the logger's lines at `level` while it lives.
class LogCapture {
 public:
  explicit LogCapture(int level = log::kDebug) {
    log::SetLevel(level);
    log::UseCaptureForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.push_back(Parse(line));
    });
  }
  ~LogCapture() {
    log::UseStderr();
    log::SetLevel(log::kInfo);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  // The lines whose message starts with `prefix`.
  std::vector<LogLine> Matching(std::string_view prefix) const {
    std::vector<LogLine> out;
    for (const LogLine& l : Lines()) {
      if (l.msg.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

 private:
  // "YYYY/MM/DD hh:mm:ss [LEVEL] pid[N] msg\n" -> {LEVEL, msg}
  static LogLine Parse(std::string_view line) {
    LogLine l;
    size_t open = line.find('[');
    size_t close = line.find("] ", open);
    if (open == std::string_view::npos || close == std::string_view::npos) {
      l.msg = std::string(line);
      return l;
    }
    l.level = std::string(line.substr(open + 1, close - open - 1));
    std::string_view rest = line.substr(close + 2);
    if (rest.starts_with("pid[")) {
      size_t end = rest.find("] ");
      if (end != std::string_view::npos) rest.remove_prefix(end + 2);
    }
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    l.msg = std::string(rest);
    return l;
  }

  mutable std::mutex mu_;
  std::vector<LogLine> lines_;  // guarded by mu_
};

}  // namespace zv::eventreporter::testing

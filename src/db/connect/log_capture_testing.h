// Test helper: captures the agent log while it lives, as "[LEVEL] message"
// lines (date and process id removed). Thread-safe: the code under test may
// log from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"

namespace zv::connect {

class LogCapture {
 public:
  explicit LogCapture(int level = log::kDebug) {
    log::SetLevel(level);
    log::UseCaptureForTest([this](std::string_view line) {
      std::string l(line.substr(std::min(line.size(), line.find('['))));
      if (auto p = l.find(" pid["); p != std::string::npos) l.erase(p, l.find(']', p) - p + 1);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      std::lock_guard<std::mutex> lk(mu_);
      lines_.push_back(std::move(l));
    });
  }
  ~LogCapture() {
    log::Flush();
    log::UseStderr();
    log::SetLevel(log::kInfo);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    log::Flush();
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  std::vector<std::string> Take() {
    log::Flush();
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(lines_, {});
  }
  // Whether any line contains `text`.
  bool Contains(std::string_view text) {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace zv::connect

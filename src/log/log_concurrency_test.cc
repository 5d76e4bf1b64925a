// Logging from many threads at once: whole lines, nothing lost, no races.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "log/log.h"
#include "log/logerr.h"
#include "log/logfile.h"

namespace zv::log {
namespace {

// Four threads writing 200 lines each give 800 expected lines in every test.
constexpr int kThreads = 4;
constexpr int kPerThread = 200;

TEST(LogConcurrencyTest, LinesStayWhole) {
  std::vector<std::string> lines;  // written under the line logger's lock
  // The sink runs under the line logger's lock, so the unsynchronised emplace_back into lines
  // happens one call at a time.
  UseCaptureForTest([&](std::string_view line) { lines.emplace_back(line); });
  SetLevel(kInfo);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Threads switch the level to DEBUG at i = 0 and 100 and to INFO at i = 50 and 150 while
        // the others log. INFO lines are enabled at both levels, and both levels keep the pid
        // prefix.
        if (i % 50 == 0) SetLevel(i % 100 == 0 ? kDebug : kInfo);
        Printf("thread {} line {} {}", t, i, std::string(t * 10, 'x'));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Restoring standard error before reading lines stops any later logging from touching the local
  // vector.
  UseStderr();
  SetLevel(kInfo);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  const RE2 kLine(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[INFO\] pid\[\d+\] thread (\d) line \d+ x*\n)");
  for (const std::string& l : lines) {
    int t = -1;
    ASSERT_TRUE(RE2::FullMatch(l, kLine, &t)) << l;
  }
}

TEST(LogConcurrencyTest, RotatingFileLosesNothing) {
  char tmpl[] = "/tmp/zv_logconc_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ManualClock clock;
  // Each line 't0 i000 payload\n' is 16 bytes, so 800 lines make 12800 bytes. With at most 2000
  // bytes per file that needs at least 7 files, hence the check for more than 5.
  auto w = logfile::New(dir + "/agent.log", {.MaxSize = 2000}, clock);
  ASSERT_TRUE(w.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Only thread 0 advances the shared manual clock, once every 20 lines, while the others
        // keep writing.
        if (t == 0 && i % 20 == 0) clock.Advance(std::chrono::seconds(7));
        ASSERT_TRUE((*w)->Write(fmt::format("t{} i{:03d} payload\n", t, i)).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  size_t total = 0;
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++files;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      EXPECT_TRUE(RE2::FullMatch(line, R"(t\d i\d{3} payload)")) << line;
      ++total;
    }
    EXPECT_LE(std::filesystem::file_size(e.path()), 2000u);
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kPerThread));
  EXPECT_GT(files, 5u);
  std::filesystem::remove_all(dir);
}

TEST(LogConcurrencyTest, SharedErrorStateLogsOnce) {
  std::atomic<int> warned{0};
  auto s = logerr::New(
      "shared", [&](const std::string&) { warned++; }, logerr::SetMaxFramesToLog(3),
      logerr::SetUptimeSource([] { return uint32_t{500}; }));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Two hundred updates with the same error, spread over four threads, must produce exactly
      // one warning.
      for (int i = 0; i < 50; ++i) s->Update(MakeError("same"));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(warned.load(), 1);
}

}  // namespace
}  // namespace zv::log

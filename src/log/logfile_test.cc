/*
 * Tests the log file writer against real files in a fresh temporary directory, with a manual clock
 * so that backup names are predictable. Each test opens writers through the fixture, drives Write,
 * Close or outside renames and deletions, and then checks file contents or the exact set of names
 * in the directory. The clock object is shared with every writer, so advancing it changes the time
 * stamps of later backups. Listing and naming of backups are also checked directly through the
 * static helpers.
 */
#include "log/logfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"

namespace zv::log::logfile {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// 2024-05-01 12:00:30 UTC.
constexpr int64_t kStart = 1714564830;

// Each test gets its own directory from mkdtemp, so names never clash between tests, and TearDown
// removes it with everything left inside.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv_logfile_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/agent.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Read(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Put(const std::string& path, const std::string& content) const {
    std::ofstream(path) << content;
  }
  // The names in the directory, sorted.
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  // A failed open is recorded with its message but does not stop the test; the caller gets nullptr
  // instead.
  std::unique_ptr<logFileWriter> Open(const Options& opts) {
    auto w = New(path_, opts, clock_);
    EXPECT_TRUE(w.ok()) << w.error().message();
    return w.ok() ? std::move(w).value() : nullptr;
  }

  std::string dir_;
  std::string path_;
  // Starts at kStart; the tests only change it through Advance, which moves the minute used in
  // backup names.
  ManualClock clock_{TimePoint(std::chrono::seconds(kStart))};
};

// The umask is set only around the open, so the checked mode reflects what the writer asked for. A
// second writer on the same path then appends after the first writer's data instead of overwriting
// it.
TEST_F(LogFileTest, OpensAtOnceForAppendingWithMode0640) {
  const mode_t old = ::umask(022);
  auto w = Open({});
  ::umask(old);
  ASSERT_TRUE(w);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  ASSERT_TRUE(w->Write("a\n").ok());
  auto w2 = Open({});
  auto n = w2->Write("b\n");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(Read(path_), "a\nb\n");
}

// A missing parent directory makes the first open inside New fail, and the message has the form
// "open <path>: <strerror text>". An empty path is refused before any open is tried.
TEST_F(LogFileTest, OpenErrorIsReturned) {
  auto w = New(dir_ + "/missing/agent.log", {}, clock_);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "open " + dir_ + "/missing/agent.log: No such file or directory");
  EXPECT_FALSE(New("", {}, clock_).ok());
}

// Trace with MaxSize 1000: 990 + 10 = 1000 is not above the limit, so nothing rotates. 1000 + 20
// rotates to ".20240501.1200", because the clock reads 12:00:30 UTC.
TEST_F(LogFileTest, RotatesBeforeAWriteThatWouldOverflow) {
  Put(path_, std::string(990, 'a'));
  auto w = Open({.MaxSize = 1000});
  ASSERT_TRUE(w->Write(std::string(10, 'b')).ok()) << "990 + 10 fits";
  ASSERT_TRUE(w->Write(std::string(20, 'c')).ok());
  EXPECT_EQ(Read(path_ + ".20240501.1200"), std::string(990, 'a') + std::string(10, 'b'));
  EXPECT_EQ(Read(path_), std::string(20, 'c'));

  // More rotations in the same minute are numbered.
  ASSERT_TRUE(w->Write(std::string(990, 'd')).ok());
  // 20 + 990 and then 990 + 990 both overflow within the same minute, so the backups take indexes
  // 1 and 2.
  ASSERT_TRUE(w->Write(std::string(990, 'e')).ok());
  EXPECT_EQ(Read(path_ + ".20240501.1200.1"), std::string(20, 'c'));
  EXPECT_EQ(Read(path_ + ".20240501.1200.2"), std::string(990, 'd'));

  // A new minute starts over without a suffix; the time stamp is UTC.
  clock_.Advance(std::chrono::seconds(30));
  // 30 seconds later the clock reads 12:01:00, a new time stamp, so the index starts at 0 again
  // and the name has no suffix.
  ASSERT_TRUE(w->Write(std::string(990, 'f')).ok());
  EXPECT_EQ(Read(path_ + ".20240501.1201"), std::string(990, 'e'));
  EXPECT_EQ(Read(path_), std::string(990, 'f'));
  EXPECT_EQ(Names(), (std::set<std::string>{
                         "agent.log", "agent.log.20240501.1200", "agent.log.20240501.1200.1",
                         "agent.log.20240501.1200.2", "agent.log.20240501.1201"}));
}

// The newest listed backup has index 4 in the current minute. The first rotation starts from it,
// so the live file becomes index 5 and no earlier number is reused.
TEST_F(LogFileTest, ContinuesTheNumberingOfExistingBackups) {
  Put(path_ + ".20240501.1200.4", "four");
  Put(path_, "live");
  auto w = Open({.MaxSize = 5});
  ASSERT_TRUE(w->Write("xx").ok());
  EXPECT_EQ(Read(path_ + ".20240501.1200.5"), "live");
  EXPECT_EQ(Read(path_ + ".20240501.1200.4"), "four");
}

// Sorting puts the June backup first. Its stamp differs from the current minute, so the index
// starts at 0. That name is taken, so the probing loop moves on to ".1".
TEST_F(LogFileTest, NeverOverwritesABackup) {
  // The clock was set back: the newest backup is from the future, and the
  // current minute already has one.
  Put(path_ + ".20240601.0000", "future");
  Put(path_ + ".20240501.1200", "keep");
  Put(path_, "live");
  auto w = Open({.MaxSize = 5});
  ASSERT_TRUE(w->Write("xx").ok());
  EXPECT_EQ(Read(path_ + ".20240501.1200"), "keep");
  EXPECT_EQ(Read(path_ + ".20240501.1200.1"), "live");
}

// 50 bytes exceed MaxSize 10, but the file is still empty, so it is not rotated. The next write
// sees a size of 50 plus 1 and rotates.
TEST_F(LogFileTest, AnEmptyFileIsNotRotated) {
  auto w = Open({.MaxSize = 10});
  ASSERT_TRUE(w->Write(std::string(50, 'x')).ok());
  EXPECT_EQ(Names(), std::set<std::string>{"agent.log"});
  ASSERT_TRUE(w->Write("y").ok());
  EXPECT_EQ(Read(path_ + ".20240501.1200"), std::string(50, 'x'));
  EXPECT_EQ(Read(path_), "y");
}

// Only names with a valid stamp suffix count as backups. With MaxBackups 3 the newest two are kept
// and the January 1 backup is deleted, which leaves room for the new one. The other names survive.
TEST_F(LogFileTest, PrunesToMaxBackups) {
  Put(path_ + ".20240101.1200", "oldest");
  Put(path_ + ".20240102.1200", "older");
  Put(path_ + ".20240103.1200", "old");
  Put(path_ + ".20240101.1200.x", "not a backup");
  Put(path_ + ".old", "not a backup");
  Put(dir_ + "/other.log.20230101.1200", "another log");
  Put(path_, "live");
  auto w = Open({.MaxSize = 5, .MaxBackups = 3});
  ASSERT_TRUE(w->Write("xx").ok());
  EXPECT_EQ(Names(), (std::set<std::string>{"agent.log", "agent.log.20240102.1200",
                                            "agent.log.20240103.1200", "agent.log.20240501.1200",
                                            "agent.log.20240101.1200.x", "agent.log.old",
                                            "other.log.20230101.1200"}));

  // MaxBackups 1 keeps just the newest rotation.
  clock_.Advance(std::chrono::minutes(1));
  // A second writer with MaxBackups 1 keeps none of the listed backups before renaming: the live
  // file holds "xx", and 2 + 6 > 5, so all older backups are removed.
  auto w1 = Open({.MaxSize = 5, .MaxBackups = 1});
  ASSERT_TRUE(w1->Write("123456").ok());
  EXPECT_EQ(Names(), (std::set<std::string>{"agent.log", "agent.log.20240501.1201",
                                            "agent.log.20240101.1200.x", "agent.log.old",
                                            "other.log.20230101.1200"}));
}

// Five old backups, the new one and the live file: nothing is pruned when MaxBackups is 0.
TEST_F(LogFileTest, ZeroMaxBackupsKeepsEverything) {
  for (int day = 1; day <= 5; ++day) Put(fmt::format("{}.202401{:02d}.1200", path_, day), "b");
  Put(path_, "live");
  auto w = Open({.MaxSize = 5, .MaxBackups = 0});
  ASSERT_TRUE(w->Write("xx").ok());
  EXPECT_EQ(Names().size(), 7u);
}

// Rejected names: a non-digit index, a 7-digit date, a 5-digit time, a trailing dot, two indexes,
// a letter in the date, and an index too large for int (from_chars fails). "007" parses as 7.
TEST_F(LogFileTest, BackupListing) {
  const char* names[] = {
      "20240101.1200",
      "20240101.1200.2",
      "20240101.1200.10",
      "20231231.2359",
      "20240101.1200.x",
      "2024010.1200",
      "20240101.12000",
      "20240101.1200.",
      "20240101.1200.2.3",
      "a0240101.1200",
      "20240101.1200.99999999999999999999",
      "20240101.1200.007",
  };
  for (const char* n : names) Put(path_ + "." + n, "");
  const std::vector<backupInfo> got = logFileWriter::backups(path_);
  std::vector<std::pair<std::string, int>> parts;
  for (const backupInfo& b : got) parts.emplace_back(b.ts, b.index);
  // Within one stamp the entries are sorted by index, highest first; older stamps come after.
  EXPECT_EQ(parts, (std::vector<std::pair<std::string, int>>{{"20240101.1200", 10},
                                                             {"20240101.1200", 7},
                                                             {"20240101.1200", 2},
                                                             {"20240101.1200", 0},
                                                             {"20231231.2359", 0}}));
  // The listed path keeps the name as found on disk ("007"), not as backupName would rebuild it.
  EXPECT_EQ(got[1].path, path_ + ".20240101.1200.007");
  EXPECT_EQ(logFileWriter::backupName(path_, {"20240101.1200", 0, ""}), path_ + ".20240101.1200");
  EXPECT_EQ(logFileWriter::backupName(path_, {"20240101.1200", 3, ""}), path_ + ".20240101.1200.3");
}

// As a shell pattern "a?.log" would also match "ab.log"; the literal prefix comparison lists only
// the file that really belongs to "a?.log".
TEST_F(LogFileTest, ShellPatternCharactersInThePathAreLiteral) {
  const std::string odd = dir_ + "/a?.log";
  Put(dir_ + "/ab.log.20240101.1200", "someone else's");
  Put(odd + ".20240102.1200", "ours");
  const std::vector<backupInfo> got = logFileWriter::backups(odd);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ts, "20240102.1200");
}

// After the rename, the path no longer refers to the open file's device and inode, so the next
// write opens a fresh file there. After the unlink, stat fails and the path is created again.
TEST_F(LogFileTest, ReopensWhenTheFileWasMovedOrRemoved) {
  auto w = Open({});
  ASSERT_TRUE(w->Write("a").ok());
  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".moved").c_str()), 0);
  ASSERT_TRUE(w->Write("b").ok());
  EXPECT_EQ(Read(path_ + ".moved"), "a");
  EXPECT_EQ(Read(path_), "b");

  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_TRUE(w->Write("c").ok());
  EXPECT_EQ(Read(path_), "c");
}

// The second Close finds no open descriptor and succeeds. The following Write opens the path again
// and appends.
TEST_F(LogFileTest, WriteAfterCloseReopens) {
  auto w = Open({});
  ASSERT_TRUE(w->Write("a").ok());
  EXPECT_TRUE(w->Close().ok());
  EXPECT_TRUE(w->Close().ok());
  ASSERT_TRUE(w->Write("b").ok());
  EXPECT_EQ(Read(path_), "ab");
}

// With the directory gone, stat fails, the old descriptor is closed, and reopening fails. The
// error names the open call.
TEST_F(LogFileTest, WriteFailsWhenThePathCannotBeReopened) {
  auto w = Open({});
  fs::remove_all(dir_);
  auto n = w->Write("lost");
  ASSERT_FALSE(n.ok());
  EXPECT_THAT(n.error().message(), HasSubstr("open " + path_));
}

using LogFileDeathTest = LogFileTest;

// The body runs in a child process, so the dup2 onto descriptors 1 and 2 cannot disturb the test
// runner. _Exit ends the child without running destructors, and code 3 reports a failed open. Each
// stream is flushed right after its write, so the file holds both lines in that order.
TEST_F(LogFileDeathTest, CapturesStandardErrorAndOutput) {
  EXPECT_EXIT(
      {
        auto w = New(path_, {.CaptureStderr = true, .CaptureStdout = true}, clock_);
        if (!w.ok()) std::_Exit(3);
        std::fputs("to stderr\n", stderr);
        std::fflush(stderr);
        std::fputs("to stdout\n", stdout);
        std::fflush(stdout);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Read(path_), "to stderr\nto stdout\n");
}

}  // namespace
}  // namespace zv::log::logfile

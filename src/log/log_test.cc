/*
 * Checks the zv::log front end by sending every formatted line to a capture callback and comparing
 * the lines once their date prefix is cut off. The LogTest fixture installs the capture and the
 * INFO level before each test and puts back stderr and INFO afterwards, so a test that changes the
 * level or sink cannot leak into the next. The cases cover level names, how the level decides both
 * which calls print and whether a pid or a file:line prefix appears, operand joining, raw output,
 * panics, fatal exits in child processes and switching to a log file.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/panic.h"
#include "base/status.h"

namespace zv::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// At INFO and above, every leveled line carries this process id, so expectations are built from
// it.
const std::string kPid = std::to_string(::getpid());

// Splits a captured line into its date prefix and the rest; fails the test
// when the prefix is not "YYYY/MM/DD hh:mm:ss ".
std::string WithoutDate(const std::string& line) {
  // Static so the pattern compiles once; the date plus its trailing space is exactly 20 characters
  // (10 + 1 + 8 + 1).
  static const RE2 kDate(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(RE2::FullMatch(line.substr(0, 20), kDate)) << line;
  // The min keeps substr legal for a line shorter than the prefix; that line has already failed
  // the expectation above.
  return line.substr(std::min<size_t>(20, line.size()));
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLevel(kInfo);
    UseCaptureForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // Resetting here undoes SetLevel calls and file sinks even when a test stops early on a failed
    // ASSERT.
    UseStderr();
    SetLevel(kInfo);
  }

  // The captured lines without their date prefixes, then forgets them.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    for (const std::string& l : lines_) out.push_back(WithoutDate(l));
    lines_.clear();
    return out;
  }

  std::vector<std::string> lines_;
};

TEST_F(LogTest, LevelNames) {
  const std::pair<int, const char*> cases[] = {
      {0, "DISABLED"}, {1, "FATAL"}, {2, "ERROR"},  {3, "WARN"},        {4, "INFO"},
      {5, "VERBOSE"},  {6, "DEBUG"}, {7, "SOURCE"}, {8, "LogLevel(8)"}, {-1, "LogLevel(-1)"},
  };
  for (const auto& [level, name] : cases) {
    SCOPED_TRACE(level);
    // Levels outside 0..7, negative ones included, fall back to "LogLevel(n)".
    EXPECT_EQ(LevelName(level), name);
  }
}

TEST_F(LogTest, LineFormatDependsOnTheCurrentLevel) {
  struct Case {
    int level;
    std::vector<std::string> want;
  };
  // At WARN (3) a line has no pid, and at INFO (4) and above it has one. At DISABLED or ERROR the
  // warning is below the threshold, so nothing is captured.
  const Case cases[] = {
      {0, {}},
      {2, {}},
      {3, {"[WARN] checkin timeout for GetQueryMetrics\n"}},
      {4,
       {"[WARN] pid[" + kPid + "] checkin timeout for GetQueryMetrics\n",
        "[INFO] pid[" + kPid + "] info 7\n"}},
      {6,
       {"[WARN] pid[" + kPid + "] checkin timeout for GetQueryMetrics\n",
        "[INFO] pid[" + kPid + "] info 7\n", "[DEBUG] pid[" + kPid + "] debug x\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    SetLevel(c.level);
    Warnf("checkin timeout for {}", "GetQueryMetrics");
    Printf("info {}", 7);
    Debugf("debug {}", 'x');
    EXPECT_EQ(Take(), c.want);
  }
}

TEST_F(LogTest, SourceLevelAddsFileAndLine) {
  // SOURCE is not stored: the level reads back as DEBUG, but every line, Output included, gains a
  // "file:line: " prefix with the caller's base name.
  SetLevel(kSource);
  EXPECT_EQ(GetLevel(), kDebug);
  // __LINE__ + 1 is the line of the logging call just below, which is the position the prefix must
  // report.
  const int line_f = __LINE__ + 1;
  Debugf("value {}", 42);
  const int line_ln = __LINE__ + 1;
  Warnln("a", 1);
  Logger logger;
  const int line_logger = __LINE__ + 1;
  logger.Printf("via {}", "logger");
  const int line_output = __LINE__ + 1;
  Output("raw");
  EXPECT_EQ(Take(),
            (std::vector<std::string>{
                fmt::format("log_test.cc:{}: [DEBUG] pid[{}] value 42\n", line_f, kPid),
                fmt::format("log_test.cc:{}: [WARN] pid[{}] a 1\n", line_ln, kPid),
                fmt::format("log_test.cc:{}: [INFO] pid[{}] via logger\n", line_logger, kPid),
                fmt::format("log_test.cc:{}: raw\n", line_output),
            }));
  SetLevel(kDebug);
  Debugf("plain");
  EXPECT_EQ(Take(), std::vector<std::string>{"[DEBUG] pid[" + kPid + "] plain\n"});
}

TEST_F(LogTest, SetLevelClamps) {
  struct Case {
    int set;
    int stored;
    bool source;
  };
  // Values below 0 clamp to DISABLED, and 7 or more clamp to DEBUG with source positions on.
  // Output prints at every level, so each round expects exactly one line.
  const Case cases[] = {{-1, 0, false}, {0, 0, false}, {3, 3, false}, {6, 6, false},
                        {7, 6, true},   {12, 6, true}, {5, 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    SetLevel(c.set);
    EXPECT_EQ(GetLevel(), c.stored);
    EXPECT_EQ(Enabled(c.stored), true);
    EXPECT_EQ(Enabled(c.stored + 1), false);
    Output("x");
    const std::vector<std::string> got = Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind("log_test.cc:", 0) == 0, c.source) << got[0];
  }
}

TEST_F(LogTest, JoiningRules) {
  const Error err1 = MakeError("e1");
  const Error err2 = MakeError("e2");
  const std::string s = "str";
  const std::string_view sv = "view";
  Println("a", 1, "b", 2.5, true);
  Println(s, sv, err1);
  Println();
  // Print adds a space only between two neighbouring operands that are both non-strings:
  // "a",1,2,"b","c",3 gives "a1 2bc3". Errors count as non-strings, so err1 and err2 get a space
  // but err2 and s do not.
  Print("a", 1, 2, "b", "c", 3);
  Print(err1, err2, s, 4, 5.5);
  Print(1);
  Warnln("only");
  Debug(1, 2);  // below the level: nothing
  const std::string p = "[INFO] pid[" + kPid + "] ";
  EXPECT_EQ(Take(), (std::vector<std::string>{
                        p + "a 1 b 2.5 true\n",
                        p + "str view e1\n",
                        p + "\n",
                        p + "a1 2bc3\n",
                        p + "e1 e2str4 5.5\n",
                        p + "1\n",
                        "[WARN] pid[" + kPid + "] only\n",
                    }));
}

TEST_F(LogTest, OutputAndWrite) {
  Output("plain text");
  // Output adds a newline only when the text lacks one.
  Output("ends with newline\n");
  Write(kWarn, "w");
  Write(kError, "e");
  // Write obeys the level. DISABLED is never written, and at the DISABLED level even FATAL is
  // dropped.
  Write(kVerbose, "not at INFO");
  Write(kDisabled, "never");
  SetLevel(kDisabled);
  Output("output ignores the level");
  Write(kDisabled, "never");
  Write(kFatal, "not when disabled");
  EXPECT_EQ(Take(), (std::vector<std::string>{
                        "plain text\n",
                        "ends with newline\n",
                        "[WARN] pid[" + kPid + "] w\n",
                        "[ERROR] pid[" + kPid + "] e\n",
                        "output ignores the level\n",
                    }));
}

TEST_F(LogTest, RuntimeFormatStrings) {
  const std::string f = "dynamic {}";
  Printf(fmt::runtime(f), 3);
  EXPECT_EQ(Take(), std::vector<std::string>{"[INFO] pid[" + kPid + "] dynamic 3\n"});
}

TEST_F(LogTest, PanicWritesFatalAboveLevelOneAndThrows) {
  struct Case {
    int level;
    size_t lines;
  };
  // Each of the three panics below writes one FATAL line, but only at level 2 or higher. It throws
  // at every level, so the count is 3 per written line.
  for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{4, 1}}) {
    SCOPED_TRACE(c.level);
    SetLevel(c.level);
    try {
      Panicf("bad {}", 2);
      FAIL() << "no panic";
    } catch (const ::zv::Panic& p) {
      EXPECT_STREQ(p.what(), "bad 2");
    }
    EXPECT_THROW(Panicln("a", 1), ::zv::Panic);
    EXPECT_THROW(Logger().Panic("x"), ::zv::Panic);
    const std::vector<std::string> got = Take();
    ASSERT_EQ(got.size(), 3 * c.lines);
    if (c.lines > 0) {
      EXPECT_THAT(got[0], HasSubstr("[FATAL] "));
      EXPECT_THAT(got[0], HasSubstr("bad 2\n"));
    }
  }
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, FatalExitsWithStatusOneAtEveryLevel) {
  // Each block runs in a child process. UseStderr is needed there because the capture callback
  // would keep the text from the stderr that EXPECT_EXIT matches.
  EXPECT_EXIT(
      {
        UseStderr();
        Fatalf("boom {}", 1);
      },
      ::testing::ExitedWithCode(1), HasSubstr("[FATAL] pid["));
  // At WARN the FATAL line has no pid, so the text follows the tag directly.
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(kWarn);
        Fatalln("boom", 2);
      },
      ::testing::ExitedWithCode(1), HasSubstr("[FATAL] boom 2\n"));
  // When disabled the process still exits with status 1, but silently.
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(kDisabled);
        Fatal("boom", 3);
      },
      ::testing::ExitedWithCode(1), Not(HasSubstr("boom")));
  EXPECT_EXIT(
      {
        UseStderr();
        Logger().Fatalf("via {}", "logger");
      },
      ::testing::ExitedWithCode(1), HasSubstr("] via logger\n"));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(LogTest, UseLogfileKeepsTheLoggerOnError) {
  char tmpl[] = "/tmp/zv_log_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/agent.log";

  // The parent directory does not exist, so the open fails with the system error text. The next
  // Printf shows the capture sink is still in place.
  Status bad = UseLogfile(dir + "/missing/agent.log", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.message(), HasSubstr("No such file or directory"));
  Printf("still captured");
  EXPECT_EQ(Take().size(), 1u);

  ASSERT_TRUE(UseLogfile(path, {}).ok());
  Printf("to the file {}", 1);
  Warnln("second");
  EXPECT_TRUE(lines_.empty());
  std::istringstream file(ReadFile(path));
  std::string line;
  std::vector<std::string> got;
  while (std::getline(file, line)) got.push_back(WithoutDate(line + "\n"));
  EXPECT_EQ(got, (std::vector<std::string>{"[INFO] pid[" + kPid + "] to the file 1\n",
                                           "[WARN] pid[" + kPid + "] second\n"}));
  // The file sink is dropped before its directory is removed.
  UseStderr();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zv::log

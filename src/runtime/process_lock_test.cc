/*
 * Tests LockProcess against a fresh temporary directory per test, which TearDown removes.
 * LockProcess must create missing parents and a 0400 lock file, report a second lock on one name
 * with kLockHeldType, and report other failures with their own type and text. Also checks that
 * IsSupervisorChild needs the variable to be set and not empty.
 */
#include "runtime/process_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zv::runtime {
namespace {

using ::testing::HasSubstr;

class ProcessLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "zv-lock-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ProcessLockTest, SecondLockOnTheSameNameIsHeld) {
  // Neither a nor b exists yet, so LockProcess has to create both.
  const std::string locks = dir_ + "/a/b";
  ASSERT_TRUE(LockProcess(locks, "zv-mssql-metrics_7").ok());
  struct stat st {};
  ASSERT_EQ(::stat((locks + "/zv-mssql-metrics_7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);

  // flock conflicts between two open descriptions even in one process.
  Status again = LockProcess(locks, "zv-mssql-metrics_7");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().type(), kLockHeldType);
  EXPECT_TRUE(LockProcess(locks, "zv-mssql-metrics_8").ok());  // another host id
}

TEST_F(ProcessLockTest, OtherFailuresAreReportedAsThemselves) {
  // A regular file used as a path component makes mkdir fail, and an existing directory where the
  // lock file should be makes open fail with EISDIR.
  std::ofstream(dir_ + "/file") << "x";
  std::filesystem::create_directory(dir_ + "/taken");
  struct Case {
    const char* name;
    std::string directory, file, text;
  };
  const Case cases[] = {
      {"directory under a file", dir_ + "/file/locks", "n", "error creating locking directory"},
      {"lock file is a directory", dir_, "taken", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = LockProcess(c.directory, c.file);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().type(), kLockHeldType);
    EXPECT_THAT(s.error().message(), HasSubstr(c.text));
  }
}

// The variable is read on every call; only the debug line about it is logged once.
TEST(SupervisorTest, SetAndNotEmpty) {
  ::unsetenv("__ZV_SUPERVISOR");
  EXPECT_FALSE(IsSupervisorChild());
  ::setenv("__ZV_SUPERVISOR", "", 1);
  EXPECT_FALSE(IsSupervisorChild());
  ::setenv("__ZV_SUPERVISOR", "1", 1);
  EXPECT_TRUE(IsSupervisorChild());
  ::unsetenv("__ZV_SUPERVISOR");
}

}  // namespace
}  // namespace zv::runtime

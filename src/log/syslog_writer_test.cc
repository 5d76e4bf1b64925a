/*
 * Tests the system log writer against a datagram socket bound in a temporary directory, which
 * stands in for the log daemon. They check the exact packet layout and the fallback to a later
 * socket path. They also cover reconnecting after the listener is replaced and failing when no
 * socket accepts.
 */
#include "log/syslog_writer.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace zv::log {
namespace {

// A datagram socket standing in for the system log.
int Listen(const std::string& path) {
  ::unlink(path.c_str());
  // Any stale socket file at the path has already been removed, since bind fails on an existing
  // name. strncpy leaves the last byte of the zeroed sun_path as a NUL.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Receive(int fd) {
  char buf[4096];
  // MSG_DONTWAIT makes a missing packet show up as an empty string instead of blocking the test.
  const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

class SyslogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv_syslog_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/log";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  std::string socket_;
};

TEST_F(SyslogWriterTest, SendsUserInfoWithTagAndPid) {
  const int server = Listen(socket_);
  ASSERT_GE(server, 0);
  // The first path does not exist, so Dial has to fall through to the bound socket.
  auto w = SyslogWriter::Dial("zv-test", {dir_ + "/missing", socket_});
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_TRUE((*w)->Write("[INFO] pid[1] hello").ok());
  ASSERT_TRUE((*w)->Write("with newline\n").ok());
  const std::string pid = std::to_string(::getpid());
  // The prefix is 20 characters: "<14>" (user.info, 1 * 8 + 6), then the 15-character stamp, then
  // a space.
  const RE2 kStamp(R"(<14>[A-Z][a-z]{2} [ 1-3]\d \d{2}:\d{2}:\d{2} )");
  for (const std::string& want :
       {"zv-test[" + pid + "]: [INFO] pid[1] hello\n", "zv-test[" + pid + "]: with newline\n"}) {
    const std::string got = Receive(server);
    ASSERT_GT(got.size(), 20u) << got;
    EXPECT_TRUE(RE2::FullMatch(got.substr(0, 20), kStamp)) << got;
    EXPECT_EQ(got.substr(20), want);
  }
  ::close(server);
}

TEST_F(SyslogWriterTest, ReconnectsAfterTheLogRestarted) {
  int server = Listen(socket_);
  ASSERT_GE(server, 0);
  auto w = SyslogWriter::Dial("t", {socket_});
  ASSERT_TRUE(w.ok());
  ::close(server);
  // The new socket is bound to the same name. The writer's old connection is dead, so its first
  // send fails and the retry reconnects.
  server = Listen(socket_);
  ASSERT_GE(server, 0);
  ASSERT_TRUE((*w)->Write("after restart").ok());
  EXPECT_NE(Receive(server).find("after restart\n"), std::string::npos);
  ::close(server);
  ::unlink(socket_.c_str());
  // With the socket file gone, both connect attempts fail and Write reports the error.
  EXPECT_FALSE((*w)->Write("nobody listens").ok());
}

TEST_F(SyslogWriterTest, DialFailsWithoutASyslog) {
  // The 200-character path does not fit in sun_path, and the first path is missing, so every
  // candidate fails.
  auto w = SyslogWriter::Dial("t", {dir_ + "/none", std::string(200, 'x')});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "Unix syslog delivery error");
}

}  // namespace
}  // namespace zv::log

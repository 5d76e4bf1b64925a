// The mssql-sim program as a child process: options, the printed port, a
// login over it, and a clean exit on SIGTERM.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mssql-sim/scenario.h"
#include "mssql-sim/tds_codec.h"

// Passed to posix_spawn so the simulator inherits this test's environment.
extern char** environ;

namespace zv::mssqlsim {
namespace {

using ::testing::HasSubstr;

// pid stays -1 if the pipe or the spawn failed. out is null only when the pipe could not be made.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // the child's standard output and error
};

// Starts the simulator binary with args and joins its standard output and standard error into one
// pipe, so both the listening line and Fail messages come through out.
Child Spawn(std::vector<std::string> args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  // The child drops its copy of the read end, and the parent closes the write end after spawning.
  // Reading out therefore reaches end of file once the child exits.
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  args.insert(args.begin(), MSSQL_SIM_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  // argv[0] is the binary path inserted above.
  if (posix_spawn(&c.pid, MSSQL_SIM_BINARY, &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  c.out = ::fdopen(fds[0], "r");
  return c;
}

// Reads until end of file, which comes only when the child exits and has closed its end of the
// pipe.
std::string ReadAll(FILE* f) {
  std::string s;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof(buf), f)) s.append(buf, n);
  return s;
}

// Returns the exit status, or -1 when the child ended by a signal, so a crash can never pass for
// status 0 or 2.
int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MainTest, ListensOnAnEphemeralPortAndStopsOnSigterm) {
  Child c = Spawn({"--listen", "127.0.0.1:0"});
  ASSERT_GT(c.pid, 0);
  char line[256] = {0};
  // fgets blocks until the child prints its first line, which it does only once it is listening.
  // The test needs no sleep or retry.
  ASSERT_NE(std::fgets(line, sizeof(line), c.out), nullptr);
  std::string l = line;
  ASSERT_THAT(l, HasSubstr("mssql-sim listening on 127.0.0.1:"));
  // With port 0 requested, the number after the last colon is the port the simulator actually
  // took.
  int port = std::stoi(l.substr(l.rfind(':') + 1));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  Bytes prelogin =
      FramePackets(kPacketPrelogin, BuildPreloginRequest(kEncryptNotSupported), 4096, 0);
  ASSERT_EQ(::send(fd, prelogin.data(), prelogin.size(), 0), static_cast<ssize_t>(prelogin.size()));
  uint8_t reply[8];
  // Reads only the 8-byte TDS packet header; its first byte shows that the prelogin got a reply
  // packet.
  ASSERT_EQ(::recv(fd, reply, sizeof(reply), MSG_WAITALL), 8);
  EXPECT_EQ(reply[0], kPacketReply);
  ::close(fd);

  ::kill(c.pid, SIGTERM);
  // Status 0 shows that SIGTERM was received by sigwait and the server was stopped, rather than
  // the process being killed.
  EXPECT_EQ(Wait(c.pid), 0);
  std::fclose(c.out);
}

TEST(MainTest, PrintsTheDefaultScenarioAndRejectsBadOptions) {
  Child c = Spawn({"--print-default-scenario"});
  ASSERT_GT(c.pid, 0);
  std::string doc = ReadAll(c.out);
  EXPECT_EQ(Wait(c.pid), 0);
  std::fclose(c.out);
  EXPECT_TRUE(ParseScenario(doc).has_value());

  // Each case must exit with status 2 and print a "mssql-sim: " message: a host with no port, a
  // port over 65535, an unknown encryption mode, an unreadable scenario file, a certificate with
  // no key, and an unknown option.
  const std::vector<std::vector<std::string>> bad = {
      {"--listen", "127.0.0.1"}, {"--listen", "127.0.0.1:99999"},
      {"--encryption", "maybe"}, {"--scenario", "/nonexistent/scenario.json"},
      {"--tls-cert", "/x.pem"},  {"--frobnicate", "1"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Child b = Spawn(args);
    ASSERT_GT(b.pid, 0);
    std::string err = ReadAll(b.out);
    EXPECT_EQ(Wait(b.pid), 2);
    std::fclose(b.out);
    EXPECT_THAT(err, HasSubstr("mssql-sim: "));
  }
}

}  // namespace
}  // namespace zv::mssqlsim

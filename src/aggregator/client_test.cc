/*
 * Tests NewClient's choice among the datagram, Unix and capture clients, its errors for bad
 * datagram addresses, and each client's behaviour on the wire against real sockets on loopback or
 * in a temporary directory. The Unix test runs one client through a failed connect, connection,
 * loss of the peer, Reset and Close in sequence, so each step depends on the state the previous
 * one left.
 */
#include "aggregator/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "base/panic.h"

namespace zv::aggregator {
namespace {

using ::testing::HasSubstr;

// A temporary directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX of the template in place, so the writable buffer of
    // tmpl is passed and the result copied into path_.
    std::string tmpl = (std::filesystem::temp_directory_path() / "aggr-client-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A listening Unix stream socket.
class UnixListener {
 public:
  explicit UnixListener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The address was zeroed and at most sizeof sun_path - 1 bytes are copied, so sun_path stays
    // NUL-terminated.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    // The socket listens before the client writes, so the client's connect completes into the
    // backlog and Accept later takes it without blocking.
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~UnixListener() { ::close(fd_); }
  // Accepts one pending connection (the client has connected already).
  int Accept() { return ::accept(fd_, nullptr, nullptr); }

 private:
  int fd_;
};

// One read of at most 256 bytes; end of stream and errors both give an empty string, which the
// Unix test uses to see that an old connection was closed.
std::string ReadSome(int fd) {
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(NewClientTest, ChoosesTheClientFromNetworkAndAddress) {
  struct Case {
    const char* network;
    const char* address;
    bool packet;
    const char* addr;
  };
  // The capture client reports "dummy" as its address and counts as packet-oriented; the last case
  // shows that the dummy address wins even over a network NewClient would otherwise reject.
  const Case cases[] = {
      {"auto", "/tmp/x.sock", false, "/tmp/x.sock"},
      {"auto", "127.0.0.1:8034", true, "127.0.0.1:8034"},
      {"udp", "127.0.0.1:8034", true, "127.0.0.1:8034"},
      {"udp4", "127.0.0.1:9", true, "127.0.0.1:9"},
      {"unix", "relative.sock", false, "relative.sock"},
      {"auto", "STA_test_dummy", true, "dummy"},
      {"no such network", "STA_test_dummy", true, "dummy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    auto client = NewClient(c.network, c.address);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    EXPECT_EQ((*client)->IsPacketOriented(), c.packet);
    EXPECT_EQ((*client)->Addr(), c.addr);
  }
}

TEST(NewClientTest, IPv6Destination) {
  int probe = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 here";
  ::close(probe);
  // Addr keeps the bracketed IPv6 form exactly as given.
  auto client = NewClient("udp6", "[::1]:8034");
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ((*client)->Addr(), "[::1]:8034");
}

TEST(NewClientTest, UnknownNetworkPanics) {
  try {
    (void)NewClient("tcp", "127.0.0.1:8034");
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "unsupported network type: tcp");
  }
}

TEST(NewClientTest, BadDatagramAddressesAreErrors) {
  struct Case {
    const char* network;
    const char* address;
    const char* want;
  };
  // With "auto", an address not starting with "/" is taken as host:port, so a relative socket path
  // fails as a UDP address; "udp4" cannot resolve an IPv6 literal.
  const Case cases[] = {
      {"auto", "127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"auto", "relative/path.sock", "missing port in address"},
      {"udp", "::1:80", "too many colons in address"},
      {"udp", "127.0.0.1:99999", "invalid port"},
      {"udp", "[::1", "missing ']' in address"},
      {"udp4", "[::1]:80", "lookup ::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto client = NewClient(c.network, c.address);
    ASSERT_FALSE(client.has_value());
    EXPECT_THAT(client.error().message(), HasSubstr(c.want));
  }
}

TEST(UDPClientTest, SendsEachWriteAsOneDatagram) {
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back to build the
  // destination.
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string addr = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));

  auto client = NewClient("auto", addr);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ((*client)->Addr(), addr);
  for (std::string_view msg :
       {std::string_view("hello"), std::string_view(""), std::string_view("a\nb\n")}) {
    SCOPED_TRACE(msg);
    WriteResult w = (*client)->Write(msg);
    ASSERT_TRUE(w.err.ok()) << w.err.message();
    EXPECT_EQ(w.n, msg.size());
    char buf[64];
    ssize_t n = ::recv(rx, buf, sizeof buf, 0);
    EXPECT_EQ(std::string_view(buf, static_cast<size_t>(n)), msg);
  }
  EXPECT_TRUE((*client)->Close().ok());
  EXPECT_FALSE((*client)->Write("x").err.ok());
  ::close(rx);
}

TEST(UnixClientTest, ConnectsLazilyAndReconnectsAfterFailures) {
  TempDir dir;
  const std::string path = dir.File("ipc.sock");
  std::unique_ptr<Client> c = UnixClient(path);
  EXPECT_EQ(c->Addr(), path);
  EXPECT_FALSE(c->IsPacketOriented());

  // Until the socket exists every write fails.
  for (int i = 0; i < 2; ++i) {
    // Two failures in a row show that a failed connect leaves nothing behind: the next Write tries
    // again and gets the same message.
    WriteResult w = c->Write("abc");
    EXPECT_EQ(w.n, 0u);
    ASSERT_FALSE(w.err.ok());
    EXPECT_EQ(w.err.message(), "UnixClient.Write: cannot connect");
  }

  UnixListener listener(path);
  WriteResult w = c->Write("abc");
  ASSERT_TRUE(w.err.ok()) << w.err.message();
  EXPECT_EQ(w.n, 3u);
  int peer = listener.Accept();
  EXPECT_EQ(ReadSome(peer), "abc");

  // The peer goes away: the write fails and the connection is dropped ...
  ::close(peer);
  w = c->Write("lost");
  EXPECT_FALSE(w.err.ok());
  // ... so the next write connects afresh.
  w = c->Write("again");
  ASSERT_TRUE(w.err.ok()) << w.err.message();
  peer = listener.Accept();
  EXPECT_EQ(ReadSome(peer), "again");

  // Reset also starts a new connection.
  c->Reset();
  ASSERT_TRUE(c->Write("fresh").err.ok());
  int peer2 = listener.Accept();
  EXPECT_EQ(ReadSome(peer2), "fresh");
  // peer still refers to the connection accepted after "again"; Reset closed it, so its read sees
  // end of stream.
  EXPECT_EQ(ReadSome(peer), "") << "the old connection was closed";

  // Close drops the path as well as the connection: Addr then reads "<nil>", Write fails with
  // "closed" instead of trying to connect, and a second Close still succeeds.
  EXPECT_TRUE(c->Close().ok());
  EXPECT_EQ(c->Addr(), "<nil>");
  w = c->Write("x");
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err.message(), "UnixClient.Write: closed");
  EXPECT_TRUE(c->Close().ok()) << "closing twice is fine";
  ::close(peer);
  ::close(peer2);
}

TEST(UnixClientTest, EmptyWriteOnlyConnects) {
  TempDir dir;
  const std::string path = dir.File("ipc.sock");
  std::unique_ptr<Client> c = UnixClient(path);
  EXPECT_EQ(c->Write("").err.message(), "UnixClient.Write: cannot connect");
  UnixListener listener(path);
  // An empty Write makes the connection and reports 0 bytes; the zero-timeout poll then shows the
  // peer has nothing to read.
  WriteResult w = c->Write("");
  ASSERT_TRUE(w.err.ok()) << w.err.message();
  EXPECT_EQ(w.n, 0u);
  int peer = listener.Accept();
  EXPECT_GE(peer, 0);
  pollfd p{peer, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "nothing was sent";
  ::close(peer);
}

TEST(UnixClientTest, PathTooLongCannotConnect) {
  // A 201-byte path is longer than sun_path can hold, so the client reports the same connect error
  // as for a missing socket.
  std::unique_ptr<Client> c = UnixClient("/" + std::string(200, 'x'));
  EXPECT_EQ(c->Write("a").err.message(), "UnixClient.Write: cannot connect");
}

TEST(DummyClientTest, CapturesWritesLineByLine) {
  auto c = NewClient("auto", "STA_test_dummy");
  ASSERT_TRUE(c.has_value());
  // Write reports the length it was given, not counting the newline the capture buffer adds after
  // "a 1 g".
  EXPECT_EQ((*c)->Write("a 1 g").n, 5u);
  EXPECT_EQ((*c)->Write("b 2 g\n").n, 6u);
  EXPECT_EQ(DummyCaptured(), "a 1 g\nb 2 g\n");
  auto again = NewClient("udp", "STA_test_dummy");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(DummyCaptured(), "") << "a new capture client empties the buffer";
}

}  // namespace
}  // namespace zv::aggregator

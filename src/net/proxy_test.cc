/*
 * Tests the SOCKS5 dialer against Socks5TestServer, which records each handshake it sees. An
 * EchoServer is the final destination, so a successful dial is proven by bytes coming back through
 * the tunnel. Error cases compare the exact texts produced by proxy.cc. FromURL, PerHost and
 * FromEnvironmentUsing are tested without traffic: PerHost routes between NoteDialers, and the
 * environment is a map-backed Getenv.
 */
#include "net/proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "net/socks5_test_server.h"

namespace zv::net::proxy {
namespace {

using net::testing::Socks5TestServer;

// A loopback TCP server that echoes what it receives, for the relay.
class EchoServer {
 public:
  // The listener is bound before the thread starts, so port() is valid once the constructor
  // returns. Only one connection is accepted, and it is echoed until the peer closes it or an
  // error occurs.
  EchoServer() {
    fd_ = net::testing::ListenLoopback(4, &port_);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[256];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) ::send(c, buf, static_cast<size_t>(n), 0);
      ::close(c);
    });
  }
  // On Linux, shutting down the listener releases an accept still waiting for a client, so join
  // can return. An accepted connection holds the thread until its peer closes, which the tests
  // arrange by declaring EchoServer first.
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

std::shared_ptr<Dialer> Direct() {
  // The direct dialer through which every test proxy is reached; the environment tests also use it
  // as the bypass.
  return std::make_shared<timeoutCapableDialer>(std::chrono::seconds(5));
}

std::shared_ptr<Dialer> Socks(const std::string& addr, const Auth* auth = nullptr) {
  return std::make_shared<socks5>(addr, auth, Direct());
}

// Writes text and reads back exactly as many bytes. Handshake bytes the client failed to consume
// would arrive first and make the result differ.
std::string Echo(Conn& c, const std::string& text) {
  EXPECT_TRUE(c.WriteAll(text.data(), text.size()).ok());
  std::string back(text.size(), '\0');
  EXPECT_TRUE(c.ReadFull(back.data(), back.size()).ok());
  return back;
}

TEST(Socks5Test, TunnelsWithoutAuthentication) {
  EchoServer echo;
  Socks5TestServer server({});
  auto conn = Socks(server.Address())->Dial("tcp", fmt::format("127.0.0.1:{}", echo.port()));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ(Echo(*conn, "ping"), "ping");
  auto seen = server.Connections();
  ASSERT_EQ(seen.size(), 1u);
  // No credentials, so only the no-auth method is offered. A literal IPv4 target goes as address
  // type 1.
  EXPECT_EQ(seen[0].greeting, (std::vector<uint8_t>{5, 1, 0}));
  EXPECT_EQ(seen[0].atyp, 1);
  EXPECT_EQ(seen[0].host, "127.0.0.1");
  EXPECT_EQ(seen[0].port, echo.port());
}

TEST(Socks5Test, UsernamePassword) {
  EchoServer echo;
  Socks5TestServer server({.user = "alice", .password = "s3cret"});
  Auth good{"alice", "s3cret"};
  auto conn = Socks(server.Address(), &good)->Dial("tcp", fmt::format("localhost:{}", echo.port()));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ(Echo(*conn, "hi"), "hi");
  auto seen = server.Connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].greeting, (std::vector<uint8_t>{5, 2, 0, 2}));
  EXPECT_EQ(seen[0].user, "alice");
  EXPECT_EQ(seen[0].atyp, 3);  // names are resolved by the proxy
  EXPECT_EQ(seen[0].host, "localhost");

  Auth bad{"alice", "wrong"};
  // Same server with a wrong password: the dial fails at authentication, so no connect request is
  // sent.
  auto refused = Socks(server.Address(), &bad)->Dial("tcp", "127.0.0.1:1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "proxy: SOCKS5 proxy at " + server.Address() + " rejected username/password");
}

TEST(Socks5Test, MethodChoiceAndVersion) {
  Auth creds{"u", "p"};
  {
    Socks5TestServer server({.force_method = 255});
    auto c = Socks(server.Address(), &creds)->Dial("tcp", "127.0.0.1:1");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(),
              "proxy: SOCKS5 proxy at " + server.Address() + " requires authentication");
  }
  {
    // Asked for a password it was not offered.
    Socks5TestServer server({.force_method = 2});
    // No credentials here, so the client refuses the server's choice of method 2 without sending
    // an authentication request.
    auto c = Socks(server.Address())->Dial("tcp", "127.0.0.1:1");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(),
              "proxy: SOCKS5 proxy at " + server.Address() + " requires authentication");
    // Stop joins the worker, so its record is complete before Connections is read.
    server.Stop();
    ASSERT_EQ(server.Connections().size(), 1u);
    EXPECT_TRUE(server.Connections()[0].user.empty());
  }
  {
    Socks5TestServer server({.greeting_version = 4});
    auto c = Socks(server.Address())->Dial("tcp", "127.0.0.1:1");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(),
              "proxy: SOCKS5 proxy at " + server.Address() + " has unexpected version 4");
  }
  {
    // The server closes right after reading the greeting, so the two-byte reply read hits end of
    // stream.
    Socks5TestServer server({.close_after_greeting = true});
    auto c = Socks(server.Address())->Dial("tcp", "127.0.0.1:1");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(),
              "proxy: failed to read greeting from SOCKS5 proxy at " + server.Address() + ": EOF");
  }
}

TEST(Socks5Test, ReplyCodes) {
  const char* texts[] = {"",
                         "general failure",
                         "connection forbidden",
                         "network unreachable",
                         "host unreachable",
                         "connection refused",
                         "TTL expired",
                         "command not supported",
                         "address type not supported",
                         "unknown error"};
  // Code 0 is success and is left out. Code 9 has no name and checks the "unknown error" fallback;
  // texts[code] lines up with ReplyText's cases.
  for (uint8_t code = 1; code <= 9; ++code) {
    SCOPED_TRACE(code);
    Socks5TestServer server({.reply_code = code});
    auto c = Socks(server.Address())->Dial("tcp", "127.0.0.1:9");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(),
              "proxy: SOCKS5 proxy at " + server.Address() + " failed to connect: " + texts[code]);
  }
}

TEST(Socks5Test, BoundAddressForms) {
  for (uint8_t type : {1, 3, 4}) {
    SCOPED_TRACE(type);
    EchoServer echo;
    Socks5TestServer server({.bound_type = type});
    auto c = Socks(server.Address())->Dial("tcp", fmt::format("127.0.0.1:{}", echo.port()));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    // The bound address was consumed exactly: the tunnel carries our bytes.
    EXPECT_EQ(Echo(*c, "abc"), "abc");
  }
  EchoServer echo;
  // Type 7 is no SOCKS5 address type, so the dial ends before any address byte is read.
  Socks5TestServer server({.bound_type = 7});
  auto c = Socks(server.Address())->Dial("tcp", fmt::format("127.0.0.1:{}", echo.port()));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(),
            "proxy: got unknown address type 7 from SOCKS5 proxy at " + server.Address());
}

TEST(Socks5Test, TargetChecks) {
  Socks5TestServer server({});
  auto dialer = Socks(server.Address());
  // The udp case fails before the proxy is dialled. "65536" parses as a number but fails the range
  // check, and "nohostport" fails in host/port splitting with that function's own message.
  struct Case {
    const char* network;
    std::string target;
    std::string err;
  } cases[] = {
      {"udp", "127.0.0.1:1", "proxy: no support for SOCKS5 proxy connections of type udp"},
      {"tcp", "127.0.0.1:http", "proxy: failed to parse port number: http"},
      {"tcp", "127.0.0.1:0", "proxy: port number out of range: 0"},
      {"tcp", "127.0.0.1:65536", "proxy: port number out of range: 65536"},
      {"tcp", "nohostport", "address nohostport: missing port in address"},
      {"tcp", std::string(256, 'a') + ":80",
       "proxy: destination hostname too long: " + std::string(256, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = dialer->Dial(c.network, c.target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
  }
  // The long name was refused after the greeting, before any connect request.
  server.Stop();
  // got_connect is set only after a full four-byte request head, so it stays false for every
  // attempt here.
  for (const auto& seen : server.Connections()) EXPECT_FALSE(seen.got_connect);
}

TEST(Socks5Test, ProxyUnreachable) {
  auto r = Socks("127.0.0.1:1")->Dial("tcp", "127.0.0.1:2");
  ASSERT_FALSE(r.has_value());
  // The forward dialer's error reaches the caller unchanged, with no proxy prefix; no listener is
  // expected on loopback port 1.
  EXPECT_EQ(r.error().message(), "dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST(FromURLTest, Cases) {
  struct Case {
    const char* url;
    const char* addr;  // of the SOCKS5 dialer
    const char* err;
  } cases[] = {
      {"socks://proxy.local", "proxy.local:1080", ""},
      {"socks5://u:p@[::1]:1081", "[::1]:1081", ""},
      {"socks5://proxy.local:0", "", "proxy: invalid port in proxy.local:0"},
      {"socks5://proxy.local:65536", "", "proxy: invalid port in proxy.local:65536"},
      {"socks5://proxy.local:", "", "proxy: invalid Host proxy.local:"},
      {"http://proxy.local:3128", "", "proxy: unknown scheme: http"},
      {"/just/a/path", "", "proxy: invalid URL"},
  };
  // Every URL must parse; the errors then come from FromURL. Ports 0 and 65536 fail the range
  // check, "proxy.local:" fails the appended-1080 split, and "http" fails only at the scheme
  // check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = URL::Parse(c.url);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    auto d = FromURL(&*u, Direct());
    if (*c.err != '\0') {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(d.has_value()) << d.error().message();
    // addr() shows the host:port the dialer will dial, with 1080 filled in when the URL gives no
    // port.
    auto* s = dynamic_cast<socks5*>(d->get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), c.addr);
  }
  EXPECT_EQ(FromURL(nullptr, Direct()).error().message(), "proxy: invalid URL");
}

// A dialer that only notes where it was asked to go.
class NoteDialer final : public Dialer {
 public:
  // Every dial fails with "<name> <address>", so the error shows which dialer was chosen and what
  // address it got.
  explicit NoteDialer(std::string name) : name_(std::move(name)) {}
  Result<Conn> DialContext(const std::stop_token*, std::string_view,
                           std::string_view address) override {
    return MakeError(name_ + " " + std::string(address));
  }

 private:
  std::string name_;
};

TEST(PerHostTest, Exceptions) {
  auto def = std::make_shared<NoteDialer>("proxy");
  auto bypass = std::make_shared<NoteDialer>("direct");
  PerHost ph(def, bypass);
  // The list mixes extra spaces, an invalid range that gets dropped, and trailing dots on a host
  // and a zone.
  ph.AddFromString("*.corp.example, 10.0.0.0/8, db1,  192.168.1.7 ,bad/cidr, host.name., *.zone.");
  struct Case {
    const char* host;
    bool direct;
  } cases[] = {
      {"a.corp.example", true},
      {"corp.example", true},
      {"x.y.corp.example", true},
      {"notcorp.example", false},
      {"10.1.2.3", true},
      {"11.1.2.3", false},
      {"db1", true},
      {"db10", false},
      {"192.168.1.7", true},
      {"192.168.1.8", false},
      {"host.name", true},
      {"a.zone", true},
      {"zone", true},
      {"example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(ph.DialerForRequest(c.host), c.direct ? bypass.get() : def.get());
  }
  // Routing uses only the host, but the chosen dialer sees the full address with its port.
  auto r = ph.Dial("tcp", "db1:1433");
  EXPECT_EQ(r.error().message(), "direct db1:1433");
  r = ph.Dial("tcp", "db2:1433");
  EXPECT_EQ(r.error().message(), "proxy db2:1433");
  r = ph.Dial("tcp", "no-port");
  EXPECT_EQ(r.error().message(), "address no-port: missing port in address");
}

TEST(FromEnvironmentTest, Variables) {
  auto direct = Direct();
  // Builds a Getenv over a fixed map. The inner lambda holds its own copy of the map, so it stays
  // usable after the outer call returns.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  };
  EXPECT_EQ(FromEnvironmentUsing(env({}), direct), direct);

  auto d = FromEnvironmentUsing(env({{"SOCKS_SERVER", "proxy.local"}}), direct);
  auto* s = dynamic_cast<socks5*>(d.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "proxy.local:1080");

  // SOCKS_SERVER comes first; unusable values are passed over.
  d = FromEnvironmentUsing(env({{"SOCKS_SERVER", "socks5://a:1"}, {"ALL_PROXY", "b:2"}}), direct);
  EXPECT_EQ(dynamic_cast<socks5*>(d.get())->addr(), "a:1");
  d = FromEnvironmentUsing(env({{"SOCKS_SERVER", "socks5://a:0"}, {"ALL_PROXY", "b:2"}}), direct);
  EXPECT_EQ(dynamic_cast<socks5*>(d.get())->addr(), "b:2");
  // An http ALL_PROXY is passed over in favour of all_proxy; on its own, it leaves the direct
  // dialer.
  d = FromEnvironmentUsing(env({{"ALL_PROXY", "http://web:3128"}, {"all_proxy", "c:3"}}), direct);
  EXPECT_EQ(dynamic_cast<socks5*>(d.get())->addr(), "c:3");
  EXPECT_EQ(FromEnvironmentUsing(env({{"ALL_PROXY", "http://web:3128"}}), direct), direct);

  // With no_proxy set, the result is a PerHost whose bypass is the direct dialer.
  d = FromEnvironmentUsing(
      env({{"ALL_PROXY", "socks5://p:1"}, {"no_proxy", "*.corp.example, 10.0.0.0/8, db1"}}),
      direct);
  auto* ph = dynamic_cast<PerHost*>(d.get());
  ASSERT_NE(ph, nullptr);
  EXPECT_EQ(ph->bypass(), direct);
  for (const char* host : {"a.corp.example", "corp.example", "10.1.2.3", "db1"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(ph->DialerForRequest(host), direct.get());
  }
  EXPECT_EQ(ph->DialerForRequest("elsewhere.example"), ph->def().get());
}

}  // namespace
}  // namespace zv::net::proxy

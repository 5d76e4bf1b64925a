#include "net/http_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "api-stub/stub.h"
#include "log/log.h"
#include "net/proxy.h"
#include "net/socks5_test_server.h"

namespace zv::net {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class LogCapture {
 public:
  LogCapture() {
    log::UseCaptureForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::UseStderr(); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::shared_ptr<Transport> MakeTransport(Transport::Config cfg = {}) {
  return std::make_shared<Transport>(std::move(cfg));
}

HttpClient Client(std::shared_ptr<Transport> t, size_t max_body = size_t{8} << 20) {
  HttpClient::Options o;
  o.transport = std::move(t);
  o.max_body_bytes = max_body;
  return HttpClient(o);
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub_.Start().ok());
    apistub::Scenario s;
    s.config = {{"log-level", "6"}};
    stub_.SetScenario(s);
  }
  std::string URL(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", stub_.port(), path);
  }

  apistub::ApiStub stub_{apistub::ApiStub::Options{}};
};

TEST_F(HttpClientTest, GetAndPostWithGzipReply) {
  auto client = Client(MakeTransport());
  HttpRequest get{"GET", URL("/api/v2/hosts/1/agents/zv/config"), {{"Accept", "application/json"}}};
  auto r = client.Do(get);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status, "200 OK");
  EXPECT_EQ(r.response->status_code, 200);
  // The stub compresses JSON for clients that accept gzip; we undo it.
  EXPECT_EQ(r.response->body, R"({"log-level":"6"})");
  EXPECT_EQ(r.response->Header("Content-Encoding"), "");
  EXPECT_TRUE(r.response->body_error.ok());

  HttpRequest post{"POST",
                   URL("/api/v2/events"),
                   {{"Content-Type", "application/json"}},
                   std::string(R"({"a":1})")};
  r = client.Do(post);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.response->status_code, 200);
  auto reqs = stub_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, R"({"a":1})");
  // Only the caller's headers: curl's defaults are kept out.
  EXPECT_EQ(reqs[1].headers.count("Accept"), 0u);
  EXPECT_EQ(reqs[1].headers.find("Content-Type")->second, "application/json");

  HttpRequest missing{"GET", URL("/api/v2/nothing")};
  r = client.Do(missing);
  ASSERT_TRUE(r.error.ok());
  EXPECT_EQ(r.response->status, "404 Not Found");
}

TEST_F(HttpClientTest, RequestErrors) {
  auto client = Client(MakeTransport());
  struct Case {
    HttpRequest req;
    std::string err;
  } cases[] = {
      {{"GET", "http://127.0.0.1:1/x"},
       R"(Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused)"},
      {{"GET", "ftp://127.0.0.1/x"},
       R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {{"POST", URL("/x"), {{"X-Bad", "a\r\nInjected: 1"}}},
       fmt::format(R"(Post "{}": net/http: invalid header field value for "X-Bad")", URL("/x"))},
      {{"GE T", URL("/x")},
       fmt::format(R"(Ge t "{}": net/http: invalid method "GE T")", URL("/x"))},
      {{"GET", "http://u:secret@127.0.0.1:1/x"},
       R"(Get "http://u:xxxxx@127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.url);
    auto r = client.Do(c.req);
    EXPECT_FALSE(r.response);
    EXPECT_EQ(r.error.message(), c.err);
  }
  EXPECT_EQ(stub_.RequestCount(), 0u);
}

TEST_F(HttpClientTest, Redirects) {
  stub_.AddRule({.path = "/api/v2/old", .redirect = "/api/v2/hosts/1/agents/zv/config"});
  auto follow = Client(MakeTransport());
  auto r = follow.Do({"POST", URL("/api/v2/old"), {}, std::string("{}")});
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.response->body, R"({"log-level":"6"})");  // followed, as a GET
  auto reqs = stub_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");

  HttpClient::Options o;
  o.transport = MakeTransport();
  o.check_redirect = [](const HttpRequest&, int) { return Status(MakeError("no redirects")); };
  HttpClient refuse(o);
  r = refuse.Do({"PUT", URL("/api/v2/old"), {}, std::string("{}")});
  EXPECT_EQ(r.error.message(), R"(Put "/api/v2/hosts/1/agents/zv/config": no redirects)");
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status_code, 302);
  EXPECT_EQ(stub_.RequestCount(), 3u);
}

TEST_F(HttpClientTest, RepliesPlainOrGzipped) {
  const std::string json = R"({"a":"b"})";
  stub_.AddRule({.path = "/plain", .body = json, .plain = true});
  stub_.AddRule({.path = "/gz", .body = json});
  auto client = Client(MakeTransport());
  struct Case {
    std::string path;
    int64_t content_length;
    std::string length_header;
  } cases[] = {
      {"/plain", static_cast<int64_t>(json.size()), std::to_string(json.size())},
      // Decompressed here: the length on the wire no longer applies.
      {"/gz", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client.Do({"GET", URL(c.path)});
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.response->body, json);
    EXPECT_TRUE(r.response->body_error.ok());
    EXPECT_EQ(r.response->content_length, c.content_length);
    EXPECT_EQ(r.response->Header("Content-Length"), c.length_header);
    EXPECT_EQ(r.response->Header("Content-Encoding"), "");
  }
}

TEST_F(HttpClientTest, RedirectsNotFollowedCloseTheirBody) {
  const std::string json = R"({"a":"b"})";
  stub_.AddRule({.path = "/refused", .body = json, .redirect = "/new", .plain = true});
  stub_.AddRule({.path = "/refused-gz", .status = 307, .body = json, .redirect = "/new"});
  stub_.AddRule({.path = "/loop", .body = json, .redirect = "/loop"});
  stub_.AddRule({.path = "/bad", .body = json, .redirect = "http://127.0.0.1:99999/x"});
  auto refuse = [](const HttpRequest&, int) { return Status(MakeError("no redirects")); };
  struct Case {
    std::string path;
    HttpClient::RedirectPolicy policy;
    int status_code;
    std::string err;
    size_t requests;
  } cases[] = {
      {"/refused", refuse, 302, R"(Get "/new": no redirects)", 1},
      {"/refused-gz", refuse, 307, R"(Get "/new": no redirects)", 1},
      {"/loop", nullptr, 302, R"(Get "/loop": stopped after 10 redirects)", 11},
      {"/bad", nullptr, 302,
       fmt::format(R"(Get "{}": failed to parse Location header "http://127.0.0.1:99999/x")",
                   URL("/bad")),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpClient::Options o;
    o.transport = MakeTransport();
    o.check_redirect = c.policy;
    size_t before = stub_.RequestCount();
    auto r = HttpClient(o).Do({"GET", URL(c.path)});
    EXPECT_EQ(r.error.message(), c.err);
    EXPECT_EQ(stub_.RequestCount() - before, c.requests);
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->status_code, c.status_code);
    // The redirect's own body is never handed on as if it were the reply.
    EXPECT_EQ(r.response->body, "");
    EXPECT_EQ(r.response->body_error.message(), "http: read on closed response body");
  }
}

TEST_F(HttpClientTest, BadBodies) {
  stub_.AddRule({.path = "/gz", .malformed = "truncated-gzip"});
  stub_.AddRule({.path = "/huge", .malformed = "huge", .huge_bytes = 3 << 20});
  auto client = Client(MakeTransport(), size_t{1} << 20);
  auto r = client.Do({"GET", URL("/gz")});
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.response->body_error.message(), "unexpected EOF");
  r = client.Do({"GET", URL("/huge")});
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.response->body_error.message(), "http: response body too large");
  EXPECT_LE(r.response->body.size(), size_t{1} << 20);
}

TEST_F(HttpClientTest, StopCancelsAHungRequest) {
  LogCapture logs;
  stub_.AddRule({.path = "/hang", .delay_ms = 600000});
  auto client = Client(MakeTransport());
  std::stop_source stop;
  HttpResult r;
  std::thread t([&] { r = client.Do({"GET", URL("/hang")}, stop.get_token()); });
  ASSERT_TRUE(stub_.WaitForRequests(1, 10000));
  stop.request_stop();
  t.join();
  EXPECT_FALSE(r.response);
  EXPECT_EQ(r.error.message(),
            fmt::format(R"(Get "{}": net/http: request canceled)", URL("/hang")));
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("[WARN] pid["));
  EXPECT_THAT(lines[0],
              HasSubstr(fmt::format(R"(] Cancelling request with uri "{}")", URL("/hang"))));
  EXPECT_THAT(lines[1],
              HasSubstr(fmt::format(R"(] Request with uri "{}" successfully cancelled after )",
                                    URL("/hang"))));
  stub_.Stop();
}

TEST_F(HttpClientTest, ResponseHeaderTimeout) {
  stub_.AddRule({.path = "/slow", .delay_ms = 600000});
  Transport::Config cfg;
  cfg.response_header_timeout = std::chrono::milliseconds(5);
  auto client = Client(MakeTransport(cfg));
  auto r = client.Do({"GET", URL("/slow")});
  EXPECT_EQ(r.error.message(),
            fmt::format(R"(Get "{}": net/http: timeout awaiting response headers)", URL("/slow")));
  stub_.Stop();
}

// A server that reads one request and writes a fixed start of a reply,
// then says nothing more until the client goes away.
class StallingServer {
 public:
  explicit StallingServer(std::string reply_start) : reply_start_(std::move(reply_start)) {
    fd_ = net::testing::ListenLoopback(1, &port_);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      {
        std::lock_guard<std::mutex> lk(mu_);
        conn_ = c;
      }
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      ::send(c, reply_start_.data(), reply_start_.size(), MSG_NOSIGNAL);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
    });
  }
  ~StallingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/x", port_); }

 private:
  std::string reply_start_;
  int fd_;
  int port_;
  std::mutex mu_;
  int conn_ = -1;  // guarded by mu_
  std::thread thread_;
};

TEST(HeaderTimeoutTest, CoversTheWholeHeaderBlock) {
  LogCapture logs;  // the client time-out's cancellation lines
  Transport::Config cfg;
  cfg.response_header_timeout = std::chrono::milliseconds(50);
  HttpClient::Options o;
  o.transport = MakeTransport(cfg);
  o.timeout = std::chrono::milliseconds(250);
  HttpClient client(o);
  const std::string header_timeout = "net/http: timeout awaiting response headers";
  struct Case {
    std::string reply_start;
    std::string err;  // of the request, or else of the body
    std::string body;
  } cases[] = {
      {"", header_timeout, ""},
      {"HTTP/1.1 200 OK\r\n", header_timeout, ""},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", header_timeout, ""},
      {"HTTP/1.1 100 Continue\r\n\r\n", header_timeout, ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", header_timeout, ""},
      // Once the header block has ended, only the client time-out applies.
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)",
       "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply_start);
    StallingServer server(c.reply_start);
    auto r = client.Do({"GET", server.URL()});
    if (c.body.empty()) {
      EXPECT_FALSE(r.response);
      EXPECT_EQ(r.error.message(), fmt::format(R"(Get "{}": {})", server.URL(), c.err));
    } else {
      ASSERT_TRUE(r.error.ok()) << r.error.message();
      EXPECT_EQ(r.response->body, c.body);
      EXPECT_EQ(r.response->body_error.message(), c.err);
    }
  }
}

TEST_F(HttpClientTest, ThroughSocks5WithNamesResolvedByTheProxy) {
  testing::Socks5TestServer socks({});
  Transport::Config cfg;
  cfg.dialer = std::make_shared<proxy::socks5>(
      socks.Address(), nullptr, std::make_shared<timeoutCapableDialer>(std::chrono::seconds(5)));
  auto client = Client(MakeTransport(cfg));
  auto r = client.Do(
      {"GET", fmt::format("http://localhost:{}/api/v2/hosts/1/agents/zv/config", stub_.port())});
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.response->body, R"({"log-level":"6"})");
  auto seen = socks.Connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].atyp, 3);
  EXPECT_EQ(seen[0].host, "localhost");
  EXPECT_EQ(seen[0].port, stub_.port());

  // A proxy failure is the request's error.
  testing::Socks5TestServer refusing({.reply_code = 2});
  cfg.dialer = std::make_shared<proxy::socks5>(
      refusing.Address(), nullptr, std::make_shared<timeoutCapableDialer>(std::chrono::seconds(5)));
  r = Client(MakeTransport(cfg)).Do({"GET", URL("/x")});
  EXPECT_EQ(
      r.error.message(),
      fmt::format(R"(Get "{}": proxy: SOCKS5 proxy at {} failed to connect: connection forbidden)",
                  URL("/x"), refusing.Address()));
}

// An HTTP proxy that answers every request itself and notes its first line.
class TinyHttpProxy {
 public:
  TinyHttpProxy() {
    fd_ = net::testing::ListenLoopback(4, &port_);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        first_line_ = head.substr(0, head.find("\r\n"));
      }
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~TinyHttpProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string FirstLine() {
    std::lock_guard<std::mutex> lk(mu_);
    return first_line_;
  }

 private:
  int fd_;
  int port_;
  std::thread thread_;
  std::mutex mu_;
  std::string first_line_;
};

TEST(HttpProxyTest, RequestsGoThroughTheProxy) {
  TinyHttpProxy proxy;
  Transport::Config cfg;
  cfg.proxy = FixedProxy(*URL::Parse(fmt::format("http://127.0.0.1:{}", proxy.port())));
  auto r = Client(MakeTransport(cfg)).Do({"GET", "http://127.0.0.1:9/api/v2/x"});
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.response->body, "proxied");
  EXPECT_EQ(proxy.FirstLine(), "GET http://127.0.0.1:9/api/v2/x HTTP/1.1");
}

TEST(HttpsTest, CertificatesAreVerifiedUnlessSkipped) {
  apistub::ApiStub stub({.tls = true});
  ASSERT_TRUE(stub.Start().ok());
  const std::string url = stub.BaseURI() + "/v2/events";
  HttpRequest post{"POST", url, {}, std::string("{}")};

  auto r = Client(MakeTransport()).Do(post);
  EXPECT_FALSE(r.response);
  EXPECT_THAT(r.error.message(), StartsWith(fmt::format(R"(Post "{}": )", url)));
  EXPECT_THAT(r.error.message(), HasSubstr("certificate"));

  Transport::Config skip;
  skip.insecure_skip_verify = true;
  r = Client(MakeTransport(skip)).Do(post);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.response->status_code, 200);

  Transport::Config pinned;
  pinned.root_cas_pem = std::make_shared<const std::string>(stub.CertificatePEM());
  r = Client(MakeTransport(pinned)).Do(post);
  ASSERT_TRUE(r.error.ok()) << r.error.message();

  // The built-in roots do not include the stub's certificate.
  Transport::Config builtin;
  builtin.root_cas_pem = std::make_shared<const std::string>(BuiltinRootCAs());
  r = Client(MakeTransport(builtin)).Do(post);
  EXPECT_THAT(r.error.message(), HasSubstr("certificate"));
  EXPECT_EQ(stub.RequestCount(), 2u);
}

TEST(DialTest, FailureIsLoggedAtDebugLevel) {
  LogCapture logs;
  log::SetLevel(log::kDebug);
  std::stop_token none;
  auto c = Dial(&none, "tcp", "127.0.0.1:1", std::chrono::seconds(30), Duration::zero());
  ASSERT_FALSE(c.has_value());
  log::SetLevel(log::kInfo);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[DEBUG] pid["));
  EXPECT_THAT(lines[0], HasSubstr("] Dial(true, tcp, 127.0.0.1:1, 30s, 0s) failed: dial tcp "
                                  "127.0.0.1:1: connect: connection refused\n"));
  auto bad = Dial(nullptr, "udp", "127.0.0.1:1", std::chrono::seconds(1), Duration::zero());
  EXPECT_EQ(bad.error().message(), "dial udp: unknown network udp");
}

TEST(HeaderKeyTest, Canonical) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("USER-AGENT"), "User-Agent");
  EXPECT_EQ(CanonicalHeaderKey("x-zv-meta-credential-type"), "X-Zv-Meta-Credential-Type");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

}  // namespace
}  // namespace zv::net

/*
 * Tests scenario parsing and a live ApiStub on loopback. Parsing must accept a full scenario with
 * rules and reject malformed ones. Each stub test starts its own stub on an ephemeral port, adds
 * rules or a scenario after Start, then sends requests through HttpClient or a raw socket. The
 * checks cover the JSON-lines record, answers to the agent's reads, and the exact wire form of
 * rule replies.
 */
#include "api-stub/stub.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "net/dial.h"
#include "net/gzip.h"
#include "net/http_client.h"

namespace zv::apistub {
namespace {

// The reply exactly as the stub writes it, to a client that accepts gzip.
std::string RawReply(const ApiStub& stub, std::string_view path) {
  // A raw connection rather than HttpClient, so the head and body come back exactly as sent, with
  // no decompression and no redirect following.
  auto conn = net::Dial(nullptr, "tcp", fmt::format("127.0.0.1:{}", stub.port()),
                        std::chrono::seconds(5), Duration::zero());
  if (!conn.has_value()) return conn.error().message();
  // The deadline keeps a stub that never closes from hanging the test; a failed read then returns
  // what was read so far.
  conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  // Connection: close makes the stub end the connection after one reply, so reading until Read
  // returns 0 yields exactly that reply.
  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n",
      path);
  if (Status s = conn->WriteAll(req.data(), req.size()); !s.ok()) return s.message();
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = conn->Read(buf, sizeof buf);
    // Errors come back as text, so the caller's checks fail and show it.
    if (!n.has_value() || *n == 0) return out;
    out.append(buf, *n);
  }
}

net::HttpClient Client() {
  net::HttpClient::Options o;
  o.transport = std::make_shared<net::Transport>(net::Transport::Config{});
  return net::HttpClient(o);
}

TEST(ScenarioTest, Parse) {
  Scenario s;
  std::vector<Rule> rules;
  // A body given as a JSON object is stored as its serialized text ({"e":1}), while a string body
  // ("{}") is kept as is.
  ASSERT_TRUE(ParseScenario(R"({"config":{"a":"1"},"credentials":{"mssql":{"user":"u"}},
      "credential_type":"vault","rules":[{"path":"/x*","method":"PUT","status":503,
      "body":{"e":1},"delay_ms":5,"times":2},{"path":"/gz","malformed":"truncated-gzip"},
      {"path":"/old","redirect":"/new","body":"{}","plain":true}]})",
                            &s, &rules)
                  .ok());
  EXPECT_EQ(s.config.at("a"), "1");
  EXPECT_EQ(s.credentials.at("mssql").at("user"), "u");
  EXPECT_EQ(s.credential_type, "vault");
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].path, "/x*");
  EXPECT_EQ(rules[0].status, 503);
  EXPECT_EQ(*rules[0].body, R"({"e":1})");
  EXPECT_EQ(rules[0].times, 2);
  EXPECT_EQ(rules[1].malformed, "truncated-gzip");
  EXPECT_FALSE(rules[1].plain);
  EXPECT_EQ(rules[2].redirect, "/new");
  EXPECT_EQ(*rules[2].body, "{}");
  EXPECT_TRUE(rules[2].plain);

  // Rejected in turn: an array at the top, truncated text, a rule without a path, an unknown
  // malformed kind, a non-string config value and a non-boolean plain.
  for (const char* bad :
       {"[]", "{", R"({"rules":[{"status":1}]})", R"({"rules":[{"path":"/","malformed":"weird"}]})",
        R"({"config":{"a":1}})", R"({"rules":[{"path":"/","plain":"yes"}]})"}) {
    SCOPED_TRACE(bad);
    Scenario s2;
    std::vector<Rule> r2;
    EXPECT_FALSE(ParseScenario(bad, &s2, &r2).ok());
  }
}

TEST(ApiStubTest, RecordsRequestsAsJSONLines) {
  // mkstemp rewrites the XXXXXX in place, hence path.data(); only the name is kept, as the record
  // path.
  std::string path = ::testing::TempDir() + "api-stub-test-XXXXXX";
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  close(fd);
  {
    ApiStub stub({.record_path = path});
    ASSERT_TRUE(stub.Start().ok());
    // The rule's path carries "/api" because BaseURI ends in it.
    stub.AddRule({.path = "/api/v2/once", .status = 503, .times = 1});
    auto client = Client();
    std::string body = *net::Gzip(R"({"x":"<y>"})", -1);
    // The gzipped body is recorded decompressed, and "a+b" in the query is recorded as "a b".
    auto r = client.Do({"GET",
                        stub.BaseURI() + "/v2/once?type=mssql&b=a+b",
                        {{"Authorization", "Bearer secret-token"}, {"Content-Encoding", "gzip"}},
                        body});
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.response->status_code, 503);
    r = client.Do({"GET", stub.BaseURI() + "/v2/once"});
    // The rule's single use is spent and nothing else matches, so the second GET gets 404.
    EXPECT_EQ(r.response->status_code, 404);  // the rule applied once
  }
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["method"], "GET");
  EXPECT_EQ(j["path"], "/api/v2/once");
  EXPECT_EQ(j["query"]["type"][0], "mssql");
  EXPECT_EQ(j["query"]["b"][0], "a b");
  EXPECT_EQ(j["body"]["x"], "<y>");
  std::string auth = j["headers"]["Authorization"];
  EXPECT_EQ(auth.rfind("Bearer <redacted sha256:", 0), 0u);
  // The raw token must appear nowhere in the line, not only in the header.
  EXPECT_EQ(line.find("secret-token"), std::string::npos);
  // Exactly two lines: one per request.
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_FALSE(std::getline(in, line));
  std::remove(path.c_str());
}

TEST(ApiStubTest, AnswersTheAgentsReads) {
  ApiStub stub({});
  ASSERT_TRUE(stub.Start().ok());
  Scenario s;
  s.config = {{"log-level", "6"}};
  s.credentials["mssql"] = {{"user", "u"}};
  stub.SetScenario(s);
  auto client = Client();
  auto r = client.Do({"GET", stub.BaseURI() + "/v2/hosts/3/agents/zv/config", {}, "{}"});
  EXPECT_EQ(r.response->body, R"({"log-level":"6"})");
  r = client.Do({"GET", stub.BaseURI() + "/v2/hosts/3/credentials?type=mssql", {}, "{}"});
  EXPECT_EQ(r.response->body, R"({"user":"u"})");
  // The scenario left credential_type unset, so its default is sent.
  EXPECT_EQ(r.response->Header("X-Zv-Meta-Credential-Type"), "api");
  r = client.Do({"GET", stub.BaseURI() + "/v2/hosts/3/credentials?type=other"});
  EXPECT_EQ(r.response->status_code, 404);
  r = client.Do(
      {"PUT", stub.BaseURI() + "/v2/hosts/3/agents/zv/config/current?version=1", {}, "{}"});
  EXPECT_EQ(r.response->body, "{}");
  // Bodies that do not inflate are refused.
  r = client.Do({"POST", stub.BaseURI() + "/v2/events", {{"Content-Encoding", "gzip"}}, "nope"});
  EXPECT_EQ(r.response->status_code, 400);
  // All five requests count, including the 404 and the refused one.
  EXPECT_EQ(stub.RequestCount(), 5u);
}

TEST(ApiStubTest, RulesAnswerPlainOrGzippedWithRedirectBodies) {
  ApiStub stub({});
  ASSERT_TRUE(stub.Start().ok());
  const std::string json = R"({"moved":"yes"})";
  struct Case {
    Rule rule;
    std::string status_line;
    bool gzipped;
  } cases[] = {
      {{.path = "/plain", .body = json, .plain = true}, "HTTP/1.1 200 OK", false},
      {{.path = "/gz", .body = json}, "HTTP/1.1 200 OK", true},
      {{.path = "/moved", .body = json, .redirect = "/new", .plain = true},
       "HTTP/1.1 302 Found",
       false},
      {{.path = "/moved-gz", .status = 301, .body = json, .redirect = "/new"},
       "HTTP/1.1 301 Moved Permanently",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.path);
    // Rules accumulate across cases; paths without "*" match exactly, so "/moved" never catches
    // "/moved-gz".
    stub.AddRule(c.rule);
    std::string raw = RawReply(stub, c.rule.path);
    size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw;
    // The head keeps its final CRLF so every header, the last included, can be searched as
    // "\r\n...\r\n".
    std::string head = raw.substr(0, end + 2);
    std::string body = raw.substr(end + 4);
    EXPECT_TRUE(head.starts_with(c.status_line + "\r\n")) << head;
    // The length must equal the bytes on the wire, which are the compressed ones when gzipped.
    EXPECT_NE(head.find(fmt::format("\r\nContent-Length: {}\r\n", body.size())), std::string::npos)
        << head;
    EXPECT_EQ(head.find("\r\nLocation: /new\r\n") != std::string::npos, !c.rule.redirect.empty())
        << head;
    EXPECT_EQ(head.find("\r\nContent-Encoding: gzip\r\n") != std::string::npos, c.gzipped) << head;
    if (c.gzipped) {
      std::string plain;
      ASSERT_TRUE(net::Gunzip(body, size_t{1} << 20, &plain).ok());
      body = plain;
    }
    EXPECT_EQ(body, json);
  }
}

}  // namespace
}  // namespace zv::apistub

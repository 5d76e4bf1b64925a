/*
 * Exercises the API client end to end against a local stub server that records each request it
 * receives and answers by per-path rules. A fixture starts the stub, loads a scenario of agent
 * config and credentials, and builds clients with the test token and the stub's base address. Each
 * test then drives a client through its resource calls or the lower-level makeRequest and checks
 * the recorded method, path, query, headers and wire size. Covered are headers and gzip bodies,
 * read-only mode, error texts, redirects, reply decoding and limits, cancellation by timer or stop
 * token, statistics and TLS verification.
 */
#include "api/client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "api-stub/stub.h"
#include "net/gzip.h"

namespace zv::api {
namespace {

using telemetry::Ts;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collects the client's warnings so a test can count them; the mutex lets client code append while
// the test reads, and Lines returns a copy taken under the lock.
class FakeLog final : public WarnLogger {
 public:
  void Warnf(std::string_view message) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string Header(const apistub::RecordedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<none>" : it->second;
}

class ClientTest : public ::testing::Test {
 protected:
  // The scenario's config and credentials are what ReadOnlyMutesWritesOnly and Credentials read
  // back; a stub that fails to start aborts the test before any client is made.
  void SetUp() override {
    ASSERT_TRUE(stub_.Start().ok());
    apistub::Scenario s;
    s.config = {{"log-level", "6"}, {"sample-rate-limit", "60"}};
    s.credentials["mssql"] = {{"host", "db1"}, {"user", "monitor"}};
    s.credential_type = "vault";
    stub_.SetScenario(s);
  }
  // Always replaces the base address, so every client built here talks to the stub; the token is
  // the one HeadersAndCompressedBody expects in the Authorization header.
  std::shared_ptr<Client> Make(ClientOptions o = {}) {
    o.base_uri = stub_.BaseURI();
    return NewClient("tok-123", std::move(o));
  }
  // Checks that exactly one request was recorded and returns the last; an empty record is returned
  // when none was, so back() is never called on an empty vector.
  apistub::RecordedRequest Only() {
    auto reqs = stub_.Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? apistub::RecordedRequest{} : reqs.back();
  }

  // A fixture object, and so a fresh stub with no rules or requests, is made for each test.
  apistub::ApiStub stub_{apistub::ApiStub::Options{}};
};

TEST_F(ClientTest, HeadersAndCompressedBody) {
  auto c = Make();
  Event e;
  e.Type = "startup";
  e.Message = "<started>";
  Reply r = c->Events.Create(e);
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.StatusCode(), 200);
  EXPECT_EQ(e.Group, "system");  // the caller's event too

  auto req = Only();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/v2/events");
  EXPECT_EQ(Header(req, "User-Agent"), "zelvaro-go-api-client/v0.2.4");
  EXPECT_EQ(Header(req, "Authorization"), "Bearer tok-123");
  EXPECT_EQ(Header(req, "Accept"), "application/json");
  EXPECT_EQ(Header(req, "Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(Header(req, "Pragma"), "no-cache");
  EXPECT_EQ(Header(req, "Content-Type"), "application/json");
  EXPECT_EQ(Header(req, "Content-Encoding"), "gzip");
  EXPECT_EQ(req.body, *json::Marshal(e));
  EXPECT_EQ(req.json["group"], "system");
  EXPECT_EQ(req.json["message"], "<started>");
  EXPECT_NE(req.body.find(R"(\u003cstarted\u003e)"), std::string::npos);
  // wire_bytes is the compressed size; gzip at level -1 reproduces it, and bytes_sent counts those
  // bytes, not the JSON length.
  EXPECT_EQ(req.wire_bytes, net::Gzip(req.body, -1)->size());
  EXPECT_EQ(c->GetStats().bytes_sent, req.wire_bytes);
  // The recorded line never shows the token.
  EXPECT_THAT(req.ToJSON()["headers"]["Authorization"].get<std::string>(),
              StartsWith("Bearer <redacted sha256:"));
}

TEST_F(ClientTest, ReadOnlyMutesWritesOnly) {
  auto c = Make();
  // In read-only mode a write is answered locally with a 200 OK and neither reaches the stub nor
  // counts as a request; reads are still sent, as the GET below shows.
  c->SetReadOnly(true);
  Reply r = c->Hosts.ReportVariables(7, {{"max memory", "1024"}});
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status, "200 OK");
  EXPECT_EQ(r.StatusCode(), 200);
  EXPECT_EQ(stub_.RequestCount(), 0u);
  EXPECT_EQ(c->GetStats().requests, 0u);

  auto cfg = c->Agents.GetConfig(7, "zv-mssql-metrics");
  ASSERT_TRUE(cfg.ok()) << cfg.error.message();
  EXPECT_EQ(cfg.value.at("log-level"), "6");
  EXPECT_EQ(Only().method, "GET");
}

TEST_F(ClientTest, FailingStatusKeepsTheResponse) {
  // A body that compresses to exactly 123 bytes.
  std::string text;
  // A linear congruential generator with a fixed seed adds one printable character ('!' through
  // 'z', 90 values) per round and stops when the marshalled map compresses to 123 bytes; the
  // assertion after the loop fails the test if no length hit it.
  uint32_t x = 12345;
  std::map<std::string, std::string> body;
  for (int n = 0; n < 400; ++n) {
    x = x * 1103515245 + 12345;
    text.push_back(static_cast<char>('!' + (x >> 16) % 90));
    body = {{"k", text}};
    if (net::Gzip(*json::Marshal(body), -1)->size() == 123) break;
  }
  ASSERT_EQ(net::Gzip(*json::Marshal(body), -1)->size(), 123u);
  stub_.AddRule({.path = "/api/v2/hosts/7/variables", .status = 500, .body = R"({"error":"x"})"});
  auto c = Make();
  Reply r = c->Hosts.ReportVariables(7, body);
  // The error names the status line and the compressed size of the request body, 123 here, while
  // StatusCode still reports the reply's code.
  EXPECT_EQ(r.error.message(), "HTTP Status Code: 500 Internal Server Error [sending 123 bytes]");
  EXPECT_EQ(r.StatusCode(), 500);

  // Without a body the length is 0.
  stub_.AddRule({.path = "/api/v2/plain", .status = 404});
  // makeRequest takes a path under /api/v2, a query, an optional body and an optional result; with
  // a null body the size in the message is 0.
  r = c->makeRequest("GET", "/plain", {}, nullptr, nullptr);
  EXPECT_EQ(r.error.message(), "HTTP Status Code: 404 Not Found [sending 0 bytes]");
}

TEST_F(ClientTest, EmptyRepliesLeaveTheResultAlone) {
  stub_.AddRule({.path = "/api/v2/nocontent", .status = 204});
  auto c = Make();
  std::map<std::string, std::string> result = {{"before", "1"}};
  // A 204 and an empty 200 both count as success and leave the result map with its original entry,
  // so nothing is decoded from an empty reply.
  Reply r = c->makeRequest("GET", "/nocontent", {}, nullptr, Into(&result));
  EXPECT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.StatusCode(), 204);
  // The stub accepts writes with an empty 200.
  r = c->makeRequest("POST", "/events", {}, BodyOf(std::vector<int>{1}), Into(&result));
  EXPECT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(result, (std::map<std::string, std::string>{{"before", "1"}}));
}

TEST_F(ClientTest, RedirectsAreRefused) {
  // The redirect's status is kept in the reply and the message names the target, but the client
  // makes no second request, as the count of one shows.
  stub_.AddRule({.path = "/api/v2/events", .redirect = "https://elsewhere.example/api/v2/events"});
  auto c = Make();
  Event e;
  Reply r = c->Events.Create(e);
  EXPECT_EQ(
      r.error.message(),
      R"(Post "https://elsewhere.example/api/v2/events": api-client does not follow HTTP redirects)");
  EXPECT_EQ(r.StatusCode(), 302);
  EXPECT_EQ(stub_.RequestCount(), 1u);
}

TEST_F(ClientTest, RefusedRedirectLeavesTheResultAlone) {
  const std::string moved = R"({"moved":"yes"})";
  // One redirect reply is plain and one gzipped, both with a JSON body that must not reach the
  // result; the relative target appears in the message as the stub gave it.
  stub_.AddRule({.path = "/api/v2/plain", .body = moved, .redirect = "/api/v2/new", .plain = true});
  stub_.AddRule({.path = "/api/v2/gz", .status = 308, .body = moved, .redirect = "/api/v2/new"});
  auto c = Make();
  auto log = std::make_shared<FakeLog>();
  c->SetLog(log);
  struct Case {
    std::string path;
    int status_code;
  } cases[] = {{"/plain", 302}, {"/gz", 308}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    std::map<std::string, std::string> result = {{"before", "1"}};
    Reply r = c->makeRequest("GET", tc.path, {}, nullptr, Into(&result));
    EXPECT_EQ(r.error.message(), R"(Get "/api/v2/new": api-client does not follow HTTP redirects)");
    EXPECT_EQ(r.StatusCode(), tc.status_code);
    EXPECT_EQ(result, (std::map<std::string, std::string>{{"before", "1"}}));
  }
  EXPECT_EQ(stub_.RequestCount(), 2u);
  // A refused redirect's body is not reported as an unexpected payload, so the logger stays empty.
  EXPECT_TRUE(log->Lines().empty());
}

TEST_F(ClientTest, PlainAndGzippedRepliesAreDecoded) {
  const std::string reply = R"({"a":"b","c":"d"})";
  stub_.AddRule({.path = "/api/v2/plain", .body = reply, .plain = true});
  stub_.AddRule({.path = "/api/v2/gz", .body = reply});
  auto c = Make();
  struct Case {
    std::string path;
    int64_t content_length;
  } cases[] = {{"/plain", static_cast<int64_t>(reply.size())}, {"/gz", -1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    std::map<std::string, std::string> result;
    Reply r = c->makeRequest("GET", tc.path, {}, nullptr, Into(&result));
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(r.response->content_length, tc.content_length);
    EXPECT_EQ(result, (std::map<std::string, std::string>{{"a", "b"}, {"c", "d"}}));
  }
}

TEST_F(ClientTest, TimerCancelsAHungRequest) {
  // The stub holds the request for ten minutes, so only the client's own timer can end it first.
  stub_.AddRule({.path = "/api/v2/events", .delay_ms = 600000});
  ManualClock clock;
  auto c = Make({.clock = &clock});
  Reply r;
  std::thread t([&] {
    Event e;
    r = c->Events.Create(e);
  });
  // Waiting for the stub to record the request and for one clock waiter makes sure the timer is
  // armed before time moves; an earlier advance would pass unseen.
  ASSERT_TRUE(stub_.WaitForRequests(1, 10000));
  clock.BlockUntilWaiters(1);
  // 59 seconds leave the request waiting and one more cancels it, so the limit traced here is 60
  // seconds on the manual clock.
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(clock.Waiters(), 1);  // not yet
  clock.Advance(std::chrono::seconds(1));
  t.join();
  EXPECT_FALSE(r.response);
  EXPECT_EQ(r.error.message(),
            fmt::format(R"(Post "{}/v2/events": net/http: request canceled)", stub_.BaseURI()));
  // A cancelled request still counts as one request in the stats.
  EXPECT_EQ(c->GetStats().requests, 1u);
  stub_.Stop();
}

TEST_F(ClientTest, StopEndsARequestInFlightAndRefusesNewOnes) {
  stub_.AddRule({.path = "/api/v2/events", .delay_ms = 600000});
  std::stop_source stop;
  auto c = Make({.stop = stop.get_token()});
  Reply r;
  std::thread t([&] {
    Event e;
    r = c->Events.Create(e);
  });
  ASSERT_TRUE(stub_.WaitForRequests(1, 10000));
  // Stopping while the stub holds the request cancels it with the same message a timeout gives.
  stop.request_stop();
  t.join();  // no clock moved: only the stop can end it
  EXPECT_FALSE(r.response);
  EXPECT_EQ(r.error.message(),
            fmt::format(R"(Post "{}/v2/events": net/http: request canceled)", stub_.BaseURI()));

  Event e;
  Reply after = c->Events.Create(e);
  // After the stop, a new call fails before sending, so the stub still holds one request.
  EXPECT_EQ(after.error.message(), "request not sent: the agent is stopping");
  EXPECT_EQ(stub_.RequestCount(), 1u);
  stub_.Stop();
}

TEST_F(ClientTest, UnexpectedPayloadIsReported) {
  // The reply is 83 bytes: "line1", a newline, "line2", a tab, a control byte and 70 'x'.
  std::string reply = "line1\nline2\t\x01" + std::string(70, 'x');
  stub_.AddRule({.path = "/api/v2/events", .body = reply});
  auto c = Make();
  Event e;
  ASSERT_TRUE(c->Events.Create(e).ok());  // no logger: nothing to report to

  auto log = std::make_shared<FakeLog>();
  c->SetLog(log);
  ASSERT_TRUE(c->Events.Create(e).ok());
  auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The logged line gives the full length in brackets, turns each control character into '.', and
  // keeps the first 50 characters: 13 from "line1.line2.." plus 37 'x'.
  EXPECT_EQ(lines[0], fmt::format(R"(POST /events unexpected payload[{}] "line1.line2..{}")",
                                  reply.size(), std::string(37, 'x')));

  // A reply that is decoded is expected.
  std::map<std::string, std::string> out;
  stub_.AddRule({.path = "/api/v2/decoded", .body = R"({"a":"b"})"});
  // A reply decoded into a result is not reported, so the log still holds one line.
  ASSERT_TRUE(c->makeRequest("POST", "/decoded", {}, nullptr, Into(&out)).ok());
  EXPECT_EQ(out["a"], "b");
  EXPECT_EQ(log->Lines().size(), 1u);
}

TEST_F(ClientTest, Statistics) {
  // The free GetStats sums all clients in the process, so the difference over this test is 3
  // requests from a plus 4 from b, provided no other client sends meanwhile.
  auto before = GetStats();
  auto a = Make();
  auto b = Make();
  ASSERT_TRUE(a->Hosts.ReportVariables(1, {{"k", "v"}}).ok());
  ASSERT_TRUE(a->Hosts.ModifyTags(1, {{"env", "prod"}}, {}).ok());
  ASSERT_TRUE(a->makeRequest("GET", "/hosts/1/agents/zv/config", {}, nullptr, nullptr).ok());
  for (int i = 0; i < 4; ++i) {
    Event e;
    ASSERT_TRUE(b->Events.Create(e).ok());
  }
  Stats sa = a->GetStats();
  EXPECT_EQ(sa.requests, 3u);
  // All three of a's requests fall under the "hosts" segment; its two writes are the first two
  // recorded requests, and the sum checked here holds with the bodiless GET included.
  ASSERT_EQ(sa.bytes_by_segment.size(), 1u);
  auto reqs = stub_.Requests();
  EXPECT_EQ(sa.bytes_by_segment.at("hosts"), reqs[0].wire_bytes + reqs[1].wire_bytes);
  EXPECT_EQ(sa.bytes_sent, sa.bytes_by_segment.at("hosts"));
  EXPECT_EQ(b->GetStats().requests, 4u);

  auto after = GetStats();
  EXPECT_EQ(after.requests - before.requests, 7u);
  EXPECT_EQ(after.bytes_sent - before.bytes_sent, sa.bytes_sent + b->GetStats().bytes_sent);
}

TEST_F(ClientTest, BadRepliesAreErrors) {
  stub_.AddRule({.path = "/api/v2/gz", .malformed = "truncated-gzip"});
  stub_.AddRule({.path = "/api/v2/bad", .malformed = "invalid-json"});
  stub_.AddRule({.path = "/api/v2/huge", .malformed = "huge", .huge_bytes = 3 << 20});
  // The reply limit is 1 MiB and the huge reply 3 MiB, so that reply ends in an error.
  auto c = Make({.max_reply_bytes = size_t{1} << 20});
  std::map<std::string, std::string> out;
  EXPECT_EQ(c->makeRequest("GET", "/gz", {}, nullptr, Into(&out)).error.message(),
            "unexpected EOF");
  EXPECT_THAT(c->makeRequest("GET", "/bad", {}, nullptr, Into(&out)).error.message(),
              StartsWith("invalid JSON: "));
  EXPECT_EQ(c->makeRequest("GET", "/huge", {}, nullptr, Into(&out)).error.message(),
            "http: response body too large");
  // None of the three bad replies wrote into the result.
  EXPECT_TRUE(out.empty());
  // Without a result the body is only released.
  EXPECT_TRUE(c->makeRequest("GET", "/bad", {}, nullptr, nullptr).ok());
}

TEST_F(ClientTest, Credentials) {
  auto c = Make();
  auto r = c->Hosts.GetCredentials(7, "mssql");
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value, (std::map<std::string, std::string>{{"host", "db1"}, {"user", "monitor"}}));
  // The credential type comes back in a reply header, with the value the scenario set, not in the
  // body.
  EXPECT_EQ(r.response->Header(kCredentialTypeHeader), "vault");
  auto req = Only();
  EXPECT_EQ(req.path, "/api/v2/hosts/7/credentials");
  EXPECT_EQ(req.query.find("type")->second, "mssql");
  // The query carries the host type and the body is an empty JSON object.
  EXPECT_EQ(req.body, "{}");

  // An empty host type is rejected before any request, so there is no response and the stub count
  // stays at one.
  auto empty = c->Hosts.GetCredentials(7, "");
  EXPECT_EQ(empty.error.message(), "empty host type");
  EXPECT_FALSE(empty.response);
  EXPECT_EQ(c->Hosts.SetCredentials(7, "", {}).error.message(), "empty host type");
  EXPECT_EQ(stub_.RequestCount(), 1u);
}

TEST_F(ClientTest, Resources) {
  auto c = Make();
  ConfigData cfg;
  // api-token is marked sensitive and secret-key is not, yet both go out as "secret" below; the
  // last check shows the caller's config keeps its real token.
  cfg.Elems["api-token"] = {"tok-123", "cli", true};
  cfg.Elems["secret-key"] = {"k", "", false};
  cfg.Elems["log-level"] = {"6", "api", false};
  Assert as;
  as.ID = 1;
  QuerySample sample;
  sample.Text = "abc";
  struct Case {
    std::function<Reply()> call;
    const char* method;
    const char* path;
    // Each case has at most one query parameter, so pairs are joined with no separator.
    const char* query;  // "" or k=v
    std::string body;
  } cases[] = {
      {[&] {
         return c->Agents.CheckIn(7, "zv-mssql-metrics", 99, "1.8.284", Ts(1), "sha", Ts(2), {});
       },
       "POST", "/api/v2/hosts/7/agents/zv-mssql-metrics/checkin", "",
       R"({"pid":99,"version":"1.8.284","started":1,"sha":"sha","ts":2,"tasks":null})"},
      {[&] {
         return c->Agents.PublishFeatures(7, "a", {{"F", "d", "Ok", "info", "", {}, Ts(3)}});
       },
       "POST", "/api/v2/hosts/7/agents/a/features", "",
       R"([{"name":"F","description":"d","state":"Ok","severity":"info","extra":"","ts":3}])"},
      {[&] { return static_cast<Reply>(c->Agents.GetConfig(7, "a")); }, "GET",
       "/api/v2/hosts/7/agents/a/config", "", "{}"},
      {[&] { return c->Agents.ReportConfig(7, "a", cfg); }, "PUT",
       "/api/v2/hosts/7/agents/a/config/current", "version=1",
       R"({"Elems":{"api-token":{"value":"secret","source":"cli","sensitive":true},)"
       R"("log-level":{"value":"6","source":"api"},"secret-key":{"value":"secret"}}})"},
      {[&] { return c->Agents.SendProfile(7, "a", "cpu", "abc"); }, "POST",
       "/api/v2/hosts/7/agents/a/profiles/cpu", "", R"("YWJj")"},
      {[&] { return c->Asserts.Create({as}); }, "POST", "/api/v2/asserts/asserts", "",
       R"([{"id":1,"host":0,"assertType":0,"checkTs":0,"lastSeen":0,"passed":false,)"
       R"("suppressed":0,"userSuppressed":0,"condition":"","message":"","severity":""}])"},
      {[&] {
         return c->Hosts.SetCredentials(7, "mssql", {{"user", "u"}});
       },
       "PUT", "/api/v2/hosts/7/credentials", "type=mssql", R"({"user":"u"})"},
      {[&] {
         // Keys arrive sorted in the body whatever order they were given in.
         return c->Hosts.ReportVariables(7, {{"b", "2"}, {"a", "1"}});
       },
       "PUT", "/api/v2/hosts/7/variables", "", R"({"a":"1","b":"2"})"},
      {[&] {
         return c->Hosts.ModifyTags(7, {{"env", "prod"}}, {});
       },
       "PUT", "/api/v2/hosts/7/tags", "",
       R"({"additions":[{"key":"env","value":"prod"}],"removals":null})"},
      {[&] {
         // The largest uint64 id goes out as a decimal string, and the unset tags as null.
         return c->Queries.BulkCreate({{18446744073709551615u, Ts(5), "mssql", "SELECT ?", {}}});
       },
       "PUT", "/api/v2/queries", "",
       R"([{"id":"18446744073709551615","created":5,"type":"mssql","digest":"SELECT ?","tags":null}])"},
      {[&] { return c->Queries.AddSamples({sample}); }, "POST", "/api/v2/queries/samples", "",
       R"([{"query":"0","db":"","user":"","origin":"","applicationName":"","host":0,"ts":0,)"
       R"("latency":0,"text":"YWJj","truncated":false,"FailedRules":null}])"},
  };
  size_t n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    Reply r = tc.call();
    EXPECT_TRUE(r.ok()) << r.error.message();
    auto reqs = stub_.Requests();
    // Each call must add exactly one request; ASSERT stops the loop at the first that does not, so
    // later cases are not compared with the wrong request.
    ASSERT_EQ(reqs.size(), ++n);
    const auto& req = reqs.back();
    EXPECT_EQ(req.method, tc.method);
    EXPECT_EQ(req.path, tc.path);
    std::string q;
    for (const auto& [k, v] : req.query) q += k + "=" + v;
    EXPECT_EQ(q, tc.query);
    EXPECT_EQ(req.body, tc.body);
  }
  EXPECT_EQ(cfg.Elems["api-token"].Value, "tok-123");
}

TEST(ClientTLSTest, VerificationIsOnUnlessSkipped) {
  // A TLS stub; the default transport config checks its certificate and fails, while
  // insecure_skip_verify lets the same call through.
  apistub::ApiStub stub({.tls = true});
  ASSERT_TRUE(stub.Start().ok());
  auto strict =
      NewClient("t", {.base_uri = stub.BaseURI(),
                      .transport = std::make_shared<net::Transport>(net::Transport::Config{})});
  Event e;
  Reply r = strict->Events.Create(e);
  EXPECT_FALSE(r.response);
  EXPECT_THAT(r.error.message(), HasSubstr("certificate"));

  net::Transport::Config skip;
  skip.insecure_skip_verify = true;
  auto relaxed = NewClient(
      "t", {.base_uri = stub.BaseURI(), .transport = std::make_shared<net::Transport>(skip)});
  r = relaxed->Events.Create(e);
  EXPECT_TRUE(r.ok()) << r.error.message();
  // The failed handshake never reached the stub, so only the relaxed client's request is counted.
  EXPECT_EQ(stub.RequestCount(), 1u);
}

}  // namespace
}  // namespace zv::api

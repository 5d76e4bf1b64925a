#include "api-stub/stub.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "net/gzip.h"
#include "net/http_client.h"

namespace zv::apistub {
namespace {

net::HttpClient Client() {
  net::HttpClient::Options o;
  o.transport = std::make_shared<net::Transport>(net::Transport::Config{});
  return net::HttpClient(o);
}

TEST(ScenarioTest, Parse) {
  Scenario s;
  std::vector<Rule> rules;
  ASSERT_TRUE(ParseScenario(R"({"config":{"a":"1"},"credentials":{"mssql":{"user":"u"}},
      "credential_type":"vault","rules":[{"path":"/x*","method":"PUT","status":503,
      "body":{"e":1},"delay_ms":5,"times":2},{"path":"/gz","malformed":"truncated-gzip"}]})",
                            &s, &rules)
                  .ok());
  EXPECT_EQ(s.config.at("a"), "1");
  EXPECT_EQ(s.credentials.at("mssql").at("user"), "u");
  EXPECT_EQ(s.credential_type, "vault");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].path, "/x*");
  EXPECT_EQ(rules[0].status, 503);
  EXPECT_EQ(*rules[0].body, R"({"e":1})");
  EXPECT_EQ(rules[0].times, 2);
  EXPECT_EQ(rules[1].malformed, "truncated-gzip");

  for (const char* bad :
       {"[]", "{", R"({"rules":[{"status":1}]})", R"({"rules":[{"path":"/","malformed":"weird"}]})",
        R"({"config":{"a":1}})"}) {
    SCOPED_TRACE(bad);
    Scenario s2;
    std::vector<Rule> r2;
    EXPECT_FALSE(ParseScenario(bad, &s2, &r2).ok());
  }
}

TEST(ApiStubTest, RecordsRequestsAsJSONLines) {
  std::string path = ::testing::TempDir() + "api-stub-test-XXXXXX";
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  close(fd);
  {
    ApiStub stub({.record_path = path});
    ASSERT_TRUE(stub.Start().ok());
    stub.AddRule({.path = "/api/v2/once", .status = 503, .times = 1});
    auto client = Client();
    std::string body = *net::Gzip(R"({"x":"<y>"})", -1);
    auto r = client.Do({"GET",
                        stub.BaseURI() + "/v2/once?type=mssql&b=a+b",
                        {{"Authorization", "Bearer secret-token"}, {"Content-Encoding", "gzip"}},
                        body});
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.response->status_code, 503);
    r = client.Do({"GET", stub.BaseURI() + "/v2/once"});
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
  EXPECT_EQ(line.find("secret-token"), std::string::npos);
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
  EXPECT_EQ(r.response->Header("X-Zv-Meta-Credential-Type"), "api");
  r = client.Do({"GET", stub.BaseURI() + "/v2/hosts/3/credentials?type=other"});
  EXPECT_EQ(r.response->status_code, 404);
  r = client.Do(
      {"PUT", stub.BaseURI() + "/v2/hosts/3/agents/zv/config/current?version=1", {}, "{}"});
  EXPECT_EQ(r.response->body, "{}");
  // Bodies that do not inflate are refused.
  r = client.Do({"POST", stub.BaseURI() + "/v2/events", {{"Content-Encoding", "gzip"}}, "nope"});
  EXPECT_EQ(r.response->status_code, 400);
  EXPECT_EQ(stub.RequestCount(), 5u);
}

}  // namespace
}  // namespace zv::apistub

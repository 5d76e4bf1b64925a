// The security-gateway client against the API stub in its gateway mode: the
// request it sends, the identifiers it reads back, and the failures that
// must leave no text behind.
#include "samples/security_gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api-stub/stub.h"
#include "samples/upload.h"

namespace zv::samples::sg {
namespace {

using ::testing::HasSubstr;

// Each test gets a fresh stub in gateway mode, so the requests and stored samples it reads come
// only from that test.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apistub::ApiStub::Options o;
    o.security_gateway = true;
    stub_ = std::make_unique<apistub::ApiStub>(o);
    ASSERT_TRUE(stub_->Start().ok());
  }
  // The gateway's URI: the stub's address without the API's "/api".
  std::string URI() const { return "http://127.0.0.1:" + std::to_string(stub_->port()); }

  std::unique_ptr<apistub::ApiStub> stub_;
};

// Samples 0 and 2 share a text and are expected to get the same id; the stub is expected to count
// one of the three as known and two as queued.
TEST_F(GatewayTest, SavesSamplesAndAnswersIds) {
  auto c = NewClient(URI(), "tok");
  std::vector<Sample> samples(3);
  samples[0].Text = "SELECT 1";
  // The plan text is already a JSON string; the request is expected to carry it as that string,
  // not quoted a second time.
  samples[0].Plan.text = "\"<ShowPlanXML a=\\\"1\\\"/>\"";
  samples[1].Text = "SELECT 2";
  samples[2].Text = "SELECT 1";
  samples[2].PlanErrMsg = "no plan";
  auto r = c->SaveSamples(samples);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->SampleIds.size(), 3u);
  EXPECT_EQ(r->SampleIds[0], r->SampleIds[2]);
  EXPECT_EQ(r->Known, 1);
  EXPECT_EQ(r->Queued, 2);
  auto stored = stub_->StoredSamples();
  EXPECT_EQ(stored.at(r->SampleIds[0]).text, "SELECT 1");
  // Sample 1 had no plan, so the stub stores it with a null plan.
  EXPECT_EQ(stored.at(r->SampleIds[1]).plan, nullptr);
  auto reqs = stub_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, "/v1/queries/samples");
  // Returns empty for a missing header, so the expectation fails with a readable value rather than
  // dereferencing end().
  auto h = [&](const char* n) {
    auto it = q.headers.find(n);
    return it == q.headers.end() ? std::string() : it->second;
  };
  EXPECT_EQ(h("Content-Encoding"), "gzip");
  EXPECT_EQ(h("Content-Type"), "application/json");
  EXPECT_EQ(h("User-Agent"), "zelvaro-go-sg-client/v0.1");
  EXPECT_EQ(h("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(q.json[0]["plan"], nlohmann::json("<ShowPlanXML a=\"1\"/>"));
  EXPECT_FALSE(q.json[0].contains("zvsgId"));
  EXPECT_EQ(q.json[1]["plan"], nullptr);
}

TEST_F(GatewayTest, FailuresAndTheUploader) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;  // empty: works
  };
  // The overload case expects no error yet is not "works", so after the uploader's call its texts
  // must be gone.
  std::vector<Case> cases = {
      {"works", [] {}, ""},
      {"overload: no ids", [&] { stub_->OverloadNext(1); }, ""},
      {"server error",
       [&] { stub_->AddRule({.path = "/v1/queries/samples", .status = 503, .times = 1}); },
       "HTTP Status Code: 503"},
      {"redirect",
       [&] {
         stub_->AddRule(
             {.path = "/v1/queries/samples", .redirect = "http://127.0.0.1:1/x", .times = 1});
       },
       "sg-client does not follow HTTP redirects"},
      {"invalid reply",
       [&] {
         stub_->AddRule({.path = "/v1/queries/samples", .malformed = "invalid-json", .times = 1});
       },
       "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto client = NewClient(URI(), "");
    std::vector<std::vector<api::QuerySample>> posts;
    Uploader u(
        [&](const std::vector<api::QuerySample>& s) {
          posts.push_back(s);
          return api::Reply{};
        },
        client.get(), {});
    std::vector<api::QuerySample> batch(2);
    batch[0].Text = "SELECT a";
    batch[0].Plan.bytes = "\"<p/>\"";
    batch[1].Text = "SELECT b";
    // Cases without an expected error skip the direct call, which leaves their setup for the
    // uploader's call.
    if (!c.error.empty()) {
      std::vector<Sample> one(1);
      one[0].Text = "x";
      auto r = client->SaveSamples(one);
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
      // Each rule allows one match and the direct call used it up, so arming it again makes the
      // uploader meet the same failure.
      c.setup();
    }
    u.preProcessSecGwSamples(batch);
    const bool works = c.name == "works";
    for (const auto& s : batch) {
      // Plans leave the batch in every case, whether the gateway answered or not.
      EXPECT_TRUE(s.Plan.empty());
      if (works) {
        ASSERT_TRUE(s.Text.has_value());
        EXPECT_THAT(*s.Text, ::testing::StartsWith("ZVSG:"));
      } else {
        EXPECT_FALSE(s.Text.has_value());
      }
    }
    // Drops rules a case left unused so they cannot reach the next case.
    stub_->ClearRules();
  }
}

}  // namespace
}  // namespace zv::samples::sg

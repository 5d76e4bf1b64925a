// The digest queue through the real API client against the API stub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api-stub/stub.h"
#include "api/client.h"
#include "queries/digest_queue.h"

namespace zv::queries {
namespace {

// Runs the digest queue with the real API client against an HTTP stub and checks what an upload
// looks like on the wire: a PUT to the queries path with a JSON array of id/digest objects, in the
// order they were handed over. Each test starts the stub, points a client at its base URI and
// builds a queue driven by a one-slot tick queue. Each tick lets the sender try one upload, and
// the stub records every request for inspection.
constexpr uint64_t kBigId = 0xfedcba9876543210ULL;  // above the signed range

class DigestQueueStubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub_.Start().ok());
    auto client = api::NewClient("tok", api::ClientOptions{.base_uri = stub_.BaseURI()});
    queue_ = NewDigestQueue(500, 20000, 1, QueriesServiceOf(client), ticks_, nullptr, registry_);
  }
  void TearDown() override {
    queue_.reset();
    stub_.Stop();
  }
  std::vector<apistub::RecordedRequest> Puts() const {
    std::vector<apistub::RecordedRequest> out;
    for (auto& r : stub_.Requests()) {
      if (r.path == "/api/v2/queries") out.push_back(r);
    }
    return out;
  }
  std::string CheckinStatus() const {
    for (const auto& t : registry_.Tasks()) {
      if (t.Name == kSendDigestsTask) return t.Status;
    }
    return "";
  }

  apistub::ApiStub stub_{apistub::ApiStub::Options{}};
  checkin::Registry registry_;
  std::shared_ptr<runtime::polytick::TickQueue> ticks_ =
      std::make_shared<runtime::polytick::TickQueue>(1);
  std::shared_ptr<DigestQueue> queue_;
};

TEST_F(DigestQueueStubTest, PutQueriesCarriesDecimalIdsWithTheirDigests) {
  // The first PUT fails; the same records go up on the next tick.
  stub_.AddRule(
      apistub::Rule{.path = "/api/v2/queries", .method = "PUT", .status = 500, .times = 1});
  ASSERT_EQ(queue_->Offer(kBigId, "select * from t where id = ?"), OfferStatus::kQueued);
  ASSERT_EQ(queue_->Offer(42, "update t set a = ?"), OfferStatus::kQueued);
  // The second offer of 42 is already remembered, so each batch holds two records, not three.
  ASSERT_EQ(queue_->Offer(42, "update t set a = ?"), OfferStatus::kSkipped);

  ASSERT_TRUE(ticks_->Send(Clock::Real().Now()));
  ASSERT_TRUE(stub_.WaitForRequests(1, 20000));
  ASSERT_TRUE(ticks_->Send(Clock::Real().Now()));
  ASSERT_TRUE(stub_.WaitForRequests(2, 20000));
  // A third tick is taken only once the second upload has been judged.
  ASSERT_TRUE(ticks_->Send(Clock::Real().Now()));
  // The third tick may still sit in the one-slot queue; this send completes only once the sender
  // has taken it, so the status below reflects the second upload.
  ASSERT_TRUE(ticks_->Send(Clock::Real().Now()));
  EXPECT_EQ(CheckinStatus(), "OK");

  const auto puts = Puts();
  ASSERT_EQ(puts.size(), 2u);
  for (const auto& r : puts) {
    EXPECT_EQ(r.method, "PUT");
    ASSERT_TRUE(r.json.is_array()) << r.body;
    ASSERT_EQ(r.json.size(), 2u) << r.body;
    // kBigId in decimal: the identifier goes up as an unsigned decimal string, not as a negative
    // signed value.
    EXPECT_EQ(r.json[0]["id"], "18364758544493064720");
    EXPECT_EQ(r.json[0]["digest"], "select * from t where id = ?");
    EXPECT_EQ(r.json[1]["id"], "42");
    EXPECT_EQ(r.json[1]["digest"], "update t set a = ?");
  }
}

}  // namespace
}  // namespace zv::queries

#include "queries/digest_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace zv::queries {
namespace {

using ::testing::ElementsAreArray;

// Polls every millisecond for up to 20 seconds and tests once more at the deadline, so a condition
// that turns true during the last sleep still counts.
template <typename F>
bool Eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// The queries service: records every call; fails while told to; can hold a
// call until released.
class FakeAPI : public QueriesAPI {
 public:
  struct Call {
    std::vector<api::Query> queries;
    bool ok;
  };

  api::Reply BulkCreate(const std::vector<api::Query>& queries) override {
    std::unique_lock<std::mutex> lk(mu_);
    // The outcome depends on the number of earlier calls: with FailEvery(3), calls 0, 3, 6 and so
    // on fail, the very first included; with it off, fail_ decides.
    const bool ok = fail_every_ == 0 ? !fail_ : (calls_.size() % fail_every_) != 0;
    calls_.push_back({queries, ok});
    // Waiters see the call recorded before it is held, so a test can act while the sender is stuck
    // inside an upload.
    cv_.notify_all();
    // The outcome is already stored, so Uploaded() counts a held call that will succeed before it
    // returns.
    cv_.wait(lk, [&] { return !hold_; });
    api::Reply r;
    if (!ok) r.error = MakeError("503 Service Unavailable");
    return r;
  }

  void SetFail(bool fail) {
    std::lock_guard<std::mutex> lk(mu_);
    fail_ = fail;
  }
  // Fails the calls whose number is a multiple of n (0: off).
  void FailEvery(size_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    fail_every_ = n;
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  size_t CallCount() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_.size();
  }
  bool WaitCalls(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    // Returns false after 20 seconds without n calls.
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  // How often each identifier was uploaded successfully.
  std::map<uint64_t, int> Uploaded() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::map<uint64_t, int> out;
    for (const auto& c : calls_) {
      if (!c.ok) continue;
      // Failed calls are left out, so a count above 1 means an identifier went up successfully
      // twice.
      for (const auto& q : c.queries) ++out[q.Id];
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  bool fail_ = false;
  size_t fail_every_ = 0;
  bool hold_ = false;
};

class DigestQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sender logs from its own thread, so captured lines are appended under log_mu_.
    log::UseCaptureForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(log_mu_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The queue is destroyed before the level is reset and the log goes back to stderr, so its
    // last lines still land in the capture.
    queue_.reset();
    log::SetLevel(log::kInfo);
    log::UseStderr();
  }
  // The captured lines with the given level label, from the label on.
  std::vector<std::string> LogLines(std::string_view label) {
    std::lock_guard<std::mutex> lk(log_mu_);
    std::vector<std::string> out;
    for (const auto& l : log_) {
      const size_t at = l.find(label);
      if (at == std::string::npos) continue;
      // Cut at the label so that whatever the logger writes in front of it drops out of the
      // comparison.
      std::string line = l.substr(at);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line);
    }
    return out;
  }

  void Make(int queueSize, int64_t lruCapacity, int obfuscation = 1) {
    queue_ = NewDigestQueue(
        queueSize, lruCapacity, obfuscation, api_, ticks_, [this] { ++quits_; }, registry_);
  }
  void Tick() { ASSERT_TRUE(ticks_->Send(Clock::Real().Now())); }
  // One tick that uploads; returns the size of its batch.
  size_t TickUpload() {
    // The count is taken before the tick, so the call at index n is the one this tick caused; if
    // it never came, 0 is returned after the EXPECT has failed.
    const size_t n = api_->CallCount();
    Tick();
    EXPECT_TRUE(api_->WaitCalls(n + 1));
    auto calls = api_->Calls();
    return calls.size() > n ? calls[n].queries.size() : 0;
  }
  void Queue(uint64_t from, uint64_t to, OfferStatus want = OfferStatus::kQueued) {
    // Both bounds are inclusive: Queue(1, 300) offers 300 identifiers.
    for (uint64_t id = from; id <= to; ++id) {
      ASSERT_EQ(queue_->Offer(id, "select ?"), want) << id;
    }
  }
  std::string CheckinStatus() const {
    for (const auto& t : registry_.Tasks()) {
      if (t.Name == kSendDigestsTask) return t.Status;
    }
    return "";
  }
  // Uploads by ticks until `total` identifiers went up; the batch sizes.
  std::vector<size_t> UploadAll(size_t total) {
    std::vector<size_t> sizes;
    // Stops once `total` distinct identifiers have succeeded or after 1000 ticks; the sizes
    // include failed attempts.
    for (int i = 0; i < 1000 && api_->Uploaded().size() < total; ++i) sizes.push_back(TickUpload());
    return sizes;
  }

  checkin::Registry registry_;
  std::shared_ptr<FakeAPI> api_ = std::make_shared<FakeAPI>();
  std::shared_ptr<runtime::polytick::TickQueue> ticks_ =
      std::make_shared<runtime::polytick::TickQueue>(1);
  std::atomic<int> quits_{0};
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::shared_ptr<DigestQueue> queue_;  // last: its sender ends first
};

TEST_F(DigestQueueTest, OfferStatusesAndRemembering) {
  struct Step {
    uint64_t id;
    std::string digest;
    OfferStatus want;
  };
  struct Case {
    std::string name;
    int queueSize;
    int64_t lruCapacity;
    std::vector<Step> steps;
    std::string want;  // String() afterwards
  };
  // String() shows the capacity and length of the hand-over queue, then the LRU newest first. In
  // the third case the LRU holds two: after 1, 2 and 3 it is {3 2} and 1 has fallen out, so
  // offering 1 again queues a fourth record and makes it newest, giving {1 3}.
  const std::vector<Case> cases = {
      {"nothing to hand over, new, known, full",
       2,
       3,
       {{0, "select ?", OfferStatus::kSkipped},
        {1, "", OfferStatus::kSkipped},
        {1, "select ?", OfferStatus::kQueued},
        {1, "select ?", OfferStatus::kSkipped},
        {2, "select ?", OfferStatus::kQueued},
        {3, "select ?", OfferStatus::kQueueFull},
        // Refused, so not remembered: it is refused again, not skipped.
        {3, "select ?", OfferStatus::kQueueFull}},
       "queue[2]:2 lru[3]:{2 1}"},
      {"a known identifier becomes the newest",
       4,
       3,
       {{1, "a", OfferStatus::kQueued},
        {2, "b", OfferStatus::kQueued},
        {1, "a", OfferStatus::kSkipped}},
       "queue[4]:2 lru[3]:{1 2}"},
      {"an identifier that fell out of the Lru is handed over again",
       10,
       2,
       {{1, "a", OfferStatus::kQueued},
        {2, "b", OfferStatus::kQueued},
        {3, "c", OfferStatus::kQueued},
        {1, "a", OfferStatus::kQueued}},
       "queue[10]:4 lru[2]:{1 3}"},
  };
  // Each case gets a fresh queue and tick queue, so String() reflects only its own steps.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue_.reset();
    ticks_ = std::make_shared<runtime::polytick::TickQueue>(1);
    Make(c.queueSize, c.lruCapacity);
    for (const auto& s : c.steps) {
      EXPECT_EQ(queue_->QueueQueryDigest(s.id, 0, "", s.digest, {}), s.want) << s.id;
    }
    EXPECT_EQ(queue_->String(), c.want);
  }
}

// max-query-slots is an option: a value out of range is brought into it
// (the upper bound is left out: it allocates some hundred megabytes).
TEST_F(DigestQueueTest, LruCapacityFromTheOptionIsBounded) {
  // The option is raised to at least 1: 0 and -5 both give an LRU of one slot.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "lru[1]"}, {-5, "lru[1]"}, {1, "lru[1]"}, {20000, "lru[20000]"}};
  for (const auto& [slots, want] : cases) {
    SCOPED_TRACE(slots);
    queue_.reset();
    queue_ = NewDigestQueue(10, slots, 1, api_, ticks_, nullptr, registry_);
    EXPECT_THAT(queue_->String(), ::testing::HasSubstr(want));
  }
}

TEST_F(DigestQueueTest, RefusedDigestIsAcceptedOnceThereIsRoom) {
  Make(500, 20000);
  Queue(1, 500);
  // Ids 1 to 500 fill the 500-slot hand-over queue, so the next one is refused.
  ASSERT_EQ(queue_->Offer(501, "select ?"), OfferStatus::kQueueFull);
  // The first batch is 64, whatever the backlog.
  EXPECT_EQ(TickUpload(), 64u);
  // The sender took the hand-over queue into its pending list.
  EXPECT_EQ(queue_->Offer(501, "select ?"), OfferStatus::kQueued);
  (void)UploadAll(501);
  const auto uploaded = api_->Uploaded();
  ASSERT_EQ(uploaded.size(), 501u);
  // Neither the refusal nor the later acceptance of 501 produced a duplicate upload.
  for (const auto& [id, times] : uploaded) EXPECT_EQ(times, 1) << id;
  EXPECT_EQ(CheckinStatus(), "OK");
}

TEST_F(DigestQueueTest, BatchesGrowAfterThreeFullOnesWhileTheBacklogIsLarger) {
  struct Case {
    uint64_t backlog;
    std::vector<size_t> want;
  };
  // The batch starts at 64 and doubles after three full batches while more than a batch remains.
  // For 500, three batches of 64 leave 308, which go up as 128, 128 and 52. For 300, the 108 left
  // fit in one grown batch. For 256, only 64 remain, so the size stays at 64.
  const std::vector<Case> cases = {
      {300, {64, 64, 64, 108}},
      {256, {64, 64, 64, 64}},  // 64 left after the third: not more than
                                // a batch
      {192, {64, 64, 64}},
      {500, {64, 64, 64, 128, 128, 52}},
      {10, {10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backlog);
    queue_.reset();
    // A fresh fake per case, so the order check below sees only this case's calls.
    api_ = std::make_shared<FakeAPI>();
    ticks_ = std::make_shared<runtime::polytick::TickQueue>(1);
    Make(500, 20000);
    Queue(1, c.backlog);
    EXPECT_THAT(UploadAll(c.backlog), ElementsAreArray(c.want));
    // Records go up in the order they were handed over.
    uint64_t next = 1;
    for (const auto& call : api_->Calls()) {
      for (const auto& q : call.queries) EXPECT_EQ(q.Id, next++);
    }
  }
}

TEST_F(DigestQueueTest, FailuresHalveTheBatchAndKeepASmallBacklog) {
  Make(500, 20000);
  Queue(1, 100);
  api_->SetFail(true);
  std::vector<size_t> sizes;
  for (int i = 0; i < 8; ++i) sizes.push_back(TickUpload());
  // Each failure halves the batch down to a floor of 1, and every attempt starts again at record 1
  // because failed records are kept.
  EXPECT_THAT(sizes, ElementsAreArray({64u, 32u, 16u, 8u, 4u, 2u, 1u, 1u}));
  EXPECT_EQ(CheckinStatus(), "Error");
  // Every retry starts at the same record: nothing was dropped or forgotten.
  for (const auto& call : api_->Calls()) EXPECT_EQ(call.queries.front().Id, 1u);
  // With 100 records held, the failure drops nothing: the generation stays at 0, and id 1 is still
  // remembered, so offering it again is skipped.
  EXPECT_EQ(queue_->DropGeneration(), 0u);
  EXPECT_EQ(queue_->Offer(1, "select ?"), OfferStatus::kSkipped);

  api_->SetFail(false);
  const size_t failed = api_->CallCount();
  (void)UploadAll(100);
  const auto calls = api_->Calls();
  ASSERT_GT(calls.size(), failed + 4);
  // From batches of 1, growing again after three full ones.
  EXPECT_EQ(calls[failed].queries.size(), 1u);
  // Three full batches of 1, then the fourth call grows to 2.
  EXPECT_EQ(calls[failed + 3].queries.size(), 2u);
  const auto uploaded = api_->Uploaded();
  ASSERT_EQ(uploaded.size(), 100u);
  for (const auto& [id, times] : uploaded) EXPECT_EQ(times, 1) << id;
  EXPECT_EQ(CheckinStatus(), "OK");
}

TEST_F(DigestQueueTest, FailureWithALargeBacklogForgetsItSoItIsOfferedAgain) {
  Make(500, 20000);
  Queue(1, 300);
  api_->SetFail(true);
  EXPECT_EQ(TickUpload(), 64u);
  // The drop happens on the sender's thread after the failed call returns, hence the wait.
  ASSERT_TRUE(Eventually([&] { return queue_->DropGeneration() == 1; }));
  EXPECT_EQ(queue_->String(), "queue[500]:0 lru[20000]:{}");

  // Producers that see the generation move offer the identifiers again.
  api_->SetFail(false);
  // Offered again as producers would after seeing the generation move; the LRU is empty, so every
  // one is queued.
  Queue(1, 300);
  const size_t failed = api_->CallCount();
  (void)UploadAll(300);
  const auto calls = api_->Calls();
  ASSERT_GT(calls.size(), failed);
  EXPECT_EQ(calls[failed].queries.size(), 32u);  // halved by the failure
  const auto uploaded = api_->Uploaded();
  ASSERT_EQ(uploaded.size(), 300u);
  for (const auto& [id, times] : uploaded) EXPECT_EQ(times, 1) << id;
  EXPECT_EQ(queue_->DropGeneration(), 1u);
}

TEST_F(DigestQueueTest, UploadsAreLogged) {
  log::SetLevel(log::kDebug);
  Make(500, 20000);
  // Seven identifiers, 0x10 to 0x16, which go up in one batch.
  Queue(0x10, 0x16);
  EXPECT_EQ(TickUpload(), 7u);
  api_->SetFail(true);
  Queue(0xabcdef, 0xabcdef);
  EXPECT_EQ(TickUpload(), 1u);
  // The warning is written after the fake call returns, so it is awaited rather than read at once.
  ASSERT_TRUE(Eventually([&] { return LogLines("[WARN]").size() == 1; }));
  // The debug line lists at most six ids as 16 hex digits, then a count of the rest; a failed
  // upload logs no "Sent" line, only the warning.
  EXPECT_THAT(
      LogLines("[DEBUG]"),
      ElementsAreArray(
          {"[DEBUG] pid[" + std::to_string(getpid()) +
               "] -> QueryAPI: [0000000000000010 0000000000000011 "
               "0000000000000012 0000000000000013 0000000000000014 "
               "0000000000000015 ...(1 more)]",
           "[DEBUG] pid[" + std::to_string(getpid()) + "] Sent 7 Digests to the API without error",
           "[DEBUG] pid[" + std::to_string(getpid()) + "] -> QueryAPI: [0000000000abcdef]"}));
  EXPECT_THAT(LogLines("[WARN]"),
              ElementsAreArray({"[WARN] pid[" + std::to_string(getpid()) +
                                "] error sending 1 digests to the API: 503 Service Unavailable"}));
}

TEST_F(DigestQueueTest, ObfuscationAboveOneUploadsIdentifiersOnly) {
  for (int obfuscation : {0, 1, 2, 3}) {
    SCOPED_TRACE(obfuscation);
    queue_.reset();
    // Only the fake is fresh, so Calls()[0] is this round's call.
    api_ = std::make_shared<FakeAPI>();
    Make(10, 10, obfuscation);
    ASSERT_EQ(queue_->QueueQueryDigest(7, 0, "", "select * from t where a = ?", {}),
              OfferStatus::kQueued);
    ASSERT_EQ(TickUpload(), 1u);
    const api::Query q = api_->Calls()[0].queries[0];
    EXPECT_EQ(q.Id, 7u);
    // Levels 0 and 1 send the digest; 2 and 3 send the identifier with an empty digest.
    EXPECT_EQ(q.Digest, obfuscation > 1 ? "" : "select * from t where a = ?");
  }
}

// However the sender ends, what it holds and what was handed over goes up.
TEST_F(DigestQueueTest, EndingUploadsEverythingHeld) {
  enum class End { kCloseThenTick, kTicksClosed, kDestroyed };
  for (End end : {End::kCloseThenTick, End::kTicksClosed, End::kDestroyed}) {
    SCOPED_TRACE(static_cast<int>(end));
    queue_.reset();
    api_ = std::make_shared<FakeAPI>();
    ticks_ = std::make_shared<runtime::polytick::TickQueue>(1);
    quits_ = 0;
    Make(500, 20000);
    Queue(1, 300);
    // After the first batch of 64, the sender still holds 236 of the 300.
    EXPECT_EQ(TickUpload(), 64u);
    Queue(301, 310);  // handed over, not yet taken
    switch (end) {
      case End::kCloseThenTick:
        queue_->Close();
        // Once the queue is closed, new offers are skipped.
        EXPECT_EQ(queue_->Offer(311, "select ?"), OfferStatus::kSkipped);
        Tick();
        break;
      case End::kTicksClosed:
        ticks_->Close();
        break;
      case End::kDestroyed:
        queue_.reset();
        break;
    }
    ASSERT_TRUE(api_->WaitCalls(2));
    ASSERT_TRUE(Eventually([&] { return quits_.load() == 1; }));
    EXPECT_TRUE(Eventually([&] { return CheckinStatus() == "ExitedOK"; })) << CheckinStatus();
    // Joins the sender before its calls are read.
    queue_.reset();
    const auto calls = api_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    // The final upload is a single call with the 236 held records plus the 10 handed over, not
    // split into batches of the current size.
    EXPECT_EQ(calls[1].queries.size(), 246u);
    EXPECT_EQ(api_->Uploaded().size(), 310u);
    EXPECT_EQ(quits_.load(), 1);
  }
}

TEST_F(DigestQueueTest, CloseDuringAnUploadLosesNothing) {
  Make(500, 20000);
  Queue(1, 100);
  api_->Hold(true);
  Tick();
  ASSERT_TRUE(api_->WaitCalls(1));
  // These are offered while the sender is blocked inside the first upload, so they wait in the
  // hand-over queue.
  Queue(101, 110);
  queue_->Close();
  api_->Hold(false);
  // Shutdown: the ticker stops before another tick reaches the sender.
  ticks_->Close();
  ASSERT_TRUE(api_->WaitCalls(2));
  ASSERT_TRUE(Eventually([&] { return quits_.load() == 1; }));
  const auto uploaded = api_->Uploaded();
  // 64 went up in the held call; the other 36 and the 10 offered during it went up in later
  // uploads, each exactly once.
  EXPECT_EQ(uploaded.size(), 110u);
  for (const auto& [id, times] : uploaded) EXPECT_EQ(times, 1) << id;
}

// Two producers offering overlapping identifiers while uploads fail now and
// then: producers follow the sink's contract (offer again what was refused,
// and everything once the drop generation moves), and in the end every
// identifier has been uploaded.
TEST_F(DigestQueueTest, ConcurrentProducersGetEveryDigestUploaded) {
  constexpr uint64_t kIds = 3000;
  Make(500, 20000);
  api_->FailEvery(3);
  std::atomic<bool> done{false};
  auto producer = [&](uint64_t seed) {
    // Each producer keeps its own record of what it handed over, and wipes it when the generation
    // moves so that dropped identifiers are offered again.
    std::vector<bool> handed(kIds + 1, false);
    uint64_t generation = queue_->DropGeneration();
    while (!done.load()) {
      for (uint64_t k = 0; k < kIds && !done.load(); ++k) {
        // The strides 7 and 11 share no factor with 3000, so k*seed mod 3000 visits every residue,
        // and each pass covers ids 1 to 3000 in a different order per producer.
        const uint64_t id = 1 + (k * seed) % kIds;
        const uint64_t g = queue_->DropGeneration();
        if (g != generation) {
          generation = g;
          std::fill(handed.begin(), handed.end(), false);
        }
        if (handed[id]) continue;
        const OfferStatus s = queue_->Offer(id, "select ?");
        // A refused identifier stays unmarked and is offered again on the next pass.
        if (s != OfferStatus::kQueueFull) handed[id] = true;
      }
    }
  };
  std::jthread p1(producer, 7);
  std::jthread p2(producer, 11);
  std::jthread ticker([&] {
    while (!done.load()) {
      // The 5 ms deadline bounds each send, so the loop notices `done` soon after it is set.
      if (!ticks_->SendUntil(Clock::Real().Now(), Clock::Real(),
                             Clock::Real().Now() + std::chrono::milliseconds(5))) {
        continue;
      }
    }
  });
  const bool all = Eventually([&] { return api_->Uploaded().size() == kIds; });
  done = true;
  p1.join();
  p2.join();
  ticker.join();
  EXPECT_TRUE(all) << api_->Uploaded().size();
  // This expects at least one of the failures to have hit while the backlog was large enough to be
  // dropped.
  EXPECT_GT(queue_->DropGeneration(), 0u);
}

}  // namespace
}  // namespace zv::queries

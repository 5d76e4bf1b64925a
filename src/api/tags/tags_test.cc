/*
 * Tests cleanupTagNameValue against a table of inputs, and tests the syncer in merge and mirror
 * mode. Most syncer tests use FakeSubscriber to deliver ticks and FakeModifier to record
 * ModifyTags calls, then wait with TickUntil or Flush. One test runs the real client against an
 * API stub, one drives a real ticker with a manual clock, and a death test covers duplicate source
 * names. LogCapture replaces the log sink so tests can check the lines written.
 */
#include "api/tags/tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "api-stub/stub.h"
#include "api/tags/tags_test_util.h"
#include "base/clock.h"
#include "log/log.h"
#include "runtime/ticker.h"

namespace zv::tags {
namespace {

using ::testing::ElementsAre;
using testing::FakeModifier;
using testing::FakeSubscriber;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::Payload;
using testing::SendStored;
using KV = std::pair<std::string, std::string>;

// Turns tags into key/value pairs so results compare with EXPECT_EQ and ElementsAre.
std::vector<KV> Pairs(const std::vector<api::Tag>& tags) {
  std::vector<KV> out;
  for (const api::Tag& t : tags) out.emplace_back(t.Key, t.Value);
  return out;
}

// Captures the log lines of a test.
class LogCapture {
 public:
  LogCapture() {
    // Routes every log line into lines_ for the capture's lifetime; the destructor restores stderr
    // logging.
    log::UseCaptureForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::UseStderr(); }
  std::vector<std::string> Lines() const {
    // Flushes first so lines the logger still holds are included.
    log::Flush();
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines()) s += l;
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

TEST(CleanupTagNameValueTest, CleansKeysAndValues) {
  struct Case {
    const char* name;
    std::vector<api::Tag> in;
    std::vector<KV> want;
  };
  // In the cleaned-away case a two-byte character, a blank and "!" each become one underscore,
  // giving "___".
  const Case cases[] = {
      {"allowed characters stay",
       {{"env:prod", "a.b,c:d_e#f-G9"}},
       {{"env:prod", "a.b,c:d_e#f-G9"}}},
      {"blank becomes underscore", {{"team a", "x y"}}, {{"team_a", "x_y"}}},
      {"two-byte character is one underscore",
       {{"h\xc3\xa9llo", "w\xc3\xb6rld"}},
       {{"h_llo", "w_rld"}}},
      {"four-byte character is one underscore", {{"a\xf0\x9f\x98\x80z", ""}}, {{"a_z", ""}}},
      {"invalid bytes count one each",
       {{"a\xff\xfe"
         "b",
         "\x80"}},
       {{"a__b", "_"}}},
      {"truncated sequence counts per byte", {{"a\xe2\x82", ""}}, {{"a__", ""}}},
      {"key of cleaned-away characters keeps underscores", {{"\xc3\xa4 !", "v"}}, {{"___", "v"}}},
      {"empty key is dropped", {{"", "v"}, {"k", ""}}, {{"k", ""}}},
      {"empty value is kept", {{"k", ""}}, {{"k", ""}}},
      {"same key: value sorting last wins", {{"k", "a"}, {"k", "b"}, {"k", "B"}}, {{"k", "b"}}},
      {"same cleaned key merges", {{"a b", "1"}, {"a_b", "2"}, {"a!b", "0"}}, {{"a_b", "2"}}},
      // Raw "a~" sorts after "ab" but cleans to "a_", which sorts before it.
      {"values compare after cleaning", {{"k", "a~"}, {"k", "ab"}}, {{"k", "ab"}}},
      {"nothing in, nothing out", {}, {}},
  };
  // In the same-key case "b" beats "B" because lowercase letters sort after uppercase byte-wise.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Pairs(cleanupTagNameValue(c.in)), c.want);
  }
}

class SyncerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Syncer> Start(const std::string& mode) { return NewSyncer(42, sub_, api_, mode); }

  LogCapture log_;
  std::shared_ptr<FakeSubscriber> sub_ = std::make_shared<FakeSubscriber>();
  std::shared_ptr<FakeModifier> api_ = std::make_shared<FakeModifier>();
};

// Uses the real client against the API stub: merge sends null removals, mirror sends ["*"].
TEST(SyncerApiTest, HostTagsPushedOnceThroughTheApi) {
  struct Case {
    const char* mode;
    nlohmann::json removals;
  };
  const Case cases[] = {
      {"merge", nullptr},
      {"mirror", nlohmann::json::array({"*"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    LogCapture log;
    apistub::ApiStub stub{apistub::ApiStub::Options{}};
    ASSERT_TRUE(stub.Start().ok());
    auto sub = std::make_shared<FakeSubscriber>();
    auto syncer = NewSyncer(
        42, sub, NewHostsTagModifier(api::NewClient("t", {.base_uri = stub.BaseURI()})), c.mode);
    // NewSyncer has already set the subscription to every sixtieth tick.
    EXPECT_THAT(sub->Periods(), ElementsAre(Pair(60, 0)));

    AddHostTags(*syncer, {"env:prod", "team a"});
    // Ticks until the stub has seen the first request, bounded by 20000 attempts.
    for (int i = 0; i < 20000 && stub.RequestCount() == 0; ++i) ASSERT_TRUE(sub->Tick());
    ASSERT_TRUE(stub.WaitForRequests(1, 20000));
    // The next minutes bring nothing new.
    ASSERT_TRUE(sub->Flush());
    ASSERT_TRUE(sub->Flush());

    auto reqs = stub.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].path, "/api/v2/hosts/42/tags");
    // "team a" arrives as "team_a", and host tags always have empty values.
    nlohmann::json want = {
        {"additions", {{{"key", "env:prod"}, {"value", ""}}, {{"key", "team_a"}, {"value", ""}}}},
        {"removals", c.removals}};
    EXPECT_EQ(reqs[0].json, want);

    std::string logged = log.All();
    EXPECT_THAT(logged, HasSubstr("[INFO] "));
    EXPECT_THAT(logged, HasSubstr("Host tagged as: [env:prod team a]\n"));
    EXPECT_THAT(logged, HasSubstr("updated tags to [{env:prod } {team_a }]\n"));
  }
}

TEST_F(SyncerTest, OutcomeIsLoggedAndAPushIsNotRepeatedUntilTheSetChanges) {
  struct Case {
    const char* name;
    api::Reply reply;
    std::string level;
    std::string line;
  };
  api::Reply refused;
  refused.error = MakeError("connection refused");
  api::Reply no_content;
  no_content.response = api::ApiResponse{.status = "204 No Content", .status_code = 204};
  api::Reply failed_status;
  failed_status.response =
      api::ApiResponse{.status = "500 Internal Server Error", .status_code = 500};
  // This reply carries both a response and an error; the expected line shows the error text, not
  // "HTTP 500".
  failed_status.error = MakeError("HTTP Status Code: 500 Internal Server Error [sending 40 bytes]");
  api::Reply ok;
  ok.response = api::ApiResponse{.status = "200 OK", .status_code = 200};
  // 204 is a success status but not 200, so it still logs a warning.
  const Case cases[] = {
      {"transport error", refused, "[WARN]", "can't update tags: connection refused\n"},
      {"error status", failed_status, "[WARN]",
       "can't update tags: HTTP Status Code: 500 Internal Server Error [sending 40 bytes]\n"},
      {"success other than 200", no_content, "[WARN]", "can't update tags: HTTP 204\n"},
      {"success", ok, "[INFO]", "updated tags to [{env:prod x_y}]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sub = std::make_shared<FakeSubscriber>();
    auto api = std::make_shared<FakeModifier>();
    api->SetReply(c.reply);
    auto syncer = NewSyncer(7, sub, api, "merge");
    auto feed = syncer->AddSource("src");
    ASSERT_TRUE(SendStored(*feed, Payload({{"env:prod", "x y"}})));
    // Waits for the first push; the two flushes then show no repeat even when that push failed,
    // since lastPushed is set either way.
    ASSERT_TRUE(api->TickUntil(*sub, 1));
    ASSERT_TRUE(sub->Flush());
    ASSERT_TRUE(sub->Flush());
    EXPECT_EQ(api->Count(), 1u) << "an unchanged set was pushed again";
    std::string line;
    // Keeps the last line that contains the expected text, then checks its level marker too.
    for (const auto& l : log_.Lines()) {
      if (l.find(c.line) != std::string::npos) line = l;
    }
    EXPECT_THAT(line, HasSubstr(c.line));
    EXPECT_THAT(line, HasSubstr(c.level));

    // A changed set is pushed, whatever became of the previous push.
    ASSERT_TRUE(SendStored(*feed, Payload({{"env:prod", "x y"}, {"b", "2"}})));
    ASSERT_TRUE(api->TickUntil(*sub, 2));
    auto calls = api->Calls();
    EXPECT_EQ(calls[1].host, 7u);
    // The second call's additions are sorted by key: "b" before "env:prod".
    EXPECT_THAT(Pairs(calls[1].additions), ElementsAre(KV{"b", "2"}, KV{"env:prod", "x_y"}));
    syncer->Stop();
  }
}

// Key "k" comes from both sources and "b" wins as the larger value; the empty key is dropped and
// "only a" becomes "only_a".
TEST_F(SyncerTest, SourcesAreCombinedAndCleanedAcrossSources) {
  auto syncer = Start("merge");
  auto a = syncer->AddSource("a");
  auto b = syncer->AddSource("b");
  ASSERT_TRUE(SendStored(*a, Payload({{"k", "a"}, {"only a", ""}})));
  ASSERT_TRUE(SendStored(*b, Payload({{"k", "b"}, {"", "dropped"}})));
  // A source's removals are not ours to send.
  ASSERT_TRUE(SendStored(*b, api::TagsPayload{{{"k", "b"}}, {"*"}}));
  // b's second payload replaced its first, and feedLoop drops its "*" removal, so the push carries
  // no removals.
  ASSERT_TRUE(api_->TickUntil(*sub_, 1));
  auto calls = api_->Calls();
  EXPECT_THAT(Pairs(calls.back().additions), ElementsAre(KV{"k", "b"}, KV{"only_a", ""}));
  EXPECT_THAT(calls.back().removals, IsEmpty());
}

TEST_F(SyncerTest, MergeModeDoesNotWaitForSilentSources) {
  auto syncer = Start("merge");
  auto a = syncer->AddSource("a");
  // Registered but never fed: merge mode pushes without it.
  auto silent = syncer->AddSource("silent");
  ASSERT_TRUE(SendStored(*a, Payload({{"env", "prod"}})));
  ASSERT_TRUE(api_->TickUntil(*sub_, 1));
  EXPECT_THAT(Pairs(api_->Calls()[0].additions), ElementsAre(KV{"env", "prod"}));
  EXPECT_THAT(api_->Calls()[0].removals, IsEmpty());
}

TEST_F(SyncerTest, MirrorModeHoldsBackUntilEverySourceReportedOrLeft) {
  auto syncer = Start("mirror");
  auto a = syncer->AddSource("a");
  auto b = syncer->AddSource("b");
  ASSERT_TRUE(SendStored(*a, Payload({{"env", "prod"}})));
  // Two registered sources but one report: tags_ has one entry against two in sources_, so each
  // tick is skipped.
  ASSERT_TRUE(sub_->Flush());
  ASSERT_TRUE(sub_->Flush());
  EXPECT_EQ(api_->Count(), 0u) << "pushed a partial set while b is silent";

  // b leaves without having said anything: it no longer holds the push back.
  b->Close();
  // b closed without tags and was erased from sources_, so the sizes match and a's set goes out
  // with "*".
  ASSERT_TRUE(api_->TickUntil(*sub_, 1));
  EXPECT_THAT(Pairs(api_->Calls()[0].additions), ElementsAre(KV{"env", "prod"}));
  EXPECT_THAT(api_->Calls()[0].removals, ElementsAre("*"));

  // It was forgotten, so it may register again, and holds back once more.
  auto b2 = syncer->AddSource("b");
  ASSERT_TRUE(SendStored(*a, Payload({{"env", "test"}})));
  ASSERT_TRUE(sub_->Flush());
  ASSERT_TRUE(sub_->Flush());
  // b2 is registered again and silent, so a's changed set is held back.
  EXPECT_EQ(api_->Count(), 1u);
  ASSERT_TRUE(SendStored(*b2, Payload({{"team", "db"}})));
  ASSERT_TRUE(api_->TickUntil(*sub_, 2));
  EXPECT_THAT(Pairs(api_->Calls()[1].additions), ElementsAre(KV{"env", "test"}, KV{"team", "db"}));
}

TEST_F(SyncerTest, ClosedSourceKeepsItsTags) {
  auto syncer = Start("mirror");
  auto a = syncer->AddSource("a");
  auto b = syncer->AddSource("b");
  ASSERT_TRUE(SendStored(*a, Payload({{"from", "a"}})));
  // a closes right after its payload; it stays in sources_ as false and keeps its tags.
  a->Close();
  ASSERT_TRUE(SendStored(*b, Payload({{"from_b", "b"}})));
  ASSERT_TRUE(api_->TickUntil(*sub_, 1));
  EXPECT_THAT(Pairs(api_->Calls()[0].additions), ElementsAre(KV{"from", "a"}, KV{"from_b", "b"}));
  // b changes; a's tags (closed) still count.
  ASSERT_TRUE(SendStored(*b, Payload({{"from_b", "c"}})));
  ASSERT_TRUE(api_->TickUntil(*sub_, 2));
  EXPECT_THAT(Pairs(api_->Calls()[1].additions), ElementsAre(KV{"from", "a"}, KV{"from_b", "c"}));
}

TEST_F(SyncerTest, NothingIsPushedWithoutTags) {
  auto syncer = Start("merge");
  // No source yet: tags_ is empty, so the tick pushes nothing.
  ASSERT_TRUE(sub_->Flush());
  auto a = syncer->AddSource("a");
  // A source closed without a payload is forgotten and adds no entry to tags_.
  a->Close();
  AddHostTags(*syncer, {});  // no option entries: no source either
  ASSERT_TRUE(sub_->Flush());
  ASSERT_TRUE(sub_->Flush());
  EXPECT_EQ(api_->Count(), 0u);
  EXPECT_THAT(log_.All(), ::testing::Not(HasSubstr("Host tagged as:")));
}

TEST_F(SyncerTest, PushTaskEndsAndUnsubscribesWhenTicksEnd) {
  auto syncer = Start("merge");
  auto feed = syncer->AddSource("a");
  // Closing the queue ends pushLoop's Recv loop, after which pushLoop unsubscribes.
  sub_->C()->Close();  // the ticker stopped
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  // Polls for up to testing::kPatience while the push thread gets there.
  while (!sub_->Unsubscribed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(sub_->Unsubscribed());
  // Stop closes the feeds of sources that are still open, so it cannot hang
  // on them; a source added afterwards gets a closed feed.
  syncer->Stop();
  EXPECT_TRUE(feed->Closed());
  EXPECT_TRUE(syncer->AddSource("late")->Closed());
}

TEST(SyncerTickerTest, PushesOnEverySixtiethTick) {
  ManualClock clock(TimePoint(std::chrono::seconds(1'700'000'000)) +
                    std::chrono::milliseconds(250));
  auto ticker = runtime::polytick::New(Seconds(1), Seconds(1), clock);
  // Waits until the ticker waits on the clock, so each later Advance counts as one tick.
  clock.BlockUntilWaiters(1);
  auto api = std::make_shared<FakeModifier>();
  auto syncer = NewSyncer(42, ticker->Subscribe(std::string(kSubscriberName)), api, "merge");
  auto feed = syncer->AddSource("a");
  ASSERT_TRUE(SendStored(*feed, Payload({{"env", "prod"}})));
  auto tick = [&] {
    clock.Advance(Seconds(1));
    clock.BlockUntilWaiters(1);
  };
  // Fifty-nine ticks stay below the period of 60 set by NewSyncer.
  for (int i = 0; i < 59; ++i) tick();
  EXPECT_EQ(api->Count(), 0u);
  // The sixtieth tick is delivered; the push happens on the syncer's thread, hence the polling.
  tick();
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  while (api->Count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(api->Count(), 1u);
  ticker->Stop();
  syncer->Stop();
  // After both stops the subscription named kSubscriberName is gone from the ticker.
  EXPECT_FALSE(ticker->IsSubscribed(std::string(kSubscriberName)));
}

TEST(SyncerDeathTest, RegisteringASourceTwiceEndsTheProcess) {
  // The threadsafe style runs each death case in a fresh process, since the syncer starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(Syncer&)> twice;
    const char* line;
  };
  const Case cases[] = {
      {"open source",
       [](Syncer& s) {
         // The first feed is still open, so the fatal line shows true.
         auto f = s.AddSource("HostTags");
         (void)s.AddSource("HostTags");
       },
       "\\[FATAL\\] .*tag source HostTags already registered: true"},
      // The first feed is closed with tags left: registered still, as closed.
      {"host tags twice",
       [](Syncer& s) {
         // The first call closes its feed; whether its feeder has already marked it false depends
         // on timing, hence the (true|false) pattern.
         AddHostTags(s, {"env:prod"});
         AddHostTags(s, {"env:prod"});
       },
       "\\[FATAL\\] .*tag source HostTags already registered: (true|false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The duplicate must end the process with exit code 1 and a matching line on stderr.
    EXPECT_EXIT(
        {
          log::UseStderr();
          auto syncer = NewSyncer(1, std::make_shared<FakeSubscriber>(),
                                  std::make_shared<FakeModifier>(), "merge");
          c.twice(*syncer);
        },
        ::testing::ExitedWithCode(1), c.line);
  }
}

}  // namespace
}  // namespace zv::tags

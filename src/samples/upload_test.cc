// The sample uploader on fakes: the text policies, what becomes of the plan,
// the security gateway, the byte budget of one post, the drain per tick and
// its log lines.
#include "samples/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <mutex>

#include "log/log.h"

namespace zv::samples {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A plan already JSON-encoded as a string, 16 bytes long as the uploader's estimate counts it.
const std::string kPlan = "\"<ShowPlanXML/>\"";

// Every sample starts truncated and with a plan, so the tests can see the policies clear both.
api::QuerySample MakeSample(std::optional<std::string> text, uint64_t id = 0x10) {
  api::QuerySample s;
  s.Query = id;
  s.Text = std::move(text);
  s.Truncated = true;
  s.Plan.bytes = kPlan;
  return s;
}

// Records each Ok and Error in order; Get returns the latest, or empty before any.
class FakeState final : public checkin::State {
 public:
  void CondOk(bool ok) override { ok ? Ok() : Error(""); }
  void Error(const std::string&) override { statuses.push_back("Error"); }
  void Exit() override {}
  std::string Get() const override { return statuses.empty() ? "" : statuses.back(); }
  const std::string& Name() const override { return name; }
  void Ok() override { statuses.push_back("OK"); }
  void Subscribe(checkin::Callback) override {}
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}
  std::string name = "sendQuerySamplesToAPI";
  std::vector<std::string> statuses;
};

// Records each batch; fail answers an error, and short_by returns that many ids fewer, none when
// it exceeds the batch. Ids are "id" plus the position, so the second sample sent gets "id1".
class FakeGateway final : public sg::Gateway {
 public:
  Result<sg::SaveSamplesResponse> SaveSamples(const std::vector<sg::Sample>& samples) override {
    got.push_back(samples);
    if (fail) return MakeError("HTTP Status Code: 503 Service Unavailable");
    sg::SaveSamplesResponse r;
    const size_t n = short_by > samples.size() ? 0 : samples.size() - short_by;
    for (size_t i = 0; i < n; ++i) r.SampleIds.push_back("id" + std::to_string(i));
    return r;
  }
  std::vector<std::vector<sg::Sample>> got;
  bool fail = false;
  size_t short_by = 0;
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::kInfo);
    log::UseCaptureForTest([this](std::string_view l) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(l);
    });
  }
  // Restores stderr so the capture callback, which holds this, is not used after the fixture is
  // gone.
  void TearDown() override { log::UseStderr(); }

  // The post function records every part it is given and fails each one with a 413 while fail_ is
  // set.
  Uploader Make(TextPolicy policy, sg::Gateway* gateway = nullptr,
                size_t max_post = kDefaultMaxPostBytes) {
    return Uploader(
        [this](const std::vector<api::QuerySample>& s) {
          posts_.push_back(s);
          api::Reply r;
          if (fail_) r.error = MakeError("HTTP Status Code: 413 Request Entity Too Large");
          return r;
        },
        gateway, UploadOptions{std::move(policy), max_post});
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

  std::vector<std::vector<api::QuerySample>> posts_;
  bool fail_ = false;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Each case runs one sample through ApplyTextPolicies and checks whether it is kept and what its
// text, reason, truncation flag and plan become.
TEST_F(UploadTest, TextPolicies) {
  std::atomic<bool> dyn{false};
  SampleTextWhitelist white;
  // Query 0x20 is whitelisted; the other cases use 0x10.
  white.Set(0x20, true);
  auto pattern = std::make_shared<const re2::RE2>("app=[a-z]+");
  struct Case {
    std::string name;
    TextPolicy policy;
    bool dyn;
    std::optional<std::string> text;
    uint64_t id;
    bool kept;                       // false: discarded
    std::optional<std::string> out;  // the text after the policies
    std::string reason;
    bool truncated;
    bool plan;
  };
  TextPolicy none;
  TextPolicy disabled;
  disabled.disable_sampling_text = true;
  disabled.whitelist = &white;
  disabled.dyn_sample_text = &dyn;
  TextPolicy off;
  off.disable_sampling = true;
  off.dyn_sample_text = &dyn;
  TextPolicy any;
  any.restricted_to_comments = true;
  any.any_comment = true;
  TextPolicy pat;
  pat.restricted_to_comments = true;
  pat.comment_pattern = pattern;
  TextPolicy black;
  black.can_sample = [](std::string_view t) { return t.find("secret") == std::string_view::npos; };
  const std::string q = "/* app=web */ SELECT 1";
  std::vector<Case> cases = {
      {"untouched", none, false, q, 0x10, true, q, "", true, true},
      {"disabled", disabled, false, q, 0x10, true, std::nullopt, "text-disabled", false, false},
      {"disabled but whitelisted", disabled, false, q, 0x20, true, q, "", true, true},
      {"disabled, dynamic switch on", disabled, true, q, 0x10, true, q, "", true, true},
      {"empty", none, false, "", 0x10, true, std::nullopt, "text-empty", false, false},
      {"null", none, false, std::nullopt, 0x10, true, std::nullopt, "text-empty", false, false},
      {"only /**/", none, false, "/**/", 0x10, true, std::nullopt, "text-empty", false, false},
      {"any comment", any, false, q, 0x10, true, "/*  app=web */", "", false, false},
      {"any comment, none there", any, false, "SELECT 1", 0x10, true, std::nullopt,
       "comments-empty", false, false},
      {"pattern", pat, false, q, 0x10, true, "/* app=web */", "", false, false},
      {"pattern inside", pat, false, "SELECT /* x app=api y */ 1", 0x10, true, "/* app=api */", "",
       false, false},
      {"pattern mismatch", pat, false, "/* team=a */ SELECT 1", 0x10, true, std::nullopt,
       "comments-mismatch", false, false},
      {"sampling disabled", off, false, q, 0x10, false, std::nullopt, "", false, false},
      {"sampling disabled, dynamic switch on", off, true, q, 0x10, true, q, "", true, true},
      {"blacklisted text", black, false, "SELECT secret", 0x10, false, std::nullopt, "", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both disabled and off read this one switch, so each case sets it before building its
    // uploader.
    dyn = c.dyn;
    Uploader u = Make(c.policy);
    api::QuerySample s = MakeSample(c.text, c.id);
    ASSERT_EQ(u.ApplyTextPolicies(s), c.kept);
    // A discarded sample is not inspected further.
    if (!c.kept) continue;
    EXPECT_EQ(s.Text, c.out);
    EXPECT_EQ(s.TextEmptyReason, c.reason);
    EXPECT_EQ(s.Truncated, c.truncated);
    // Without its text (or with only its comments) a sample loses its plan.
    EXPECT_EQ(!s.Plan.empty(), c.plan);
  }
}

// Samples 0 and 2 have no comments and lose their texts, sample 1 keeps only its comment; sample 2
// then loses its plan too and has nothing to send, while sample 3 has a plan and an explain error
// but no text. The gateway thus gets samples 0, 1 and 3.
TEST_F(UploadTest, GatewayTakesTextsAndPlans) {
  FakeGateway gw;
  TextPolicy any;
  any.restricted_to_comments = true;
  any.any_comment = true;
  Uploader u = Make(any, &gw);
  std::vector<api::QuerySample> batch = {MakeSample("SELECT 1"), MakeSample("/* a */ SELECT 2"),
                                         MakeSample("SELECT 3")};
  for (auto& s : batch) ASSERT_TRUE(u.ApplyTextPolicies(s));
  batch[2].Plan.bytes.clear();
  batch.push_back(MakeSample(std::nullopt));
  batch.back().ExplainError = api::ExplainError{1, "E", "no plan"};
  u.preProcessSecGwSamples(batch);
  ASSERT_EQ(gw.got.size(), 1u);
  const auto& sent = gw.got[0];
  ASSERT_EQ(sent.size(), 3u);
  // The comment-less first sample lost its text to the policy but its plan
  // goes to the gateway; the API never sees a plan.
  EXPECT_EQ(sent[0].Text, "");
  EXPECT_EQ(sent[0].Plan.text, kPlan);
  EXPECT_EQ(sent[1].Text, "/*  a */");
  EXPECT_EQ(sent[1].Plan.text, kPlan);
  EXPECT_EQ(sent[2].PlanErrMsg, "no plan");
  EXPECT_FALSE(batch[0].Text.has_value());
  EXPECT_EQ(batch[0].TextEmptyReason, "comments-empty");
  // The id is "id1" because sample 1 is second in the gateway's list.
  EXPECT_EQ(batch[1].Text, "ZVSG:id1");
  // Sample 2 was never sent, and its text stays removed by the policy.
  EXPECT_FALSE(batch[2].Text.has_value());
  EXPECT_EQ(batch[3].ExplainError->Message, "");
  for (const auto& s : batch) EXPECT_TRUE(s.Plan.empty());
}

// Mode 0 makes the gateway fail, mode 1 returns one id too few; in both the batch must end with no
// texts and no plans.
TEST_F(UploadTest, GatewayFailuresLeaveNoTexts) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    FakeGateway gw;
    gw.fail = mode == 0;
    gw.short_by = mode == 1 ? 1 : 0;
    Uploader u = Make({}, &gw);
    std::vector<api::QuerySample> batch = {MakeSample("SELECT 1"), MakeSample("SELECT 2")};
    u.preProcessSecGwSamples(batch);
    for (const auto& s : batch) {
      EXPECT_FALSE(s.Text.has_value());
      EXPECT_TRUE(s.Plan.empty());
    }
    auto lines = Lines();
    ASSERT_FALSE(lines.empty());
    // In mode 0 the error text follows the counts; in mode 1 the counts are [2/1] and the message
    // is "<nil>" because the call itself succeeded.
    EXPECT_THAT(lines.back(), HasSubstr(mode == 0 ? "[WARN] pid[" : "SG SaveSamples failed [2/1]"));
    EXPECT_THAT(lines.back(), HasSubstr(mode == 0 ? "SG SaveSamples failed [2/0]: HTTP Status"
                                                  : "SG SaveSamples failed [2/1]: <nil>"));
  }
}

// Each 30000-byte sample is estimated at 40336 bytes, so two fit under 100000; sample 4's
// 500002-byte plan exceeds the budget alone, giving parts of 2, 2, 1, 2, 2 and 1.
TEST_F(UploadTest, PostsSplitByByteBudget) {
  Uploader u = Make({}, nullptr, 100'000);
  std::vector<api::QuerySample> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(MakeSample(std::string(30'000, 'a' + i)));
  batch[4].Plan.bytes = "\"" + std::string(500'000, 'p') + "\"";  // alone in its post
  FakeState st;
  fail_ = false;
  EXPECT_EQ(u.Post(batch, st), 10u);
  std::vector<size_t> sizes;
  for (const auto& p : posts_) sizes.push_back(p.size());
  EXPECT_THAT(sizes, ElementsAre(2, 2, 1, 2, 2, 1));
  // The third post holds sample 4, whose text is all 'e'.
  EXPECT_EQ(posts_[2][0].Text->at(0), 'e');
  // One refused post costs only its part.
  posts_.clear();
  batch.clear();
  // Four such samples go as two posts of two; both are refused, so nothing counts as posted and
  // the state ends in Error.
  for (int i = 0; i < 4; ++i) batch.push_back(MakeSample(std::string(30'000, 'x')));
  fail_ = true;
  EXPECT_EQ(u.Post(batch, st), 0u);
  EXPECT_EQ(posts_.size(), 2u);
  EXPECT_EQ(st.Get(), "Error");
  EXPECT_THAT(Lines().back(),
              HasSubstr("error sending 2 samples to API: HTTP Status Code: 413 Request Entity"));
}

// Each "SELECT 1" sample is estimated at 348 bytes, so the whole queue, 256 samples as the test
// expects, fits one post. Sixty ticks are buffered before the close: the first posts, the sixtieth
// logs the summary, and the closing Report logs nothing since the counters were reset.
TEST_F(UploadTest, OnePostPerTickAndTheSummary) {
  Uploader u = Make({});
  QuerySampleQueue queue(kSampleQueueSize);
  Channel<TimePoint> ticks(100);
  FakeState st;
  // A full queue at the first tick, as one post.
  for (size_t i = 0; i < kSampleQueueSize; ++i) ASSERT_TRUE(queue.TrySend(MakeSample("SELECT 1")));
  ASSERT_TRUE(ticks.TrySend(TimePoint{}));
  // Nothing at the next 59 ticks; the 60th logs the summary.
  for (int i = 0; i < 59; ++i) ASSERT_TRUE(ticks.TrySend(TimePoint{}));
  ticks.Close();
  u.SendQuerySamplesToAPI(queue, ticks, st);
  // When the ticks end (the agent stops), what is still queued goes out.
  ASSERT_TRUE(queue.TrySend(MakeSample("SELECT 2")));
  // A channel closed with no ticks makes the first Recv fail, so the loop drains and posts once,
  // then logs a summary for that one sample.
  Channel<TimePoint> stopped(1);
  stopped.Close();
  u.SendQuerySamplesToAPI(queue, stopped, st);
  ASSERT_EQ(posts_.size(), 2u);
  EXPECT_EQ(posts_[0].size(), 256u);
  EXPECT_EQ(posts_[1].size(), 1u);
  // One OK per accepted post.
  EXPECT_THAT(st.statuses, ElementsAre("OK", "OK"));
  std::vector<std::string> summaries;
  for (const auto& l : Lines()) {
    if (l.find("query samples") != std::string::npos) summaries.push_back(l);
  }
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_THAT(summaries[0], HasSubstr("[INFO] pid["));
  EXPECT_THAT(summaries[0], HasSubstr("sent 256 query samples (1 bundles) to API"));
  EXPECT_THAT(summaries[1], HasSubstr("sent 1 query samples (1 bundles) to API"));
}

// The queue is closed with one sample still in it: the first tick's drain posts it and sees the
// close, so the loop ends.
TEST_F(UploadTest, AClosedQueueEndsTheLoop) {
  Uploader u = Make({});
  QuerySampleQueue queue(4);
  Channel<TimePoint> ticks(4);
  FakeState st;
  ASSERT_TRUE(queue.TrySend(MakeSample("SELECT 1")));
  queue.Close();
  ASSERT_TRUE(ticks.TrySend(TimePoint{}));
  u.SendQuerySamplesToAPI(queue, ticks, st);  // returns without more ticks
  ASSERT_EQ(posts_.size(), 1u);
  bool closed = false;
  for (const auto& l : Lines()) {
    closed |= l.find("Samples channel closed, exiting SendQuerySamplesToAPI") != std::string::npos;
  }
  EXPECT_TRUE(closed);
}

TEST_F(UploadTest, CaptureCutsTextsByImportance) {
  // A fake event with a fixed query id, database, user and origin, varied only in text and
  // duration.
  struct Event final : sampling::Event {
    std::string text;
    Duration d;
    std::string_view Action() const override { return "query"; }
    std::string_view Database() const override { return "db"; }
    Duration EventDuration() const override { return d; }
    std::string_view Error() const override { return {}; }
    bool IsCursorOp() const override { return false; }
    std::string_view Origin() const override { return "o"; }
    uint64_t QueryID() const override { return 7; }
    const std::vector<digest::Tag>& Tags() const override { return tags; }
    std::string_view Text() const override { return text; }
    bool TextIsEmpty() const override { return text.empty(); }
    TimePoint Timestamp() const override { return {}; }
    std::string_view User() const override { return "u"; }
    int Warnings() const override { return 0; }
    std::vector<digest::Tag> tags;
  };
  QuerySampleQueue q(8);
  SampleCapture c(q, CaptureOptions{.host = 5});
  const TimePoint tick = TimePoint(std::chrono::seconds(1'700'000'000));
  // Non-important texts are expected cut at 4096 bytes and important ones at 16384; durations of
  // zero or less give a latency of 1e-6 seconds, and each timestamp lies at least one second
  // before the tick, e.g. 1.5 s gives two seconds and 90 s ninety.
  struct Case {
    size_t len;
    bool important;
    size_t out;
    Duration d;
    double latency;
    uint32_t ts;
  } cases[] = {
      {5000, false, 4096, std::chrono::milliseconds(1500), 1.5, 1'699'999'998},
      {5000, true, 5000, Duration(0), 1e-6, 1'699'999'999},
      {20000, true, 16384, std::chrono::seconds(90), 90, 1'699'999'910},
      {4096, false, 4096, Duration(-5), 1e-6, 1'699'999'999},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.len);
    Event e;
    e.text = std::string(k.len, 'x');
    e.d = k.d;
    ASSERT_TRUE(c.sendSample(
        tick,
        sampling::Result(k.important ? sampling::Result::kSample | sampling::Result::kImportant
                                     : sampling::Result::kSample),
        e, "app", ""));
    auto s = q.TryRecv();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Text->size(), k.out);
    // Truncated is expected exactly when the length changed, so a 4096-byte text at the limit is
    // not marked.
    EXPECT_EQ(s->Truncated, k.out != k.len);
    EXPECT_DOUBLE_EQ(s->Latency, k.latency);
    EXPECT_EQ(s->Ts.seconds(), k.ts);
    EXPECT_EQ(s->ApplicationName, "app");
    EXPECT_EQ(s->Host, 5u);
    // The capture is expected to attach no plan.
    EXPECT_TRUE(s->Plan.empty());
  }
}

// Loading sets each listed id and logs a non-empty warning at WARN; an id set to false reads as
// absent.
TEST_F(UploadTest, Whitelist) {
  SampleTextWhitelist w;
  LoadSampleTextWhitelist(w, {16, 255}, "Ignoring sample-text-whitelist due to error: bad");
  EXPECT_TRUE(w.Get(16));
  EXPECT_TRUE(w.Get(255));
  EXPECT_FALSE(w.Get(17));
  w.Set(16, false);
  EXPECT_FALSE(w.Get(16));
  EXPECT_THAT(Lines().back(), HasSubstr("[WARN] pid["));
  EXPECT_THAT(Lines().back(), HasSubstr("Ignoring sample-text-whitelist due to error: bad"));
}

}  // namespace
}  // namespace zv::samples

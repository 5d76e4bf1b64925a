/*
 * Exercises TagProcessor through its public calls with a manual clock, a fixed jitter draw, a
 * sender that can hold an upload open and a recording reporter, reading self-metrics off a bounded
 * sample channel. Most tests call OnTag and OnTick directly and call WaitForUpload before the next
 * tag so the upload thread has ended; one test runs the real task loop on its own thread.
 * SendTagsTest runs sendTags and the processor against an API stub and captures log lines.
 */
#include "querytags/process_tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api-stub/stub.h"
#include "log/log.h"

namespace zv::querytags {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using Tags = std::map<std::string, std::vector<std::string>>;

const TimePoint kStart = TimePoint(std::chrono::seconds(1'700'000'000));
// Must equal the prefix built from the agent name set in Options once scrubbed; NextPoints strips
// it to keep expectations short.
const std::string kPrefix = "agents.zv_mssql_metrics.querytag.";

// Records the batches it is given; while held, an upload blocks until
// Release.
class FakeSender {
 public:
  // The returned function runs on the upload thread: it records the payload, wakes WaitFor, then
  // blocks while held, which keeps the processor's token out.
  TagSender Sender() {
    return [this](const std::vector<api::Query>& payload) {
      std::unique_lock<std::mutex> lk(mu_);
      sent_.push_back(payload);
      cv_.notify_all();
      // Shares one condition variable with WaitFor, so each new batch and Release wake both kinds
      // of waiter.
      cv_.wait(lk, [&] { return !held_; });
    };
  }
  void Hold() {
    std::lock_guard<std::mutex> lk(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until n batches arrived.
  void WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return sent_.size() >= n; });
  }
  std::vector<std::vector<api::Query>> Sent() {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::vector<api::Query>> sent_;
};

struct RecordingReporter final : ResultReporter {
  // Report runs inside Send on the ticking thread, not on the upload thread.
  void Report(const std::vector<api::Query>& queries) override { reports.push_back(queries); }
  std::vector<std::vector<api::Query>> reports;
};

// The records of a payload as id → tags.
std::map<uint64_t, Tags> ById(const std::vector<api::Query>& payload) {
  std::map<uint64_t, Tags> out;
  for (const api::Query& q : payload) out[q.Id] = q.Tags;
  return out;
}

class ProcessTagsTest : public ::testing::Test {
 protected:
  TagProcessorOptions Options() {
    TagProcessorOptions o;
    o.agent_name = "zv-mssql-metrics";
    o.host_id = 42;
    o.max_tag_slots = 1000;
    o.reporter = reporter_;
    o.samples = &samples_;
    o.clock = &clock_;
    o.random = [this] { return draw_; };
    o.send = sender_.Sender();
    return o;
  }
  std::unique_ptr<TagProcessor> Make(TagProcessorOptions o) {
    auto p = TagProcessor::New(std::move(o));
    EXPECT_TRUE(p.ok());
    return std::move(p).value();
  }
  std::unique_ptr<TagProcessor> Make() { return Make(Options()); }

  // Moves time on by `s` seconds and ticks.
  void TickAfter(TagProcessor& p, double s) {
    clock_.Advance(Seconds(s));
    p.OnTick(clock_.Now());
  }
  // The points of the next sample on the aggregator queue, name → value,
  // checking its host, time and types.
  std::map<std::string, double> NextPoints() {
    std::map<std::string, double> out;
    // TryRecv does not wait: with no sample queued the result is empty, which tests use to check
    // that a tick sent none.
    auto s = samples_.TryRecv();
    if (!s) return out;
    EXPECT_EQ(s->Host, 42u);
    EXPECT_EQ(s->Timestamp, telemetry::Ts::FromTime(clock_.Now()));
    for (const auto& [name, sp] : s->Points) {
      EXPECT_EQ(sp.Type, telemetry::TypeGauge) << name;
      // A name without the prefix is kept whole, so a wrong agent prefix shows up in the failure.
      out[name.substr(name.find(kPrefix) == 0 ? kPrefix.size() : 0)] = sp.Value;
    }
    return out;
  }

  ManualClock clock_{kStart};
  Channel<telemetry::Sample> samples_{100};
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  FakeSender sender_;
  double draw_ = 0.5;  // a send interval of exactly 60 s
};

TEST_F(ProcessTagsTest, EachPairOnceThroughTheSketch) {
  auto p = Make();
  // Two repeats of (1, app, billing) are seen; the other six pairs are distinct, including the two
  // identifier-3 pairs kept apart by the key length in the CRC.
  const queries::QueryTag tags[] = {
      {1, "app", "billing"},
      {1, "app", "billing"},  // seen
      {1, "app", "reports"},
      {1, "user", "billing"},
      {2, "app", "billing"},
      {1, "app", "billing"},  // seen
      // Texts that would join to the same "id:key:value" line.
      {3, "a:b", "c"},
      {3, "a", "b:c"},
  };
  for (const auto& t : tags) p->OnTag(t);
  EXPECT_EQ(p->buffered(), 6);
  TickAfter(*p, 1);
  // Zero counters are left out, so perhaps_seen does not appear.
  EXPECT_EQ(NextPoints(), (std::map<std::string, double>{{"sketch.definitely_seen.tput", 2},
                                                         {"sketch.never_seen.tput", 6}}));
  TickAfter(*p, 1);
  EXPECT_THAT(NextPoints(), IsEmpty()) << "counters reset; nothing to report, no sample";
  EXPECT_EQ(samples_.Len(), 0u);

  // 1 + 1 + 59 = 61 s since the start passes the first due time of 60 s.
  TickAfter(*p, 59);
  sender_.WaitFor(1);
  EXPECT_EQ(ById(sender_.Sent()[0]),
            (std::map<uint64_t, Tags>{
                {1, {{"app", {"billing", "reports"}}, {"user", {"billing"}}}},
                {2, {{"app", {"billing"}}}},
                {3, {{"a", {"b:c"}}, {"a:b", {"c"}}}},
            }));
  // The previous tick cleared the sketch counters, so this sample holds only new.tput.
  EXPECT_EQ(NextPoints(), (std::map<std::string, double>{{"new.tput", 6}}));

  // Sent pairs stay known.
  p->WaitForUpload();
  // A send does not reset the sketch, so a pair sent earlier is dropped as seen and buffered stays
  // 0.
  p->OnTag({2, "app", "billing"});
  EXPECT_EQ(p->buffered(), 0);
}

TEST_F(ProcessTagsTest, BatchPerIdentifierWithoutIdZero) {
  auto p = Make();
  p->OnTag({7, "db", "sales"});
  p->OnTag({0, "db", "orphan"});
  p->OnTag({7, "db", "hr"});
  p->OnTag({7, "client", "10.0.0.1"});
  p->OnTag({9, "db", "sales"});
  EXPECT_EQ(p->buffered(), 5) << "identifier 0 is buffered too";
  TickAfter(*p, 61);
  sender_.WaitFor(1);
  const auto sent = sender_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ById(sent[0]), (std::map<uint64_t, Tags>{
                               {7, {{"db", {"sales", "hr"}}, {"client", {"10.0.0.1"}}}},
                               {9, {{"db", {"sales"}}}},
                           }));
  ASSERT_EQ(reporter_->reports.size(), 1u);
  // The reporter sees the payload after identifier 0 is dropped: two records, for 7 and 9.
  EXPECT_EQ(reporter_->reports[0].size(), 2u);
  EXPECT_EQ(NextPoints()["new.tput"], 5);

  // A batch of identifier 0 only is reported but has nothing to upload.
  p->WaitForUpload();
  p->OnTag({0, "db", "orphan2"});
  // The identifier-0 batch builds an empty payload, which Send reports and then returns the token
  // without starting a thread.
  TickAfter(*p, 61);
  EXPECT_EQ(reporter_->reports.size(), 2u);
  EXPECT_THAT(reporter_->reports[1], IsEmpty());
  EXPECT_EQ(sender_.Sent().size(), 1u);
}

TEST_F(ProcessTagsTest, SendsOnlyWhenDueAndBuffered) {
  auto p = Make();
  // 61 s passes the due time, but with nothing buffered OnTick skips Send, so the due time stays
  // in the past.
  TickAfter(*p, 61);
  EXPECT_THAT(reporter_->reports, IsEmpty()) << "due, but nothing buffered";
  p->OnTag({1, "k", "v"});
  // Half a second later one buffered tag is enough, since the old due time still holds.
  TickAfter(*p, 0.5);
  EXPECT_EQ(reporter_->reports.size(), 1u) << "due since the start";
}

TEST_F(ProcessTagsTest, NextSendIsJittered) {
  // 60 s after the start, then 60 s × (0.9 + 0.2 × draw) after each send.
  struct Case {
    double draw;
    double due;
  };
  // Each due value is 60 × (0.9 + 0.2 × draw): 0.0 gives 54, 0.75 gives 63, 0.999 gives 65.988.
  const Case cases[] = {{0.0, 54}, {0.5, 60}, {0.75, 63}, {0.999, 65.988}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.draw);
    draw_ = c.draw;
    auto p = Make();
    const size_t before = reporter_->reports.size();
    p->OnTag({1, "k", "a"});
    // The first send is not jittered: 59.99 s is not yet due, 60.01 s is.
    TickAfter(*p, 59.99);
    EXPECT_EQ(reporter_->reports.size(), before);
    TickAfter(*p, 0.02);
    EXPECT_EQ(reporter_->reports.size(), before + 1);
    p->WaitForUpload();
    p->OnTag({1, "k", "b"});
    TickAfter(*p, c.due - 0.01);
    EXPECT_EQ(reporter_->reports.size(), before + 1) << "not yet due";
    TickAfter(*p, 0.02);
    EXPECT_EQ(reporter_->reports.size(), before + 2);
  }
}

TEST_F(ProcessTagsTest, BudgetGrowsBy45PerSendUpTo3000) {
  auto p = Make();
  // 301 new pairs against the initial budget of 300: the last one is discarded.
  for (int i = 0; i < 301; ++i) p->OnTag({1, "n", std::to_string(i)});
  EXPECT_EQ(p->buffered(), 300);
  // A seen pair over the budget counts as discarded too: the budget is
  // checked first.
  p->OnTag({1, "n", "0"});
  TickAfter(*p, 61);
  // discarded covers both tags over the budget; never_seen covers only the 300 that passed the
  // budget check.
  EXPECT_EQ(NextPoints(),
            (std::map<std::string, double>{
                {"discarded.tput", 2}, {"new.tput", 300}, {"sketch.never_seen.tput", 300}}));
  EXPECT_EQ(p->budget(), 345);

  int sends = 1;
  // Pairs of (sends so far, budget) follow 300 + 45 × n up to n = 60, e.g. 10 sends give 750 and
  // 59 give 2955; after that it stays at 3000.
  const std::pair<int, int> expected[] = {{2, 390},   {10, 750},  {59, 2955},
                                          {60, 3000}, {61, 3000}, {70, 3000}};
  for (const auto& [after, budget] : expected) {
    while (sends < after) {
      p->WaitForUpload();
      // Each round needs a fresh pair, else the sketch drops it and nothing is buffered to trigger
      // a send.
      p->OnTag({2, "send", std::to_string(sends)});
      TickAfter(*p, 61);
      ++sends;
    }
    SCOPED_TRACE(after);
    EXPECT_EQ(p->budget(), budget);
  }
  // The grown budget holds between two sends.
  p->WaitForUpload();
  // 3001 tags against 3000: the budget compares only buffered_, which the last send set back to 0.
  for (int i = 0; i < 3001; ++i) p->OnTag({3, "n", std::to_string(i)});
  EXPECT_EQ(p->buffered(), 3000);
}

TEST_F(ProcessTagsTest, OneUploadAtATime) {
  auto p = Make();
  // Hold keeps the first upload thread blocked inside the sender, so the token stays out.
  sender_.Hold();
  p->OnTag({1, "k", "a"});
  TickAfter(*p, 61);
  sender_.WaitFor(1);
  while (samples_.TryRecv()) {
  }

  p->OnTag({1, "k", "b"});
  TickAfter(*p, 61);  // due, but the first upload still runs
  // send_wait is 1 because the due tick found no token; the new tag still counts as never seen.
  EXPECT_EQ(NextPoints(),
            (std::map<std::string, double>{{"send_wait.tput", 1}, {"sketch.never_seen.tput", 1}}));
  EXPECT_EQ(reporter_->reports.size(), 1u);
  EXPECT_EQ(p->buffered(), 1) << "kept for the next tick";

  sender_.Release();
  // After Release the upload thread returns the token and ends; WaitForUpload joins it so the next
  // tick finds the token.
  p->WaitForUpload();
  // The blocked tick did not move the due time, so one more second is still due.
  TickAfter(*p, 1);
  sender_.WaitFor(2);
  EXPECT_EQ(ById(sender_.Sent()[1]), (std::map<uint64_t, Tags>{{1, {{"k", {"b"}}}}}));
}

TEST_F(ProcessTagsTest, DryRunAndNoClientBuildAndReportOnly) {
  struct Case {
    const char* name;
    bool dry_run;
    bool with_client;
  };
  const Case cases[] = {{"dry run", true, true}, {"no client", false, false}};
  apistub::ApiStub stub{apistub::ApiStub::Options{}};
  ASSERT_TRUE(stub.Start().ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagProcessorOptions o = Options();
    // With send cleared, the constructor installs sendTags only when a client is set.
    o.send = nullptr;
    o.dry_run = c.dry_run;
    if (c.with_client) o.client = api::NewClient("t", {.base_uri = stub.BaseURI()});
    auto p = Make(std::move(o));
    const size_t before = reporter_->reports.size();
    for (int round = 0; round < 2; ++round) {
      p->OnTag({1, "k", std::to_string(round)});
      TickAfter(*p, 61);
      EXPECT_EQ(reporter_->reports.size(), before + round + 1) << "the token came back at once";
    }
    // Two sends without an upload still grow the budget: 300 + 2 × 45.
    EXPECT_EQ(p->budget(), 390);
  }
  // Neither case reached the stub: with dry_run Send returns before uploading, and without a
  // client no sender is installed.
  EXPECT_EQ(stub.RequestCount(), 0u);
}

TEST_F(ProcessTagsTest, WithoutSampleQueue) {
  TagProcessorOptions o = Options();
  o.samples = nullptr;
  auto p = Make(std::move(o));
  p->OnTag({1, "k", "v"});
  TickAfter(*p, 61);
  sender_.WaitFor(1);
  EXPECT_EQ(samples_.Len(), 0u);
}

TEST(TagProcessorNewTest, RefusesUnsupportedSlots) {
  TagProcessorOptions o;
  // 2,000,000 is more than the sketch supports, so New fails.
  o.max_tag_slots = 2'000'000;
  auto p = TagProcessor::New(o);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "NewSketch unsupported size");
  Channel<queries::QueryTag> tags(1);
  Channel<TimePoint> ticks(1);
  EXPECT_EQ(ProcessTags(tags, ticks, o).message(), "NewSketch unsupported size");
}

// The task loop over real queues, ended by either queue closing; it reports
// Ok after each tick and closes the tag queue on the way out.
TEST_F(ProcessTagsTest, RunUntilAQueueCloses) {
  for (bool closeTags : {true, false}) {
    SCOPED_TRACE(closeTags);
    // The same pair sent twice: the second is dropped as seen, so the batch holds one value.
    queries::TagQueue tags(queries::kTagQueueSize);
    Channel<TimePoint> ticks(1);
    checkin::Registry registry(clock_);
    auto state = registry.Start(std::string(kProcessTagsTask));
    auto p = Make();
    const size_t before = sender_.Sent().size();
    std::thread task([&] { p->Run(tags, ticks, state); });
    ASSERT_TRUE(tags.Send({5, "app", "x"}));
    ASSERT_TRUE(tags.Send({5, "app", "x"}));
    clock_.Advance(Seconds(61));
    // The tick is 61 s after the start, past the first due time, so it sends the buffered pair.
    ASSERT_TRUE(ticks.Send(clock_.Now()));
    sender_.WaitFor(before + 1);
    if (closeTags) {
      tags.Close();
    } else {
      ticks.Close();
    }
    task.join();
    EXPECT_EQ(ById(sender_.Sent().back()), (std::map<uint64_t, Tags>{{5, {{"app", {"x"}}}}}));
    // The state reads kOK because Run reported Ok after the tick.
    EXPECT_EQ(state->Get(), checkin::kOK);
    EXPECT_FALSE(tags.Send({5, "app", "late"})) << "a producer is never left waiting";
  }
}

class SendTagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub_.Start().ok());
    log::UseCaptureForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { log::UseStderr(); }
  std::vector<std::string> Lines() {
    log::Flush();
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> out;
    for (std::string& l : lines_) {
      if (l.find("update tags") != std::string::npos) out.push_back(std::move(l));
    }
    lines_.clear();
    return out;
  }
  apistub::ApiStub stub_{apistub::ApiStub::Options{}};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(SendTagsTest, PutsTheBatchOnQueries) {
  auto client = api::NewClient("t", {.base_uri = stub_.BaseURI()});
  // The largest uint64 as an identifier checks that ids reach the JSON as decimal strings without
  // loss.
  sendTags(*client, {api::Query{.Id = 18446744073709551615u, .Tags = {{"app", {"b", "a"}}}},
                     api::Query{.Id = 7, .Tags = {{"db", {"sales"}}}}});
  const auto reqs = stub_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/api/v2/queries");
  const auto& body = reqs[0].json;
  ASSERT_TRUE(body.is_array()) << reqs[0].body;
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0]["id"], "18446744073709551615");
  EXPECT_EQ(body[0]["tags"], nlohmann::json::parse(R"({"app":["b","a"]})"));
  EXPECT_EQ(body[1]["id"], "7");
  EXPECT_EQ(body[1]["tags"], nlohmann::json::parse(R"({"db":["sales"]})"));
  EXPECT_THAT(Lines(), IsEmpty());
}

TEST_F(SendTagsTest, FailuresAreLoggedAndTheBatchIsLost) {
  struct Case {
    const char* name;
    int status;
    const char* line;
  };
  // 202 counts as a failure because sendTags accepts only 200.
  const Case cases[] = {
      {"server error", 500, "can't update tags: HTTP 500"},
      {"not found", 404, "can't update tags: HTTP 404"},
      {"accepted is not 200", 202, "can't update tags: HTTP 202"},
  };
  auto client = api::NewClient("t", {.base_uri = stub_.BaseURI()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_.ClearRules();
    stub_.AddRule({.path = "/api/v2/queries", .status = c.status, .body = R"({"error":"x"})"});
    sendTags(*client, {api::Query{.Id = 1, .Tags = {{"k", {"v"}}}}});
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("[WARN] "));
    EXPECT_THAT(lines[0], HasSubstr(c.line));
  }
  // No server at all: the transport's error.
  stub_.Stop();
  sendTags(*client, {api::Query{.Id = 1, .Tags = {{"k", {"v"}}}}});
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("can't update tags: "));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("HTTP")));
}

// Through the processor: a failed upload loses its batch, returns the token,
// and the next batch goes out at the next due tick.
TEST_F(SendTagsTest, ProcessorGoesOnAfterAFailedUpload) {
  ManualClock clock(kStart);
  TagProcessorOptions o;
  o.agent_name = "a";
  o.max_tag_slots = 100;
  o.clock = &clock;
  o.random = [] { return 0.5; };
  o.client = api::NewClient("t", {.base_uri = stub_.BaseURI()});
  auto p = TagProcessor::New(std::move(o)).value();
  // The 503 rule applies once, so the second upload succeeds.
  stub_.AddRule({.path = "/api/v2/queries", .status = 503, .times = 1});
  p->OnTag({1, "k", "lost"});
  clock.Advance(Seconds(61));
  p->OnTick(clock.Now());
  p->WaitForUpload();
  p->OnTag({1, "k", "next"});
  clock.Advance(Seconds(61));
  p->OnTick(clock.Now());
  p->WaitForUpload();
  const auto reqs = stub_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The failed batch is not resent: the second request holds only the second tag.
  EXPECT_EQ(reqs[1].json[0]["tags"], nlohmann::json::parse(R"({"k":["next"]})"));
  EXPECT_THAT(Lines(), ElementsAre(HasSubstr("can't update tags: HTTP 503")));
}

TEST(ResultLoggerTest, DebugLine) {
  std::vector<std::string> lines;
  // Debug must be enabled for Report's line to be emitted; the level is set back to kInfo
  // afterwards.
  log::SetLevel(log::kDebug);
  log::UseCaptureForTest([&](std::string_view line) { lines.emplace_back(line); });
  ResultLogger().Report({api::Query{.Id = 1}, api::Query{.Id = 2}});
  log::Flush();
  log::UseStderr();
  log::SetLevel(log::kInfo);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[DEBUG] "));
  EXPECT_THAT(lines[0], HasSubstr("Sent tags for 2 queries"));
}

}  // namespace
}  // namespace zv::querytags

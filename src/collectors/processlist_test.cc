// The processlist on an in-memory database: per-row classification, the
// gauges and their period, digests, the hand-off to the filter chain and the
// sample capture, tags, errors, and the action timer that must not hold the
// poll.
#include "collectors/processlist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "api/events/eventreporter.h"
#include "base/ident.h"
#include "collectors/collectors_testing.h"
#include "digest/digest.h"
#include "log/log.h"

namespace zv::collectors {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kMarker;
using testing::kTick;
using ::testing::Not;
using testing::Points;
using testing::PointsOf;

// Column names in the order MakeRow fills each row. The unnamed first column carries the server's
// own now, and the last, "name", is the database name that Rows drops when a poll runs without it.
const std::vector<std::string> kColumns = {"",           "session_id",        "client_net_address",
                                           "login_name", "program_name",      "status",
                                           "start_time", "plan_handle",       "stmt_start",
                                           "stmt_end",   "status_start_time", "query_text",
                                           "name"};

// The server's clock: three hours ahead of UTC, as a server in another zone.
const TimePoint kServerNow = kTick + std::chrono::hours(3) + std::chrono::milliseconds(400);

// A server-side timestamp that lies before_now earlier than kServerNow. Since each row's first
// column carries kServerNow, the three-hour zone offset drops out of every elapsed time the tests
// expect.
db::Value At(Duration before_now) { return db::TimestampFromTimePoint(kServerNow - before_now); }

struct RowSpec {
  std::string status = "running";
  db::Value login = std::string("app");
  db::Value address = std::string("10.0.0.5");
  db::Value program = std::string("web");
  db::Value text = std::string("SELECT * FROM t WHERE id = 1");
  db::Value database = std::string("Sales");
  // Drives the statement's duration: 300 ms reaches the filter chain as the event duration, and
  // 2500 ms in SampleFields becomes a latency of 2.5.
  Duration started = std::chrono::milliseconds(300);  // before the server's now
  // Drives the per-user and per-caller time: 200 ms is reported as 200'000 us for a running row.
  Duration status_since = std::chrono::milliseconds(200);
  db::Value handle = db::Bytes{1, 2, 3};
};

// stmt_start 0 and stmt_end -1 are the offsets later passed, with the handle, to the plan
// statement, as SampleFields checks.
std::vector<db::Value> MakeRow(const RowSpec& r, int64_t session = 60, bool with_db = true) {
  std::vector<db::Value> row = {db::TimestampFromTimePoint(kServerNow),
                                session,
                                r.address,
                                r.login,
                                r.program,
                                r.status,
                                At(r.started),
                                r.handle,
                                int64_t{0},
                                int64_t{-1},
                                At(r.status_since),
                                r.text};
  if (with_db) row.push_back(r.database);
  return row;
}

// A filter chain that answers one result for every event and records what
// it saw.
class FakeChecker final : public sampling::Checker {
 public:
  explicit FakeChecker(sampling::Result r) : result_(r) {}
  // Appends one entry to each vector per event, so index i of times, texts, ids and durations
  // belongs to the i-th event checked. result_ may be reassigned between polls to change the
  // answer.
  sampling::Result Check(TimePoint t, const sampling::Event& e) override {
    times.push_back(t);
    texts.emplace_back(e.Text());
    ids.push_back(e.QueryID());
    durations.push_back(e.EventDuration());
    return result_;
  }
  sampling::Result result_;
  std::vector<TimePoint> times;
  std::vector<std::string> texts;
  std::vector<uint64_t> ids;
  std::vector<Duration> durations;
};

class FakeDigests final : public queries::DigestSink {
 public:
  // Always answers kQueued and records the offer under the lock, so the vector stays consistent if
  // offers come from more than one thread.
  queries::OfferStatus Offer(uint64_t id, std::string_view digest) override {
    std::lock_guard<std::mutex> lk(mu);
    offered.emplace_back(id, std::string(digest));
    return queries::OfferStatus::kQueued;
  }
  uint64_t DropGeneration() const override { return 0; }
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::string>> offered;
};

// The identifier the collector should produce: the digest under the agent flags as they are at the
// time of the call, turned into an id. The text is taken by value because the span needs writable
// bytes.
uint64_t IdOf(std::string text) {
  auto r = digest::Digest(std::span<char>(text.data(), text.size()),
                          digest::SqlDigestFlags{digest::AgentDigestFlags().load()});
  return IDFromBytes(r.digest);
}

class ProcesslistTest : public testing::CollectorTest {
 protected:
  // Answers the processlist statement with these rows.
  void Rows(const std::vector<RowSpec>& rows, bool with_db = true) {
    std::vector<std::vector<db::Value>> out;
    // Sessions are numbered 60, 61 and so on, in row order.
    int64_t session = 60;
    for (const RowSpec& r : rows) out.push_back(MakeRow(r, session++, with_db));
    std::vector<std::string> names = kColumns;
    if (!with_db) names.pop_back();
    Answer(ProcesslistStatement(with_db), names, std::move(out));
  }
  // Every call of the plan statement answers one row holding xml, whatever handle and offsets it
  // is given.
  void Plan(std::string xml) {
    db_.SetHandler(std::string(kMarker) + std::string(kPlanStatement),
                   [xml](const std::vector<db::Value>&) {
                     return db::FakeResult::Of({"query_plan"}, {{xml}});
                   });
  }

  // Without sampling, samples and filters stay unset, so only the digests and tags outputs are
  // wired.
  ProcesslistOutputs Outputs(bool sampling = true) {
    ProcesslistOutputs o;
    o.digests = &digests_;
    if (sampling) {
      o.samples = &queue_;
      o.filters = &checker_;
    }
    o.tags = &tags_;
    return o;
  }

  // One poll at kTick; the points of the sample it sent.
  Points PollOnce(ProcesslistOptions options = {}, bool sampling = true) {
    // Builds a fresh Processlist on each call, so nothing kept from an earlier poll carries over.
    Processlist p(env_, options, Outputs(sampling));
    auto st = State("getProcesslist");
    p.Poll(kTick, *st);
    auto sent = Sent();
    // Anything but exactly one sent sample yields empty points, and every Value lookup then reads
    // -1.
    if (sent.size() != 1) return {};
    EXPECT_EQ(sent[0].Timestamp, telemetry::Ts::FromTime(kTick));
    EXPECT_EQ(sent[0].Host, 77u);
    return PointsOf(sent[0]);
  }

  std::vector<api::QuerySample> Samples() {
    std::vector<api::QuerySample> out;
    while (auto s = queue_.TryRecv()) out.push_back(std::move(*s));
    return out;
  }
  std::vector<queries::QueryTag> Tags() {
    std::vector<queries::QueryTag> out;
    while (auto t = tags_.TryRecv()) out.push_back(std::move(*t));
    return out;
  }

  FakeChecker checker_{sampling::Result(sampling::Result::kSample)};
  FakeDigests digests_;
  samples::QuerySampleQueue queue_{samples::kSampleQueueSize};
  queries::TagQueue tags_{queries::kTagQueueSize};
};

// -1 marks a metric that was not emitted; the cases use it to require that a key is absent.
double Value(const Points& p, const std::string& name) {
  auto it = p.find(name);
  return it == p.end() ? -1 : it->second.first;
}

// One row goes through a poll per case. The fixture persists between cases, so the checker's texts
// and both queues are emptied at the end of every iteration.
TEST_F(ProcesslistTest, RowClassification) {
  struct Case {
    std::string name;
    RowSpec row;
    std::string state;   // state key
    std::string user;    // users key
    std::string caller;  // callers key
    double time_us;      // per-user time; -1: none
  };
  RowSpec base;
  std::vector<Case> cases;
  {
    // The 200 ms in status becomes 200'000 us; the state key never gets a time_us.
    Case c{"running", base, "running", "app", "10_0_0_5", 200'000};
    cases.push_back(c);
  }
  {
    // A suspended row is counted in its state, user and caller, but it adds no time and forms no
    // query family.
    Case c{"suspended for 30 s adds no time", base, "suspended", "app", "10_0_0_5", -1};
    c.row.status = "suspended";
    c.row.status_since = std::chrono::seconds(30);
    cases.push_back(c);
  }
  {
    // Five minutes in status is capped, so 1'000'000 us is reported.
    Case c{"running for minutes counts one second", base, "running", "app", "10_0_0_5", 1'000'000};
    c.row.started = std::chrono::minutes(5);
    c.row.status_since = std::chrono::minutes(5);
    cases.push_back(c);
  }
  {
    // A status start two seconds ahead of the server's now is floored at 1 us instead of going
    // negative.
    Case c{"status time in the future counts 1 us", base, "running", "app", "10_0_0_5", 1};
    c.row.status_since = -std::chrono::seconds(2);
    cases.push_back(c);
  }
  {
    Case c{"blank login, NULL address", base, "running", "unknown_user", "unknown", 200'000};
    c.row.login = std::string("  \t ");
    c.row.address = db::Value{};
    cases.push_back(c);
  }
  {
    // A blank status is classified as unknown and, not being running, adds no time.
    Case c{"empty status", base, "unknown", "app", "10_0_0_5", -1};
    c.row.status = " ";
    cases.push_back(c);
  }
  {
    Case c{"status in capitals", base, "running", "app", "10_0_0_5", 200'000};
    c.row.status = "RUNNING";
    cases.push_back(c);
  }
  {
    // A NULL text still adds its time, but it forms no family and is not sent to the filter chain.
    Case c{"NULL text", base, "running", "app", "10_0_0_5", 200'000};
    c.row.text = db::Value{};
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows({c.row});
    Points p = PollOnce();
    EXPECT_EQ(Value(p, "mssql.processlist.rows.total.count"), 1);
    EXPECT_EQ(Value(p, "mssql.processlist.state." + c.state + ".count"), 1);
    EXPECT_EQ(Value(p, "mssql.processlist.state." + c.state + ".time_us"), -1);
    EXPECT_EQ(Value(p, "mssql.processlist.users." + c.user + ".count"), 1);
    EXPECT_EQ(Value(p, "mssql.processlist.callers." + c.caller + ".count"), 1);
    EXPECT_DOUBLE_EQ(Value(p, "mssql.processlist.users." + c.user + ".time_us"), c.time_us);
    EXPECT_DOUBLE_EQ(Value(p, "mssql.processlist.callers." + c.caller + ".time_us"), c.time_us);
    EXPECT_DOUBLE_EQ(Value(p, "mssql.totals.processlist.users.time_us"), c.time_us);
    // Only running rows with non-NULL text are expected to form a family and reach the chain.
    const bool family = c.state == "running" && !db::IsNull(c.row.text);
    EXPECT_EQ(Value(p, "mssql.totals.processlist.query.count"), family ? 1 : -1);
    EXPECT_EQ(checker_.texts.size(), family ? 1u : 0u);
    checker_.texts.clear();
    (void)Samples();
    (void)Tags();
  }
}

// Rows a and c differ only in a literal, so they share one family, whose identifier q is formatted
// as 16 zero-padded hex digits. Every gauge is multiplied by the period k; with k = 5 the three
// rows give rows.total.count 15.
TEST_F(ProcesslistTest, GaugesScaleWithThePeriod) {
  RowSpec a, b, c;
  b.status = "suspended";
  c.login = std::string("report");
  c.text = std::string("SELECT * FROM t WHERE id = 2");  // the family of a
  Rows({a, b, c});
  const std::string q = fmt::format("{:016x}", IdOf("SELECT * FROM t WHERE id = 1"));
  for (int64_t period : {1, 2, 5}) {
    SCOPED_TRACE(period);
    ProcesslistOptions o;
    o.period = period;
    Points p = PollOnce(o);
    const double k = static_cast<double>(period);
    EXPECT_EQ(Value(p, "mssql.processlist.rows.total.count"), 3 * k);
    EXPECT_EQ(Value(p, "mssql.processlist.state.running.count"), 2 * k);
    EXPECT_EQ(Value(p, "mssql.processlist.state.suspended.count"), k);
    EXPECT_EQ(Value(p, "mssql.totals.processlist.state.count"), 3 * k);
    EXPECT_EQ(Value(p, "mssql.totals.processlist.state.time_us"), -1);
    EXPECT_EQ(Value(p, "mssql.processlist.users.app.count"), 2 * k);
    EXPECT_DOUBLE_EQ(Value(p, "mssql.processlist.users.app.time_us"), 200'000 * k);
    EXPECT_DOUBLE_EQ(Value(p, "mssql.processlist.users.report.time_us"), 200'000 * k);
    EXPECT_EQ(Value(p, "mssql.processlist.query." + q + ".count"), 2 * k);
    EXPECT_DOUBLE_EQ(Value(p, "mssql.processlist.query." + q + ".time_us"), 400'000 * k);
    EXPECT_EQ(Value(p, "mssql.totals.processlist.query.count"), 2 * k);
    EXPECT_DOUBLE_EQ(Value(p, "mssql.totals.processlist.callers.time_us"), 400'000 * k);
    for (const auto& [name, v] : p) EXPECT_EQ(v.second, 'g') << name;
  }
  // The family was offered once per poll.
  ASSERT_EQ(digests_.offered.size(), 3u);
  // Three polls, one per period, each with a fresh Processlist, give three offers. The first
  // carries the normalized text: lower case, no spaces around =, and the literal replaced by ?.
  EXPECT_EQ(digests_.offered[0].first, IdOf("SELECT * FROM t WHERE id = 1"));
  EXPECT_EQ(digests_.offered[0].second, "select * from t where id=?");
}

// One state object serves every step, so each step checks the checkin status its own poll left.
// The rows-again step shows that a later good poll turns Error back to OK.
TEST_F(ProcesslistTest, EmptyFailedAndDisabledPolls) {
  auto st = State("getProcesslist");
  {
    SCOPED_TRACE("no rows");
    Answer(ProcesslistStatement(true), kColumns, {});
    Processlist p(env_, {}, Outputs());
    p.Poll(kTick, *st);
    EXPECT_THAT(Sent(), IsEmpty());
    EXPECT_EQ(CheckinStatus("getProcesslist"), "Error");
  }
  {
    SCOPED_TRACE("statement error");
    Fail(ProcesslistStatement(true), testing::PermissionDenied());
    Processlist p(env_, {}, Outputs());
    p.Poll(kTick, *st);
    EXPECT_THAT(Sent(), IsEmpty());
    EXPECT_EQ(CheckinStatus("getProcesslist"), "Error");
    ASSERT_EQ(Warnings().size(), 1u);
    EXPECT_THAT(Warnings()[0], HasSubstr("getProcesslist error"));
    EXPECT_THAT(Warnings()[0], HasSubstr("VIEW SERVER STATE"));
  }
  {
    SCOPED_TRACE("a row that does not scan");
    ClearWarnings();
    auto bad = MakeRow(RowSpec{});
    // The second row's session_id becomes text, so that row fails to scan. The first row's good
    // data is discarded with it, and one warning is logged.
    bad[1] = std::string("not a number");
    db_.Set(std::string(kMarker) + ProcesslistStatement(true),
            db::FakeResult::Of(kColumns, {MakeRow(RowSpec{}), bad}));
    Processlist p(env_, {}, Outputs());
    p.Poll(kTick, *st);
    EXPECT_THAT(Sent(), IsEmpty());
    EXPECT_EQ(CheckinStatus("getProcesslist"), "Error");
    EXPECT_EQ(Warnings().size(), 1u);
    EXPECT_EQ(db_.OpenRows(), 0);
  }
  {
    SCOPED_TRACE("rows again");
    Rows({RowSpec{}});
    Processlist p(env_, {}, Outputs());
    p.Poll(kTick, *st);
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_EQ(CheckinStatus("getProcesslist"), "OK");
  }
  {
    SCOPED_TRACE("period 0");
    std::vector<std::string> lines;
    // Log lines are captured for this step only, and stderr is restored right after the call so
    // later steps log normally.
    log::UseCaptureForTest([&](std::string_view l) { lines.emplace_back(l); });
    testing::FakeSubscriber sub("getProcesslist");
    (void)sub.ticks().TrySend(kTick);
    ProcesslistOptions o;
    o.period = 0;
    getProcesslist(env_, sub, sub.ticks(), o, Outputs(), *st);
    log::UseStderr();
    EXPECT_THAT(Sent(), IsEmpty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("[INFO] pid["));
    EXPECT_THAT(lines[0], HasSubstr("getProcesslist is disabled"));
  }
  {
    SCOPED_TRACE("period 3 sets the subscription's period");
    Rows({RowSpec{}});
    testing::FakeSubscriber sub("getProcesslist");
    (void)sub.ticks().TrySend(kTick);
    // Closing the tick queue after one tick lets getProcesslist return after a single poll.
    sub.ticks().Close();
    ProcesslistOptions o;
    o.period = 3;
    getProcesslist(env_, sub, sub.ticks(), o, Outputs(), *st);
    // The subscription receives the period 3 with a second value of 0, and the single row's count
    // is scaled to 3.
    EXPECT_THAT(sub.Periods(), ElementsAre(std::pair{3, 0}));
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(PointsOf(sent[0])["mssql.processlist.rows.total.count"].first, 3);
  }
}

// The five rows are a user statement with a parameter declaration, a suspended row, two of the
// agent's own statements marked with kMarker, and a running row with empty text.
TEST_F(ProcesslistTest, WhatReachesTheFilterChain) {
  RowSpec declared;
  declared.text = std::string("(@P1 int,@P2 nvarchar(20))SELECT name FROM t WHERE id = @P1");
  RowSpec waiting;
  waiting.status = "suspended";
  RowSpec own;
  own.text = std::string(kMarker) + "SELECT GETDATE(), dmec.session_id FROM x";
  RowSpec own_with_params;
  // Here the marker follows the declaration, so it is recognised only once the declaration has
  // been cut off.
  own_with_params.text =
      std::string("(@P1 varbinary(64),@P2 int,@P3 int)") + kMarker + std::string(kPlanStatement);
  RowSpec empty;
  // This is an empty text, not NULL; it is the running row left out of the family count of 3.
  empty.text = std::string("");
  Rows({declared, waiting, own, own_with_params, empty});
  Plan("<ShowPlanXML/>");
  Points p = PollOnce();
  // Every running row with text is counted in its family, the agent's own too.
  EXPECT_EQ(Value(p, "mssql.totals.processlist.query.count"), 3);
  // The chain saw only the user's statement, cut after its declaration, at
  // the tick time; the agent's own statements never reach it (even if the
  // chain would sample them, as when tag-blacklist removed the marker tag).
  EXPECT_THAT(checker_.texts, ElementsAre("SELECT name FROM t WHERE id = @P1"));
  EXPECT_THAT(checker_.times, ElementsAre(kTick));
  EXPECT_EQ(checker_.ids[0], IdOf("SELECT name FROM t WHERE id = @P1"));
  EXPECT_EQ(checker_.durations[0], std::chrono::milliseconds(300));
  auto s = Samples();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Text, "SELECT name FROM t WHERE id = @P1");
}

// Digests are kept from one poll to the next: the same rows give the same
// identifiers, tags and offered digests, and a change of the digest flags
// is never answered from what was kept.
TEST_F(ProcesslistTest, DigestsKeptAcrossPollsFollowTheFlags) {
  const std::string text = "/* app=web */ SELECT CASE WHEN a = 1 THEN b END FROM t WHERE id = 7";
  RowSpec quoted;
  quoted.text = text;
  // Two identical rows give the chain two events, but they form one family and so produce one
  // offered digest per poll.
  Rows({quoted, quoted});
  Plan("<ShowPlanXML/>");
  Processlist p(env_, {}, Outputs());
  auto st = State("getProcesslist");
  std::atomic<uint32_t>& flags = digest::AgentDigestFlags();
  const uint32_t before = flags.load();
  std::vector<uint64_t> ids;
  // One Processlist is reused for four polls, so digests kept from earlier polls are in play. The
  // flags run unchanged twice, then with kStripCaseAlways toggled, then unchanged again.
  for (uint32_t f : {before, before, before ^ digest::kStripCaseAlways.bits(), before}) {
    SCOPED_TRACE(f);
    flags.store(f);
    checker_.ids.clear();
    digests_.offered.clear();
    p.Poll(kTick, *st);
    ASSERT_EQ(checker_.ids.size(), 2u);
    // Recomputed under the flags just stored, so an identifier kept from a poll under other flags
    // would not match.
    const uint64_t want = IdOf(text);
    EXPECT_EQ(checker_.ids[0], want);
    EXPECT_EQ(checker_.ids[1], want);
    ASSERT_EQ(digests_.offered.size(), 1u);  // one family per poll
    EXPECT_EQ(digests_.offered[0].first, want);
    ids.push_back(want);
    auto tags = Tags();
    ASSERT_FALSE(tags.empty());
    bool app = false;
    // The comment app=web at the head of the text becomes a tag.
    for (const auto& t : tags) app |= t.Key == "app" && t.Value == "web";
    EXPECT_TRUE(app);
    (void)Samples();
  }
  // The flags are process-wide, so the value read before the loop is put back.
  flags.store(before);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);  // the flags change the digest
  EXPECT_EQ(ids[0], ids[3]);
}

// Only a declaration at the very start is removed, nested parentheses included, and whatever
// follows its closing parenthesis is kept, leading space too. An unclosed declaration leaves the
// text unchanged.
TEST_F(ProcesslistTest, StripParameterDeclaration) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"(@P1 int)SELECT 1", "SELECT 1"},
      {"(@a nvarchar(max),@b decimal(10,2)) UPDATE t SET a=@a", " UPDATE t SET a=@a"},
      {"(@x int", "(@x int"},          // never closed
      {"(@x)", "(@x)"},                // five bytes: left alone
      {"(@xy1)", ""},                  // six bytes
      {"SELECT (@x)", "SELECT (@x)"},  // not at the start
      {"(@p ((int)))X", "X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripParameterDeclaration(c.in), c.out);
  }
}

// Only results with kSample set and kDrop clear produce a sample. kImportant alone or kRateLimited
// alone produce none, and tags appear only together with a sample.
TEST_F(ProcesslistTest, FilterResultsDecide) {
  using R = sampling::Result;
  struct Case {
    uint8_t bits;
    bool sampled;
  } cases[] = {{0, false},
               {R::kSample, true},
               {R::kSample | R::kDrop, false},
               {R::kSample | R::kImportant, true},
               {R::kImportant, false},
               {R::kRateLimited, false}};
  Rows({RowSpec{}});
  Plan("<ShowPlanXML/>");
  for (const Case& c : cases) {
    SCOPED_TRACE(R(c.bits).String());
    checker_.result_ = R(c.bits);
    PollOnce();
    EXPECT_EQ(Samples().size(), c.sampled ? 1u : 0u);
    EXPECT_EQ(Tags().empty(), !c.sampled);
  }
  // Without the queue or the chain nothing is sampled and the database name
  // is not read.
  Rows({RowSpec{}}, false);
  // Only the statement without the database column is answered here, so the count of 1 shows that
  // this statement is issued when samples and filters are unset.
  Points p = PollOnce({}, false);
  EXPECT_EQ(Value(p, "mssql.processlist.rows.total.count"), 1);
  EXPECT_THAT(Samples(), IsEmpty());
}

TEST_F(ProcesslistTest, SampleFields) {
  RowSpec r;
  r.started = std::chrono::milliseconds(2500);
  r.text = std::string(5000, 'x');
  // The text is 4999 bytes long: the 8-byte opening, 4990 x's and the closing quote.
  r.text = std::string("SELECT '") + std::string(4990, 'x') + "'";
  Rows({r});
  // The plan holds quotes, escapes, a newline, a tab, a control byte and non-ASCII characters, so
  // it must still survive the round trip as a JSON string.
  const std::string xml =
      "<ShowPlanXML xmlns=\"http://schemas.microsoft.com/sqlserver/2004/07/showplan\">"
      "<StmtSimple StatementText=\"SELECT &apos;\\&quot;\n\t\x01 &lt;é😀\"/>"
      "<ParameterList><ColumnReference Column=\"@P1\" ParameterCompiledValue=\"N'a\\\"b'\"/>"
      "</ParameterList></ShowPlanXML>";
  Plan(xml);
  // The row is polled once as a plain sample and once as an important one. The plain one's text is
  // cut to 4096 bytes and marked Truncated, while the important one keeps all 4999.
  for (bool important : {false, true}) {
    SCOPED_TRACE(important);
    checker_.result_ =
        sampling::Result(important ? sampling::Result::kSample | sampling::Result::kImportant
                                   : sampling::Result::kSample);
    PollOnce();
    auto s = Samples();
    ASSERT_EQ(s.size(), 1u);
    const api::QuerySample& q = s[0];
    EXPECT_EQ(q.Query, IdOf(std::get<std::string>(r.text)));
    EXPECT_EQ(q.Database, "Sales");
    EXPECT_EQ(q.User, "app");
    EXPECT_EQ(q.Origin, "10.0.0.5");
    EXPECT_EQ(q.ApplicationName, "web");
    EXPECT_EQ(q.Host, 77u);
    // Latency is in seconds: 2500 ms gives 2.5.
    EXPECT_DOUBLE_EQ(q.Latency, 2.5);
    // UTC: the tick less the latency, not the server's local start time.
    EXPECT_EQ(q.Ts, telemetry::Ts::FromTime(kTick - std::chrono::milliseconds(2500)));
    ASSERT_TRUE(q.Text.has_value());
    EXPECT_EQ(q.Text->size(), important ? 4999u : 4096u);
    EXPECT_EQ(q.Truncated, !important);
    // The plan is a JSON string of the XML, whatever the XML holds.
    auto plan = nlohmann::json::parse(q.Plan.bytes);
    ASSERT_TRUE(plan.is_string());
    EXPECT_EQ(plan.get<std::string>(), xml);
    EXPECT_TRUE(api::json::Marshal(s).ok());
  }
  // The plan was asked for with the row's handle and offsets.
  bool asked = false;
  // Every plan call must carry the row's handle {1, 2, 3} with stmt_start 0 and stmt_end -1.
  for (const auto& call : db_.Calls()) {
    if (call.query != std::string(kMarker) + std::string(kPlanStatement)) continue;
    asked = true;
    EXPECT_EQ(call.args, (std::vector<db::Value>{db::Bytes{1, 2, 3}, int64_t{0}, int64_t{-1}}));
  }
  EXPECT_TRUE(asked);
  EXPECT_EQ(db_.OpenRows(), 0);
}

// Each case uses its own Processlist, so PlansDropped counts only that poll. In every case the
// sample is still sent and the checkin stays OK; only the plan goes missing.
TEST_F(ProcesslistTest, PlansThatAreMissingFailingOrTooLarge) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    db::Value handle;
    bool has_plan;
    uint64_t plans_dropped;
  };
  const std::string plan_stmt = std::string(kMarker) + std::string(kPlanStatement);
  // With no handle, no plan comes back even though Plan is answered. A plan of 3 << 20 bytes is
  // dropped and counted. One of (2 << 20) - 2 bytes gains the two quotes of its JSON string,
  // making exactly 2,097,152 bytes, and is kept.
  std::vector<Case> cases = {
      {"evicted: no row", [&] { db_.Set(plan_stmt, db::FakeResult::Of({"query_plan"}, {})); },
       db::Bytes{1}, false, 0},
      {"NULL plan",
       [&] { db_.Set(plan_stmt, db::FakeResult::Of({"query_plan"}, {{db::Value{}}})); },
       db::Bytes{1}, false, 0},
      {"error",
       [&] { db_.Set(plan_stmt, db::FakeResult::Failing(testing::ServerError(208, "x"))); },
       db::Bytes{1}, false, 0},
      {"no handle", [&] { Plan("<x/>"); }, db::Value{}, false, 0},
      {"too large", [&] { Plan(std::string(3 << 20, 'p')); }, db::Bytes{1}, false, 1},
      {"just fits", [&] { Plan(std::string((2 << 20) - 2, 'p')); }, db::Bytes{1}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    RowSpec r;
    r.handle = c.handle;
    Rows({r});
    Processlist p(env_, {}, Outputs());
    auto st = State("getProcesslist");
    p.Poll(kTick, *st);
    auto s = Samples();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(!s[0].Plan.empty(), c.has_plan);
    EXPECT_EQ(p.capture()->PlansDropped(), c.plans_dropped);
    EXPECT_EQ(CheckinStatus("getProcesslist"), "OK");
    EXPECT_EQ(db_.OpenRows(), 0);
    (void)Sent();
  }
}

// The login App User becomes app_user, the database Sales becomes sales and the tag value Checkout
// becomes checkout. The NULL address yields no origin tag.
TEST_F(ProcesslistTest, TagsOfASample) {
  RowSpec r;
  r.login = std::string("App User");
  r.address = db::Value{};
  r.text = std::string("/* app=Checkout =x tenant= */ SELECT 1");
  Rows({r});
  Plan("<x/>");
  PollOnce();
  auto tags = Tags();
  std::vector<std::string> got;
  for (const auto& t : tags) {
    // Every tag is keyed by the identifier of the full text, comment included.
    EXPECT_EQ(t.Query, IdOf("/* app=Checkout =x tenant= */ SELECT 1"));
    got.push_back(t.Key + "=" + t.Value);
  }
  // No origin (NULL address); the digest's tags scrubbed.
  EXPECT_THAT(got, ::testing::IsSupersetOf({"user=app_user", "db=sales", "app=checkout"}));
  for (const auto& g : got) EXPECT_THAT(g, Not(::testing::StartsWith("origin=")));
}

// The one-slot queue is already full, so both rows' samples are counted as dropped. Poll still
// returns, and the gauges are still sent.
TEST_F(ProcesslistTest, AFullSampleQueueDropsWithoutWaiting) {
  samples::QuerySampleQueue small(1);
  ASSERT_TRUE(small.TrySend(api::QuerySample{}));
  Rows({RowSpec{}, RowSpec{}});
  Plan("<x/>");
  ProcesslistOutputs o = Outputs();
  o.samples = &small;
  Processlist p(env_, {}, o);
  auto st = State("getProcesslist");
  p.Poll(kTick, *st);
  EXPECT_EQ(p.capture()->Dropped(), 2u);
  EXPECT_EQ(Sent().size(), 1u);
}

// The handler advances the fake clock by 5.5 s, so the poll appears to take 5.5 s and a Stale
// Action warning is due. With the one-slot event channel already full, the poll still completes
// and sends its gauges, and the event received is the one placed there beforehand.
TEST_F(ProcesslistTest, ASlowPollIsReportedWithoutWaitingForTheAPI) {
  std::vector<std::vector<db::Value>> rows = {MakeRow(RowSpec{})};
  db_.SetHandler(std::string(kMarker) + ProcesslistStatement(true),
                 [&](const std::vector<db::Value>&) {
                   clock_.Advance(std::chrono::milliseconds(5500));
                   return db::FakeResult::Of(kColumns, rows);
                 });
  Plan("<x/>");
  for (bool full : {false, true}) {
    SCOPED_TRACE(full);
    Channel<api::Event> events(1);
    if (full) {
      ASSERT_TRUE(events.TrySend(api::Event{}));
    }
    ProcesslistOutputs o = Outputs();
    o.events = std::make_shared<EventQueueClient>(events);
    Processlist p(env_, {}, o);
    auto st = State("getProcesslist");
    p.Poll(kTick, *st);
    EXPECT_EQ(Sent().size(), 1u);
    auto e = events.TryRecv();
    ASSERT_TRUE(e.has_value());
    if (!full) {
      EXPECT_EQ(e->Type, "Stale Action");
      EXPECT_EQ(e->Level, "warn");
      EXPECT_EQ(e->Message, "Action \"Query processlist\" completed after 5.5s");
    }
    (void)Samples();
  }
}

}  // namespace
}  // namespace zv::collectors

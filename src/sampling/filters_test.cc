/*
 * Unit tests for each sample filter on its own, and for Result's labels and queries. Most cases go
 * through RunCases, which feeds one event and one incoming result to a filter and checks the
 * outgoing bits. The probability and limit tests use fixtures that supply fixed draws or capture
 * debug log lines. They step the tick time to show how per-family state and per-second or
 * per-minute budgets change the decisions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ident.h"
#include "log/log.h"
#include "sampling/drop_unsampled.h"
#include "sampling/dummy.h"
#include "sampling/eligible.h"
#include "sampling/error_filter.h"
#include "sampling/limit.h"
#include "sampling/long_running.h"
#include "sampling/pattern.h"
#include "sampling/probability.h"
#include "sampling/sampling_testing.h"

namespace zv::sampling {
namespace {

using testing::At;
using ::testing::ElementsAre;
using testing::FakeEvent;
using testing::FixedDraws;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Short names for the flags, so the case tables fit on a line.
constexpr uint8_t kS = Result::kSample;
constexpr uint8_t kI = Result::kImportant;
constexpr uint8_t kU = Result::kUnimportant;
constexpr uint8_t kD = Result::kDrop;
constexpr uint8_t kA = Result::kAuditBit;
constexpr uint8_t kR = Result::kRateLimited;

// The same marker text the default chain test uses.
const char* const kMarker = "/*zvopts=sampleexplain*/ ";

TEST(ResultTest, TextAndQueries) {
  struct Case {
    uint8_t bits;
    const char* text;
  };
  // In hex, 0x26 is SAMPLE, IMPORTANT and UNIMPORTANT, and 0x13 is DROP, SAMPLE and RATELIMITED.
  // 0x3f sets all six flags, yet UNIMPORTANT is not printed because IMPORTANT is set.
  const Case cases[] = {
      {0x00, "[PASSTHROUGH]"},
      {0x26, "[SAMPLE|IMPORTANT]"},  // UNIMPORTANT hidden by IMPORTANT
      {0x20, "[UNIMPORTANT]"},
      {0x0c, "[IMPORTANT|AUDIT]"},
      {0x13, "[DROP|SAMPLE|RATELIMITED]"},
      {0x3f, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
      {0x08, "[]"},  // the audit bit alone is no label
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(Result(c.bits).String(), c.text);
  }
  // AUDIT needs both the audit bit and IMPORTANT, and UNIMPORTANT holds only while IMPORTANT is
  // clear, so 0x24 is not unimportant.
  EXPECT_TRUE(Result(0x0c).Audit());
  EXPECT_FALSE(Result(0x08).Audit());
  EXPECT_TRUE(Result(0x20).Unimportant());
  EXPECT_FALSE(Result(0x24).Unimportant());
}

// One filter, one event, one result before and after.
struct FilterCase {
  const char* name;
  FakeEvent event;
  uint8_t in;
  uint8_t want;
};

void RunCases(Filter& f, const std::vector<FilterCase>& cases) {
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case runs at tick time 0, so only filters without time-based state fit here.
    const Result got = f.Check(At(0), c.event, Result(c.in));
    EXPECT_EQ(got.String(), Result(c.want).String());
    // The raw bits are compared as well, because the string hides bits that print no label, such
    // as UNIMPORTANT under IMPORTANT or a lone audit bit.
    EXPECT_EQ(got.bits(), c.want);
  }
}

// Builds a default FakeEvent and lets a captureless lambda change its fields.
FakeEvent With(void (*edit)(FakeEvent&)) {
  FakeEvent e;
  edit(e);
  return e;
}

TEST(EligibleFilterTest, Labels) {
  // With the marker given, a text holding it is dropped even without the tag.
  EligibleFilter f(kMarker);
  RunCases(f, {
                  {"query", FakeEvent{}, 0, 0},
                  {"execute", With([](FakeEvent& e) { e.action = "execute"; }), kS, kS},
                  {"other action", With([](FakeEvent& e) { e.action = "prepare"; }), kS, kS | kD},
                  {"no action", With([](FakeEvent& e) { e.action = ""; }), 0, kD},
                  {"cursor operation", With([](FakeEvent& e) { e.cursor = true; }), 0, kD},
                  {"empty text", With([](FakeEvent& e) { e.text_empty = true; }), 0, kU},
                  {"marker tag", With([](FakeEvent& e) {
                     // A marker tag anywhere in the list drops the event, here after an unrelated
                     // tag.
                     e.tags = {{"app", "x"}, {"zvopts", "sampleexplain"}};
                   }),
                   0, kD},
                  {"other zvopts value", With([](FakeEvent& e) {
                     // Both name and value must match; swapped or different values keep the event.
                     e.tags = {{"zvopts", "explain"}, {"sampleexplain", "zvopts"}};
                   }),
                   0, 0},
                  {"marker text without its tag",
                   With([](FakeEvent& e) { e.text = std::string(kMarker) + "SELECT 1"; }), 0, kD},
                  {"marker after leading blanks",
                   With([](FakeEvent& e) { e.text = std::string("\n  ") + kMarker + "SELECT 1"; }),
                   0, kD},
                  {"another delimiter is another marker",
                   With([](FakeEvent& e) { e.text = "/*zvopts sampleexplain*/ SELECT 1"; }), 0, 0},
              });
  // Without a marker text only the tag tells.
  EligibleFilter tagsOnly;
  FakeEvent own;
  own.text = std::string(kMarker) + "SELECT 1";
  // With an empty marker only tags are checked, so the marker text alone no longer drops the
  // event.
  EXPECT_EQ(tagsOnly.Check(At(0), own, Result()).bits(), 0);
}

TEST(LongRunningFilterTest, Labels) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // The threshold is 1.0 s and must be exceeded: 1001 ms is important, 1000 ms is not.
  LongRunningFilter f(1.0);
  // Zero and 1 µs both count as no measured duration and add UNIMPORTANT, while 2 µs counts as
  // measured. A long event keeps its incoming UNIMPORTANT bit, which the added IMPORTANT then
  // hides.
  RunCases(
      f,
      {
          {"above threshold", With([](FakeEvent& e) { e.duration = milliseconds(1001); }), 0,
           kS | kI},
          {"exactly threshold", With([](FakeEvent& e) { e.duration = milliseconds(1000); }), 0, 0},
          {"short", With([](FakeEvent& e) { e.duration = milliseconds(3); }), kU, kU},
          {"no duration", With([](FakeEvent& e) { e.duration = Duration(0); }), 0, kU},
          {"substitute 1us", With([](FakeEvent& e) { e.duration = microseconds(1); }), 0, kU},
          {"2us is measured", With([](FakeEvent& e) { e.duration = microseconds(2); }), 0, 0},
          {"long and empty text", With([](FakeEvent& e) { e.duration = std::chrono::seconds(30); }),
           kU, kU | kS | kI},
      });
}

TEST(ErrorFilterTest, Labels) {
  // The malformed-query identifier is the identifier of the same text, so a test event can take it
  // on through IDFromString.
  EXPECT_EQ(MalformedQueryID(), IDFromString("malformed query"));
  ErrorFilter f;
  // Errors and warnings add SAMPLE and IMPORTANT to whatever came in. A malformed query with text
  // is sampled; one without text gets DROP added to its incoming SAMPLE.
  RunCases(f, {
                  {"plain", FakeEvent{}, 0, 0},
                  {"error", With([](FakeEvent& e) { e.error = "deadlock victim"; }), 0, kS | kI},
                  {"warnings", With([](FakeEvent& e) { e.warnings = 2; }), kU, kU | kS | kI},
                  {"malformed with text",
                   With([](FakeEvent& e) { e.id = IDFromString("malformed query"); }), 0, kS | kI},
                  {"malformed without text", With([](FakeEvent& e) {
                     e.id = IDFromString("malformed query");
                     // Both the flag and the text are cleared, so the event is empty by either
                     // reading.
                     e.text_empty = true;
                     e.text.clear();
                   }),
                   kS, kS | kD},
              });
}

TEST(SimpleFiltersTest, DropUnsampledAndDummy) {
  DropUnsampledFilter drop;
  // Only the SAMPLE bit spares an event. A rate-limited important event without SAMPLE is dropped,
  // and so is one marked only unimportant.
  RunCases(drop, {
                     {"unsampled", FakeEvent{}, 0, kD},
                     {"unimportant", FakeEvent{}, kU, kU | kD},
                     {"sampled", FakeEvent{}, kS | kI, kS | kI},
                     {"rate limited", FakeEvent{}, kI | kR, kI | kR | kD},
                 });
  DummyFilter dummy;
  // 0x3f comes out unchanged, so the dummy neither clears nor adds any bit.
  RunCases(dummy, {{"empty", FakeEvent{}, 0, 0}, {"any", FakeEvent{}, 0x3f, 0x3f}});
}

TEST(PatternFilterTest, WhitelistAndBlacklist) {
  struct Case {
    const char* white;
    const char* black;
    const char* text;
    bool can;
  };
  // Both lists are searched anywhere in the text rather than matched against the whole of it, so
  // "^SELECT" fails on leading blanks. An empty pattern imposes nothing, and a blacklist match
  // wins over a whitelist match.
  const Case cases[] = {
      {"", "", "SELECT 1", true},
      {"", "secret", "SELECT a FROM t", true},  // blacklist only, no match
      {"", "secret", "SELECT secret FROM t", false},
      {"orders", "", "SELECT * FROM orders", true},  // found anywhere
      {"orders", "", "SELECT * FROM users", false},  // whitelist only, no match
      {"^SELECT", "", "  SELECT 1", false},
      {"orders", "password", "SELECT password FROM orders", false},  // blacklist wins
      {"(?i)select", "", "select 1", true},
      // Leftmost-first alternation still finds a match anywhere.
      {"a|ab", "", "xxab", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.white) + " / " + c.black + " / " + c.text);
    auto f = pattern::New(c.white, c.black);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ((*f)->CanSample(c.text), c.can);
    FakeEvent e;
    e.text = c.text;
    // The pattern filter keeps the incoming SAMPLE and adds DROP when the text may not be sampled.
    EXPECT_EQ((*f)->Check(At(0), e, Result(kS)).bits(), c.can ? kS : kS | kD);
  }
}

TEST(PatternFilterTest, BadPatterns) {
  struct Case {
    const char* white;
    const char* black;
    const char* error;
  };
  // Messages name the list that failed and give the regex library's text. With both patterns bad,
  // the whitelist error is reported because it is compiled first.
  const Case cases[] = {
      {"(", "", "Invalid whitelist pattern: missing ): ("},
      {"", "[a", "Invalid blacklist pattern: missing ]: [a"},
      {"ok", "a**", "Invalid blacklist pattern: bad repetition operator: **"},
      // The whitelist is compiled first.
      {"(", "[a", "Invalid whitelist pattern: missing ): ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto f = pattern::New(c.white, c.black);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), c.error);
  }
}

class ProbabilityFilterTest : public ::testing::Test {
 protected:
  // Uses a 360 s interval unless a test passes another, and a sketch size of 7500. Each call
  // replaces the fixture's draws.
  std::shared_ptr<ProbabilityFilter> Make(std::vector<double> draws, double interval = 360) {
    draws_.draws = std::move(draws);
    // The filter shares the fixture's draw source, so `draws_.calls` counts every draw it makes.
    auto f = NewProbabilityFilter(interval, 7500, draws_.Source());
    EXPECT_TRUE(f.ok());
    return f.value();
  }
  static FakeEvent Family(uint64_t id) {
    FakeEvent e;
    e.id = id;
    return e;
  }
  FixedDraws draws_;
};

TEST_F(ProbabilityFilterTest, FirstSightPassesAnyDraw) {
  // A draw of 0 is the least likely to pass: p must reach diff / interval.
  auto f = Make({0.0});
  // A family not yet in the sketch is sampled whatever the draw, and an incoming UNIMPORTANT is
  // kept.
  EXPECT_EQ(f->Check(At(0), Family(1), Result()).bits(), kS);
  EXPECT_EQ(f->Check(At(0), Family(2), Result(kU)).bits(), kU | kS);
  // The value stored for family 1 by a check at 0 s, which later tests compare against.
  EXPECT_EQ(f->sketch().Lookup(1), static_cast<uint32_t>(1'700'000'040));
}

TEST_F(ProbabilityFilterTest, SameSecondChangesNothing) {
  auto f = Make({0.99});
  EXPECT_EQ(f->Check(At(0), Family(1), Result()).bits(), kS);
  EXPECT_EQ(*draws_.calls, 1u);
  // A check 0.9 s later falls in the same second, so no draw is made and SAMPLE is not added, even
  // to an important result.
  EXPECT_EQ(f->Check(At(0.9), Family(1), Result(kI)).bits(), kI) << "already considered";
  EXPECT_EQ(*draws_.calls, 1u) << "no draw";
}

TEST_F(ProbabilityFilterTest, ChanceGrowsWithTimeSinceLastConsidered) {
  // Considered at 0, again 36 s later: 36 / 360 = 0.1 passes when the draw
  // is at least 0.9.
  struct Case {
    double draw;
    bool sampled;
  };
  // The chance is 36 / 360 = 0.1, so draws of 0.85 and 0.89 miss while 0.9 and 0.999 hit: a draw
  // passes when it is at least 1 - 0.1.
  const Case cases[] = {{0.85, false}, {0.89, false}, {0.9, true}, {0.999, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.draw);
    // The first draw, 0.0, is spent on the first sight at 0 s, where any draw passes; the second
    // draw decides at 36 s.
    auto f = Make({0.0, c.draw});
    ASSERT_EQ(f->Check(At(0), Family(7), Result()).bits(), kS);
    EXPECT_EQ(f->Check(At(36), Family(7), Result()).Sample(), c.sampled);
    // The 36 s check is recorded whether or not it sampled; the stored value is 36 above the one
    // from the check at 0 s.
    EXPECT_EQ(f->sketch().Lookup(7), static_cast<uint32_t>(1'700'000'076)) << "recorded anyway";
  }
  // After the whole interval any draw passes.
  auto f = Make({0.0});
  ASSERT_TRUE(f->Check(At(0), Family(7), Result()).Sample());
  // After the whole 360 s the chance reaches 1, so even a draw of 0 passes.
  EXPECT_TRUE(f->Check(At(360), Family(7), Result()).Sample());
}

TEST_F(ProbabilityFilterTest, UnimportantWaitsForTheWholeInterval) {
  auto f = Make({0.999});
  ASSERT_TRUE(f->Check(At(0), Family(7), Result()).Sample());
  // 359 s later: an unimportant event is passed on without a draw and
  // without being recorded.
  const size_t before = *draws_.calls;
  // An unimportant event before the full interval comes back unchanged, with no draw, and Lookup
  // still shows the time from 0 s.
  EXPECT_EQ(f->Check(At(359), Family(7), Result(kU)).bits(), kU);
  EXPECT_EQ(*draws_.calls, before);
  EXPECT_EQ(f->sketch().Lookup(7), static_cast<uint32_t>(1'700'000'040));
  // An important one is not held back.
  EXPECT_EQ(f->Check(At(359), Family(7), Result(kU | kI)).bits(), kU | kI | kS);
  EXPECT_EQ(f->Check(At(720), Family(7), Result(kU)).bits(), kU | kS);
}

TEST_F(ProbabilityFilterTest, AtMostFivePerSecondAcrossFamilies) {
  auto f = Make({0.5});
  for (int second = 0; second < 3; ++second) {
    SCOPED_TRACE(second);
    std::vector<uint64_t> sampled;
    for (uint64_t id = 1; id <= 12; ++id) {
      // Family numbers are offset by 100 each second, so every family checked is new.
      const uint64_t family = static_cast<uint64_t>(second) * 100 + id;  // never seen
      if (f->Check(At(second + 0.5), Family(family), Result()).Sample()) sampled.push_back(id);
    }
    // Only the first five new families each second are sampled; the other seven are refused by the
    // per-second budget, which returns every second.
    EXPECT_THAT(sampled, ElementsAre(1u, 2u, 3u, 4u, 5u));
  }
  // A family refused by the budget was still considered: one second later
  // its chance is 1/360.
  EXPECT_EQ(f->sketch().Lookup(6), static_cast<uint32_t>(1'700'000'040));
  EXPECT_FALSE(f->Check(At(1), Family(6), Result()).Sample());
}

TEST(ProbabilityFilterNewTest, SketchSizeAndUnsupportedSize) {
  // Size 7500 gives the seven moduli shown, the same as the chain's default probability sketch.
  auto f = NewProbabilityFilter(360, 7500, NewRandomSource(1));
  ASSERT_TRUE(f.ok());
  EXPECT_THAT((*f)->sketch().moduli(),
              ElementsAre(10723u, 10729u, 10733u, 10739u, 10753u, 10771u, 10781u));
  // A size of 5,000,000 is beyond what the sketch supports.
  auto bad = NewProbabilityFilter(360, 5'000'000, NewRandomSource(1));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "NewSketch unsupported size");
}

TEST(RandomSourceTest, DrawsLieInTheUnitInterval) {
  // Two sources with seed 42 must produce the same sequence.
  RandomSource a = NewRandomSource(42), b = NewRandomSource(42);
  for (int i = 0; i < 1000; ++i) {
    const double x = a();
    ASSERT_GE(x, 0.0);
    ASSERT_LT(x, 1.0);
    ASSERT_EQ(x, b()) << "a seed makes the draws repeatable";
  }
}

class LimitFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The debug level makes the limit filter emit its rate-limiting lines, which are captured
    // instead of going to stderr. TearDown restores stderr and the info level for later tests.
    log::SetLevel(log::kDebug);
    log::UseCaptureForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    log::UseStderr();
    log::SetLevel(log::kInfo);
  }
  std::shared_ptr<Filter> Make(int64_t max) {
    auto f = limit::New(max);
    EXPECT_TRUE(f.ok());
    return f.value();
  }
  static FakeEvent Family(uint64_t id, std::string action = "query") {
    FakeEvent e;
    e.id = id;
    e.action = std::move(action);
    return e;
  }
  // The debug lines logged since the last call, without prefixes.
  std::vector<std::string> Lines() {
    // Flushes first so that lines still buffered reach the capture.
    log::Flush();
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      // Keeps the text from "rate limiting" on and drops any prefix; a line without that phrase is
      // kept whole.
      const size_t at = l.find("rate limiting");
      out.push_back(at == std::string::npos ? l : l.substr(at));
      while (!out.back().empty() && out.back().back() == '\n') out.back().pop_back();
    }
    lines_.clear();
    return out;
  }
  std::vector<std::string> lines_;
};

TEST_F(LimitFilterTest, BudgetPerMinuteAndOncePerFamily) {
  // A budget of two important samples per minute.
  auto f = Make(2);
  const uint8_t imp = kS | kI;
  EXPECT_EQ(f->Check(At(1), Family(0xA), Result(imp)).bits(), imp);
  // The same family again within the minute loses SAMPLE and gains RATELIMITED. This does not use
  // up the budget, since B still passes at 3 s.
  EXPECT_EQ(f->Check(At(2), Family(0xA), Result(imp)).bits(), kI | kR) << "family again";
  EXPECT_THAT(Lines(), IsEmpty()) << "the per-family limit is silent";
  EXPECT_EQ(f->Check(At(3), Family(0xB), Result(imp)).bits(), imp);
  // C is the third distinct family in the minute, over the budget of 2. It is logged with its
  // identifier as 16 hex digits and its action.
  EXPECT_EQ(f->Check(At(59), Family(0xC, "execute"), Result(imp)).bits(), kI | kR);
  EXPECT_THAT(Lines(), ElementsAre("rate limiting sample for 000000000000000c/execute"));
  // The next minute: both budgets are back.
  EXPECT_EQ(f->Check(At(60), Family(0xA), Result(imp)).bits(), imp);
  EXPECT_EQ(f->Check(At(61), Family(0xC), Result(imp)).bits(), imp);
  EXPECT_EQ(f->Check(At(62), Family(0xD), Result(imp)).bits(), kI | kR);
}

TEST_F(LimitFilterTest, OnlyImportantSamplesAreCounted) {
  auto f = Make(1);
  // Only results with both SAMPLE and IMPORTANT are counted. These come out unchanged and leave
  // the budget of 1 untouched, as the final check shows.
  const uint8_t unchanged[] = {0, kS, kI, kS | kU, kU};
  for (uint8_t in : unchanged) {
    SCOPED_TRACE(in);
    EXPECT_EQ(f->Check(At(0), Family(1), Result(in)).bits(), in);
  }
  EXPECT_EQ(f->Check(At(0), Family(1), Result(kS | kI)).bits(), kS | kI) << "budget untouched";
}

TEST_F(LimitFilterTest, AuditsHaveTheirOwnBudgetAndNoFamilyLimit) {
  auto f = Make(2);
  const uint8_t audit = kS | kI | kA;
  // Audits (SAMPLE, IMPORTANT and the audit bit) may repeat a family. The third audit in the
  // minute exceeds its budget of 2 and loses SAMPLE.
  EXPECT_EQ(f->Check(At(0), Family(1), Result(audit)).bits(), audit);
  EXPECT_EQ(f->Check(At(1), Family(1), Result(audit)).bits(), audit) << "same family again";
  EXPECT_EQ(f->Check(At(2), Family(1), Result(audit)).bits(), kI | kA | kR);
  // The ordinary budget is untouched.
  EXPECT_EQ(f->Check(At(3), Family(1), Result(kS | kI)).bits(), kS | kI);
  EXPECT_EQ(f->Check(At(4), Family(2), Result(kS | kI)).bits(), kS | kI);
}

TEST_F(LimitFilterTest, HundredTwentyPerMinute) {
  auto f = Make(120);
  ASSERT_NE(dynamic_cast<LimitFilter*>(f.get()), nullptr);
  // A limit of 120 gives the seven moduli shown, the same as the chain's default limit sketch.
  EXPECT_THAT(static_cast<LimitFilter&>(*f).sampled().moduli(),
              ElementsAre(173u, 179u, 181u, 191u, 193u, 197u, 199u));
  for (int minute = 0; minute < 3; ++minute) {
    SCOPED_TRACE(minute);
    int passed = 0;
    for (uint64_t id = 1; id <= 200; ++id) {
      // 200 families spread over the minute.
      const double at = minute * 60 + static_cast<double>(id - 1) * 0.29;
      if (f->Check(At(at), Family(id), Result(kS | kI)).Sample()) ++passed;
    }
    EXPECT_EQ(passed, 120);
    EXPECT_EQ(Lines().size(), 80u);
  }
}

TEST(LimitNewTest, BelowOneIsADummy) {
  // A limit of zero or below yields a DummyFilter, which NewFilterChain then leaves out.
  for (int64_t max : {int64_t{0}, int64_t{-5}}) {
    auto f = limit::New(max);
    ASSERT_TRUE(f.ok());
    EXPECT_NE(dynamic_cast<DummyFilter*>(f->get()), nullptr);
  }
  // 2^40 is beyond the sketch's supported size.
  auto bad = limit::New(int64_t{1} << 40);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "NewSketch unsupported size");
}

}  // namespace
}  // namespace zv::sampling

/*
 * Tests the filter chain and the processlist chain builder. It checks the order filters run in and
 * that a DROP stops the rest, which filters each option leaves out, the builder's sketch sizes and
 * error messages, and how agent options map onto chain options. It also checks the net decisions
 * of the default chain on sample rows. A Recording filter appends its id to a shared vector, so a
 * test can see which filters ran.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "sampling/drop_unsampled.h"
#include "sampling/dummy.h"
#include "sampling/eligible.h"
#include "sampling/error_filter.h"
#include "sampling/limit.h"
#include "sampling/long_running.h"
#include "sampling/pattern.h"
#include "sampling/probability.h"
#include "sampling/processlist_chain.h"
#include "sampling/sampling_testing.h"

namespace zv::sampling {
namespace {

using testing::At;
using ::testing::ElementsAre;
using testing::FakeEvent;
using testing::FixedDraws;

// Adds fixed flags and remembers that it ran.
struct Recording final : Filter {
  // `ran` is borrowed, not owned, so it must outlive the filter; the test-local vectors here do.
  Recording(std::vector<int>* ran, int n, uint8_t add) : log(ran), id(n), flags(add) {}
  Result Check(TimePoint, const Event&, Result r) override {
    log->push_back(id);
    // ORs its flags into the incoming result, so flags set by earlier filters are kept; flags of 0
    // pass the result on unchanged.
    return r.With(flags);
  }
  std::vector<int>* log;
  int id;
  uint8_t flags;
};

TEST(FilterChainTest, RunsInOrderAndStopsAtTheFirstDrop) {
  std::vector<int> ran;
  auto chain = NewFilterChain({std::make_shared<Recording>(&ran, 1, Result::kSample),
                               std::make_shared<Recording>(&ran, 2, Result::kImportant),
                               std::make_shared<Recording>(&ran, 3, 0)});
  // Filter 1 adds SAMPLE, filter 2 adds IMPORTANT and filter 3 adds nothing, so the result is the
  // union of the first two.
  EXPECT_EQ(chain->Check(At(0), FakeEvent{}).String(), "[SAMPLE|IMPORTANT]");
  EXPECT_THAT(ran, ElementsAre(1, 2, 3));

  ran.clear();
  chain = NewFilterChain({std::make_shared<Recording>(&ran, 1, Result::kDrop),
                          std::make_shared<Recording>(&ran, 2, Result::kSample)});
  // Filter 1 adds DROP, so the chain returns at once and filter 2's SAMPLE never appears.
  EXPECT_EQ(chain->Check(At(0), FakeEvent{}).String(), "[DROP]");
  EXPECT_THAT(ran, ElementsAre(1)) << "filters after a DROP never run";

  // An empty chain runs no filter and returns the default Result, whose empty bit set prints as
  // PASSTHROUGH.
  EXPECT_EQ(NewFilterChain({})->Check(At(0), FakeEvent{}).String(), "[PASSTHROUGH]");
}

TEST(FilterChainTest, LeavesOutAbsentAndDummyFilters) {
  std::vector<int> ran;
  auto chain = NewFilterChain({nullptr, std::make_shared<DummyFilter>(),
                               std::make_shared<Recording>(&ran, 1, 0), nullptr,
                               std::make_shared<DummyFilter>()});
  // Of five entries, two nulls and two DummyFilters are removed, leaving only the Recording
  // filter.
  EXPECT_EQ(chain->size(), 1u);
}

// The type names of the chain's filters, in order.
std::vector<std::string> Kinds(const FilterChain& chain) {
  std::vector<std::string> out;
  for (const auto& f : chain.filters()) {
    // typeid of a reference to a polymorphic object yields its dynamic type, which is what the
    // comparisons below need.
    const Filter& ref = *f;
    const std::type_info& t = typeid(ref);
    if (t == typeid(EligibleFilter))
      out.push_back("eligible");
    else if (t == typeid(LongRunningFilter))
      out.push_back("long-running");
    else if (t == typeid(ProbabilityFilter))
      out.push_back("probability");
    else if (t == typeid(ErrorFilter))
      out.push_back("error");
    else if (t == typeid(LimitFilter))
      out.push_back("limit");
    else if (t == typeid(DropUnsampledFilter))
      out.push_back("drop-unsampled");
    else if (t == typeid(PatternFilter))
      out.push_back("pattern");
    else
      out.push_back(t.name());
  }
  return out;
}

TEST(ProcesslistChainTest, FiltersPresentByOptions) {
  struct Case {
    const char* name;
    void (*edit)(ChainOptions&);
    std::vector<std::string> kinds;
  };
  // The default order of filters; each case lists which of these remain after its edit.
  const std::vector<std::string> all = {"eligible", "long-running",   "probability", "error",
                                        "limit",    "drop-unsampled", "pattern"};
  const Case cases[] = {
      {"defaults", [](ChainOptions&) {}, all},
      {"no family time",
       [](ChainOptions& o) { o.sample_min_family_time = 0; },
       {"eligible", "probability", "error", "limit", "drop-unsampled", "pattern"}},
      {"negative family time",
       [](ChainOptions& o) { o.sample_min_family_time = -1; },
       {"eligible", "probability", "error", "limit", "drop-unsampled", "pattern"}},
      {"interval below 1 s",
       [](ChainOptions& o) { o.sample_interval = 0.5; },
       {"eligible", "long-running", "error", "limit", "drop-unsampled", "pattern"}},
      {"interval of exactly 1 s", [](ChainOptions& o) { o.sample_interval = 1; }, all},
      {"no slots",
       [](ChainOptions& o) { o.max_sample_slots = 0; },
       {"eligible", "long-running", "error", "limit", "drop-unsampled", "pattern"}},
      {"no rate limit",
       [](ChainOptions& o) { o.sample_rate_limit = 0; },
       {"eligible", "long-running", "probability", "error", "drop-unsampled", "pattern"}},
  };
  // A family time of zero or below removes long-running. An interval below 1 s, or zero slots,
  // removes probability, while exactly 1 s keeps it. A zero rate limit removes limit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainOptions o;
    c.edit(o);
    auto built = NewProcesslistChain(o);
    ASSERT_TRUE(built.ok()) << built.error().message();
    EXPECT_EQ(Kinds(*built->chain), c.kinds);
    // The builder hands out the pattern filter separately as well; it must be the very object at
    // the end of the chain, since the uploader shares it.
    ASSERT_NE(built->pattern, nullptr);
    EXPECT_EQ(built->chain->filters().back(), built->pattern) << "the uploader shares it";
  }
}

TEST(ProcesslistChainTest, DefaultSketchSizes) {
  auto built = NewProcesslistChain(ChainOptions{});
  ASSERT_TRUE(built.ok());
  const auto& filters = built->chain->filters();
  // Indices 2 and 4 follow the default order checked above: eligible, long-running, probability,
  // error, limit.
  auto* probability = dynamic_cast<ProbabilityFilter*>(filters[2].get());
  auto* limit = dynamic_cast<LimitFilter*>(filters[4].get());
  ASSERT_NE(probability, nullptr);
  ASSERT_NE(limit, nullptr);
  EXPECT_THAT(probability->sketch().moduli(),
              ElementsAre(10723u, 10729u, 10733u, 10739u, 10753u, 10771u, 10781u));
  EXPECT_THAT(limit->sampled().moduli(), ElementsAre(173u, 179u, 181u, 191u, 193u, 197u, 199u));
}

TEST(ProcesslistChainTest, Errors) {
  struct Case {
    const char* name;
    void (*edit)(ChainOptions&);
    const char* error;
  };
  // Pattern errors carry the whitelist or blacklist prefix and the regex library's message. A size
  // too large for a sketch fails with the same message, whether it comes from the slots or the
  // rate limit.
  const Case cases[] = {
      {"whitelist", [](ChainOptions& o) { o.query_whitelist_pattern = "(?P<x"; },
       "Invalid whitelist pattern: invalid named capture group: (?P<x"},
      {"blacklist", [](ChainOptions& o) { o.query_blacklist_pattern = "x{2,1}"; },
       "Invalid blacklist pattern: invalid repetition size: {2,1}"},
      {"slots", [](ChainOptions& o) { o.max_sample_slots = 2'000'000; },
       "NewSketch unsupported size"},
      {"rate limit", [](ChainOptions& o) { o.sample_rate_limit = int64_t{1} << 33; },
       "NewSketch unsupported size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainOptions o;
    c.edit(o);
    auto built = NewProcesslistChain(o);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().message(), c.error);
  }
}

TEST(ProcesslistChainTest, OptionsFromTheAgentOptions) {
  config::AgentOptions a;
  a.sample_min_family_time = 2.5;
  a.sample_interval = 60;
  a.max_sample_slots = 100;
  a.sample_rate_limit = 7;
  a.query_whitelist_pattern = "w";
  a.query_blacklist_pattern = "b";
  // The marker comment is passed in on its own rather than taken from the agent options.
  const ChainOptions o = ChainOptionsFrom(a, "/*zvopts=sampleexplain*/ ");
  EXPECT_EQ(o.sample_min_family_time, 2.5);
  EXPECT_EQ(o.sample_interval, 60);
  EXPECT_EQ(o.max_sample_slots, 100);
  EXPECT_EQ(o.sample_rate_limit, 7);
  EXPECT_EQ(o.query_whitelist_pattern, "w");
  EXPECT_EQ(o.query_blacklist_pattern, "b");
  EXPECT_EQ(o.sql_marker_comment, "/*zvopts=sampleexplain*/ ");
  // The defaults agree.
  const ChainOptions d = ChainOptionsFrom(config::AgentOptions{}, "");
  const ChainOptions plain;
  EXPECT_EQ(d.sample_min_family_time, plain.sample_min_family_time);
  EXPECT_EQ(d.sample_interval, plain.sample_interval);
  EXPECT_EQ(d.max_sample_slots, plain.max_sample_slots);
  EXPECT_EQ(d.sample_rate_limit, plain.sample_rate_limit);
}

// The whole chain with the defaults, one processlist row at a time.
class DefaultChainTest : public ::testing::Test {
 protected:
  // Every test here sees the default options plus a case-insensitive blacklist on "password", the
  // agent's marker comment, and a draw source fed with 0.5.
  void SetUp() override {
    ChainOptions o;
    o.query_blacklist_pattern = "(?i)password";
    o.sql_marker_comment = "/*zvopts=sampleexplain*/ ";
    draws_.draws = {0.5};
    o.random = draws_.Source();
    auto built = NewProcesslistChain(std::move(o));
    ASSERT_TRUE(built.ok());
    chain_ = std::move(built->chain);
  }
  // A row of family `id` that has been running for `d`.
  static FakeEvent Row(uint64_t id, Duration d) {
    FakeEvent e;
    e.id = id;
    e.duration = d;
    return e;
  }
  FixedDraws draws_;
  std::unique_ptr<FilterChain> chain_;
};

TEST_F(DefaultChainTest, NetEffect) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // A long query: important, once per family per minute.
  EXPECT_EQ(chain_->Check(At(0), Row(1, seconds(3))).String(), "[SAMPLE|IMPORTANT]");
  // One second later the family is over its once-per-minute limit. The limit filter clears SAMPLE
  // and adds RATELIMITED, and with SAMPLE gone drop-unsampled adds DROP.
  EXPECT_EQ(chain_->Check(At(1), Row(1, seconds(4))).String(), "[DROP|IMPORTANT|RATELIMITED]");
  // At 60 s a new minute begins, so the family's limit is back.
  EXPECT_EQ(chain_->Check(At(60), Row(1, seconds(64))).String(), "[SAMPLE|IMPORTANT]");
  // A short query of a new family: sampled; a second later its chance is
  // 1/360 and the draw of 0.5 misses.
  EXPECT_EQ(chain_->Check(At(0), Row(2, milliseconds(20))).String(), "[SAMPLE]");
  // SAMPLE was never set, so drop-unsampled ends the check with DROP.
  EXPECT_EQ(chain_->Check(At(1), Row(2, milliseconds(20))).String(), "[DROP]");
  // No measured duration: only when the family is new or its interval passed.
  EXPECT_EQ(chain_->Check(At(0), Row(3, Duration(0))).String(), "[SAMPLE|UNIMPORTANT]");
  // 200 s is still inside the 360 s an unimportant event has to wait since its family was last
  // considered.
  EXPECT_EQ(chain_->Check(At(200), Row(3, Duration(0))).String(), "[DROP|UNIMPORTANT]");
  EXPECT_EQ(chain_->Check(At(360), Row(3, Duration(0))).String(), "[SAMPLE|UNIMPORTANT]");
  // An error is important whatever its duration.
  FakeEvent failed = Row(4, milliseconds(5));
  failed.error = "Arithmetic overflow";
  // A 5 ms duration would not make it important; the error filter does.
  EXPECT_EQ(chain_->Check(At(0), failed).String(), "[SAMPLE|IMPORTANT]");
  // The agent's own statement, with or without its tag.
  FakeEvent own = Row(5, seconds(9));
  own.text = "/*zvopts=sampleexplain*/ SELECT 1";
  // The eligible filter finds the marker in the text.
  EXPECT_EQ(chain_->Check(At(0), own).String(), "[DROP]");
  own.tags = {{"zvopts", "sampleexplain"}};
  own.text = "SELECT 1";
  // The marker tag alone is enough, even without the marker in the text.
  EXPECT_EQ(chain_->Check(At(0), own).String(), "[DROP]");
  // The blacklist has the last word.
  FakeEvent secret = Row(6, seconds(9));
  secret.text = "UPDATE users SET Password = 'x'";
  // DROP comes from the pattern filter, which runs last, so it is added to the flags the earlier
  // filters set instead of replacing them.
  EXPECT_EQ(chain_->Check(At(0), secret).String(), "[DROP|SAMPLE|IMPORTANT]");
}

TEST(ProcesslistChainNoFamilyTimeTest, DurationMakesNothingImportant) {
  ChainOptions o;
  o.sample_min_family_time = 0;
  FixedDraws draws{{0.5}};
  o.random = draws.Source();
  auto built = NewProcesslistChain(std::move(o));
  ASSERT_TRUE(built.ok());
  FakeEvent e;
  e.duration = std::chrono::hours(1);
  // With long-running left out, an hour-long first-seen query is sampled by probability alone, and
  // nothing marks it important.
  EXPECT_EQ(built->chain->Check(At(0), e).String(), "[SAMPLE]");
}

}  // namespace
}  // namespace zv::sampling

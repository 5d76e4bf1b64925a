/*
 * Checks the encoder by decoding its output with the independent test reader. A fixed symbol table
 * exercises shared locations, inlined frames and an unknown address. An empty profile exercises
 * the dropped-samples comment. The gzip form is decoded using this process's real symbols.
 */
#include "api/prof/pprof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "api/prof/pprof_testing.h"

namespace zv::prof {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 0x10 is a leaf in "leaf"; 0x20 holds "inlined" inlined into "outer";
// 0x30 is another line of "outer"; 0x40 is unknown to the symbols.
std::vector<StackFrame> FakeSymbols(uintptr_t a) {
  static const std::map<uintptr_t, std::vector<StackFrame>> table = {
      {0x10, {{"leaf", "a.cc", 3}}},
      {0x20, {{"inlined", "b.h", 7}, {"outer", "b.cc", 20}}},
      {0x30, {{"outer", "b.cc", 25}}},
  };
  auto it = table.find(a);
  return it == table.end() ? std::vector<StackFrame>{} : it->second;
}

TEST(PprofTest, SamplesLocationsAndFunctionsReadBack) {
  CpuProfileData data;
  // Addresses 0x10, 0x20, 0x30 and 0x40 become locations 1 to 4 in order of first appearance. 0x20
  // and 0x30 are shared by the first two stacks.
  data.stacks = {{{0x10, 0x20, 0x30}, 5}, {{0x20, 0x30}, 2}, {{0x40}, 1}};
  data.start = TimePoint(std::chrono::seconds(1'700'000'000));
  data.duration = std::chrono::seconds(30);
  data.period = std::chrono::milliseconds(10);

  auto p = testing::DecodeProfile(EncodeCpuProfile(data, FakeSymbols));
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->sample_types.size(), 2u);
  EXPECT_EQ(p->sample_types[0].type, "samples");
  EXPECT_EQ(p->sample_types[0].unit, "count");
  EXPECT_EQ(p->sample_types[1].type, "cpu");
  EXPECT_EQ(p->sample_types[1].unit, "nanoseconds");
  EXPECT_EQ(p->period_type.type, "cpu");
  EXPECT_EQ(p->period_type.unit, "nanoseconds");
  EXPECT_EQ(p->period, 10'000'000);
  EXPECT_EQ(p->time_nanos, 1'700'000'000'000'000'000);
  EXPECT_EQ(p->duration_nanos, 30'000'000'000);
  EXPECT_THAT(p->comments, IsEmpty());

  ASSERT_EQ(p->samples.size(), 3u);
  // The second value is the count times the period: 5 × 10,000,000 ns = 50,000,000.
  EXPECT_THAT(p->samples[0].values, ElementsAre(5, 50'000'000));
  EXPECT_THAT(p->samples[1].values, ElementsAre(2, 20'000'000));
  // 0x20 expands into two functions, the inlined one first, so three addresses give four names.
  EXPECT_THAT(p->Stack(p->samples[0]), ElementsAre("leaf", "inlined", "outer", "outer"));
  EXPECT_THAT(p->Stack(p->samples[1]), ElementsAre("inlined", "outer", "outer"));
  // 0x40 has no symbols, so it falls back to the "?" function.
  EXPECT_THAT(p->Stack(p->samples[2]), ElementsAre("?"));

  // One location per address, shared by the samples that pass through it.
  EXPECT_EQ(p->locations.size(), 4u);
  EXPECT_EQ(p->samples[0].location_ids[1], p->samples[1].location_ids[0]);
  const auto& inl = p->locations.at(p->samples[1].location_ids[0]);
  EXPECT_EQ(inl.address, 0x20u);
  ASSERT_EQ(inl.lines.size(), 2u);
  EXPECT_EQ(inl.lines[0].line, 7);
  EXPECT_EQ(inl.lines[1].line, 20);
  // "outer" is one function although two locations name it.
  EXPECT_EQ(p->functions.size(), 4u);
  EXPECT_EQ(inl.lines[1].function_id,
            p->locations.at(p->samples[1].location_ids[1]).lines[0].function_id);
  const auto& outer = p->functions.at(inl.lines[1].function_id);
  EXPECT_EQ(outer.filename, "b.cc");
  EXPECT_EQ(outer.system_name, "outer");
}

TEST(PprofTest, EmptyAndDroppedProfiles) {
  struct Case {
    const char* name;
    uint64_t dropped;
    std::vector<std::string> comments;
  };
  const Case cases[] = {
      {"nothing dropped", 0, {}},
      {"buffer overflowed", 7, {"7 samples dropped: sample buffer full"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CpuProfileData data;
    data.period = std::chrono::milliseconds(10);
    data.dropped = c.dropped;
    // With no stacks there are no samples, yet both sample types, the period and the string table
    // are still written.
    auto p = testing::DecodeProfile(EncodeCpuProfile(data, FakeSymbols));
    ASSERT_TRUE(p.has_value());
    EXPECT_THAT(p->samples, IsEmpty());
    EXPECT_EQ(p->sample_types.size(), 2u);
    EXPECT_EQ(p->period, 10'000'000);
    EXPECT_EQ(p->comments, c.comments);
  }
}

TEST(PprofTest, GzipFormIsWhatPprofReads) {
  CpuProfileData data;
  data.period = std::chrono::milliseconds(10);
  // This is a real function's address, named by this process's own symbols rather than by
  // FakeSymbols' table.
  data.stacks = {{{reinterpret_cast<uintptr_t>(&FakeSymbols)}, 3}};
  auto gz = GzipCpuProfile(data);
  ASSERT_TRUE(gz.ok()) << gz.error().message();
  ASSERT_GE(gz->size(), 2u);
  // These are the two magic bytes that every gzip stream begins with.
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  auto p = testing::DecodeGzipProfile(*gz);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->samples.size(), 1u);
  // Real symbols: the address of a function of this test names it.
  auto stack = p->Stack(p->samples[0]);
  ASSERT_FALSE(stack.empty());
  EXPECT_THAT(stack[0], ::testing::HasSubstr("FakeSymbols"));
}

}  // namespace
}  // namespace zv::prof

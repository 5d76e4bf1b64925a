#include "base/lastseen32.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace zv::lastseen32 {
namespace {

TEST(SketchTest, RowLengthsAreTheFirstSevenPrimesFromTheStart) {
  struct Case {
    int64_t size;
    std::array<uint32_t, 7> moduli;
  };
  const Case cases[] = {
      {7500, {10723, 10729, 10733, 10739, 10753, 10771, 10781}},
      {120, {173, 179, 181, 191, 193, 197, 199}},
      // ceil(10 * 100 / 7) = 143, as used by the error-state logger.
      {100, {149, 151, 157, 163, 167, 173, 179}},
      {0, {2, 3, 5, 7, 11, 13, 17}},
      // ceil(10 / 7) = 2: a prime start is itself the first row.
      {1, {2, 3, 5, 7, 11, 13, 17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto s = Sketch::New(c.size);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->moduli(), c.moduli);
  }
}

TEST(SketchTest, RefusesUnsupportedSizes) {
  for (int64_t size : {int64_t{-1}, int64_t{1'043'001}, int64_t{1} << 40}) {
    SCOPED_TRACE(size);
    auto s = NewSketch(size);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "NewSketch unsupported size");
  }
  // The largest size whose rows start at the limit still works.
  auto big = NewSketch(static_cast<int64_t>(Sketch::kMaxRowStart) * 7 / 10);
  ASSERT_TRUE(big.ok());
  EXPECT_GE(big->moduli()[0], Sketch::kMaxRowStart);
}

TEST(SketchTest, UpdateAndLookup) {
  auto s = NewSketch(120).value();
  EXPECT_EQ(s.Lookup(42), 0u);
  EXPECT_FALSE(s.Update(42, 1000)) << "first sight";
  EXPECT_EQ(s.Lookup(42), 1000u);
  EXPECT_TRUE(s.Update(42, 1001)) << "seen before";
  EXPECT_EQ(s.Lookup(42), 1001u);
  // A key sharing one row's cell only: the minimum over the rows, never the
  // other key's newer value alone.
  const uint64_t other = 42 + 173;  // same cell in the first row only
  EXPECT_EQ(s.Lookup(other), 0u);
  EXPECT_FALSE(s.Update(other, 2000));
  EXPECT_EQ(s.Lookup(42), 1001u);
  EXPECT_EQ(s.Lookup(other), 2000u);
  // A key colliding in every row looks seen although it never was.
  uint64_t product = 1;
  for (uint32_t m : s.moduli()) product *= m;
  EXPECT_EQ(s.Lookup(42 + product), 1001u);

  s.Reset();
  EXPECT_EQ(s.Lookup(42), 0u);
  EXPECT_EQ(s.Lookup(other), 0u);
}

TEST(SketchTest, LookupStopsAtTheFirstEmptyCell) {
  auto s = NewSketch(0).value();  // rows 2, 3, 5, 7, 11, 13, 17
  s.Update(0, 5);
  // Key 30 hits cell 0 in rows 2, 3 and 5 only; the others are still empty.
  EXPECT_EQ(s.Lookup(30), 0u);
  EXPECT_FALSE(s.Update(30, 9));
  EXPECT_EQ(s.Lookup(0), 5u) << "min over rows: 9 in three rows, 5 in the rest";
  EXPECT_EQ(s.Lookup(30), 9u);
}

TEST(SketchTest, String) {
  auto s = NewSketch(0).value();
  s.Update(1, 7);
  const std::string text = s.String();
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "Modulus 2: [0 7]\n");
  EXPECT_NE(text.find("Modulus 17: [0 7 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]\n"), std::string::npos);
  int lines = 0;
  for (char ch : text) lines += ch == '\n';
  EXPECT_EQ(lines, 7);
}

}  // namespace
}  // namespace zv::lastseen32

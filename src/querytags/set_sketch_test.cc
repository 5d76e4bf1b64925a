/*
 * Tests prime selection at both ends of the table, sketch sizing and its failure bounds, the three
 * Update answers together with both counters, the nonzero stored value, and keying byte strings by
 * CRC-64.
 */
#include "querytags/set_sketch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crc64.h"

namespace zv::querytags {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(GetPrimesFromTest, Ranges) {
  struct Case {
    uint64_t start;
    size_t count;
    std::vector<uint32_t> want;
  };
  // From start 1497983, seven table primes remain; one higher leaves six. A start past the last
  // prime, or far beyond the table, gives none.
  const Case cases[] = {
      {0, 4, {2, 3, 5, 7}},
      {2, 3, {2, 3, 5}},
      {3, 3, {3, 5, 7}},
      {10, 7, {11, 13, 17, 19, 23, 29, 31}},
      {11, 2, {11, 13}},
      {10715, 7, {10723, 10729, 10733, 10739, 10753, 10771, 10781}},
      {5, 0, {}},
      // The table holds the primes below 1498111: the last seven from here,
      // then fewer.
      {1497983, 7, {1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
      {1497984, 7, {1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
      {1498098, 7, {}},
      {uint64_t{1} << 40, 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(GetPrimesFrom(c.start, c.count), c.want);
  }
}

TEST(SetSketchTest, Sizes) {
  // (70+6)/7 = 10, so the moduli are the seven primes from 11, and capacity is (11×7+9)/10 = 8.
  auto s = set::NewSketch(7);  // m = 10
  ASSERT_TRUE(s.ok());
  EXPECT_THAT(s->moduli(), ElementsAre(11u, 13u, 17u, 19u, 23u, 29u, 31u));
  EXPECT_EQ(s->capacity(), 8u);

  // (10000000+6)/7 = 1428572 is the least length the first array may have.
  auto def = setbyte::NewSketch(1000000);  // max-tag-slots' default
  ASSERT_TRUE(def.ok());
  EXPECT_GE(def->set().moduli()[0], 1428572u);

  // ceil(10 n / 7) = 1497983 is the last start with seven primes left.
  EXPECT_TRUE(set::NewSketch(1048588).ok());
  // 1048589 gives start (10485890+6)/7 = 1497985, from which only six primes are left. -1 and 2^50
  // fail the range check before any prime is sought.
  for (int64_t n : {int64_t{1048589}, int64_t{-1}, int64_t{1} << 50}) {
    SCOPED_TRACE(n);
    auto bad = set::NewSketch(n);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "NewSketch unsupported size");
  }
}

TEST(SetSketchTest, UpdateStatusesAndCounters) {
  // The first update finds empty slots and counts in both counters. The second finds its own value
  // and counts in neither.
  auto s = set::NewSketch(7).value();
  EXPECT_EQ(s.Update(1000), set::kNeverSeen);
  EXPECT_EQ(s.Update(1000), set::kSeen);
  EXPECT_EQ(s.usedLower(), 1u);
  EXPECT_EQ(s.usedUpper(), 1u);

  // A value sharing every slot position but storing another 32-bit value:
  // 1000 + the product of the moduli lands in the same slots.
  uint64_t product = 1;
  for (uint32_t m : s.moduli()) product *= m;
  // The moduli multiply to 955049953, so the twin, 2865150859, has 1000's residue in every array.
  // It also fits in 32 bits as a different stored value.
  const uint64_t twin = 1000 + product * 3;
  EXPECT_EQ(s.Update(twin), set::kPerhapsSeen) << "every slot taken by another value";
  EXPECT_EQ(s.usedLower(), 1u);
  EXPECT_EQ(s.usedUpper(), 2u);
  EXPECT_EQ(s.Update(1000), set::kPerhapsSeen) << "the twin overwrote it: forgotten";

  // One empty slot is enough for "never seen".
  EXPECT_EQ(s.Update(1000 + 11), set::kNeverSeen);

  // Reset clears the counters as well as the slots, so 1000 is new again.
  s.Reset();
  EXPECT_EQ(s.usedLower(), 0u);
  EXPECT_EQ(s.usedUpper(), 0u);
  EXPECT_EQ(s.Update(1000), set::kNeverSeen);
}

TEST(SetSketchTest, StoredValueNeverZero) {
  // n = 0 gives start 0, which brings in 2.
  auto s = set::NewSketch(0).value();  // 2, 3, 5, 7, 11, 13, 17
  EXPECT_THAT(s.moduli(), ElementsAre(2u, 3u, 5u, 7u, 11u, 13u, 17u));
  // Low 32 bits 0: the high half is stored; both 0: a fixed constant.
  EXPECT_EQ(s.Update(uint64_t{5} << 32), set::kNeverSeen);
  // 5 << 32 has a low half of 0, so Update stores its high half, 5, and the repeat matches it.
  EXPECT_EQ(s.Update(uint64_t{5} << 32), set::kSeen);
  s.Reset();
  // 0 has both halves 0, so the fixed constant is stored. Because 0 mod every modulus is 0, it
  // lands in the first slot of each array, as String shows below.
  EXPECT_EQ(s.Update(0), set::kNeverSeen);
  EXPECT_EQ(s.Update(0), set::kSeen) << "0 is remembered, not taken for an empty slot";
  EXPECT_EQ(s.String(),
            "Modulus 2: [2309292553 0]\n"
            "Modulus 3: [2309292553 0 0]\n"
            "Modulus 5: [2309292553 0 0 0 0]\n"
            "Modulus 7: [2309292553 0 0 0 0 0 0]\n"
            "Modulus 11: [2309292553 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 13: [2309292553 0 0 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [2309292553 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
}

TEST(SetByteSketchTest, KeyedByCrc64) {
  // Pins the CRC variant by its standard check value for "123456789".
  EXPECT_EQ(Crc64("123456789"), 0x995DC9BBDF1939FAu);
  auto s = setbyte::NewSketch(100).value();
  EXPECT_EQ(s.Update("123456789"), set::kNeverSeen);
  // UpdateCrc with that value hits the slots Update filled, so the two entry points agree.
  EXPECT_EQ(s.UpdateCrc(0x995DC9BBDF1939FAu), set::kSeen);
  EXPECT_EQ(s.Update("12345678"), set::kNeverSeen);
  // Two distinct strings, each found new.
  EXPECT_EQ(s.set().usedLower(), 2u);
}

}  // namespace
}  // namespace zv::querytags

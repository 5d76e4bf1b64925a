/*
 * Checks the empty input, the standard check string, chaining across a split, and that one-byte
 * inputs differ.
 */
#include "base/crc64.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(Crc64Test, KnownValuesAndChaining) {
  EXPECT_EQ(Crc64(""), 0u);
  EXPECT_EQ(Crc64("123456789"), 0x995dc9bbdf1939faULL);
  EXPECT_EQ(Crc64Update(Crc64Update(0, "1234"), "56789"), Crc64("123456789"));
  EXPECT_NE(Crc64("a"), Crc64("b"));
}

}  // namespace
}  // namespace zv

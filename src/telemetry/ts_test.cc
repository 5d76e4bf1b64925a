#include "telemetry/ts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>

namespace zv::telemetry {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The scattering rule computed with OpenSSL's MD5, independently of our own.
uint32_t Reference(uint32_t t, uint32_t n, std::optional<uint32_t> seed) {
  uint32_t v = seed ? t + *seed : t;
  unsigned char in[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                         static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(in, sizeof in, d, &len, EVP_md5(), nullptr), 1);
  uint32_t r = uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3];
  return t + r % n;
}

TEST(TsTest, FloorAndCeil) {
  struct Case {
    uint32_t t, n, floor, ceil;
  } cases[] = {
      {1700000040, 60, 1700000040, 1700000040},  // a multiple stays
      {1700000041, 60, 1700000040, 1700000100},  // one past goes to the next
      {1700000099, 60, 1700000040, 1700000100},
      {0, 60, 0, 0},
      {7, 1, 7, 7},
      {7, 0, 7, 7},                      // no window: unchanged rather than a crash
      {0xFFFFFFFF, 60, 0xFFFFFFF0, 44},  // 2^32 - 16 is 60 * 71582788; Ceil wraps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("t={} n={}", c.t, c.n));
    EXPECT_EQ(Ts(c.t).Floor(c.n), Ts(c.floor));
    EXPECT_EQ(Ts(c.t).Ceil(c.n), Ts(c.ceil));
  }
}

TEST(TsTest, ConversionsToAndFromTime) {
  const TimePoint epoch;
  struct Case {
    TimePoint in;
    uint32_t want;
  } cases[] = {
      {epoch + seconds(1700000000) + milliseconds(999), 1700000000},  // truncated
      {epoch, 0},
      {epoch - milliseconds(500), 0xFFFFFFFF},               // the second before the epoch, wrapped
      {epoch + seconds(uint64_t{1} << 32) + seconds(5), 5},  // after 2106 it wraps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.time_since_epoch().count());
    EXPECT_EQ(Ts::FromTime(c.in).seconds(), c.want);
  }
  EXPECT_EQ(Ts(1700000000).Time(), epoch + seconds(1700000000));
  EXPECT_EQ(Ts(0xFFFFFFFF).Time(), epoch + seconds(0xFFFFFFFF));  // never negative

  ManualClock clock(epoch + seconds(1700000000) - nanoseconds(1));
  EXPECT_EQ(Ts::Now(clock), Ts(1699999999));
  clock.Advance(nanoseconds(1));
  EXPECT_EQ(Ts::Now(clock), Ts(1700000000));
}

TEST(TsTest, ArithmeticWraps) {
  EXPECT_EQ(Ts(0xFFFFFFFF) + 2, Ts(1));
  EXPECT_EQ(Ts(1) - 2, Ts(0xFFFFFFFF));
  EXPECT_EQ(Ts(1) - Ts(0xFFFFFFFF), 2u);
  Ts t(10);
  t += 5;
  t -= 1;
  EXPECT_EQ(t, Ts(14));
  EXPECT_LT(Ts(3), Ts(4));
  EXPECT_EQ(fmt::format("{}", Ts(42)), "42");
}

TEST(TsTest, RandomlyWithinNextKnownValues) {
  // Worked out by hand from MD5 of the big-endian bytes of t (+ seed).
  EXPECT_EQ(Ts(1700000040).RandomlyWithinNext(60), Ts(1700000076));  // digest 1cd7b46c...
  EXPECT_EQ(Ts(1700000040).RandomlyWithinNext(60, 12345u), Ts(1700000059));
  EXPECT_EQ(Ts(0).RandomlyWithinNext(60), Ts(44));
  // t + seed wraps to 0, so the digest is that of t = 0 while the base stays t.
  EXPECT_EQ(Ts(0xFFFFFFFF).RandomlyWithinNext(60, 1), Ts(43));
  // The result itself wraps past 2^32.
  EXPECT_EQ(Ts(0xFFFFFFD0).RandomlyWithinNext(60), Ts(8));
}

TEST(TsTest, RandomlyWithinNextMatchesReference) {
  const uint32_t ts[] = {0, 1, 59, 60, 1700000040, 1700000041, 0x7FFFFFFF, 0xFFFFFFFF};
  const uint32_t windows[] = {2, 40, 60, 3600, 0xFFFFFFFF};
  for (uint32_t t : ts) {
    for (uint32_t n : windows) {
      SCOPED_TRACE(fmt::format("t={} n={}", t, n));
      EXPECT_EQ(Ts(t).RandomlyWithinNext(n).seconds(), Reference(t, n, std::nullopt));
      EXPECT_EQ(Ts(t).RandomlyWithinNext(n, 0xDEADBEEFu).seconds(), Reference(t, n, 0xDEADBEEF));
      // Further seeds are ignored.
      EXPECT_EQ(Ts(t).RandomlyWithinNext(n, 0xDEADBEEFu, 7, 8).seconds(),
                Reference(t, n, 0xDEADBEEF));
    }
  }
}

TEST(TsTest, RandomlyWithinNextStaysInWindowAndScatters) {
  const Ts t(1700000040);
  EXPECT_EQ(t.RandomlyWithinNext(1), t);
  EXPECT_EQ(t.RandomlyWithinNext(1, 99), t);
  EXPECT_EQ(t.RandomlyWithinNext(0, 99), t);  // an empty window: t rather than a crash

  std::set<uint32_t> seen;
  for (uint32_t seed = 0; seed < 400; ++seed) {
    Ts r = t.RandomlyWithinNext(40, seed);
    ASSERT_GE(r, t);
    ASSERT_LT(r, t + 40);
    EXPECT_EQ(r, t.RandomlyWithinNext(40, seed));  // deterministic
    seen.insert(r - t);
  }
  // 400 seeds over 40 seconds: a sound scatter leaves no second unused.
  EXPECT_EQ(seen.size(), 40u);
}

}  // namespace
}  // namespace zv::telemetry

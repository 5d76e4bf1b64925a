/*
 * Checks plain lines against expected text (host omission, positional numbers at both ends of the
 * double range, timer conversion) and binary frames byte by byte: layout, batching by capacity,
 * capacity edges and names too long for a record.
 */
#include "aggregator/encode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/panic.h"

namespace zv::aggregator {
namespace {

using telemetry::Observation;
using telemetry::Ts;

// Host defaults to 0 and the timestamp to a fixed value, so plain lines leave the host out unless
// one is given.
Observation Obs(std::string name, double value, uint8_t type, uint64_t host = 0,
                uint32_t ts = 1'700'000'000) {
  return Observation{
      .Host = host, .Name = std::move(name), .Value = value, .Type = type, .Timestamp = Ts(ts)};
}

std::string PlainLine(const Observation& o) {
  std::string buf;
  encodeObservation(o, buf);
  return buf;
}

TEST(PlainLineTest, LinesAndValues) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Observation obs;
    std::string want;
  };
  // 5e-324 is the smallest positive double, whose shortest digits are a single 5 in the 324th
  // place after the point; 0.1 + 0.2 shows the shortest round-trip digits rather than 0.3; a 1 ns
  // timer reads 0.001us.
  const Case cases[] = {
      {"host", Obs("mssql.waits.x", 12.25, 'g', 7), "7 mssql.waits.x 12.25 g"},
      {"host 0 has no host field", Obs("mssql.waits.x", 12.25, 'g', 0), "mssql.waits.x 12.25 g"},
      {"largest host", Obs("a", 1, 'c', 18446744073709551615u), "18446744073709551615 a 1 c"},
      {"fraction", Obs("a", 1.5, 'g'), "a 1.5 g"},
      {"integer", Obs("a", 100, 'd'), "a 100 d"},
      {"small, no exponent", Obs("a", 0.0000001, 'g'), "a 0.0000001 g"},
      {"large, no exponent", Obs("a", 1e21, 'c'), "a 1000000000000000000000 c"},
      {"huge pads the shortest digits with zeros", Obs("a", 1e308, 'g'),
       "a 1" + std::string(308, '0') + " g"},
      {"tiniest", Obs("a", 5e-324, 'g'), "a 0." + std::string(323, '0') + "5 g"},
      {"shortest round trip", Obs("a", 0.1 + 0.2, 'g'), "a 0.30000000000000004 g"},
      {"negative", Obs("a", -2.5, 'g'), "a -2.5 g"},
      {"zero", Obs("a", 0, 'g'), "a 0 g"},
      {"NaN", Obs("a", std::nan(""), 'g'), "a NaN g"},
      {"+Inf", Obs("a", kInf, 'd'), "a +Inf d"},
      {"-Inf", Obs("a", -kInf, 'c'), "a -Inf c"},
      {"timer in microseconds", Obs("a", 1500, 't'), "a 1.5us t"},
      {"timer whole", Obs("a", 2'000'000, 't'), "a 2000us t"},
      {"timer sub-microsecond", Obs("a", 1, 't'), "a 0.001us t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlainLine(c.obs), c.want);
  }
}

TEST(PlainLineTest, AppendsToWhatIsThere) {
  std::string buf = "x\n";
  encodeObservation(Obs("a", 1, 'g'), buf);
  EXPECT_EQ(buf, "x\na 1 g");
}

TEST(PlainLineTest, UnknownTypePanics) {
  // 'G' panics as well, so type codes are matched case-sensitively.
  for (uint8_t type : {uint8_t{'x'}, uint8_t{'G'}}) {
    SCOPED_TRACE(type);
    try {
      (void)PlainLine(Obs("a", 1, type));
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_EQ(std::string(p.what()), std::string("unimplemented type") + static_cast<char>(type));
    }
  }
}

std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(static_cast<uint8_t>(x));
  return v;
}

TEST(BinaryFrameTest, OneObservationIs28Bytes) {
  // The buffer is filled with 0xEE first so bytes the encoder leaves alone can be told apart.
  std::vector<uint8_t> buf(508, 0xEE);
  std::vector<Observation> obs = {Obs("ab", 1.5, 'g', 0x0102030405060708u, 0x11223344u)};
  BinbufResult r = encodeObservationsBinbuf(obs, buf);
  ASSERT_EQ(r.taken, 1u);
  ASSERT_EQ(r.records, 1u);
  // 28 bytes: the 16-byte header plus one record of 10 bytes overhead and a 2-byte name.
  ASSERT_EQ(r.length, 28u);
  std::vector<uint8_t> frame(buf.begin(), buf.begin() + 28);
  EXPECT_EQ(frame, Bytes({0x00, 0x1C, 0x00, 0x01,                          // length, count
                          0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // host
                          0x11, 0x22, 0x33, 0x44,                          // timestamp
                          0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1.5
                          'g',  0x02, 'a',  'b'}));
  EXPECT_EQ(buf[28], 0xEE);  // nothing written past the frame
}

TEST(BinaryFrameTest, BatchesByCapacity) {
  // 40-byte names make 50-byte records: 16 + 9 * 50 = 466 fits in 508, a
  // tenth record would not.
  std::vector<Observation> obs;
  // Each name is 39 'n's followed by a distinct letter, so its last byte identifies the
  // observation.
  for (int i = 0; i < 20; ++i) obs.push_back(Obs(std::string(39, 'n') + char('a' + i), i, 'c'));
  std::vector<uint8_t> buf(508);
  std::vector<size_t> records;
  std::vector<size_t> lengths;
  std::span<const Observation> rest(obs);
  while (!rest.empty()) {
    BinbufResult r = encodeObservationsBinbuf(rest, buf);
    ASSERT_GT(r.taken, 0u);
    records.push_back(r.records);
    lengths.push_back(r.length);
    EXPECT_EQ((buf[2] << 8) | buf[3], static_cast<int>(r.records));
    // The first record of each frame is the observation after the last frame's.
    EXPECT_EQ(buf[16 + 10 + 39], rest[0].Name.back());
    rest = rest.subspan(r.taken);
  }
  EXPECT_THAT(records, ::testing::ElementsAre(9, 9, 2));
  // 20 observations split into 9, 9 and 2; the last frame is 16 + 2 * 50 = 116 bytes.
  EXPECT_THAT(lengths, ::testing::ElementsAre(466, 466, 116));
}

TEST(BinaryFrameTest, CapacityLimits) {
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<Observation> obs;
    size_t want_taken;
    size_t want_records;
  };
  const std::string long_name(256, 'L');
  // In "second does not fit" the first frame is 28 bytes and a second record needs 12 more, 40 in
  // all, above 39; 27 is one byte short of the lone 28-byte frame. A 256-byte name is consumed but
  // not written, so taken counts it and records does not.
  const Case cases[] = {
      {"frame filling the capacity exactly", 28, {Obs("ab", 1, 'g')}, 1, 1},
      {"record alone too large", 27, {Obs("ab", 1, 'g')}, 0, 0},
      {"capacity below a header", 10, {Obs("ab", 1, 'g')}, 0, 0},
      {"no observations", 508, {}, 0, 0},
      {"second does not fit", 39, {Obs("ab", 1, 'g'), Obs("cd", 2, 'g')}, 1, 1},
      {"name of 255 bytes fits", 508, {Obs(std::string(255, 'x'), 1, 'g')}, 1, 1},
      {"longer name left out",
       508,
       {Obs("a", 1, 'g'), Obs(long_name, 2, 'g'), Obs("b", 3, 'g')},
       3,
       2},
      {"only a longer name", 508, {Obs(long_name, 2, 'g')}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf(c.capacity, 0xEE);
    BinbufResult r = encodeObservationsBinbuf(c.obs, buf);
    EXPECT_EQ(r.taken, c.want_taken);
    EXPECT_EQ(r.records, c.want_records);
    if (r.records == 0) {
      EXPECT_EQ(r.length, 0u);
      EXPECT_EQ(buf, std::vector<uint8_t>(c.capacity, 0xEE)) << "buffer touched";
    } else {
      EXPECT_EQ((buf[0] << 8) | buf[1], static_cast<int>(r.length));
      EXPECT_EQ((buf[2] << 8) | buf[3], static_cast<int>(r.records));
    }
  }
}

TEST(BinaryFrameTest, LeftOutNameLeavesAConsistentFrame) {
  std::vector<Observation> obs = {Obs(std::string(300, 'L'), 1, 'g', 5, 9), Obs("b", 3, 't', 5, 9)};
  std::vector<uint8_t> buf(508);
  BinbufResult r = encodeObservationsBinbuf(obs, buf);
  ASSERT_EQ(r.records, 1u);
  EXPECT_EQ(r.length, 16u + 10 + 1);
  // The over-long first observation is skipped, so the host comes from the second; byte 11 is the
  // last of the host bytes at offsets 4 to 11.
  EXPECT_EQ(buf[11], 5);  // host of the first record written
  // After the first record's 8 value bytes come its type at offset 24, the name length at 25 and
  // the name from 26.
  EXPECT_EQ(buf[16 + 8], 't');
  EXPECT_EQ(buf[16 + 9], 1);
  EXPECT_EQ(buf[16 + 10], 'b');
}

TEST(BinaryFrameTest, WritesAnyTypeCode) {
  // The binary encoder does not check the type code, unlike the plain one, so 'x' is written as
  // is.
  std::vector<Observation> obs = {Obs("a", 1, 'x')};
  std::vector<uint8_t> buf(64);
  BinbufResult r = encodeObservationsBinbuf(obs, buf);
  ASSERT_EQ(r.records, 1u);
  EXPECT_EQ(buf[16 + 8], 'x');
}

}  // namespace
}  // namespace zv::aggregator

/*
 * Pins down the decoders and the frame splitter against hand-built input. It checks one good
 * frame, then frames with a single field overwritten to show that a bad frame is rejected whole.
 * Tables of good and bad plain lines, the frame-or-text choice of DecodeDatagram, and byte-by-byte
 * stream splitting are checked too. Errors are matched by substring, so rewording a decoder
 * message means updating the wanted text here.
 */
#include "aggr-sink/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zv::aggrsink {
namespace {

using telemetry::Ts;
using ::testing::HasSubstr;

// Used as the arrival time; plain lines must come back stamped with exactly this value.
const Ts kNow(1'700'000'000);

// The frame of one observation: host 0x0102030405060708, ts 0x11223344,
// value 1.5, type g, name "ab".
std::string OneFrame() {
  // The explicit length is needed because the bytes contain NULs. Bytes 0–1 hold the frame length
  // (0x001C = 28) and bytes 2–3 the record count. The type byte sits at offset 24 and the name
  // length at offset 25, offsets the malformed cases below rely on.
  return std::string(
      "\x00\x1C\x00\x01"
      "\x01\x02\x03\x04\x05\x06\x07\x08"
      "\x11\x22\x33\x44"
      "\x3F\xF8\x00\x00\x00\x00\x00\x00"
      "g\x02"
      "ab",
      28);
}

TEST(DecodeFrameTest, DecodesRecords) {
  std::vector<Observation> out;
  ASSERT_TRUE(DecodeFrame(OneFrame(), out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Host, 0x0102030405060708u);
  EXPECT_EQ(out[0].Timestamp, Ts(0x11223344));
  EXPECT_EQ(out[0].Value, 1.5);
  EXPECT_EQ(out[0].Type, 'g');
  EXPECT_EQ(out[0].Name, "ab");

  std::vector<Observation> none;
  // A bare 16-byte header with count 0 is a valid frame that appends nothing.
  EXPECT_TRUE(DecodeFrame(std::string("\x00\x10\x00\x00", 4) + std::string(12, '\0'), none).ok());
  EXPECT_TRUE(none.empty());
}

TEST(DecodeFrameTest, RejectsMalformedFramesWhole) {
  // Overwrites bytes of a fresh OneFrame at `pos`, so each case breaks one field and leaves the
  // rest valid.
  auto with = [](size_t pos, std::string_view bytes) {
    std::string f = OneFrame();
    f.replace(pos, bytes.size(), bytes);
    return f;
  };
  struct Case {
    const char* name;
    std::string frame;
    const char* want;
  };
  // Writing 0x001E at offset 0 claims 30 bytes of 28. A count of 2 at offset 2 starts a record
  // where the frame ends. A length of 29 plus one byte leaves a stray byte. A name length of 5 at
  // offset 25 asks for 5 bytes where 2 remain.
  const Case cases[] = {
      {"shorter than a header", OneFrame().substr(0, 10), "shorter than its 16-byte header"},
      {"length field disagrees", with(0, std::string("\x00\x1E", 2)),
       "says 30 bytes, the frame has 28"},
      {"truncated", OneFrame().substr(0, 27), "says 28 bytes, the frame has 27"},
      {"more records than bytes", with(2, std::string("\x00\x02", 2)),
       "record 2 of 2 runs past the end"},
      {"bytes after the records", with(0, std::string("\x00\x1D", 2)) + "z",
       "1 bytes left after the 1 records"},
      {"name past the end", with(25, "\x05"), "the name of record 1 of 1 runs past the end"},
      {"unknown type", with(24, "x"), "unknown type code 0x78"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One element to start with, so the size check proves the failed decode appended nothing.
    std::vector<Observation> out(1);
    Status s = DecodeFrame(c.frame, out);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.message(), HasSubstr(c.want));
    EXPECT_EQ(out.size(), 1u) << "nothing of a bad frame is kept";
  }
}

TEST(DecodePlainLineTest, GoodLines) {
  struct Case {
    const char* line;
    uint64_t host;
    const char* name;
    double value;
    char type;
  };
  // Three fields mean host 0. A 'us' timer value is multiplied by 1000, so 1.5us is 1500 ns and
  // 0.001us is 1 ns.
  const Case cases[] = {
      {"7 mssql.waits.x 12.25 g", 7, "mssql.waits.x", 12.25, 'g'},
      {"mssql.waits.x 12.25 g", 0, "mssql.waits.x", 12.25, 'g'},
      {"18446744073709551615 a 1 c", 18446744073709551615u, "a", 1, 'c'},
      {"a -2.5 d", 0, "a", -2.5, 'd'},
      {"a 1000000000000000000000 c", 0, "a", 1e21, 'c'},
      {"a 0.0000001 g", 0, "a", 1e-7, 'g'},
      {"a 1.5us t", 0, "a", 1500, 't'},
      {"a 0.001us t", 0, "a", 1, 't'},
      {"a 1234.567us t", 0, "a", 1234567, 't'},
      {"a +Inf d", 0, "a", INFINITY, 'd'},
      {"a -Inf c", 0, "a", -INFINITY, 'c'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto o = DecodePlainLine(c.line, kNow);
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(o->Host, c.host);
    EXPECT_EQ(o->Name, c.name);
    EXPECT_EQ(o->Value, c.value);
    EXPECT_EQ(o->Type, c.type);
    EXPECT_EQ(o->Timestamp, kNow) << "plain lines are stamped on arrival";
  }
  // Checked apart because NaN never compares equal, even to itself.
  auto nan = DecodePlainLine("a NaN g", kNow);
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->Value));
}

TEST(DecodePlainLineTest, BadLines) {
  struct Case {
    std::string line;
    const char* want;
  };
  // Fields are split on single spaces, so a double space gives an empty field. Timers need the
  // 'us' suffix and other types must not have it; unprintable bytes are escaped in the message.
  const Case cases[] = {
      {"", "1 fields"},
      {"a 1.5", "2 fields"},
      {"1 2 3 4 5", "5 fields"},
      {"1 2 3 4 5 6 7", "too many fields"},
      {"a  1 g", "empty field"},
      {"a 1.5 x", "unknown type \"x\""},
      {"a 1.5 gg", "unknown type"},
      {"x a 1 g", "bad host \"x\""},
      {"-1 a 1 g", "bad host"},
      {"a abc g", "bad value \"abc\""},
      {"a 1.5x g", "bad value"},
      {"a 1.5 t", "bad value"},
      {"a us t", "bad value"},
      {"a 1.5us g", "bad value"},
      {std::string("a \x01\xff g"), "bad value \"\\x01\\xff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto o = DecodePlainLine(c.line, kNow);
    ASSERT_FALSE(o.has_value());
    EXPECT_THAT(o.error().message(), HasSubstr(c.want));
  }
}

TEST(DecodeDatagramTest, FramesAndLines) {
  std::vector<Observation> out;
  DatagramResult r = DecodeDatagram(OneFrame(), kNow, out);
  EXPECT_TRUE(r.binary);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(out.size(), 1u);

  out.clear();
  // The middle line fails, the other two are kept in order, and the error quotes the bad line.
  r = DecodeDatagram("7 a 1 g\nnonsense\nb 2 c\n", kNow, out);
  EXPECT_FALSE(r.binary);
  ASSERT_EQ(out.size(), 2u) << "good lines are kept beside bad ones";
  EXPECT_EQ(out[1].Name, "b");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_THAT(r.errors[0], HasSubstr("\"nonsense\""));

  out.clear();
  r = DecodeDatagram("a 1 g", kNow, out);  // the last line needs no newline
  EXPECT_EQ(out.size(), 1u);

  out.clear();
  // Twenty bytes of a 28-byte frame are still judged binary, and reported as one bad frame.
  r = DecodeDatagram(OneFrame().substr(0, 20), kNow, out);
  EXPECT_TRUE(r.binary);
  EXPECT_EQ(r.errors.size(), 1u) << "a cut frame is a bad frame, not text";
  EXPECT_TRUE(out.empty());

  r = DecodeDatagram("", kNow, out);
  EXPECT_TRUE(r.errors.empty()) << "an empty datagram is a probe";
  EXPECT_TRUE(out.empty());
}

TEST(FrameSplitterTest, SplitsByTheLengthField) {
  const std::string stream = OneFrame() + OneFrame();
  FrameSplitter sp;
  std::vector<size_t> frames_at;  // bytes fed when a frame came out
  // One byte per call: Next must return nullopt until all 28 bytes of a frame are present.
  for (size_t i = 0; i < stream.size(); ++i) {
    sp.Append(stream.substr(i, 1));
    auto next = sp.Next();
    ASSERT_TRUE(next.has_value());
    if (next->has_value()) {
      EXPECT_EQ(**next, OneFrame());
      frames_at.push_back(i + 1);
    }
  }
  EXPECT_THAT(frames_at, ::testing::ElementsAre(28, 56));
  EXPECT_EQ(sp.Pending(), 0u);

  // Both frames appended at once come out of two Next calls, then nullopt.
  sp.Append(stream);
  for (int i = 0; i < 2; ++i) {
    auto next = sp.Next();
    ASSERT_TRUE(next.has_value() && next->has_value());
  }
  EXPECT_FALSE(sp.Next()->has_value());
}

TEST(FrameSplitterTest, ImpossibleLengthStopsTheStream) {
  FrameSplitter sp;
  // Five bytes are present for a length of 5, yet the splitter refuses the length itself rather
  // than return a frame.
  sp.Append(std::string("\x00\x05xyz", 5));
  auto next = sp.Next();
  ASSERT_FALSE(next.has_value());
  EXPECT_THAT(next.error().message(), HasSubstr("impossible frame length 5"));
}

}  // namespace
}  // namespace zv::aggrsink

/*
 * Exercises the codec by building bytes with a Build* function or a TokenWriter and reading them
 * back with the matching parser or DecodeTokens, so encoder and decoder check each other. Tests
 * also corrupt or truncate valid bytes and expect an error result. Two helpers are shared: Type
 * turns a type name into a SqlType, and RoundTrip writes a one-row result set and decodes it.
 */
#include "mssql-sim/tds_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::mssqlsim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// Assumes the name parses; every call below passes a valid name, and bad names are tested through
// ParseSqlType directly.
SqlType Type(std::string_view s) { return ParseSqlType(s).value(); }

TEST(PacketTest, FramesSplitAtThePacketSizeAndReassemble) {
  for (size_t packet_size : {size_t{512}, size_t{4096}}) {
    // Payload bytes one packet can carry, e.g. 512 - 8 = 504; the lengths below sit just around
    // one, exactly one and several of these chunks.
    const size_t chunk = packet_size - kHeaderSize;
    for (size_t len :
         {size_t{0}, size_t{1}, chunk - 1, chunk, chunk + 1, 3 * chunk, size_t{100000}}) {
      SCOPED_TRACE(fmt::format("packet {} payload {}", packet_size, len));
      Bytes payload(len);
      // A position-dependent pattern, so a packet joined out of order or dropped changes the
      // payload.
      for (size_t i = 0; i < len; ++i) payload[i] = static_cast<uint8_t>(i * 7);
      Bytes framed = FramePackets(kPacketReply, payload, packet_size, 53);
      MessageAssembler a;
      std::optional<Message> got;
      size_t off = 0, packets = 0;
      while (off < framed.size()) {
        auto h = ParsePacketHeader(std::span(framed).subspan(off));
        ASSERT_TRUE(h.has_value());
        EXPECT_LE(h->length, packet_size);
        EXPECT_EQ(h->spid, 53);
        // Packet ids count from 1; the cast mirrors the one-byte field.
        EXPECT_EQ(h->packet_id, static_cast<uint8_t>(packets + 1));
        // The header's length, not the packet size, bounds the payload slice handed to the
        // assembler.
        auto m = a.Add(*h, std::span(framed).subspan(off + kHeaderSize, h->length - kHeaderSize));
        ASSERT_TRUE(m.has_value());
        off += h->length;
        ++packets;
        // Add yields a message only when the packet carries EOM, so only the last packet may get
        // here.
        if (m->has_value()) {
          EXPECT_EQ(off, framed.size()) << "EOM only on the last packet";
          got = std::move(**m);
        }
      }
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->payload, payload);
      // Ceiling division, with an empty payload still sent as one EOM packet: 100000 bytes at 4096
      // gives chunk 4088 and 25 packets.
      EXPECT_EQ(packets, std::max<size_t>(1, (len + chunk - 1) / chunk));
    }
  }
}

TEST(PacketTest, AssemblerRejectsOrFlagsBadSequences) {
  // A SQLBatch packet without EOM whose length 12 is the 8-byte header plus the 4 payload bytes.
  PacketHeader h{kPacketSqlBatch, 0, 12, 0, 1, 0};
  Bytes four = {1, 2, 3, 4};
  {
    MessageAssembler a;
    ASSERT_TRUE(a.Add(h, four).has_value());
    PacketHeader rpc = h;
    rpc.type = kPacketRpc;
    // An RPC packet while a batch is being joined must be refused.
    EXPECT_FALSE(a.Add(rpc, four).has_value());
  }
  {
    // ATTENTION may come between the packets of a message; IGNORE marks
    // an abandoned message.
    MessageAssembler a;
    ASSERT_TRUE(a.Add(h, four).has_value());
    // An ATTENTION of header only comes back at once as its own message, leaving the half-joined
    // batch in place.
    auto att = a.Add(PacketHeader{kPacketAttention, kStatusEom, 8, 0, 1, 0}, {});
    ASSERT_TRUE(att.has_value() && att->has_value());
    EXPECT_EQ((*att)->type, kPacketAttention);
    PacketHeader last = h;
    last.status = kStatusEom | kStatusIgnore;
    auto m = a.Add(last, four);
    ASSERT_TRUE(m.has_value() && m->has_value());
    EXPECT_TRUE((*m)->ignore);
    // The batch's two 4-byte payloads are joined to 8 bytes even though IGNORE is set.
    EXPECT_THAT((*m)->payload, SizeIs(8));
  }
  {
    MessageAssembler a(/*max_message_size=*/6);
    ASSERT_TRUE(a.Add(h, four).has_value());
    // The first 4 bytes fit the limit of 6, the second packet would make 8.
    EXPECT_FALSE(a.Add(h, four).has_value());
  }
  // 0 and 7 are shorter than the header, 32768 is one past kMaxPacketSize; the length goes
  // big-endian in bytes 2 and 3.
  for (uint16_t len : {uint16_t{0}, uint16_t{7}, uint16_t{32768}}) {
    Bytes raw = {0x01, 0x01, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 1, 0};
    EXPECT_FALSE(ParsePacketHeader(raw).has_value()) << len;
  }
}

TEST(PreloginTest, ReadsTheClientsEncryptionAndAnswers) {
  auto req = ParsePrelogin(BuildPreloginRequest(kEncryptOn));
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->encryption, kEncryptOn);
  EXPECT_EQ(req->mars, 0);
  auto reply = ParsePrelogin(BuildPreloginResponse(kEncryptNotSupported));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->encryption, kEncryptNotSupported);
  // Major 16, minor 0, then the default build 4135 = 0x1027 high byte first, then two zero bytes.
  EXPECT_THAT(reply->version, ElementsAre(16, 0, 0x10, 0x27, 0, 0));
  // One option entry pointing at offset 64 with length 1, far past this 6-byte payload.
  Bytes bad = {0x01, 0x00, 0x40, 0x00, 0x01, 0xFF};  // option beyond the packet
  EXPECT_FALSE(ParsePrelogin(bad).has_value());
  EXPECT_FALSE(ParsePrelogin(Bytes{0x01, 0x00}).has_value());
}

TEST(Login7Test, RoundTripsFieldsAndPassword) {
  // 'A' is 0x41 0x00 in UTF-16LE; swapping nibbles gives 0x14 and 0x00, XOR 0xA5 gives 0xB1 and
  // 0xA5.
  EXPECT_THAT(EncodePassword("A"), ElementsAre(0xB1, 0xA5));  // swap nibbles, then XOR 0xA5
  Login7 l;
  l.user_name = "mön";
  // Mixes ASCII punctuation, a BMP character outside Latin-1 and a surrogate pair, so encoding and
  // decoding must handle all three.
  l.password = "p;w}d€𝄞";
  l.app_name = "zv";
  l.host_name = "host";
  l.database = "Sales";
  l.type_flags = kTypeFlagReadOnlyIntent;
  l.packet_size = 8192;
  auto got = ParseLogin7(BuildLogin7(l));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->user_name, "mön");
  EXPECT_EQ(got->password, "p;w}d€𝄞");
  EXPECT_EQ(got->app_name, "zv");
  EXPECT_EQ(got->database, "Sales");
  EXPECT_EQ(got->packet_size, 8192u);
  EXPECT_TRUE(got->read_only_intent());
  EXPECT_FALSE(got->integrated_security());

  Bytes raw = BuildLogin7(l);
  // Byte 40 is the low byte of the user name offset; 0xF0 points past the end of the encoded
  // message.
  raw[40] = 0xF0;  // user name offset beyond the message
  EXPECT_THAT(ParseLogin7(raw).error().message(), HasSubstr("outside"));
  // A request cut to 60 bytes must fail as well.
  raw.resize(60);
  EXPECT_FALSE(ParseLogin7(raw).has_value());
}

// Encodes one row of `types` and decodes it back through the token stream.
std::vector<DecodedToken> RoundTrip(const std::vector<Column>& cols,
                                    const std::vector<Value>& row) {
  TokenWriter w;
  w.ColMetadata(cols);
  EXPECT_TRUE(w.Row(cols, row).ok());
  // The decoded list is COLMETADATA, the row and DONE, the three tokens callers expect.
  w.Done(kDoneCount, 0xC1, 1);
  auto d = DecodeTokens(w.bytes());
  EXPECT_TRUE(d.has_value()) << d.error().message();
  // On a decode failure an empty list is returned, so the caller's size check fails instead of
  // indexing out of range.
  return d.value_or(std::vector<DecodedToken>{});
}

TEST(TokenTest, EveryTypeRoundTripsWithItsNull) {
  // Over 100000 bytes of one-, three- and four-byte UTF-8, so (max) types carry a long value with
  // surrogate pairs.
  std::string big;
  while (big.size() < 100000) big += "ab€𝄞 ";
  struct Case {
    const char* type;
    Value in;
    Value out;  // what the value reads back as
  };
  // 123'456'700 ns is a whole number of 100 ns ticks, so datetime2(7) must keep it exactly.
  const DateTime dt2 = DateTimeFromCivil(1999, 12, 31, 23, 59, 59, 123'456'700);
  const Case cases[] = {
      {"tinyint", int64_t{255}, int64_t{255}},
      {"smallint", int64_t{-32768}, int64_t{-32768}},
      {"int", int64_t{-2147483647 - 1}, int64_t{-2147483647 - 1}},
      {"bigint", int64_t{INT64_MAX}, int64_t{INT64_MAX}},
      {"bit", int64_t{1}, int64_t{1}},
      {"real", 0.15625, 0.15625},
      {"float", 1.0000000000000002, 1.0000000000000002},
      {"nvarchar(10)", std::string("h€llo"), std::string("h€llo")},
      {"nvarchar(max)", big, big},
      // nchar reads back padded to its length.
      {"nchar(8)", std::string("h€llo"), std::string("h€llo   ")},
      {"varchar(10)", std::string("café €"), std::string("café €")},
      {"varchar(max)", std::string("x"), std::string("x")},
      {"varbinary(8)", Bytes{0, 255, 7}, Bytes{0, 255, 7}},
      {"varbinary(max)", Bytes(70000, 9), Bytes(70000, 9)},
      // datetime keeps 1/300 s: .997 is stored as 299/300 s.
      {"datetime", DateTimeFromCivil(2024, 2, 29, 23, 59, 59, 997'000'000),
       DateTimeFromCivil(2024, 2, 29, 23, 59, 59, 996'666'700)},
      {"datetime2(7)", dt2, dt2},
      {"datetime2(0)", dt2, DateTimeFromCivil(1999, 12, 31, 23, 59, 59)},
      {"datetime2(7)", DateTime{0}, DateTime{0}},
      {"sql_variant", int64_t{42}, int64_t{42}},
      {"sql_variant", int64_t{1} << 40, int64_t{1} << 40},
      {"sql_variant", 2.5, 2.5},
      {"sql_variant", std::string("Developer Edition"), std::string("Developer Edition")},
      {"sql_variant", Bytes{1, 2}, Bytes{1, 2}},
      {"sql_variant", DateTimeFromCivil(2024, 1, 11, 16, 49, 5),
       DateTimeFromCivil(2024, 1, 11, 16, 49, 5)},
      {"xml", std::string("<a>ü</a>"), std::string("<a>ü</a>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.type, FormatValue(c.in).substr(0, 40)));
    // The second column always gets NULL, so every row has a NULL and must be sent as NBCROW.
    std::vector<Column> cols = {{"v", Type(c.type), true}, {"n", Type(c.type), true}};
    // Row needs values that already fit their column, so each input goes through CoerceValue
    // first.
    auto coerced = CoerceValue(c.in, cols[0].type);
    ASSERT_TRUE(coerced.has_value()) << coerced.error().message();
    auto tokens = RoundTrip(cols, {*coerced, Value()});
    ASSERT_THAT(tokens, SizeIs(3));
    EXPECT_EQ(tokens[0].columns[0].type, cols[0].type);
    EXPECT_EQ(tokens[1].token, 0xD2) << "a row with a NULL goes as NBCROW";
    ASSERT_THAT(tokens[1].row, SizeIs(2));
    // 299/300 s is 9966666.67 ticks and cannot be hit exactly, so datetime is allowed one tick off
    // the expected 9966667.
    if (std::holds_alternative<DateTime>(c.out) && c.type == std::string("datetime")) {
      EXPECT_LE(
          std::abs(std::get<DateTime>(tokens[1].row[0]).ticks - std::get<DateTime>(c.out).ticks),
          1);
    } else {
      EXPECT_EQ(tokens[1].row[0], c.out) << FormatValue(tokens[1].row[0]).substr(0, 60);
    }
    EXPECT_TRUE(IsNull(tokens[1].row[1]));
    EXPECT_EQ(tokens[2].row_count, 1u);
  }
}

TEST(TokenTest, MessagesReturnValuesAndEnvChanges) {
  TokenWriter w;
  w.EnvChange(1, "Sales", "master");
  w.Error(ServerMessage{18456, 1, 14, "Login failed for user 'x'.", "SIM", "", 1});
  w.ReturnStatus(-6);
  // A return value comes back as a single value in row[0] of its token.
  ASSERT_TRUE(w.ReturnValue(0, "@handle", Type("int"), int64_t{7}).ok());
  w.DoneProc(kDoneError, 0, 0);
  auto d = DecodeTokens(w.bytes());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // Five tokens, in the order they were written.
  ASSERT_THAT(*d, SizeIs(5));
  EXPECT_EQ((*d)[0].env_value, "Sales");
  EXPECT_EQ((*d)[1].message.number, 18456);
  EXPECT_EQ((*d)[1].message.severity, 14);
  EXPECT_EQ((*d)[1].message.text, "Login failed for user 'x'.");
  EXPECT_EQ((*d)[2].return_status, -6);
  EXPECT_EQ((*d)[3].row[0], Value(int64_t{7}));
  EXPECT_EQ((*d)[4].status, kDoneError);
}

TEST(TokenTest, RowsThatDoNotFitAreRefused) {
  std::vector<Column> cols = {{"v", Type("int"), true}};
  TokenWriter w;
  // Text into an int column and two values for one column are both refused.
  EXPECT_FALSE(w.Row(cols, {std::string("x")}).ok());
  EXPECT_FALSE(w.Row(cols, {int64_t{1}, int64_t{2}}).ok());
  // Neither refused row left partial bytes in the stream.
  EXPECT_TRUE(w.bytes().empty());
}

TEST(CoerceTest, ConvertsOrExplains) {
  struct Case {
    const char* type;
    Value in;
    std::optional<Value> out;
  };
  // An empty out means the coercion must fail: 1 << 31 is one past the int maximum, -1 is below
  // tinyint, "AB" lacks the 0x prefix, 1700 lies before the datetime range and 2023 has no
  // February 29.
  const Case cases[] = {
      {"int", 3.9, int64_t{3}},
      {"int", std::string("12"), int64_t{12}},
      {"int", int64_t{1} << 31, std::nullopt},
      {"tinyint", int64_t{-1}, std::nullopt},
      {"bit", int64_t{5}, int64_t{1}},
      {"float", std::string("2.5"), 2.5},
      {"float", std::string("x"), std::nullopt},
      {"nvarchar(3)", std::string("abcd"), std::nullopt},
      {"nvarchar(2)", std::string("𝄞"), std::string("𝄞")},  // two UTF-16 units
      {"nvarchar(20)", int64_t{7}, std::string("7")},
      {"nchar(4)", std::string("ab"), std::string("ab  ")},
      {"nchar(4)", std::string("abcde"), std::nullopt},
      {"varbinary(2)", std::string("0x0A0b"), Bytes{10, 11}},
      {"varbinary(2)", std::string("0x0A0B0C"), std::nullopt},
      {"varbinary(2)", std::string("AB"), std::nullopt},
      {"datetime", std::string("2024-01-02T03:04:05.5Z"),
       DateTimeFromCivil(2024, 1, 2, 3, 4, 5, 500'000'000)},
      {"datetime", std::string("1700-01-01"), std::nullopt},
      {"datetime2(7)", std::string("0001-01-01"), DateTime{0}},
      {"datetime2(7)", std::string("2023-02-29"), std::nullopt},
      {"int", Value(), Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} <- {}", c.type, FormatValue(c.in)));
    auto got = CoerceValue(c.in, Type(c.type));
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.out);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(SqlTypeTest, ParsesTypeNames) {
  // Case and blanks inside the parentheses are ignored, and scale keeps its default 7 for types
  // other than datetime2.
  EXPECT_EQ(Type("NVARCHAR( MAX )"), (SqlType{TypeKind::kNVarChar, SqlType::kMaxLength, 7}));
  EXPECT_EQ(Type("sysname"), (SqlType{TypeKind::kNVarChar, 128, 7}));
  EXPECT_EQ(Type("datetime2(3)").scale, 3);
  // Refused: no length, zero, above 4000 characters for nvarchar or 8000 bytes for varchar, scale
  // above 7, a length on int, an unknown name and junk after the digits.
  for (const char* bad : {"nvarchar", "nvarchar(0)", "nvarchar(4001)", "varchar(8001)",
                          "datetime2(8)", "int(4)", "money", "nvarchar(1x)"}) {
    EXPECT_FALSE(ParseSqlType(bad).has_value()) << bad;
  }
  EXPECT_FALSE(ParseSqlType("nchar(max)").has_value());
  for (const char* t :
       {"int", "nvarchar(max)", "varbinary(64)", "datetime2(3)", "sql_variant", "nchar(128)"}) {
    // Formatting gives back the same lower-case spelling that was parsed.
    EXPECT_EQ(FormatSqlType(Type(t)), t);
  }
}

TEST(RequestTest, BatchAndRpcParse) {
  auto text = ParseSqlBatch(BuildSqlBatch("SELECT N'ü' -- 𝄞"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "SELECT N'ü' -- 𝄞");

  // A call by id with text, integer, binary and NULL parameters, which read back as the same
  // values.
  Bytes rpc = BuildRpc(kProcExecuteSql, {std::string("SELECT @P1"), std::string("@P1 int"),
                                         int64_t{-5}, Bytes{1, 2}, Value()});
  auto calls = ParseRpc(rpc);
  ASSERT_TRUE(calls.has_value()) << calls.error().message();
  ASSERT_THAT(*calls, SizeIs(1));
  // Called by id, the parsed request carries the well-known name for id 10.
  EXPECT_EQ((*calls)[0].proc_name, "sp_executesql");
  ASSERT_THAT((*calls)[0].params, SizeIs(5));
  EXPECT_EQ((*calls)[0].params[0].value, Value(std::string("SELECT @P1")));
  EXPECT_EQ((*calls)[0].params[2].value, Value(int64_t{-5}));
  EXPECT_EQ((*calls)[0].params[3].value, Value(Bytes{1, 2}));
  EXPECT_TRUE(IsNull((*calls)[0].params[4].value));

  // Every truncation of a valid request is an error, never a crash.
  for (size_t n = 0; n < rpc.size(); ++n) {
    auto r = ParseRpc(std::span(rpc).first(n));
    if (r.has_value()) {
      // Cutting exactly between parameters leaves a shorter valid call.
      EXPECT_LE((*r)[0].params.size(), 5u);
    }
  }
  // 99 is none of the known procedure ids, and the error names it.
  Bytes unknown = BuildRpc(99, {});
  EXPECT_THAT(ParseRpc(unknown).error().message(), HasSubstr("unknown procedure id 99"));
}

TEST(DateTimeTest, CalendarConversions) {
  struct Case {
    const char* text;
    int64_t unix_ns;
  };
  const Case cases[] = {
      {"1970-01-01 00:00:00", 0},
      {"2000-02-29 12:34:56.789", 951827696789000000},
      {"1900-01-01", -2208988800LL * 1'000'000'000},
      {"1969-12-31T23:59:59.9999999", -100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto dt = ParseDateTime(c.text);
    ASSERT_TRUE(dt.has_value());
    EXPECT_EQ(UnixNanosFromDateTime(*dt), c.unix_ns);
    EXPECT_EQ(DateTimeFromUnixNanos(c.unix_ns), *dt);
  }
  EXPECT_EQ(FormatDateTime(DateTimeFromCivil(9999, 12, 31, 23, 59, 59, 999'999'900)),
            "9999-12-31 23:59:59.9999999");
  // kMaxTicks is the very last tick of year 9999.
  EXPECT_EQ(DateTimeFromCivil(9999, 12, 31, 23, 59, 59, 999'999'900).ticks, kMaxTicks);
  for (const char* bad :
       {"2024-13-01", "2024-02-30", "24-01-01", "2024-01-01 25:00", "2024-01-01x"}) {
    EXPECT_FALSE(ParseDateTime(bad).has_value()) << bad;
  }
}

TEST(TextTest, Utf16AndCp1252) {
  EXPECT_EQ(Utf16leToUtf8(Utf8ToUtf16le("a€𝄞")), "a€𝄞");
  // 0xD800 is a high surrogate followed by 'A' instead of a low one, so it becomes U+FFFD and the
  // 'A' survives.
  EXPECT_EQ(Utf16leToUtf8(Bytes{0x00, 0xD8, 0x41, 0x00}),
            "\xEF\xBF\xBD"
            "A");                                         // lone surrogate
  EXPECT_EQ(Utf16leToUtf8(Bytes{0x41}), "\xEF\xBF\xBD");  // odd length
  // € and ß have Windows-1252 bytes; the surrogate-pair character has none and becomes '?'.
  EXPECT_THAT(Utf8ToCp1252("€ß𝄞"), ElementsAre(0x80, 0xDF, '?'));
  EXPECT_EQ(Cp1252ToUtf8(Bytes{0x80, 0xE9}), "€é");
  // Invalid UTF-8 (0xFF, then a lead byte with nothing after it) gives one U+FFFD for each bad
  // byte after the round trip.
  EXPECT_EQ(Utf16leToUtf8(Utf8ToUtf16le("\xFF\xC3")), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zv::mssqlsim

// The TDS 7.4 wire codec of the SQL Server simulator: packet framing and
// reassembly, PRELOGIN, LOGIN7, SQLBatch and RPC request parsing, and the
// token stream of replies (login acknowledgement, result sets, return values,
// errors and DONE tokens).
//
// Everything here works on byte buffers only; sockets and TLS live in the
// server. Parsers take client bytes and never trust them: every length is
// checked, so arbitrary input yields an error, never a crash. All functions
// are pure or work on their own objects; objects are not shared between
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/status.h"

namespace zv::mssqlsim {

using Bytes = std::vector<uint8_t>;

// Packet types (the first header byte).
inline constexpr uint8_t kPacketSqlBatch = 0x01;
inline constexpr uint8_t kPacketRpc = 0x03;
inline constexpr uint8_t kPacketReply = 0x04;
inline constexpr uint8_t kPacketAttention = 0x06;
inline constexpr uint8_t kPacketTransactionManager = 0x0E;
inline constexpr uint8_t kPacketLogin7 = 0x10;
inline constexpr uint8_t kPacketPrelogin = 0x12;

// Packet status bits.
inline constexpr uint8_t kStatusEom = 0x01;
inline constexpr uint8_t kStatusIgnore = 0x02;

inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kMinPacketSize = 512;
inline constexpr size_t kMaxPacketSize = 32767;
inline constexpr size_t kDefaultPacketSize = 4096;

// DONE status bits.
inline constexpr uint16_t kDoneFinal = 0x0000;
inline constexpr uint16_t kDoneMore = 0x0001;
inline constexpr uint16_t kDoneError = 0x0002;
inline constexpr uint16_t kDoneCount = 0x0010;
inline constexpr uint16_t kDoneAttention = 0x0020;

// PRELOGIN encryption values.
inline constexpr uint8_t kEncryptOff = 0x00;
inline constexpr uint8_t kEncryptOn = 0x01;
inline constexpr uint8_t kEncryptNotSupported = 0x02;
inline constexpr uint8_t kEncryptRequired = 0x03;

// SQL_Latin1_General_CP1_CI_AS, the collation sent with every text column.
inline constexpr uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

// ---------------------------------------------------------------------------
// Values and column types.

// A point in time without time zone, as SQL Server keeps it: 100 ns units
// since 0001-01-01 00:00:00.
struct DateTime {
  int64_t ticks = 0;
  bool operator==(const DateTime&) const = default;
  auto operator<=>(const DateTime&) const = default;
};

inline constexpr int64_t kTicksPerSecond = 10'000'000;
inline constexpr int64_t kTicksPerDay = 86'400 * kTicksPerSecond;
// Days from 0001-01-01 to 1970-01-01 and to 1900-01-01.
inline constexpr int64_t kDaysTo1970 = 719'162;
inline constexpr int64_t kDaysTo1900 = 693'595;
// The largest valid value, 9999-12-31 23:59:59.9999999.
inline constexpr int64_t kMaxTicks = 3'652'059 * kTicksPerDay - 1;

// Nanoseconds since 1970 (UTC) as a DateTime, and back (truncating to 100 ns).
DateTime DateTimeFromUnixNanos(int64_t ns);
int64_t UnixNanosFromDateTime(DateTime t);
// Civil date and time; no validation beyond what the arithmetic needs.
DateTime DateTimeFromCivil(int year, int month, int day, int hour = 0, int minute = 0,
                           int second = 0, int64_t nanos = 0);
// "YYYY-MM-DD hh:mm:ss.fffffff".
std::string FormatDateTime(DateTime t);
// Parses "YYYY-MM-DD[( |T)hh:mm[:ss[.fraction]]][Z]".
Result<DateTime> ParseDateTime(std::string_view text);

// A cell or parameter value. Text is UTF-8; integers of every width are
// int64_t; bit is an integer 0 or 1.
using Value = std::variant<std::monostate, int64_t, double, std::string, Bytes, DateTime>;

bool IsNull(const Value& v);
// A short readable form for logs: NULL, 42, 1.5, 'text', 0x0102, datetime.
std::string FormatValue(const Value& v);

enum class TypeKind {
  kTinyInt,
  kSmallInt,
  kInt,
  kBigInt,
  kBit,
  kReal,
  kFloat,
  kNVarChar,
  kNChar,  // fixed length: values are padded with blanks
  kVarChar,
  kVarBinary,
  kDateTime,
  kDateTime2,
  kSqlVariant,
  kXml,
};

// A column type. `length` is the declared length of nvarchar (characters),
// varchar and varbinary (bytes), or kMaxLength for (max); `scale` is the
// fractional-second digits of datetime2.
struct SqlType {
  static constexpr int32_t kMaxLength = -1;
  TypeKind kind = TypeKind::kInt;
  int32_t length = 0;
  uint8_t scale = 7;
  bool operator==(const SqlType&) const = default;
};

// Parses a T-SQL type name: int, bigint, smallint, tinyint, bit, real, float,
// nvarchar(n|max), varchar(n|max), varbinary(n|max), sysname, datetime,
// datetime2[(s)], sql_variant, xml. Case-insensitive.
Result<SqlType> ParseSqlType(std::string_view text);
std::string FormatSqlType(const SqlType& t);

struct Column {
  std::string name;
  SqlType type;
  bool nullable = true;
};

// Converts `v` into what a column of type `t` holds (int from float, text
// from number and so on). Fails when the value cannot be represented.
Result<Value> CoerceValue(const Value& v, const SqlType& t);

// ---------------------------------------------------------------------------
// Text encodings.

Bytes Utf8ToUtf16le(std::string_view s);
// Invalid UTF-16 (lone surrogates, odd length) becomes U+FFFD.
std::string Utf16leToUtf8(std::span<const uint8_t> b);
// Windows-1252, the code page of the collation above; unmappable
// characters become '?'.
Bytes Utf8ToCp1252(std::string_view s);
std::string Cp1252ToUtf8(std::span<const uint8_t> b);

// ---------------------------------------------------------------------------
// Packets.

struct PacketHeader {
  uint8_t type = 0;
  uint8_t status = 0;
  uint16_t length = 0;  // including the header
  uint16_t spid = 0;
  uint8_t packet_id = 0;
  uint8_t window = 0;
};

// Decodes and checks a header: the length must cover the header and stay
// within kMaxPacketSize.
Result<PacketHeader> ParsePacketHeader(std::span<const uint8_t> b);

// One request: the payloads of its packets joined.
struct Message {
  uint8_t type = 0;
  bool ignore = false;  // the client abandoned it (IGNORE bit)
  Bytes payload;
};

// Joins packets into messages. A packet of another type in the middle of a
// message is an error, except ATTENTION, which the caller handles.
class MessageAssembler {
 public:
  explicit MessageAssembler(size_t max_message_size = 64u << 20)
      : max_message_size_(max_message_size) {}

  // Adds one packet; returns the message it completes, if any.
  Result<std::optional<Message>> Add(const PacketHeader& h, std::span<const uint8_t> payload);
  bool InProgress() const { return in_progress_; }

 private:
  size_t max_message_size_;
  bool in_progress_ = false;
  Message current_;
};

// Splits `payload` into packets of at most `packet_size` bytes each
// (header included), the last one marked EOM.
Bytes FramePackets(uint8_t type, std::span<const uint8_t> payload, size_t packet_size,
                   uint16_t spid);

// ---------------------------------------------------------------------------
// PRELOGIN.

struct PreloginRequest {
  std::optional<uint8_t> encryption;
  std::optional<uint8_t> mars;
  Bytes version;
};

Result<PreloginRequest> ParsePrelogin(std::span<const uint8_t> payload);
// The server's answer: version 16.0.x, the given encryption, no MARS.
Bytes BuildPreloginResponse(uint8_t encryption, uint32_t version_major = 16,
                            uint32_t version_build = 4135);
// A client PRELOGIN, for tests and fuzz seeds.
Bytes BuildPreloginRequest(uint8_t encryption);

// ---------------------------------------------------------------------------
// LOGIN7.

inline constexpr uint8_t kTypeFlagReadOnlyIntent = 0x20;

struct Login7 {
  uint32_t tds_version = 0x74000004;
  uint32_t packet_size = kDefaultPacketSize;
  uint32_t client_pid = 0;
  uint8_t option_flags1 = 0xE0;
  uint8_t option_flags2 = 0x03;
  uint8_t type_flags = 0;
  uint8_t option_flags3 = 0;
  std::string host_name;
  std::string user_name;
  std::string password;
  std::string app_name;
  std::string server_name;
  std::string client_interface;
  std::string language;
  std::string database;
  bool integrated_security() const { return option_flags2 & 0x80; }
  bool read_only_intent() const { return type_flags & kTypeFlagReadOnlyIntent; }
};

Result<Login7> ParseLogin7(std::span<const uint8_t> payload);
// Encodes a LOGIN7 request, for tests and fuzz seeds.
Bytes BuildLogin7(const Login7& l);
// The password obfuscation of LOGIN7 (nibble swap and XOR 0xA5), both ways.
Bytes EncodePassword(std::string_view utf8);
std::string DecodePassword(std::span<const uint8_t> wire);

// ---------------------------------------------------------------------------
// Requests.

// The text of a SQLBatch request (ALL_HEADERS skipped).
Result<std::string> ParseSqlBatch(std::span<const uint8_t> payload);

inline constexpr uint16_t kProcExecuteSql = 10;
inline constexpr uint16_t kProcPrepare = 11;
inline constexpr uint16_t kProcExecute = 12;
inline constexpr uint16_t kProcPrepExec = 13;
inline constexpr uint16_t kProcUnprepare = 15;

struct RpcParam {
  std::string name;
  uint8_t status = 0;  // 0x01: output parameter
  uint8_t wire_type = 0;
  Value value;
};

struct RpcRequest {
  uint16_t proc_id = 0;   // 0 when called by name
  std::string proc_name;  // the well-known name when called by id
  uint16_t option_flags = 0;
  std::vector<RpcParam> params;
};

// The procedure calls of an RPC message (several when batched).
Result<std::vector<RpcRequest>> ParseRpc(std::span<const uint8_t> payload);

// Encoders of requests, for tests and fuzz seeds: a batch text, and an RPC
// by id with nvarchar parameters.
Bytes BuildSqlBatch(std::string_view text);
Bytes BuildRpc(uint16_t proc_id, const std::vector<Value>& params);

// ---------------------------------------------------------------------------
// Reply tokens.

struct ServerMessage {
  int32_t number = 0;
  uint8_t state = 1;
  uint8_t severity = 16;  // "class"
  std::string text;
  std::string server_name;
  std::string proc_name;
  int32_t line = 1;
};

// Builds a reply token stream.
class TokenWriter {
 public:
  // ENVCHANGE of a text value: 1 database, 2 language, 4 packet size.
  void EnvChange(uint8_t type, std::string_view new_value, std::string_view old_value);
  // ENVCHANGE 7 (collation).
  void EnvChangeCollation();
  void Info(const ServerMessage& m) { Message(0xAB, m); }
  void Error(const ServerMessage& m) { Message(0xAA, m); }
  void LoginAck(std::string_view program, uint8_t major, uint8_t minor, uint16_t build);
  void Done(uint16_t status, uint16_t cur_cmd, uint64_t rows) {
    DoneToken(0xFD, status, cur_cmd, rows);
  }
  void DoneProc(uint16_t status, uint16_t cur_cmd, uint64_t rows) {
    DoneToken(0xFE, status, cur_cmd, rows);
  }
  void DoneInProc(uint16_t status, uint16_t cur_cmd, uint64_t rows) {
    DoneToken(0xFF, status, cur_cmd, rows);
  }
  void ColMetadata(const std::vector<Column>& columns);
  // One row; uses NBCROW when it has a NULL. Values must already fit their
  // columns (CoerceValue); a mismatch is an error and writes nothing.
  Status Row(const std::vector<Column>& columns, const std::vector<Value>& values);
  void ReturnStatus(int32_t status);
  Status ReturnValue(uint16_t ordinal, std::string_view name, const SqlType& type, const Value& v);

  const Bytes& bytes() const { return out_; }
  Bytes Take() { return std::move(out_); }

 private:
  void Message(uint8_t token, const ServerMessage& m);
  void DoneToken(uint8_t token, uint16_t status, uint16_t cur_cmd, uint64_t rows);
  Bytes out_;
};

// Encodes TYPE_INFO and a value of that type (exposed for tests).
void AppendTypeInfo(Bytes& out, const SqlType& t);
Status AppendValue(Bytes& out, const SqlType& t, const Value& v);

// A reply token stream decoded, for tests: enough to check what the server
// wrote without a client driver.
struct DecodedToken {
  uint8_t token = 0;
  std::vector<Column> columns;  // COLMETADATA
  std::vector<Value> row;       // ROW / NBCROW / RETURNVALUE (one value)
  ServerMessage message;        // INFO / ERROR
  uint16_t status = 0;          // DONE*
  uint64_t row_count = 0;       // DONE*
  int32_t return_status = 0;    // RETURNSTATUS
  uint8_t env_type = 0;         // ENVCHANGE
  std::string env_value;        // ENVCHANGE new value (text types)
};
Result<std::vector<DecodedToken>> DecodeTokens(std::span<const uint8_t> stream);

}  // namespace zv::mssqlsim

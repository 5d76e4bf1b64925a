#include "mssql-sim/tds_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/civil.h"
#include "base/gofmt.h"

namespace zv::mssqlsim {
namespace {

// ---------------------------------------------------------------------------
// Little helpers for reading untrusted bytes: every read checks the bounds
// and a failed read makes the reader fail for good, so parsers can check
// once at a convenient point.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return ok_ ? b_.size() - pos_ : 0; }
  bool AtEnd() const { return remaining() == 0; }

  bool Need(size_t n) {
    if (!ok_ || n > b_.size() - pos_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::span<const uint8_t> Take(size_t n) {
    if (!Need(n)) return {};
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  void Skip(size_t n) { (void)Take(n); }
  uint8_t U8() {
    auto s = Take(1);
    return s.empty() ? 0 : s[0];
  }
  uint16_t U16() {
    auto s = Take(2);
    return s.empty() ? 0 : static_cast<uint16_t>(s[0] | (s[1] << 8));
  }
  uint16_t U16BE() {
    auto s = Take(2);
    return s.empty() ? 0 : static_cast<uint16_t>((s[0] << 8) | s[1]);
  }
  uint32_t U32() {
    auto s = Take(4);
    if (s.empty()) return 0;
    return static_cast<uint32_t>(s[0]) | (static_cast<uint32_t>(s[1]) << 8) |
           (static_cast<uint32_t>(s[2]) << 16) | (static_cast<uint32_t>(s[3]) << 24);
  }
  uint64_t UN(size_t n) {  // n-byte little-endian unsigned
    auto s = Take(n);
    uint64_t v = 0;
    for (size_t i = s.size(); i-- > 0;) v = (v << 8) | s[i];
    return v;
  }
  uint64_t U64() { return UN(8); }
  // B_VARCHAR / US_VARCHAR: a character count then UTF-16LE.
  std::string BVarchar() { return Utf16leToUtf8(Take(2 * size_t{U8()})); }
  std::string UsVarchar() { return Utf16leToUtf8(Take(2 * size_t{U16()})); }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

Error ProtocolError(std::string_view what) { return Error("tds.ProtocolError", std::string(what)); }

void PutU8(Bytes& o, uint8_t v) { o.push_back(v); }
void PutU16(Bytes& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}
void PutU16BE(Bytes& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}
void PutUN(Bytes& o, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU32(Bytes& o, uint32_t v) { PutUN(o, v, 4); }
void PutU64(Bytes& o, uint64_t v) { PutUN(o, v, 8); }
void PutBytes(Bytes& o, std::span<const uint8_t> b) { o.insert(o.end(), b.begin(), b.end()); }
void PutBVarchar(Bytes& o, std::string_view s) {
  Bytes u = Utf8ToUtf16le(s);
  size_t chars = std::min<size_t>(u.size() / 2, 255);
  PutU8(o, static_cast<uint8_t>(chars));
  PutBytes(o, std::span(u).first(chars * 2));
}
void PutUsVarchar(Bytes& o, std::string_view s) {
  Bytes u = Utf8ToUtf16le(s);
  size_t chars = std::min<size_t>(u.size() / 2, 65535);
  PutU16(o, static_cast<uint16_t>(chars));
  PutBytes(o, std::span(u).first(chars * 2));
}
// Writes a u16 length placeholder; FinishLength fills it in.
size_t StartLength(Bytes& o) {
  size_t at = o.size();
  PutU16(o, 0);
  return at;
}
void FinishLength(Bytes& o, size_t at) {
  size_t len = o.size() - at - 2;
  o[at] = static_cast<uint8_t>(len);
  o[at + 1] = static_cast<uint8_t>(len >> 8);
}

// ---------------------------------------------------------------------------
// Calendar arithmetic (days relative to 1970-01-01; the calendar itself is base/civil.h).

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// ---------------------------------------------------------------------------
// UTF-8 decoding.

// Decodes one code point at s[i], advancing i; invalid sequences give U+FFFD.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  auto c = static_cast<uint8_t>(s[i++]);
  if (c < 0x80) return c;
  int extra;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    return 0xFFFD;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size() || (static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (static_cast<uint8_t>(s[i++]) & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Windows-1252 bytes 0x80..0x9F; the five undefined ones map to themselves.
constexpr std::array<uint16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

size_t Utf16Units(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) n += NextCodePoint(s, i) >= 0x10000 ? 2 : 1;
  return n;
}

std::string HexBytes(std::span<const uint8_t> b) {
  std::string s = "0x";
  for (uint8_t c : b) s += fmt::format("{:02X}", c);
  return s;
}

Result<Bytes> ParseHex(std::string_view s) {
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X') || s.size() % 2 != 0) {
    return Errorf("binary values are written as 0x followed by hexadecimal digit pairs, not {}",
                  Quote(s));
  }
  Bytes out;
  for (size_t i = 2; i < s.size(); i += 2) {
    uint8_t v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    if (ec != std::errc() || p != s.data() + i + 2) {
      return Errorf("bad hexadecimal digits in {}", Quote(s));
    }
    out.push_back(v);
  }
  return out;
}

bool ParseInt64(std::string_view s, int64_t& out) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

bool ParseDouble(std::string_view s, double& out) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty() && std::isfinite(out);
}

std::string FormatDouble(double d) { return fmt::format("{}", d); }

bool IsIntegerKind(TypeKind k) {
  return k == TypeKind::kTinyInt || k == TypeKind::kSmallInt || k == TypeKind::kInt ||
         k == TypeKind::kBigInt || k == TypeKind::kBit;
}

// ---------------------------------------------------------------------------
// Wire types: TYPE_INFO as read from a client (RPC parameters) or from a
// reply (DecodeTokens).

struct WireType {
  uint8_t type = 0;
  uint32_t max_len = 0;
  uint8_t precision = 0;
  uint8_t scale = 0;
  bool plp = false;
};

bool IsTextLongLen(uint8_t t) { return t == 0x22 || t == 0x23 || t == 0x63; }

Result<WireType> ReadTypeInfo(Reader& r) {
  WireType w;
  w.type = r.U8();
  switch (w.type) {
    case 0x1F:  // NULLTYPE
      w.max_len = 0;
      break;
    case 0x30:  // INT1
    case 0x32:  // BIT
      w.max_len = 1;
      break;
    case 0x34:  // INT2
      w.max_len = 2;
      break;
    case 0x38:  // INT4
    case 0x3A:  // DATETIM4
    case 0x3B:  // FLT4
    case 0x7A:  // MONEY4
      w.max_len = 4;
      break;
    case 0x3C:  // MONEY
    case 0x3D:  // DATETIME
    case 0x3E:  // FLT8
    case 0x7F:  // INT8
      w.max_len = 8;
      break;
    case 0x24:  // GUID
    case 0x26:  // INTN
    case 0x68:  // BITN
    case 0x6D:  // FLTN
    case 0x6E:  // MONEYN
    case 0x6F:  // DATETIMN
    case 0x2F:  // CHAR (legacy)
    case 0x27:  // VARCHAR (legacy)
    case 0x2D:  // BINARY (legacy)
    case 0x25:  // VARBINARY (legacy)
      w.max_len = r.U8();
      break;
    case 0x37:  // DECIMAL (legacy)
    case 0x3F:  // NUMERIC (legacy)
    case 0x6A:  // DECIMALN
    case 0x6C:  // NUMERICN
      w.max_len = r.U8();
      w.precision = r.U8();
      w.scale = r.U8();
      if (w.max_len > 17 || w.precision > 38 || w.scale > w.precision) {
        return ProtocolError("bad decimal type");
      }
      break;
    case 0x28:  // DATEN
      w.max_len = 3;
      break;
    case 0x29:  // TIMEN
    case 0x2A:  // DATETIME2N
    case 0x2B:  // DATETIMEOFFSETN
      w.scale = r.U8();
      if (w.scale > 7) return ProtocolError("bad time scale");
      break;
    case 0xA5:  // BIGVARBIN
    case 0xAD:  // BIGBINARY
      w.max_len = r.U16();
      w.plp = w.type == 0xA5 && w.max_len == 0xFFFF;
      break;
    case 0xA7:  // BIGVARCHR
    case 0xAF:  // BIGCHAR
    case 0xE7:  // NVARCHAR
    case 0xEF:  // NCHAR
      w.max_len = r.U16();
      r.Skip(5);  // collation
      w.plp = (w.type == 0xA7 || w.type == 0xE7) && w.max_len == 0xFFFF;
      break;
    case 0x22:  // IMAGE
      w.max_len = r.U32();
      break;
    case 0x23:  // TEXT
    case 0x63:  // NTEXT
      w.max_len = r.U32();
      r.Skip(5);
      break;
    case 0x62:  // SSVARIANT
      w.max_len = r.U32();
      break;
    case 0xF1: {  // XML
      uint8_t schema = r.U8();
      if (schema) {
        (void)r.BVarchar();
        (void)r.BVarchar();
        (void)r.UsVarchar();
      }
      w.plp = true;
      break;
    }
    default:
      return ProtocolError(fmt::format("unsupported data type 0x{:02X}", w.type));
  }
  if (!r.ok()) return ProtocolError("truncated TYPE_INFO");
  return w;
}

Value IntValue(uint64_t raw, size_t n, bool is_signed) {
  if (!is_signed || n == 8) return static_cast<int64_t>(raw);
  uint64_t sign = uint64_t{1} << (8 * n - 1);
  if (raw & sign) return static_cast<int64_t>(raw) - static_cast<int64_t>(sign << 1);
  return static_cast<int64_t>(raw);
}

Value DoubleFromBits(uint64_t raw, size_t n) {
  if (n == 4) return static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(raw)));
  return std::bit_cast<double>(raw);
}

Value MoneyValue(uint64_t raw, size_t n) {
  int64_t v;
  if (n == 4) {
    v = static_cast<int32_t>(static_cast<uint32_t>(raw));
  } else {  // high 4 bytes first
    uint64_t hi = raw & 0xFFFFFFFFu, lo = raw >> 32;
    v = static_cast<int64_t>((hi << 32) | lo);
  }
  return static_cast<double>(v) / 10000.0;
}

Result<Value> DateTime8Value(std::span<const uint8_t> b) {
  Reader r(b);
  auto days = static_cast<int32_t>(r.U32());
  uint32_t three_hundredths = r.U32();
  // 1753-01-01 .. 9999-12-31, and at most one day of 1/300 s.
  if (days < -53690 || days > 2958463 || three_hundredths > 300u * 86400) {
    return ProtocolError("datetime out of range");
  }
  int64_t ticks = (kDaysTo1900 + days) * kTicksPerDay +
                  (static_cast<int64_t>(three_hundredths) * kTicksPerSecond + 150) / 300;
  return Value(DateTime{std::clamp<int64_t>(ticks, 0, kMaxTicks)});
}

Value DateTime4Value(std::span<const uint8_t> b) {
  Reader r(b);
  uint16_t days = r.U16();
  uint16_t minutes = r.U16();
  return DateTime{(kDaysTo1900 + days) * kTicksPerDay + minutes * 60 * kTicksPerSecond};
}

int64_t Pow10(int n) {
  int64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

size_t TimeBytes(uint8_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

std::string GuidText(std::span<const uint8_t> g) {
  return fmt::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
      "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
      g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
      g[15]);
}

bool IsUnicodeType(uint8_t t) { return t == 0xE7 || t == 0xEF || t == 0x63 || t == 0xF1; }
bool IsAnsiType(uint8_t t) { return t == 0xA7 || t == 0xAF || t == 0x23 || t == 0x2F || t == 0x27; }

Value TextValue(uint8_t type, std::span<const uint8_t> b) {
  if (IsUnicodeType(type)) return Utf16leToUtf8(b);
  if (IsAnsiType(type)) return Cp1252ToUtf8(b);
  return Bytes(b.begin(), b.end());
}

Result<Value> ReadVariant(Reader& r, uint32_t len);

Result<Value> ReadDecimal(Reader& r, size_t len, uint8_t scale) {
  if (len < 2 || len > 17) return ProtocolError("bad decimal length");
  uint8_t sign = r.U8();
  auto mag = r.Take(len - 1);
  if (!r.ok()) return ProtocolError("truncated decimal");
  double v = 0;
  for (size_t i = mag.size(); i-- > 0;) v = v * 256 + mag[i];
  v /= std::pow(10.0, scale);
  return Value(sign == 1 ? v : -v);
}

Result<Value> ReadTimeTypes(Reader& r, uint8_t type, uint8_t scale, size_t len) {
  size_t tb = type == 0x28 ? 0 : TimeBytes(scale);
  size_t want = type == 0x28 ? 3 : type == 0x29 ? tb : type == 0x2A ? tb + 3 : tb + 5;
  if (len != want) return ProtocolError("bad date/time length");
  int64_t time = static_cast<int64_t>(r.UN(tb)) * Pow10(7 - scale);
  int64_t days = type == 0x29 ? 0 : static_cast<int64_t>(r.UN(3));
  int16_t offset = type == 0x2B ? static_cast<int16_t>(r.U16()) : 0;
  if (!r.ok()) return ProtocolError("truncated date/time");
  (void)offset;  // datetimeoffset carries UTC on the wire; the offset is display-only
  if (time >= kTicksPerDay || days > kMaxTicks / kTicksPerDay) {
    return ProtocolError("date/time out of range");
  }
  int64_t ticks = days * kTicksPerDay + time;
  return Value(DateTime{ticks});
}

// Reads a value of wire type `w`. `in_row` is false for RPC parameters
// (whose TEXT/NTEXT/IMAGE values carry no text pointer).
Result<Value> ReadWireValue(Reader& r, const WireType& w, bool in_row) {
  if (w.plp) {
    uint64_t total = r.U64();
    if (!r.ok()) return ProtocolError("truncated PLP value");
    if (total == ~uint64_t{0}) return Value();
    Bytes out;
    for (;;) {
      uint32_t chunk = r.U32();
      if (!r.ok()) return ProtocolError("truncated PLP chunk");
      if (chunk == 0) break;
      auto b = r.Take(chunk);
      if (!r.ok()) return ProtocolError("truncated PLP chunk");
      out.insert(out.end(), b.begin(), b.end());
    }
    if (total != 0xFFFFFFFFFFFFFFFEull && total != out.size()) {
      return ProtocolError("PLP length does not match its chunks");
    }
    return TextValue(w.type, out);
  }
  switch (w.type) {
    case 0x1F:
      return Value();
    case 0x30:
      return Value(static_cast<int64_t>(r.U8()));
    case 0x32:
      return Value(static_cast<int64_t>(r.U8() != 0));
    case 0x34:
      return IntValue(r.UN(2), 2, true);
    case 0x38:
      return IntValue(r.UN(4), 4, true);
    case 0x7F:
      return IntValue(r.UN(8), 8, true);
    case 0x3B:
      return DoubleFromBits(r.UN(4), 4);
    case 0x3E:
      return DoubleFromBits(r.UN(8), 8);
    case 0x7A:
      return MoneyValue(r.UN(4), 4);
    case 0x3C:
      return MoneyValue(r.UN(8), 8);
    case 0x3D: {
      auto b = r.Take(8);
      if (!r.ok()) return ProtocolError("truncated datetime");
      return DateTime8Value(b);
    }
    case 0x3A: {
      auto b = r.Take(4);
      if (!r.ok()) return ProtocolError("truncated smalldatetime");
      return DateTime4Value(b);
    }
    default:
      break;
  }
  // Variable-length types with a length prefix.
  switch (w.type) {
    case 0x24:
    case 0x26:
    case 0x68:
    case 0x6D:
    case 0x6E:
    case 0x6F:
    case 0x6A:
    case 0x6C:
    case 0x37:
    case 0x3F:
    case 0x28:
    case 0x29:
    case 0x2A:
    case 0x2B: {
      uint8_t len = r.U8();
      if (!r.ok()) return ProtocolError("truncated value");
      if (len == 0) return Value();
      switch (w.type) {
        case 0x24: {
          if (len != 16) return ProtocolError("bad uniqueidentifier length");
          auto g = r.Take(16);
          if (!r.ok()) return ProtocolError("truncated uniqueidentifier");
          return Value(GuidText(g));
        }
        case 0x26:
          if (len != 1 && len != 2 && len != 4 && len != 8) return ProtocolError("bad int length");
          if (len == 1) return Value(static_cast<int64_t>(r.U8()));
          return IntValue(r.UN(len), len, true);
        case 0x68:
          if (len != 1) return ProtocolError("bad bit length");
          return Value(static_cast<int64_t>(r.U8() != 0));
        case 0x6D:
          if (len != 4 && len != 8) return ProtocolError("bad float length");
          return DoubleFromBits(r.UN(len), len);
        case 0x6E:
          if (len != 4 && len != 8) return ProtocolError("bad money length");
          return MoneyValue(r.UN(len), len);
        case 0x6F: {
          if (len != 4 && len != 8) return ProtocolError("bad datetime length");
          auto b = r.Take(len);
          if (!r.ok()) return ProtocolError("truncated datetime");
          if (len == 8) return DateTime8Value(b);
          return DateTime4Value(b);
        }
        case 0x6A:
        case 0x6C:
        case 0x37:
        case 0x3F:
          return ReadDecimal(r, len, w.scale);
        default:
          return ReadTimeTypes(r, w.type, w.scale, len);
      }
    }
    case 0x2F:
    case 0x27:
    case 0x2D:
    case 0x25: {
      uint8_t len = r.U8();
      if (len == 0xFF) return Value();
      auto b = r.Take(len);
      if (!r.ok()) return ProtocolError("truncated value");
      return TextValue(w.type, b);
    }
    case 0xA5:
    case 0xAD:
    case 0xA7:
    case 0xAF:
    case 0xE7:
    case 0xEF: {
      uint16_t len = r.U16();
      if (len == 0xFFFF) return Value();
      auto b = r.Take(len);
      if (!r.ok()) return ProtocolError("truncated value");
      return TextValue(w.type, b);
    }
    case 0x22:
    case 0x23:
    case 0x63: {
      if (in_row) {
        uint8_t ptr_len = r.U8();
        if (ptr_len == 0) return Value();
        r.Skip(ptr_len + 8);  // text pointer and timestamp
      }
      uint32_t len = r.U32();
      if (!in_row && len == 0xFFFFFFFF) return Value();
      auto b = r.Take(len);
      if (!r.ok()) return ProtocolError("truncated value");
      return TextValue(w.type, b);
    }
    case 0x62: {
      uint32_t len = r.U32();
      if (!r.ok()) return ProtocolError("truncated sql_variant");
      if (len == 0) return Value();
      return ReadVariant(r, len);
    }
    default:
      return ProtocolError(fmt::format("unsupported data type 0x{:02X}", w.type));
  }
}

Result<Value> ReadVariant(Reader& r, uint32_t len) {
  if (len < 2) return ProtocolError("bad sql_variant length");
  auto body = r.Take(len);
  if (!r.ok()) return ProtocolError("truncated sql_variant");
  Reader v(body);
  WireType w;
  w.type = v.U8();
  uint8_t prop_bytes = v.U8();
  auto props = v.Take(prop_bytes);
  if (!v.ok()) return ProtocolError("truncated sql_variant properties");
  size_t data_len = v.remaining();
  Reader p(props);
  switch (w.type) {
    case 0x30:
    case 0x32:
    case 0x34:
    case 0x38:
    case 0x7F:
    case 0x3B:
    case 0x3E:
    case 0x3C:
    case 0x7A:
    case 0x3D:
    case 0x3A: {
      static constexpr std::pair<uint8_t, size_t> kSizes[] = {
          {0x30, 1}, {0x32, 1}, {0x34, 2}, {0x38, 4}, {0x7F, 8}, {0x3B, 4},
          {0x3E, 8}, {0x3C, 8}, {0x7A, 4}, {0x3D, 8}, {0x3A, 4}};
      for (auto [t, n] : kSizes) {
        if (t == w.type && n != data_len) return ProtocolError("bad sql_variant value length");
      }
      return ReadWireValue(v, w, false);
    }
    case 0x24:
      if (data_len != 16) return ProtocolError("bad sql_variant value length");
      return Value(GuidText(v.Take(16)));
    case 0x6A:
    case 0x6C:
      w.precision = p.U8();
      w.scale = p.U8();
      if (!p.ok() || w.scale > 38) return ProtocolError("bad sql_variant decimal");
      return ReadDecimal(v, data_len, w.scale);
    case 0x28:
    case 0x29:
    case 0x2A:
    case 0x2B:
      if (w.type != 0x28) {
        w.scale = p.U8();
        if (!p.ok() || w.scale > 7) return ProtocolError("bad sql_variant time scale");
      }
      return ReadTimeTypes(v, w.type, w.scale, data_len);
    case 0xA5:
    case 0xAD:
    case 0xA7:
    case 0xAF:
    case 0xE7:
    case 0xEF:
      return TextValue(w.type, v.Take(data_len));
    default:
      return ProtocolError(fmt::format("unsupported sql_variant base type 0x{:02X}", w.type));
  }
}

Result<SqlType> SqlTypeFromWire(const WireType& w) {
  SqlType t;
  switch (w.type) {
    case 0x26:
    case 0x30:
    case 0x34:
    case 0x38:
    case 0x7F: {
      uint32_t n = w.type == 0x26   ? w.max_len
                   : w.type == 0x30 ? 1
                   : w.type == 0x34 ? 2
                   : w.type == 0x38 ? 4
                                    : 8;
      t.kind = n == 1   ? TypeKind::kTinyInt
               : n == 2 ? TypeKind::kSmallInt
               : n == 4 ? TypeKind::kInt
                        : TypeKind::kBigInt;
      return t;
    }
    case 0x68:
    case 0x32:
      t.kind = TypeKind::kBit;
      return t;
    case 0x6D:
    case 0x3B:
    case 0x3E:
      t.kind = (w.max_len == 4 || w.type == 0x3B) ? TypeKind::kReal : TypeKind::kFloat;
      return t;
    case 0xE7:
      t.kind = TypeKind::kNVarChar;
      t.length = w.plp ? SqlType::kMaxLength : static_cast<int32_t>(w.max_len / 2);
      return t;
    case 0xEF:
      t.kind = TypeKind::kNChar;
      t.length = static_cast<int32_t>(w.max_len / 2);
      return t;
    case 0xA7:
      t.kind = TypeKind::kVarChar;
      t.length = w.plp ? SqlType::kMaxLength : static_cast<int32_t>(w.max_len);
      return t;
    case 0xA5:
      t.kind = TypeKind::kVarBinary;
      t.length = w.plp ? SqlType::kMaxLength : static_cast<int32_t>(w.max_len);
      return t;
    case 0x6F:
    case 0x3D:
      t.kind = TypeKind::kDateTime;
      return t;
    case 0x2A:
      t.kind = TypeKind::kDateTime2;
      t.scale = w.scale;
      return t;
    case 0x62:
      t.kind = TypeKind::kSqlVariant;
      return t;
    case 0xF1:
      t.kind = TypeKind::kXml;
      return t;
    default:
      return ProtocolError(fmt::format("no column type for wire type 0x{:02X}", w.type));
  }
}

Status CheckAllHeaders(Reader& r) {
  size_t start = r.pos();
  uint32_t total = r.U32();
  if (!r.ok() || total < 4 || total - 4 > r.remaining()) {
    return ProtocolError("bad ALL_HEADERS length");
  }
  // Each header: u32 length (including itself), u16 type, data.
  size_t end = start + total;
  while (r.pos() < end) {
    uint32_t len = r.U32();
    if (!r.ok() || len < 6 || len - 4 > end - r.pos()) return ProtocolError("bad header length");
    r.Skip(len - 4);
  }
  return Status::Ok();
}

}  // namespace

// ---------------------------------------------------------------------------
// Dates.

DateTime DateTimeFromUnixNanos(int64_t ns) {
  int64_t ticks = FloorDiv(ns, 100) + kDaysTo1970 * kTicksPerDay;
  return DateTime{std::clamp<int64_t>(ticks, 0, kMaxTicks)};
}

int64_t UnixNanosFromDateTime(DateTime t) {
  int64_t rel = t.ticks - kDaysTo1970 * kTicksPerDay;
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 100;
  return std::clamp(rel, -kLimit, kLimit) * 100;
}

DateTime DateTimeFromCivil(int year, int month, int day, int hour, int minute, int second,
                           int64_t nanos) {
  int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kDaysTo1970;
  int64_t ticks = days * kTicksPerDay +
                  ((hour * 60 + minute) * 60 + static_cast<int64_t>(second)) * kTicksPerSecond +
                  nanos / 100;
  return DateTime{std::clamp<int64_t>(ticks, 0, kMaxTicks)};
}

std::string FormatDateTime(DateTime t) {
  int64_t days = t.ticks / kTicksPerDay;
  int64_t rest = t.ticks % kTicksPerDay;
  CivilDate c = CivilFromDays(days - kDaysTo1970);
  int64_t secs = rest / kTicksPerSecond;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:07}", c.year, c.month, c.day,
                     secs / 3600, secs / 60 % 60, secs % 60, rest % kTicksPerSecond);
}

Result<DateTime> ParseDateTime(std::string_view s) {
  auto bad = [&] { return Errorf("bad date/time {}", Quote(s)); };
  auto num = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    auto [p, ec] = std::from_chars(s.data() + at, s.data() + at + n, out);
    return ec == std::errc() && p == s.data() + at + n;
  };
  int y, mo, d, h = 0, mi = 0, sec = 0;
  int64_t nanos = 0;
  if (!num(0, 4, y) || s.size() < 10 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d)) {
    return bad();
  }
  size_t i = 10;
  if (i < s.size() && (s[i] == ' ' || s[i] == 'T')) {
    if (!num(i + 1, 2, h) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, mi)) {
      return bad();
    }
    i += 6;
    if (i < s.size() && s[i] == ':') {
      if (!num(i + 1, 2, sec)) return bad();
      i += 3;
      if (i < s.size() && s[i] == '.') {
        ++i;
        int64_t scale = 100'000'000;
        size_t digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          if (digits++ < 9) {
            nanos += (s[i] - '0') * scale;
            scale /= 10;
          }
          ++i;
        }
        if (digits == 0) return bad();
      }
    }
  }
  if (i < s.size() && s[i] == 'Z') ++i;
  if (i != s.size()) return bad();
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) {
    return bad();
  }
  CivilDate check =
      CivilFromDays(DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)));
  if (check.day != static_cast<unsigned>(d)) return bad();
  return DateTimeFromCivil(y, mo, d, h, mi, sec, nanos);
}

// ---------------------------------------------------------------------------
// Values and types.

bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

std::string FormatValue(const Value& v) {
  struct V {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatDouble(d); }
    std::string operator()(const std::string& s) const {
      std::string q = "'";
      for (char c : s) {
        q += c;
        if (c == '\'') q += '\'';
      }
      return q + "'";
    }
    std::string operator()(const Bytes& b) const { return HexBytes(b); }
    std::string operator()(DateTime t) const { return "'" + FormatDateTime(t) + "'"; }
  };
  return std::visit(V{}, v);
}

Result<SqlType> ParseSqlType(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != ' ') s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto bad = [&] { return Errorf("unknown column type {}", Quote(text)); };
  std::string base = s, arg;
  if (auto p = s.find('('); p != std::string::npos) {
    if (s.back() != ')') return bad();
    base = s.substr(0, p);
    arg = s.substr(p + 1, s.size() - p - 2);
  }
  SqlType t;
  struct Simple {
    const char* name;
    TypeKind kind;
  };
  static constexpr Simple kSimple[] = {{"tinyint", TypeKind::kTinyInt},
                                       {"smallint", TypeKind::kSmallInt},
                                       {"int", TypeKind::kInt},
                                       {"bigint", TypeKind::kBigInt},
                                       {"bit", TypeKind::kBit},
                                       {"real", TypeKind::kReal},
                                       {"float", TypeKind::kFloat},
                                       {"datetime", TypeKind::kDateTime},
                                       {"sql_variant", TypeKind::kSqlVariant},
                                       {"xml", TypeKind::kXml}};
  for (const auto& k : kSimple) {
    if (base == k.name) {
      if (!arg.empty()) return bad();
      t.kind = k.kind;
      return t;
    }
  }
  if (base == "sysname" && arg.empty()) {
    t.kind = TypeKind::kNVarChar;
    t.length = 128;
    return t;
  }
  if (base == "datetime2") {
    t.kind = TypeKind::kDateTime2;
    t.scale = 7;
    if (!arg.empty()) {
      int sc;
      auto [p, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), sc);
      if (ec != std::errc() || p != arg.data() + arg.size() || sc < 0 || sc > 7) return bad();
      t.scale = static_cast<uint8_t>(sc);
    }
    return t;
  }
  int32_t limit;
  if (base == "nvarchar") {
    t.kind = TypeKind::kNVarChar;
    limit = 4000;
  } else if (base == "nchar") {
    t.kind = TypeKind::kNChar;
    limit = 4000;
    if (arg == "max") return bad();
  } else if (base == "varchar") {
    t.kind = TypeKind::kVarChar;
    limit = 8000;
  } else if (base == "varbinary") {
    t.kind = TypeKind::kVarBinary;
    limit = 8000;
  } else {
    return bad();
  }
  if (arg == "max") {
    t.length = SqlType::kMaxLength;
    return t;
  }
  int32_t n;
  auto [p, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
  if (arg.empty() || ec != std::errc() || p != arg.data() + arg.size() || n < 1 || n > limit) {
    return bad();
  }
  t.length = n;
  return t;
}

std::string FormatSqlType(const SqlType& t) {
  auto len = [&] {
    return t.length == SqlType::kMaxLength ? std::string("max") : std::to_string(t.length);
  };
  switch (t.kind) {
    case TypeKind::kTinyInt:
      return "tinyint";
    case TypeKind::kSmallInt:
      return "smallint";
    case TypeKind::kInt:
      return "int";
    case TypeKind::kBigInt:
      return "bigint";
    case TypeKind::kBit:
      return "bit";
    case TypeKind::kReal:
      return "real";
    case TypeKind::kFloat:
      return "float";
    case TypeKind::kNVarChar:
      return "nvarchar(" + len() + ")";
    case TypeKind::kNChar:
      return "nchar(" + len() + ")";
    case TypeKind::kVarChar:
      return "varchar(" + len() + ")";
    case TypeKind::kVarBinary:
      return "varbinary(" + len() + ")";
    case TypeKind::kDateTime:
      return "datetime";
    case TypeKind::kDateTime2:
      return fmt::format("datetime2({})", t.scale);
    case TypeKind::kSqlVariant:
      return "sql_variant";
    case TypeKind::kXml:
      return "xml";
  }
  return "?";
}

Result<Value> CoerceValue(const Value& v, const SqlType& t) {
  if (IsNull(v)) return v;
  auto mismatch = [&] {
    return Errorf("value {} does not fit a {} column", FormatValue(v), FormatSqlType(t));
  };
  if (IsIntegerKind(t.kind)) {
    int64_t i;
    if (auto* p = std::get_if<int64_t>(&v)) {
      i = *p;
    } else if (auto* d = std::get_if<double>(&v)) {
      if (!std::isfinite(*d) || *d >= 9.2e18 || *d <= -9.2e18) return mismatch();
      i = static_cast<int64_t>(*d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      if (!ParseInt64(*s, i)) return mismatch();
    } else {
      return mismatch();
    }
    int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    switch (t.kind) {
      case TypeKind::kTinyInt:
        lo = 0;
        hi = 255;
        break;
      case TypeKind::kSmallInt:
        lo = -32768;
        hi = 32767;
        break;
      case TypeKind::kInt:
        lo = std::numeric_limits<int32_t>::min();
        hi = std::numeric_limits<int32_t>::max();
        break;
      case TypeKind::kBit:
        return Value(static_cast<int64_t>(i != 0));
      default:
        break;
    }
    if (i < lo || i > hi) return mismatch();
    return Value(i);
  }
  switch (t.kind) {
    case TypeKind::kReal:
    case TypeKind::kFloat: {
      double d;
      if (auto* p = std::get_if<double>(&v)) {
        d = *p;
      } else if (auto* i = std::get_if<int64_t>(&v)) {
        d = static_cast<double>(*i);
      } else if (auto* s = std::get_if<std::string>(&v)) {
        if (!ParseDouble(*s, d)) return mismatch();
      } else {
        return mismatch();
      }
      if (!std::isfinite(d)) return mismatch();
      if (t.kind == TypeKind::kReal) d = static_cast<float>(d);
      return Value(d);
    }
    case TypeKind::kNVarChar:
    case TypeKind::kNChar:
    case TypeKind::kVarChar:
    case TypeKind::kXml: {
      std::string s;
      if (auto* p = std::get_if<std::string>(&v)) {
        s = *p;
      } else if (auto* i = std::get_if<int64_t>(&v)) {
        s = std::to_string(*i);
      } else if (auto* d = std::get_if<double>(&v)) {
        s = FormatDouble(*d);
      } else if (auto* dt = std::get_if<DateTime>(&v)) {
        s = FormatDateTime(*dt);
      } else {
        return mismatch();
      }
      if (t.kind != TypeKind::kXml && t.length != SqlType::kMaxLength) {
        size_t n = t.kind == TypeKind::kVarChar ? Utf8ToCp1252(s).size() : Utf16Units(s);
        if (n > static_cast<size_t>(t.length)) return mismatch();
        // The server pads fixed-length texts with blanks.
        if (t.kind == TypeKind::kNChar) s.append(static_cast<size_t>(t.length) - n, ' ');
      }
      return Value(std::move(s));
    }
    case TypeKind::kVarBinary: {
      Bytes b;
      if (auto* p = std::get_if<Bytes>(&v)) {
        b = *p;
      } else if (auto* s = std::get_if<std::string>(&v)) {
        auto h = ParseHex(*s);
        if (!h) return h.error();
        b = std::move(*h);
      } else {
        return mismatch();
      }
      if (t.length != SqlType::kMaxLength && b.size() > static_cast<size_t>(t.length)) {
        return mismatch();
      }
      return Value(std::move(b));
    }
    case TypeKind::kDateTime:
    case TypeKind::kDateTime2: {
      DateTime dt;
      if (auto* p = std::get_if<DateTime>(&v)) {
        dt = *p;
      } else if (auto* s = std::get_if<std::string>(&v)) {
        auto r = ParseDateTime(*s);
        if (!r) return r.error();
        dt = *r;
      } else {
        return mismatch();
      }
      if (t.kind == TypeKind::kDateTime && dt < DateTimeFromCivil(1753, 1, 1)) return mismatch();
      return Value(dt);
    }
    case TypeKind::kSqlVariant: {
      if (auto* s = std::get_if<std::string>(&v); s && Utf16Units(*s) > 4000) return mismatch();
      if (auto* b = std::get_if<Bytes>(&v); b && b->size() > 8000) return mismatch();
      return v;
    }
    default:
      return mismatch();
  }
}

// ---------------------------------------------------------------------------
// Text encodings.

Bytes Utf8ToUtf16le(std::string_view s) {
  Bytes out;
  out.reserve(s.size() * 2);
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = NextCodePoint(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      PutU16(out, static_cast<uint16_t>(0xD800 + (cp >> 10)));
      PutU16(out, static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      PutU16(out, static_cast<uint16_t>(cp));
    }
  }
  return out;
}

std::string Utf16leToUtf8(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size() / 2);
  size_t n = b.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = b[2 * i] | (b[2 * i + 1] << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      uint32_t lo = b[2 * i + 2] | (b[2 * i + 3] << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendUtf8(out, u);
  }
  if (b.size() % 2) AppendUtf8(out, 0xFFFD);
  return out;
}

Bytes Utf8ToCp1252(std::string_view s) {
  Bytes out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = NextCodePoint(s, i);
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out.push_back(static_cast<uint8_t>(cp));
      continue;
    }
    auto it = std::find(kCp1252High.begin(), kCp1252High.end(), cp);
    out.push_back(
        it == kCp1252High.end() ? '?' : static_cast<uint8_t>(0x80 + (it - kCp1252High.begin())));
  }
  return out;
}

std::string Cp1252ToUtf8(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  for (uint8_t c : b) AppendUtf8(out, c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : c);
  return out;
}

// ---------------------------------------------------------------------------
// Packets.

Result<PacketHeader> ParsePacketHeader(std::span<const uint8_t> b) {
  if (b.size() < kHeaderSize) return ProtocolError("short packet header");
  PacketHeader h;
  h.type = b[0];
  h.status = b[1];
  h.length = static_cast<uint16_t>((b[2] << 8) | b[3]);
  h.spid = static_cast<uint16_t>((b[4] << 8) | b[5]);
  h.packet_id = b[6];
  h.window = b[7];
  if (h.length < kHeaderSize || h.length > kMaxPacketSize) {
    return ProtocolError(fmt::format("bad packet length {}", h.length));
  }
  return h;
}

Result<std::optional<Message>> MessageAssembler::Add(const PacketHeader& h,
                                                     std::span<const uint8_t> payload) {
  if (h.type == kPacketAttention) {
    Message m;
    m.type = kPacketAttention;
    return std::optional<Message>(std::move(m));
  }
  if (in_progress_ && h.type != current_.type) {
    return ProtocolError("packet type changed in the middle of a message");
  }
  if (!in_progress_) {
    current_ = Message();
    current_.type = h.type;
    in_progress_ = true;
  }
  if (current_.payload.size() + payload.size() > max_message_size_) {
    in_progress_ = false;
    return ProtocolError("message too large");
  }
  current_.payload.insert(current_.payload.end(), payload.begin(), payload.end());
  if (h.status & kStatusIgnore) current_.ignore = true;
  if (!(h.status & kStatusEom)) return std::optional<Message>();
  in_progress_ = false;
  return std::optional<Message>(std::move(current_));
}

Bytes FramePackets(uint8_t type, std::span<const uint8_t> payload, size_t packet_size,
                   uint16_t spid) {
  packet_size = std::clamp(packet_size, kMinPacketSize, kMaxPacketSize);
  const size_t chunk = packet_size - kHeaderSize;
  Bytes out;
  out.reserve(payload.size() + (payload.size() / chunk + 1) * kHeaderSize);
  size_t off = 0;
  uint8_t id = 1;
  do {
    size_t n = std::min(chunk, payload.size() - off);
    bool last = off + n == payload.size();
    PutU8(out, type);
    PutU8(out, last ? kStatusEom : 0);
    PutU16BE(out, static_cast<uint16_t>(n + kHeaderSize));
    PutU16BE(out, spid);
    PutU8(out, id++);
    PutU8(out, 0);
    PutBytes(out, payload.subspan(off, n));
    off += n;
  } while (off < payload.size());
  return out;
}

// ---------------------------------------------------------------------------
// PRELOGIN.

Result<PreloginRequest> ParsePrelogin(std::span<const uint8_t> payload) {
  PreloginRequest req;
  Reader r(payload);
  for (int n = 0;; ++n) {
    uint8_t token = r.U8();
    if (!r.ok()) return ProtocolError("truncated PRELOGIN option table");
    if (token == 0xFF) break;
    if (n > 64) return ProtocolError("too many PRELOGIN options");
    uint16_t off = r.U16BE();
    uint16_t len = r.U16BE();
    if (!r.ok() || size_t{off} + len > payload.size()) {
      return ProtocolError("PRELOGIN option outside the packet");
    }
    auto data = payload.subspan(off, len);
    switch (token) {
      case 0x00:
        req.version.assign(data.begin(), data.end());
        break;
      case 0x01:
        if (len >= 1) req.encryption = data[0];
        break;
      case 0x04:
        if (len >= 1) req.mars = data[0];
        break;
      default:
        break;
    }
  }
  return req;
}

Bytes BuildPreloginResponse(uint8_t encryption, uint32_t version_major, uint32_t version_build) {
  Bytes o = {0x00, 0x00, 0x1A, 0x00, 0x06,  // VERSION
             0x01, 0x00, 0x20, 0x00, 0x01,  // ENCRYPTION
             0x02, 0x00, 0x21, 0x00, 0x01,  // INSTOPT
             0x03, 0x00, 0x22, 0x00, 0x00,  // THREADID
             0x04, 0x00, 0x22, 0x00, 0x01,  // MARS
             0xFF};
  PutU8(o, static_cast<uint8_t>(version_major));
  PutU8(o, 0);
  PutU16BE(o, static_cast<uint16_t>(version_build));
  PutU16(o, 0);
  PutU8(o, encryption);
  PutU8(o, 0);  // instance name accepted
  PutU8(o, 0);  // no MARS
  return o;
}

Bytes BuildPreloginRequest(uint8_t encryption) {
  Bytes o = {0x00, 0x00, 0x1A, 0x00, 0x06,  // VERSION
             0x01, 0x00, 0x20, 0x00, 0x01,  // ENCRYPTION
             0x02, 0x00, 0x21, 0x00, 0x01,  // INSTOPT
             0x03, 0x00, 0x22, 0x00, 0x04,  // THREADID
             0x04, 0x00, 0x26, 0x00, 0x01,  // MARS
             0xFF};
  Bytes tail = {0x07, 0x04, 0x00, 0x00, 0x00, 0x00, encryption, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00};
  PutBytes(o, tail);
  return o;
}

// ---------------------------------------------------------------------------
// LOGIN7.

Bytes EncodePassword(std::string_view utf8) {
  Bytes b = Utf8ToUtf16le(utf8);
  for (uint8_t& c : b) c = static_cast<uint8_t>(((c << 4) | (c >> 4)) ^ 0xA5);
  return b;
}

std::string DecodePassword(std::span<const uint8_t> wire) {
  Bytes b(wire.begin(), wire.end());
  for (uint8_t& c : b) {
    c ^= 0xA5;
    c = static_cast<uint8_t>((c << 4) | (c >> 4));
  }
  return Utf16leToUtf8(b);
}

Result<Login7> ParseLogin7(std::span<const uint8_t> payload) {
  Reader r(payload);
  uint32_t length = r.U32();
  if (!r.ok() || payload.size() < 94 || length < 94 || length > payload.size()) {
    return ProtocolError("bad LOGIN7 length");
  }
  auto body = payload.first(length);
  Login7 l;
  l.tds_version = r.U32();
  l.packet_size = r.U32();
  r.Skip(4);  // client program version
  l.client_pid = r.U32();
  r.Skip(4);  // connection id
  l.option_flags1 = r.U8();
  l.option_flags2 = r.U8();
  l.type_flags = r.U8();
  l.option_flags3 = r.U8();
  r.Skip(8);  // time zone, LCID
  std::string* fields[] = {&l.host_name,        &l.user_name,   nullptr /* password */,
                           &l.app_name,         &l.server_name, nullptr /* extension */,
                           &l.client_interface, &l.language,    &l.database};
  for (int i = 0; i < 9; ++i) {
    uint16_t off = r.U16();
    uint16_t chars = r.U16();
    if (!r.ok()) return ProtocolError("truncated LOGIN7");
    if (i == 5) continue;  // the extension slot holds an offset, not a text
    if (size_t{off} + 2 * size_t{chars} > body.size()) {
      return ProtocolError("LOGIN7 field outside the message");
    }
    auto data = body.subspan(off, 2 * size_t{chars});
    if (i == 2) {
      l.password = DecodePassword(data);
    } else {
      *fields[i] = Utf16leToUtf8(data);
    }
  }
  return l;
}

Bytes BuildLogin7(const Login7& l) {
  Bytes fixed;
  PutU32(fixed, 0);  // length, filled below
  PutU32(fixed, l.tds_version);
  PutU32(fixed, l.packet_size);
  PutU32(fixed, 0x07000000);
  PutU32(fixed, l.client_pid);
  PutU32(fixed, 0);
  PutU8(fixed, l.option_flags1);
  PutU8(fixed, l.option_flags2);
  PutU8(fixed, l.type_flags);
  PutU8(fixed, l.option_flags3);
  PutU32(fixed, 0);
  PutU32(fixed, 0x0409);
  Bytes data;
  const std::string* texts[] = {&l.host_name,        &l.user_name,   &l.password,
                                &l.app_name,         &l.server_name, nullptr,
                                &l.client_interface, &l.language,    &l.database};
  for (int i = 0; i < 9; ++i) {
    Bytes enc;
    if (texts[i] != nullptr) enc = i == 2 ? EncodePassword(*texts[i]) : Utf8ToUtf16le(*texts[i]);
    PutU16(fixed, static_cast<uint16_t>(94 + data.size()));
    PutU16(fixed, static_cast<uint16_t>(enc.size() / 2));
    PutBytes(data, enc);
  }
  for (int i = 0; i < 6; ++i) PutU8(fixed, 0);  // client id
  for (int i = 0; i < 3; ++i) {                 // SSPI, attach file, change password
    PutU16(fixed, static_cast<uint16_t>(94 + data.size()));
    PutU16(fixed, 0);
  }
  PutU32(fixed, 0);
  PutBytes(fixed, data);
  uint32_t len = static_cast<uint32_t>(fixed.size());
  for (int i = 0; i < 4; ++i) fixed[i] = static_cast<uint8_t>(len >> (8 * i));
  return fixed;
}

// ---------------------------------------------------------------------------
// Requests.

Result<std::string> ParseSqlBatch(std::span<const uint8_t> payload) {
  Reader r(payload);
  ZV_RETURN_IF_ERROR(CheckAllHeaders(r));
  if (r.remaining() % 2 != 0) return ProtocolError("odd length of a batch text");
  return Utf16leToUtf8(r.Take(r.remaining()));
}

Result<std::vector<RpcRequest>> ParseRpc(std::span<const uint8_t> payload) {
  Reader r(payload);
  ZV_RETURN_IF_ERROR(CheckAllHeaders(r));
  std::vector<RpcRequest> calls;
  while (true) {
    RpcRequest call;
    uint16_t name_len = r.U16();
    if (!r.ok()) return ProtocolError("truncated RPC request");
    if (name_len == 0xFFFF) {
      call.proc_id = r.U16();
      switch (call.proc_id) {
        case 1:
          call.proc_name = "sp_cursor";
          break;
        case 2:
          call.proc_name = "sp_cursoropen";
          break;
        case 3:
          call.proc_name = "sp_cursorprepare";
          break;
        case 4:
          call.proc_name = "sp_cursorexecute";
          break;
        case 5:
          call.proc_name = "sp_cursorprepexec";
          break;
        case 6:
          call.proc_name = "sp_cursorunprepare";
          break;
        case 7:
          call.proc_name = "sp_cursorfetch";
          break;
        case 8:
          call.proc_name = "sp_cursoroption";
          break;
        case 9:
          call.proc_name = "sp_cursorclose";
          break;
        case kProcExecuteSql:
          call.proc_name = "sp_executesql";
          break;
        case kProcPrepare:
          call.proc_name = "sp_prepare";
          break;
        case kProcExecute:
          call.proc_name = "sp_execute";
          break;
        case kProcPrepExec:
          call.proc_name = "sp_prepexec";
          break;
        case 14:
          call.proc_name = "sp_prepexecrpc";
          break;
        case kProcUnprepare:
          call.proc_name = "sp_unprepare";
          break;
        default:
          return ProtocolError(fmt::format("unknown procedure id {}", call.proc_id));
      }
    } else {
      call.proc_name = Utf16leToUtf8(r.Take(2 * size_t{name_len}));
    }
    call.option_flags = r.U16();
    if (!r.ok()) return ProtocolError("truncated RPC request");
    bool more = false;
    while (!r.AtEnd()) {
      Reader peek = r;
      uint8_t next = peek.U8();
      if (next == 0xFF || next == 0x80 || next == 0xFE) {  // batch separators
        r.Skip(1);
        more = true;
        break;
      }
      if (call.params.size() >= 2100) return ProtocolError("too many RPC parameters");
      RpcParam p;
      p.name = r.BVarchar();
      p.status = r.U8();
      if (!r.ok()) return ProtocolError("truncated RPC parameter");
      auto w = ReadTypeInfo(r);
      if (!w) return w.error();
      p.wire_type = w->type;
      auto v = ReadWireValue(r, *w, false);
      if (!v) return v.error();
      p.value = std::move(*v);
      call.params.push_back(std::move(p));
    }
    calls.push_back(std::move(call));
    if (!more) break;
    if (r.AtEnd()) break;
  }
  return calls;
}

namespace {
Bytes AllHeaders() {
  Bytes o;
  PutU32(o, 22);
  PutU32(o, 18);
  PutU16(o, 2);  // transaction descriptor
  PutU64(o, 0);
  PutU32(o, 1);
  return o;
}
}  // namespace

Bytes BuildSqlBatch(std::string_view text) {
  Bytes o = AllHeaders();
  PutBytes(o, Utf8ToUtf16le(text));
  return o;
}

Bytes BuildRpc(uint16_t proc_id, const std::vector<Value>& params) {
  Bytes o = AllHeaders();
  PutU16(o, 0xFFFF);
  PutU16(o, proc_id);
  PutU16(o, 0);
  for (const Value& v : params) {
    PutU8(o, 0);  // no name
    PutU8(o, 0);  // input
    if (auto* i = std::get_if<int64_t>(&v)) {
      PutU8(o, 0x26);
      PutU8(o, 8);
      PutU8(o, 8);
      PutU64(o, static_cast<uint64_t>(*i));
    } else if (auto* b = std::get_if<Bytes>(&v)) {
      PutU8(o, 0xA5);
      PutU16(o, 8000);
      PutU16(o, static_cast<uint16_t>(b->size()));
      PutBytes(o, *b);
    } else {
      std::string s = std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "";
      Bytes u = Utf8ToUtf16le(s);
      PutU8(o, 0x63);  // NTEXT, as FreeTDS sends statement texts
      PutU32(o, 0x7FFFFFFF);
      PutBytes(o, kCollation);
      if (IsNull(v)) {
        PutU32(o, 0xFFFFFFFF);
      } else {
        PutU32(o, static_cast<uint32_t>(u.size()));
        PutBytes(o, u);
      }
    }
  }
  return o;
}

// ---------------------------------------------------------------------------
// Reply tokens.

void AppendTypeInfo(Bytes& o, const SqlType& t) {
  auto maxlen = [&](int32_t n) {
    PutU16(o, t.length == SqlType::kMaxLength ? 0xFFFF : static_cast<uint16_t>(n));
  };
  switch (t.kind) {
    case TypeKind::kTinyInt:
      PutU8(o, 0x26);
      PutU8(o, 1);
      break;
    case TypeKind::kSmallInt:
      PutU8(o, 0x26);
      PutU8(o, 2);
      break;
    case TypeKind::kInt:
      PutU8(o, 0x26);
      PutU8(o, 4);
      break;
    case TypeKind::kBigInt:
      PutU8(o, 0x26);
      PutU8(o, 8);
      break;
    case TypeKind::kBit:
      PutU8(o, 0x68);
      PutU8(o, 1);
      break;
    case TypeKind::kReal:
      PutU8(o, 0x6D);
      PutU8(o, 4);
      break;
    case TypeKind::kFloat:
      PutU8(o, 0x6D);
      PutU8(o, 8);
      break;
    case TypeKind::kNVarChar:
      PutU8(o, 0xE7);
      maxlen(t.length * 2);
      PutBytes(o, kCollation);
      break;
    case TypeKind::kNChar:
      PutU8(o, 0xEF);
      maxlen(t.length * 2);
      PutBytes(o, kCollation);
      break;
    case TypeKind::kVarChar:
      PutU8(o, 0xA7);
      maxlen(t.length);
      PutBytes(o, kCollation);
      break;
    case TypeKind::kVarBinary:
      PutU8(o, 0xA5);
      maxlen(t.length);
      break;
    case TypeKind::kDateTime:
      PutU8(o, 0x6F);
      PutU8(o, 8);
      break;
    case TypeKind::kDateTime2:
      PutU8(o, 0x2A);
      PutU8(o, t.scale);
      break;
    case TypeKind::kSqlVariant:
      PutU8(o, 0x62);
      PutU32(o, 8016);
      break;
    case TypeKind::kXml:
      PutU8(o, 0xF1);
      PutU8(o, 0);
      break;
  }
}

namespace {

constexpr size_t kPlpChunk = 8000;

void PutPlp(Bytes& o, std::span<const uint8_t> data) {
  PutU64(o, data.size());
  for (size_t off = 0; off < data.size(); off += kPlpChunk) {
    size_t n = std::min(kPlpChunk, data.size() - off);
    PutU32(o, static_cast<uint32_t>(n));
    PutBytes(o, data.subspan(off, n));
  }
  PutU32(o, 0);
}

void PutDateTime8(Bytes& o, DateTime t) {
  int64_t days = t.ticks / kTicksPerDay;
  int64_t rest = t.ticks % kTicksPerDay;
  int64_t th = (rest * 300 + kTicksPerSecond / 2) / kTicksPerSecond;
  if (th >= 300 * 86400) {
    ++days;
    th = 0;
  }
  PutU32(o, static_cast<uint32_t>(static_cast<int32_t>(days - kDaysTo1900)));
  PutU32(o, static_cast<uint32_t>(th));
}

void PutDateTime2(Bytes& o, DateTime t, uint8_t scale) {
  int64_t days = t.ticks / kTicksPerDay;
  int64_t rest = t.ticks % kTicksPerDay;
  PutUN(o, static_cast<uint64_t>(rest / Pow10(7 - scale)), TimeBytes(scale));
  PutUN(o, static_cast<uint64_t>(days), 3);
}

// The value of a sql_variant: its base type follows the value's kind.
Status PutVariant(Bytes& o, const Value& v) {
  Bytes body;
  if (auto* i = std::get_if<int64_t>(&v)) {
    if (*i >= std::numeric_limits<int32_t>::min() && *i <= std::numeric_limits<int32_t>::max()) {
      body = {0x38, 0};
      PutU32(body, static_cast<uint32_t>(*i));
    } else {
      body = {0x7F, 0};
      PutU64(body, static_cast<uint64_t>(*i));
    }
  } else if (auto* d = std::get_if<double>(&v)) {
    body = {0x3E, 0};
    PutU64(body, std::bit_cast<uint64_t>(*d));
  } else if (auto* s = std::get_if<std::string>(&v)) {
    Bytes u = Utf8ToUtf16le(*s);
    if (u.size() > 8000) return Errorf("sql_variant text longer than 4000 characters");
    body = {0xE7, 7};
    PutBytes(body, kCollation);
    PutU16(body, 8000);
    PutBytes(body, u);
  } else if (auto* b = std::get_if<Bytes>(&v)) {
    if (b->size() > 8000) return Errorf("sql_variant binary longer than 8000 bytes");
    body = {0xA5, 2};
    PutU16(body, 8000);
    PutBytes(body, *b);
  } else if (auto* t = std::get_if<DateTime>(&v)) {
    body = {0x3D, 0};
    PutDateTime8(body, *t);
  }
  PutU32(o, static_cast<uint32_t>(body.size()));
  PutBytes(o, body);
  return Status::Ok();
}

}  // namespace

Status AppendValue(Bytes& o, const SqlType& t, const Value& v) {
  const bool null = IsNull(v);
  const bool max = t.length == SqlType::kMaxLength;
  auto wrong = [&] {
    return Errorf("value {} does not fit a {} column", FormatValue(v), FormatSqlType(t));
  };
  switch (t.kind) {
    case TypeKind::kTinyInt:
    case TypeKind::kSmallInt:
    case TypeKind::kInt:
    case TypeKind::kBigInt:
    case TypeKind::kBit: {
      size_t n = t.kind == TypeKind::kTinyInt || t.kind == TypeKind::kBit ? 1
                 : t.kind == TypeKind::kSmallInt                          ? 2
                 : t.kind == TypeKind::kInt                               ? 4
                                                                          : 8;
      if (null) {
        PutU8(o, 0);
        return Status::Ok();
      }
      auto* i = std::get_if<int64_t>(&v);
      if (i == nullptr) return wrong();
      PutU8(o, static_cast<uint8_t>(n));
      PutUN(o, static_cast<uint64_t>(*i), n);
      return Status::Ok();
    }
    case TypeKind::kReal:
    case TypeKind::kFloat: {
      if (null) {
        PutU8(o, 0);
        return Status::Ok();
      }
      auto* d = std::get_if<double>(&v);
      if (d == nullptr) return wrong();
      if (t.kind == TypeKind::kReal) {
        PutU8(o, 4);
        PutU32(o, std::bit_cast<uint32_t>(static_cast<float>(*d)));
      } else {
        PutU8(o, 8);
        PutU64(o, std::bit_cast<uint64_t>(*d));
      }
      return Status::Ok();
    }
    case TypeKind::kNVarChar:
    case TypeKind::kNChar:
    case TypeKind::kVarChar:
    case TypeKind::kXml: {
      if (null) {
        if (max || t.kind == TypeKind::kXml) {
          PutU64(o, ~uint64_t{0});
        } else {
          PutU16(o, 0xFFFF);
        }
        return Status::Ok();
      }
      auto* s = std::get_if<std::string>(&v);
      if (s == nullptr) return wrong();
      Bytes enc = t.kind == TypeKind::kVarChar ? Utf8ToCp1252(*s) : Utf8ToUtf16le(*s);
      if (max || t.kind == TypeKind::kXml) {
        PutPlp(o, enc);
      } else {
        size_t limit = t.kind == TypeKind::kVarChar ? size_t(t.length) : 2 * size_t(t.length);
        if (enc.size() > limit) return wrong();
        PutU16(o, static_cast<uint16_t>(enc.size()));
        PutBytes(o, enc);
      }
      return Status::Ok();
    }
    case TypeKind::kVarBinary: {
      if (null) {
        if (max) {
          PutU64(o, ~uint64_t{0});
        } else {
          PutU16(o, 0xFFFF);
        }
        return Status::Ok();
      }
      auto* b = std::get_if<Bytes>(&v);
      if (b == nullptr) return wrong();
      if (max) {
        PutPlp(o, *b);
      } else {
        if (b->size() > size_t(t.length)) return wrong();
        PutU16(o, static_cast<uint16_t>(b->size()));
        PutBytes(o, *b);
      }
      return Status::Ok();
    }
    case TypeKind::kDateTime:
    case TypeKind::kDateTime2: {
      if (null) {
        PutU8(o, 0);
        return Status::Ok();
      }
      auto* dt = std::get_if<DateTime>(&v);
      if (dt == nullptr || dt->ticks < 0 || dt->ticks > kMaxTicks) return wrong();
      if (t.kind == TypeKind::kDateTime) {
        if (*dt < DateTimeFromCivil(1753, 1, 1)) return wrong();
        PutU8(o, 8);
        PutDateTime8(o, *dt);
      } else {
        PutU8(o, static_cast<uint8_t>(3 + TimeBytes(t.scale)));
        PutDateTime2(o, *dt, t.scale);
      }
      return Status::Ok();
    }
    case TypeKind::kSqlVariant:
      if (null) {
        PutU32(o, 0);
        return Status::Ok();
      }
      return PutVariant(o, v);
  }
  return wrong();
}

void TokenWriter::EnvChange(uint8_t type, std::string_view new_value, std::string_view old_value) {
  PutU8(out_, 0xE3);
  size_t at = StartLength(out_);
  PutU8(out_, type);
  PutBVarchar(out_, new_value);
  PutBVarchar(out_, old_value);
  FinishLength(out_, at);
}

void TokenWriter::EnvChangeCollation() {
  PutU8(out_, 0xE3);
  size_t at = StartLength(out_);
  PutU8(out_, 7);
  PutU8(out_, 5);
  PutBytes(out_, kCollation);
  PutU8(out_, 0);
  FinishLength(out_, at);
}

void TokenWriter::Message(uint8_t token, const ServerMessage& m) {
  PutU8(out_, token);
  size_t at = StartLength(out_);
  PutU32(out_, static_cast<uint32_t>(m.number));
  PutU8(out_, m.state);
  PutU8(out_, m.severity);
  PutUsVarchar(out_, m.text);
  PutBVarchar(out_, m.server_name);
  PutBVarchar(out_, m.proc_name);
  PutU32(out_, static_cast<uint32_t>(m.line));
  FinishLength(out_, at);
}

void TokenWriter::LoginAck(std::string_view program, uint8_t major, uint8_t minor, uint16_t build) {
  PutU8(out_, 0xAD);
  size_t at = StartLength(out_);
  PutU8(out_, 1);
  PutBytes(out_, std::array<uint8_t, 4>{0x74, 0x00, 0x00, 0x04});
  PutBVarchar(out_, program);
  PutU8(out_, major);
  PutU8(out_, minor);
  PutU8(out_, static_cast<uint8_t>(build >> 8));
  PutU8(out_, static_cast<uint8_t>(build));
  FinishLength(out_, at);
}

void TokenWriter::DoneToken(uint8_t token, uint16_t status, uint16_t cur_cmd, uint64_t rows) {
  PutU8(out_, token);
  PutU16(out_, status);
  PutU16(out_, cur_cmd);
  PutU64(out_, rows);
}

void TokenWriter::ColMetadata(const std::vector<Column>& columns) {
  PutU8(out_, 0x81);
  PutU16(out_, static_cast<uint16_t>(columns.size()));
  for (const Column& c : columns) {
    PutU32(out_, 0);                             // user type
    PutU16(out_, c.nullable ? 0x0001 : 0x0000);  // flags
    AppendTypeInfo(out_, c.type);
    PutBVarchar(out_, c.name);
  }
}

Status TokenWriter::Row(const std::vector<Column>& columns, const std::vector<Value>& values) {
  if (values.size() != columns.size()) {
    return Errorf("row has {} values for {} columns", values.size(), columns.size());
  }
  bool any_null = std::any_of(values.begin(), values.end(), IsNull);
  Bytes row;
  if (any_null) {
    PutU8(row, 0xD2);
    Bytes bitmap((columns.size() + 7) / 8, 0);
    for (size_t i = 0; i < values.size(); ++i) {
      if (IsNull(values[i])) bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    PutBytes(row, bitmap);
  } else {
    PutU8(row, 0xD1);
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (any_null && IsNull(values[i])) continue;
    ZV_RETURN_IF_ERROR(AppendValue(row, columns[i].type, values[i]));
  }
  PutBytes(out_, row);
  return Status::Ok();
}

void TokenWriter::ReturnStatus(int32_t status) {
  PutU8(out_, 0x79);
  PutU32(out_, static_cast<uint32_t>(status));
}

Status TokenWriter::ReturnValue(uint16_t ordinal, std::string_view name, const SqlType& type,
                                const Value& v) {
  Bytes o;
  PutU8(o, 0xAC);
  PutU16(o, ordinal);
  PutBVarchar(o, name);
  PutU8(o, 0x01);
  PutU32(o, 0);
  PutU16(o, 0x0001);
  AppendTypeInfo(o, type);
  ZV_RETURN_IF_ERROR(AppendValue(o, type, v));
  PutBytes(out_, o);
  return Status::Ok();
}

// ---------------------------------------------------------------------------
// Decoding replies (tests).

Result<std::vector<DecodedToken>> DecodeTokens(std::span<const uint8_t> stream) {
  std::vector<DecodedToken> out;
  std::vector<WireType> types;
  Reader r(stream);
  while (!r.AtEnd()) {
    DecodedToken t;
    t.token = r.U8();
    switch (t.token) {
      case 0x81: {
        uint16_t n = r.U16();
        types.clear();
        for (uint16_t i = 0; i < n && n != 0xFFFF; ++i) {
          r.Skip(4);
          uint16_t flags = r.U16();
          auto w = ReadTypeInfo(r);
          if (!w) return w.error();
          if (IsTextLongLen(w->type)) {
            uint8_t parts = r.U8();
            for (uint8_t p = 0; p < parts; ++p) (void)r.UsVarchar();
          }
          Column c;
          c.name = r.BVarchar();
          c.nullable = flags & 1;
          auto st = SqlTypeFromWire(*w);
          if (st) c.type = *st;
          types.push_back(*w);
          t.columns.push_back(std::move(c));
        }
        break;
      }
      case 0xD1:
      case 0xD2: {
        Bytes bitmap;
        if (t.token == 0xD2) {
          auto b = r.Take((types.size() + 7) / 8);
          bitmap.assign(b.begin(), b.end());
        }
        for (size_t i = 0; i < types.size(); ++i) {
          if (t.token == 0xD2 && (bitmap.size() > i / 8) && (bitmap[i / 8] >> (i % 8)) & 1) {
            t.row.emplace_back();
            continue;
          }
          auto v = ReadWireValue(r, types[i], true);
          if (!v) return v.error();
          t.row.push_back(std::move(*v));
        }
        break;
      }
      case 0xFD:
      case 0xFE:
      case 0xFF:
        t.status = r.U16();
        r.Skip(2);
        t.row_count = r.U64();
        break;
      case 0x79:
        t.return_status = static_cast<int32_t>(r.U32());
        break;
      case 0xAC: {
        r.Skip(2);
        (void)r.BVarchar();
        r.Skip(1 + 4 + 2);
        auto w = ReadTypeInfo(r);
        if (!w) return w.error();
        auto v = ReadWireValue(r, *w, false);
        if (!v) return v.error();
        t.row.push_back(std::move(*v));
        break;
      }
      case 0xAA:
      case 0xAB: {
        uint16_t len = r.U16();
        Reader m(r.Take(len));
        t.message.number = static_cast<int32_t>(m.U32());
        t.message.state = m.U8();
        t.message.severity = m.U8();
        t.message.text = m.UsVarchar();
        t.message.server_name = m.BVarchar();
        t.message.proc_name = m.BVarchar();
        t.message.line = static_cast<int32_t>(m.U32());
        if (!m.ok()) return ProtocolError("truncated message token");
        break;
      }
      case 0xE3: {
        uint16_t len = r.U16();
        Reader e(r.Take(len));
        t.env_type = e.U8();
        if (t.env_type == 1 || t.env_type == 2 || t.env_type == 4) t.env_value = e.BVarchar();
        break;
      }
      case 0xAD:
      case 0xA9:
      case 0xAE:
        r.Skip(r.U16());
        break;
      default:
        return ProtocolError(fmt::format("unknown token 0x{:02X}", t.token));
    }
    if (!r.ok()) return ProtocolError("truncated token stream");
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace zv::mssqlsim

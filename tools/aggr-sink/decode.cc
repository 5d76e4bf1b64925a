/*
 * Decodes telemetry observations from datagrams that hold either one binary frame or
 * newline-separated text lines, and cuts a byte stream into frames. DecodeDatagram picks the
 * format from the first bytes, then passes the whole datagram to DecodeFrame or each line to
 * DecodePlainLine. A frame is a 16-byte big-endian header (total length, record count, host,
 * timestamp) followed by records of an 8-byte double, a type byte, a name-length byte and the
 * name. FrameSplitter buffers stream bytes and hands out frames by their length prefix.
 */
#include "aggr-sink/decode.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/gofmt.h"

namespace zv::aggrsink {
namespace {

constexpr size_t kHeaderLen = 16;
constexpr size_t kRecordOverhead = 10;
// Bad input is quoted into error texts only this far.
constexpr size_t kQuoteLimit = 80;

// The caller keeps pos + n within b and n at most 8; bytes 0x01 0x02 give 258.
uint64_t ReadBE(std::string_view b, size_t pos, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b[pos + i]);
  return v;
}

std::string Excerpt(std::string_view s) {
  if (s.size() <= kQuoteLimit) return Quote(s);
  return Quote(s.substr(0, kQuoteLimit)) + "...";
}

Error Bad(std::string msg) { return Error("aggrsink.DecodeError", std::move(msg)); }

// from_chars must consume the whole text, so "1.5x", a leading '+' or surrounding spaces are
// rejected.
std::optional<double> ParseDecimal(std::string_view text) {
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "+Inf") return std::numeric_limits<double>::infinity();
  if (text == "-Inf") return -std::numeric_limits<double>::infinity();
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// A timer's microseconds back in nanoseconds. The decimal point is moved in
// the text rather than multiplying, so a value written from whole
// nanoseconds comes back exactly.
std::optional<double> ParseMicros(std::string_view text) {
  if (text == "NaN" || text == "+Inf" || text == "-Inf") return ParseDecimal(text);
  // An exponent cannot take a second "e3" suffix, so the value is multiplied instead: "1.5e2"
  // gives 150000.
  if (text.find_first_of("eE") != std::string_view::npos) {
    auto v = ParseDecimal(text);
    if (v) *v *= 1000;
    return v;
  }
  if (text.empty() || text.size() > 400) return std::nullopt;
  std::string scaled(text);
  // "1.234" becomes "1.234e3", parsed straight to 1234.
  scaled += "e3";
  return ParseDecimal(scaled);
}

}  // namespace

// Records are appended to out; on any error out is cut back to its size at entry, so a frame adds
// all its records or none.
Status DecodeFrame(std::string_view frame, std::vector<Observation>& out) {
  if (frame.size() < kHeaderLen) {
    return Bad(fmt::format("frame of {} bytes is shorter than its {}-byte header", frame.size(),
                           kHeaderLen));
  }
  // The field is 16 bits, so frames over 65535 bytes always fail here.
  const size_t length = ReadBE(frame, 0, 2);
  if (length != frame.size()) {
    return Bad(
        fmt::format("frame length field says {} bytes, the frame has {}", length, frame.size()));
  }
  const size_t count = ReadBE(frame, 2, 2);
  const uint64_t host = ReadBE(frame, 4, 8);
  const telemetry::Ts ts(static_cast<uint32_t>(ReadBE(frame, 12, 4)));
  const size_t first = out.size();
  size_t pos = kHeaderLen;
  for (size_t i = 0; i < count; ++i) {
    // pos never exceeds frame.size(), as each advance is checked first, so this subtraction cannot
    // wrap.
    if (frame.size() - pos < kRecordOverhead) {
      out.resize(first);
      return Bad(fmt::format("record {} of {} runs past the end of the {}-byte frame", i + 1, count,
                             frame.size()));
    }
    Observation o;
    o.Host = host;
    o.Timestamp = ts;
    // The eight bytes are taken as the bit pattern of a double, not as an integer value.
    o.Value = std::bit_cast<double>(ReadBE(frame, pos, 8));
    o.Type = static_cast<uint8_t>(frame[pos + 8]);
    const size_t name_len = static_cast<uint8_t>(frame[pos + 9]);
    pos += kRecordOverhead;
    if (!telemetry::IsMetricType(o.Type)) {
      out.resize(first);
      return Bad(
          fmt::format("record {} of {} has the unknown type code 0x{:02x}", i + 1, count, o.Type));
    }
    if (frame.size() - pos < name_len) {
      out.resize(first);
      return Bad(fmt::format("the name of record {} of {} runs past the end of the {}-byte frame",
                             i + 1, count, frame.size()));
    }
    o.Name.assign(frame.substr(pos, name_len));
    pos += name_len;
    out.push_back(std::move(o));
  }
  // Bytes after the last record are rejected; a 16-byte frame with count 0 decodes to nothing.
  if (pos != frame.size()) {
    out.resize(first);
    return Bad(
        fmt::format("{} bytes left after the {} records of the frame", frame.size() - pos, count));
  }
  return Status::Ok();
}

// Fields are "[host] name value type" separated by single spaces; two spaces in a row make an
// empty field, which is rejected.
Result<Observation> DecodePlainLine(std::string_view line, telemetry::Ts received) {
  std::string_view fields[5];
  size_t n = 0;
  for (size_t start = 0;;) {
    size_t sp = line.find(' ', start);
    // Checked before storing, so a sixth field is refused without writing past the array.
    if (n == 5) return Bad(fmt::format("plain line with too many fields: {}", Excerpt(line)));
    fields[n++] = line.substr(start, sp == std::string_view::npos ? sp : sp - start);
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (n != 3 && n != 4) {
    return Bad(fmt::format("plain line with {} fields, want 3 or 4: {}", n, Excerpt(line)));
  }
  for (size_t i = 0; i < n; ++i) {
    if (fields[i].empty())
      return Bad(fmt::format("plain line with an empty field: {}", Excerpt(line)));
  }
  Observation o;
  o.Timestamp = received;
  size_t f = 0;
  if (n == 4) {
    const std::string_view h = fields[f++];
    auto res = std::from_chars(h.data(), h.data() + h.size(), o.Host);
    if (res.ec != std::errc() || res.ptr != h.data() + h.size()) {
      return Bad(fmt::format("plain line with a bad host {}: {}", Excerpt(h), Excerpt(line)));
    }
  }
  o.Name.assign(fields[f++]);
  const std::string_view value = fields[f++];
  const std::string_view type = fields[f++];
  if (type.size() != 1 || !telemetry::IsMetricType(static_cast<uint8_t>(type[0]))) {
    return Bad(fmt::format("plain line with an unknown type {}: {}", Excerpt(type), Excerpt(line)));
  }
  o.Type = static_cast<uint8_t>(type[0]);
  std::optional<double> v;
  // Timer values need "us" after at least one character: "12.5us" gives 12500.
  if (o.Type == telemetry::TypeTimer) {
    if (value.size() > 2 && value.ends_with("us"))
      v = ParseMicros(value.substr(0, value.size() - 2));
  } else {
    v = ParseDecimal(value);
  }
  if (!v) {
    return Bad(fmt::format("plain line with a bad value {}: {}", Excerpt(value), Excerpt(line)));
  }
  o.Value = *v;
  return o;
}

DatagramResult DecodeDatagram(std::string_view data, telemetry::Ts received,
                              std::vector<Observation>& out) {
  DatagramResult r;
  if (data.empty()) return r;
  // A frame starts with its own length; text starts with a printable byte.
  if ((data.size() >= 2 && ReadBE(data, 0, 2) == data.size()) ||
      static_cast<uint8_t>(data[0]) < 0x20) {
    r.binary = true;
    Status s = DecodeFrame(data, out);
    // A bad frame adds one error and no observations.
    if (!s.ok()) r.errors.push_back(s.error().message());
    return r;
  }
  for (size_t start = 0; start < data.size();) {
    size_t nl = data.find('\n', start);
    std::string_view line =
        data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? data.size() : nl + 1;
    // Empty lines from "\n\n" or a final newline are skipped; a bad line adds one error while the
    // other lines still decode.
    if (line.empty()) continue;
    auto o = DecodePlainLine(line, received);
    if (o.has_value()) {
      out.push_back(std::move(o).value());
    } else {
      r.errors.push_back(o.error().message());
    }
  }
  return r;
}

void FrameSplitter::Append(std::string_view bytes) {
  // Dropping consumed bytes moves the buffer, so views returned earlier by Next are no longer
  // valid.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

Result<std::optional<std::string_view>> FrameSplitter::Next() {
  if (Pending() < 2) return std::optional<std::string_view>();
  const size_t length = ReadBE(buf_, pos_, 2);
  // pos_ is not advanced here, so later calls keep returning this same error.
  if (length < kHeaderLen) {
    return Bad(fmt::format("impossible frame length {} on the stream", length));
  }
  if (Pending() < length) return std::optional<std::string_view>();
  // The view points into buf_ and is valid only until the next Append.
  std::string_view frame(buf_.data() + pos_, length);
  pos_ += length;
  return std::optional<std::string_view>(frame);
}

}  // namespace zv::aggrsink

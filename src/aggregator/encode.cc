/*
 * Turns observations into the two wire encodings: text lines built with a positional decimal
 * writer, and big-endian binary frames built in two passes over the observations, one to size the
 * frame and one to write it.
 */
#include "aggregator/encode.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/panic.h"

namespace zv::aggregator {
namespace {

// The type byte is appended straight after the text with no separator.
[[noreturn]] void UnknownType(uint8_t type) {
  RaisePanic(std::string("unimplemented type") + static_cast<char>(type));
}

// Appends the shortest decimal that reads back as v, positionally (no
// exponent): 1e21 is a 1 and 21 zeros, 1e-7 is 0.0000001.
void AppendPositional(double v, std::string& buf) {
  if (std::isnan(v)) {
    buf += "NaN";
    return;
  }
  if (std::isinf(v)) {
    buf += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The sign is written before the zero check, so -0.0 becomes "-0"; NaN is handled earlier and
  // never gets a sign.
  if (std::signbit(v)) buf.push_back('-');
  if (v == 0) {
    buf.push_back('0');
    return;
  }
  // The shortest round-trip digits come from the scientific form; laying
  // them out ourselves pads with zeros instead of printing the exact binary
  // value of large numbers.
  char sci[32];
  // to_chars with no precision gives the shortest round-trip digits; for 12.25 it yields
  // "1.225e+01", so digits is "1225", exp 1 and point 2, giving "12.25".
  auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific);
  char digits[24];
  size_t nd = 0;
  const char* p = sci;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  int exp = 0;
  // from_chars does not accept a leading '+', so it is stepped over; a '-' is kept and parsed.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp);
  const int point = exp + 1;  // digits before the decimal point
  // For 1e-7 the exponent is -7 and point -6: "0.", six zeros, then "1". For 1e21 point is 22,
  // past the one digit, so 21 zeros follow it.
  if (point <= 0) {
    buf += "0.";
    buf.append(static_cast<size_t>(-point), '0');
    buf.append(digits, nd);
  } else if (static_cast<size_t>(point) >= nd) {
    buf.append(digits, nd);
    buf.append(static_cast<size_t>(point) - nd, '0');
  } else {
    buf.append(digits, static_cast<size_t>(point));
    buf.push_back('.');
    buf.append(digits + point, nd - static_cast<size_t>(point));
  }
}

uint8_t* appendUint16be(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}

uint8_t* appendUint32be(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  return p;
}

uint8_t* appendUint64be(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  return p;
}

}  // namespace

void AppendPlainValue(double value, uint8_t type, std::string& buf) {
  switch (type) {
    case telemetry::TypeCount:
    case telemetry::TypeDerive:
    case telemetry::TypeGauge:
      AppendPositional(value, buf);
      return;
    case telemetry::TypeTimer:
      AppendPositional(value / 1000, buf);
      buf += "us";
      return;
    default:
      UnknownType(type);
  }
}

void encodeObservation(const telemetry::Observation& o, std::string& buf) {
  if (!telemetry::IsMetricType(o.Type)) UnknownType(o.Type);
  if (o.Host != 0) {
    char num[24];
    auto res = std::to_chars(num, num + sizeof num, o.Host);
    buf.append(num, res.ptr);
    buf.push_back(' ');
  }
  buf += o.Name;
  buf.push_back(' ');
  AppendPlainValue(o.Value, o.Type, buf);
  buf.push_back(' ');
  buf.push_back(static_cast<char>(o.Type));
}

BinbufResult encodeObservationsBinbuf(std::span<const telemetry::Observation> observations,
                                      std::span<uint8_t> buf) {
  // Capping at kMaxFrameLen keeps total within the u16 length field written below.
  const size_t capacity = std::min(buf.size(), kMaxFrameLen);
  BinbufResult r;
  size_t total = kFrameHeaderLen;
  const telemetry::Observation* first = nullptr;
  for (const auto& o : observations) {
    if (o.Name.size() > kMaxNameLen) {
      ++r.taken;  // a record cannot carry it: leave it out rather than corrupt the frame
      continue;
    }
    const size_t rec = kRecordOverhead + o.Name.size();
    // The first observation that does not fit ends the scan untaken, so the caller starts its next
    // frame with it; over-long names before it still count in taken.
    if (total + rec > capacity) break;
    total += rec;
    ++r.taken;
    ++r.records;
    if (first == nullptr) first = &o;
  }
  if (r.records == 0) return r;

  uint8_t* p = buf.data();
  p = appendUint16be(p, static_cast<uint16_t>(total));
  p = appendUint16be(p, static_cast<uint16_t>(r.records));
  p = appendUint64be(p, first->Host);
  p = appendUint32be(p, first->Timestamp.seconds());
  for (const auto& o : observations.first(r.taken)) {
    // The same length test as the sizing pass, so exactly r.records records follow the header and
    // their sizes add up to total.
    if (o.Name.size() > kMaxNameLen) continue;
    p = appendUint64be(p, std::bit_cast<uint64_t>(o.Value));
    *p++ = o.Type;
    *p++ = static_cast<uint8_t>(o.Name.size());
    std::memcpy(p, o.Name.data(), o.Name.size());
    p += o.Name.size();
  }
  r.length = total;
  return r;
}

}  // namespace zv::aggregator

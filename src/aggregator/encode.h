// The two encodings in which observations travel to zv-aggregator.
//
// Plain line: "[host ]name value type" (host left out when 0), no line
// terminator; the value is the shortest decimal that reads back as the same
// double, written out without exponent; timers (nanoseconds) are written in
// microseconds with the suffix "us".
//
// Binary frame (big-endian): length u16 (header included), record count u16,
// host u64 and timestamp u32 of the first observation, then per record the
// value's IEEE 754 bits u64, the type byte, the name length u8 and the name.
//
// Thread-safety: pure functions over caller-owned buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "telemetry/telemetry.h"

namespace zv::aggregator {

// Bytes of a frame header.
inline constexpr size_t kFrameHeaderLen = 16;
// Bytes of a record besides its name.
inline constexpr size_t kRecordOverhead = 10;
// The longest name a record can carry (its length is one byte).
inline constexpr size_t kMaxNameLen = 255;
// The longest frame the length field can describe.
inline constexpr size_t kMaxFrameLen = 65535;

// Appends the plain line of `o` to `buf`. An unknown type code is a
// programming error: panics with "unimplemented type" and the code.
void encodeObservation(const telemetry::Observation& o, std::string& buf);

// Appends the plain text of `value` for `type` ('c', 'd', 'g' as is, 't' in
// microseconds with "us"); "NaN", "+Inf", "-Inf" for non-finite values.
// Panics like encodeObservation on an unknown type.
void AppendPlainValue(double value, uint8_t type, std::string& buf);

// What encodeObservationsBinbuf did.
struct BinbufResult {
  size_t taken = 0;    // leading observations consumed (the caller continues after them)
  size_t records = 0;  // of those, written into the frame
  size_t length = 0;   // frame length in bytes; 0 when no frame was written
  // taken - records: observations left out because their name is longer
  // than a record can carry.
  size_t skipped() const { return taken - records; }
};

// Writes, from the start of `buf`, one frame of as many leading observations
// as fit in buf.size() bytes (at most kMaxFrameLen); the frame takes host and
// timestamp from its first record. Observations whose names exceed
// kMaxNameLen are left out (consumed, not written). When nothing could be
// written, `buf` is left as it was and records is 0; taken is 0 too unless
// over-long names were consumed.
BinbufResult encodeObservationsBinbuf(std::span<const telemetry::Observation> observations,
                                      std::span<uint8_t> buf);

}  // namespace zv::aggregator

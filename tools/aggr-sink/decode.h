// Decoding of what the agent sends to zv-aggregator: binary frames (one per
// datagram, or back to back on a stream, split by their length field) and
// datagrams of plain lines. Every input is outside data: anything malformed
// is reported as an error, never trusted.
//
// Thread-safety: the functions are pure; a FrameSplitter belongs to one
// connection and one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "telemetry/telemetry.h"
#include "telemetry/ts.h"

namespace zv::aggrsink {

using telemetry::Observation;

// Decodes one whole binary frame, appending its observations to `out` (all
// or none). Errors name what is wrong: a length field that disagrees with the
// bytes, a record that runs past the frame, an unknown type code, ...
Status DecodeFrame(std::string_view frame, std::vector<Observation>& out);

// Decodes one plain line "[host ]name value type" (host 0 when absent).
// Plain lines carry no timestamp: the observation gets `received`. Timer
// values ("1.5us") come back in nanoseconds.
Result<Observation> DecodePlainLine(std::string_view line, telemetry::Ts received);

// What DecodeDatagram found.
struct DatagramResult {
  bool binary = false;              // a frame rather than plain lines
  std::vector<std::string> errors;  // one per bad frame or line
};

// Decodes one datagram: a binary frame when its length field equals the
// datagram's size, else newline-separated plain lines. Good lines are kept
// even when others are bad. An empty datagram (the agent's probe) is neither.
DatagramResult DecodeDatagram(std::string_view data, telemetry::Ts received,
                              std::vector<Observation>& out);

// Splits a byte stream into frames by their length field.
class FrameSplitter {
 public:
  // Adds bytes read from the stream.
  void Append(std::string_view bytes);
  // The next whole frame (valid until the next call), nullopt when more bytes
  // are needed, or an error when the length field is impossible: the stream
  // cannot be split any further and should be dropped.
  Result<std::optional<std::string_view>> Next();
  // Bytes received that do not yet make a whole frame.
  size_t Pending() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;  // start of the first unconsumed byte
};

}  // namespace zv::aggrsink

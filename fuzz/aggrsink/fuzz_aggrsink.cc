// Fuzz target: arbitrary bytes never crash the sink's decoders, and whatever
// they accept the agent's encoders write back the same way. The first byte
// picks the chunk size in which the rest is fed to the stream splitter; the
// rest is also decoded as one datagram.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "aggr-sink/decode.h"
#include "aggregator/encode.h"

namespace {

using zv::aggrsink::Observation;

const zv::telemetry::Ts kNow(1'700'000'000);

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool SameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// A frame that decodes is re-encoded byte for byte.
void CheckFrame(std::string_view frame) {
  std::vector<Observation> obs;
  if (!zv::aggrsink::DecodeFrame(frame, obs).ok() || obs.empty()) return;
  std::vector<uint8_t> buf(frame.size());
  zv::aggregator::BinbufResult r = zv::aggregator::encodeObservationsBinbuf(obs, buf);
  Check(r.records == obs.size() && r.length == frame.size());
  Check(std::memcmp(buf.data(), frame.data(), frame.size()) == 0);
}

// A line that decodes decodes again the same after re-encoding.
void CheckLine(std::string_view line) {
  auto first = zv::aggrsink::DecodePlainLine(line, kNow);
  if (!first.has_value()) return;
  std::string again;
  zv::aggregator::encodeObservation(*first, again);
  auto second = zv::aggrsink::DecodePlainLine(again, kNow);
  Check(second.has_value());
  Check(second->Host == first->Host && second->Name == first->Name && second->Type == first->Type);
  if (first->Type != zv::telemetry::TypeTimer) Check(SameValue(second->Value, first->Value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<Observation> out;
  (void)zv::aggrsink::DecodeDatagram(rest, kNow, out);
  CheckFrame(rest);
  for (size_t start = 0; start <= rest.size();) {
    size_t nl = rest.find('\n', start);
    if (nl == std::string_view::npos) nl = rest.size();
    CheckLine(rest.substr(start, nl - start));
    start = nl + 1;
  }

  zv::aggrsink::FrameSplitter sp;
  for (size_t pos = 0; pos < rest.size(); pos += chunk) {
    sp.Append(rest.substr(pos, chunk));
    for (;;) {
      auto next = sp.Next();
      if (!next.has_value()) return 0;  // the stream would be dropped here
      if (!next->has_value()) break;
      CheckFrame(**next);
    }
  }
  return 0;
}

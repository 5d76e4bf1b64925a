// Everything the agent's encoders and senders produce decodes back to what
// went in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "aggr-sink/decode.h"
#include "aggregator/encode.h"
#include "aggregator/fake_client_testing.h"
#include "aggregator/senders.h"

namespace zv::aggrsink {
namespace {

using aggregator::testing::FakeClient;
using telemetry::Sample;
using telemetry::Specimen;
using telemetry::Ts;

const Ts kTs(1'700'000'000);
// Differs from kTs, so a line stamped on arrival can be told apart from one keeping the sample's
// own time.
const Ts kArrival(1'700'000'123);
constexpr double kInf = std::numeric_limits<double>::infinity();

// Values that exercise the text form: signs, extremes, shortest digits, and
// timers that must come back to the same nanosecond.
const double kValues[] = {0,
                          -0.0,
                          1,
                          1.5,
                          -2.5,
                          0.1 + 0.2,
                          0.0000001,
                          1e21,
                          1e308,
                          -1e-300,
                          5e-324,
                          std::numeric_limits<double>::max(),
                          123456789012345678.0,
                          1500,
                          1234567,
                          999999999999,
                          kInf,
                          -kInf,
                          std::nan("")};
const uint8_t kTypes[] = {'c', 'd', 'g', 't'};

// Equal, NaN included. In the text form a timer travels in microseconds, so
// it comes back within a rounding step of the division (whole nanoseconds of
// ordinary size come back exactly, the tiniest values as 0).
void ExpectSame(const telemetry::Observation& got, const telemetry::Observation& want,
                bool exact_bits) {
  EXPECT_EQ(got.Host, want.Host);
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.Type, want.Type);
  EXPECT_EQ(got.Timestamp, want.Timestamp);
  if (std::isnan(want.Value)) {
    EXPECT_TRUE(std::isnan(got.Value));
  } else if (!exact_bits && want.Type == telemetry::TypeTimer && std::isfinite(want.Value)) {
    // The tolerance is a relative error of 1e-15 plus an absolute 1e-320 for subnormals. For
    // example, 1234567 ns travels as 1234.567us; as a whole number below 1e12 it must come back
    // exactly.
    EXPECT_LE(std::fabs(got.Value - want.Value), std::fabs(want.Value) * 1e-15 + 1e-320)
        << got.Value << " vs " << want.Value;
    if (want.Value == std::trunc(want.Value) && std::fabs(want.Value) < 1e12) {
      EXPECT_EQ(got.Value, want.Value) << "whole nanoseconds";
    }
  } else if (exact_bits) {
    // Bitwise comparison tells -0.0 from 0.0 and catches a change in the last bit, which the
    // binary form must not make.
    EXPECT_EQ(std::bit_cast<uint64_t>(got.Value), std::bit_cast<uint64_t>(want.Value))
        << got.Value << " vs " << want.Value;
  } else {
    // -0.0 == 0.0 is true, so the sign is checked separately.
    EXPECT_EQ(got.Value, want.Value);
    EXPECT_EQ(std::signbit(got.Value), std::signbit(want.Value));
  }
}

// A sample of every value with every type, names of many lengths.
Sample WideSample(uint64_t host) {
  Sample s = telemetry::NewSample(host, kTs);
  int i = 0;
  for (uint8_t type : kTypes) {
    for (double v : kValues) {
      // Target lengths run from 1 to 255; for example i = 6 gives 1 + 222 % 255 = 223. Names are
      // at least 7 characters, padded with x up to the target, and stay distinct through their
      // index.
      const size_t len = 1 + (i * 37) % 255;
      std::string name = fmt::format("m.{}.{:03d}", static_cast<char>(type), i++);
      if (name.size() < len) name.append(len - name.size(), 'x');
      s.Add(Specimen{.Name = name, .Value = v, .Type = type});
    }
  }
  return s;
}

TEST(RoundTripTest, PlainLines) {
  // Host 0 and the largest uint64 test both ends of the host field in the text form.
  for (uint64_t host : {uint64_t{0}, uint64_t{7}, std::numeric_limits<uint64_t>::max()}) {
    for (uint8_t type : kTypes) {
      for (double v : kValues) {
        SCOPED_TRACE(fmt::format("host {} type {} value {}", host, static_cast<char>(type), v));
        telemetry::Observation o{
            .Host = host, .Name = "mssql.x", .Value = v, .Type = type, .Timestamp = kArrival};
        std::string line;
        aggregator::encodeObservation(o, line);
        // Decoding with the same kArrival the observation carries makes the timestamps comparable.
        auto back = DecodePlainLine(line, kArrival);
        ASSERT_TRUE(back.has_value()) << back.error().message() << ": " << line;
        ExpectSame(*back, o, false);
      }
    }
  }
}

TEST(RoundTripTest, StreamSenderFramesSplitAnywhere) {
  FakeClient client(false);
  aggregator::StreamSender sender(client, "zv-mssql-metrics", nullptr);
  // Enough points for several 7735-byte frames.
  Sample big = WideSample(42);
  // The bulk names added to WideSample's long names force the sender into several writes, which is
  // asserted below.
  for (int i = 0; i < 400; ++i) {
    big.Add(Specimen{.Name = fmt::format("mssql.bulk.{:04d}", i),
                     .Value = i * 0.5,
                     .Type = telemetry::TypeDerive});
  }
  // Send is given a copy, and the expected observations are read from that same copy after Send
  // returns.
  Sample copy = big;
  sender.Send(copy);
  const std::vector<telemetry::Observation> want = copy.GetObservations();
  std::string stream;
  for (const std::string& w : client.Writes()) stream += w;
  ASSERT_GT(client.Writes().size(), 2u);

  // Chunks of 1 and 7 bytes cut frames and headers anywhere. The whole stream puts several frames
  // into one Append.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameSplitter sp;
    std::vector<telemetry::Observation> got;
    for (size_t pos = 0; pos < stream.size(); pos += chunk) {
      sp.Append(std::string_view(stream).substr(pos, chunk));
      // Every whole frame is drained after each Append, since one chunk can complete several
      // frames.
      for (;;) {
        auto next = sp.Next();
        ASSERT_TRUE(next.has_value()) << next.error().message();
        if (!next->has_value()) break;
        Status s = DecodeFrame(**next, got);
        ASSERT_TRUE(s.ok()) << s.message();
      }
    }
    EXPECT_EQ(sp.Pending(), 0u);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ExpectSame(got[i], want[i], true);
  }
}

TEST(RoundTripTest, DatagramSenders) {
  struct Case {
    const char* name;
    bool plain;
  };
  for (const Case& c : {Case{"plain", true}, Case{"binary", false}}) {
    SCOPED_TRACE(c.name);
    FakeClient client(true);
    Sample s = WideSample(7);
    Sample copy = s;
    if (c.plain) {
      aggregator::PlainSender sender(client, "a", nullptr);
      sender.Send(copy);
    } else {
      aggregator::PacketSender sender(client, "a", nullptr);
      sender.OnSample(copy, kTs.Time() + std::chrono::seconds(1));  // late: sent at once
      sender.AddSelfMetric(copy);
    }
    std::vector<telemetry::Observation> want = copy.GetObservations();
    std::vector<telemetry::Observation> got;
    for (const std::string& w : client.Writes()) {
      // Each write is one datagram, and each kind of sender has its own size bound.
      EXPECT_LE(w.size(), c.plain ? 1016u + 600 : 508u);
      DatagramResult r = DecodeDatagram(w, kArrival, got);
      EXPECT_EQ(r.binary, !c.plain);
      EXPECT_TRUE(r.errors.empty()) << r.errors[0];
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.plain) want[i].Timestamp = kArrival;  // lines carry no time
      ExpectSame(got[i], want[i], !c.plain);
    }
  }
}

}  // namespace
}  // namespace zv::aggrsink

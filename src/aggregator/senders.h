// The sender loops that drain the aggregator queue and write its samples to
// zv-aggregator: plain lines over datagrams, binary frames over a stream
// socket, and binary frames over datagrams paced over the first 725 ms of
// each second. Each adds a self-metric counting the points of every sample,
// keeps per-period counters and logs them every 10 minutes and once more
// when the queue is closed.
//
// Thread-safety: a sender (and its loop) belongs to one task. The queue and
// the exit signal may be shared with other threads. Every wait is on the
// given Clock, so tests drive the loops with a ManualClock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aggregator/client.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/status.h"
#include "log/log.h"
#include "telemetry/telemetry.h"

namespace zv::aggregator {

// The queue of samples from every collector to the sender (capacity 400).
using SampleQueue = Channel<telemetry::Sample>;
// The sender's exit signal: it puts 1 into it when it returns.
using ExitSignal = Channel<int>;

inline constexpr size_t kPlainBufferSize = 1016;
inline constexpr size_t kPlainFlushThreshold = 508;
inline constexpr size_t kStreamFrameCapacity = 7735;
inline constexpr size_t kPacketFrameCapacity = 508;
inline constexpr Duration kStatsPeriod = std::chrono::minutes(10);
inline constexpr Duration kPacingStep = std::chrono::milliseconds(29);
inline constexpr Duration kPacingWindow = std::chrono::milliseconds(725);

struct SenderOptions {
  // Where time comes from; nullptr means the system clock.
  Clock* clock = nullptr;
  // Offset of the pacing ticks of the datagram sender; unset means a random
  // one in [0, 29 ms), so the senders of several agents fall out of step.
  std::optional<Duration> pacing_phase;

  Clock& GetClock() const { return clock != nullptr ? *clock : Clock::Real(); }
};

// The counters of one reporting period.
struct SendCounters {
  int64_t cntMetrics = 0;      // observations handed to the socket
  int64_t cntBytes = 0;        // bytes handed to the socket
  int64_t cntWrites = 0;       // write calls
  int64_t cntWriteErrors = 0;  // failed or short writes
  std::optional<Error> lastError;
};

// "agents.<scrubbed agent name>.metrics_sent.count", or "" for an empty name.
std::string SelfMetricName(std::string_view agentName);

// What every sender shares: the client, the self-metric, the counters and
// the statistics line.
class SenderBase {
 public:
  // `label` names the sender in its statistics line; `logger` may be null
  // (then nothing is logged).
  SenderBase(Client& client, std::string_view agentName, const log::Logger* logger,
             std::string_view label);
  SenderBase(const SenderBase&) = delete;
  SenderBase& operator=(const SenderBase&) = delete;

  // Adds the self-metric (the number of points before the addition) to a
  // sample that has points, unless the agent name is empty.
  void AddSelfMetric(telemetry::Sample& s) const;
  // Logs the statistics line, in its "(exiting)" form when `exiting`, and
  // starts a new period.
  void LogStats(bool exiting);
  const SendCounters& counters() const { return counters_; }

 protected:
  // Flattens `s` into the reused observation list; returns the observations.
  std::span<const telemetry::Observation> Flatten(const telemetry::Sample& s);
  // Encodes and writes `obs` as binary frames of at most frame_.size() bytes.
  void SendFrames(std::span<const telemetry::Observation> obs);

  Client& client_;
  const log::Logger* logger_;
  SendCounters counters_;
  std::vector<uint8_t> frame_;  // binary senders: allocated once

 private:
  std::string self_metric_;
  std::string label_;
  std::vector<telemetry::Observation> obs_;  // reused, only ever grows
};

// Plain lines in datagrams of at least 508 bytes (bar the last of a sample).
class PlainSender : public SenderBase {
 public:
  PlainSender(Client& client, std::string_view agentName, const log::Logger* logger);
  // Adds the self-metric and writes the sample; a sample without points is skipped.
  void Send(telemetry::Sample& s);

 private:
  void WriteBuffer();
  std::string buf_;  // allocated once (kPlainBufferSize)
};

// Binary frames of at most 7735 bytes over a stream.
class StreamSender : public SenderBase {
 public:
  StreamSender(Client& client, std::string_view agentName, const log::Logger* logger);
  // Adds the self-metric and writes the sample's frames.
  void Send(telemetry::Sample& s);
};

// Binary frames of at most 508 bytes, one per datagram. Samples of the
// current second that arrive in its first 725 ms are held back and released
// on the 29 ms pacing ticks, spread over the rest of that window.
class PacketSender : public SenderBase {
 public:
  PacketSender(Client& client, std::string_view agentName, const log::Logger* logger);

  // A sample taken from the queue at `now`.
  void OnSample(telemetry::Sample s, TimePoint now);
  // A pacing tick at `now`.
  void OnPacingTick(TimePoint now);
  // Sends everything held back (the queue was closed).
  void Flush() { Release(true, Duration::zero()); }

  // Pacing state, for tests and logs.
  size_t Backlog() const { return backlog_.size(); }
  double avg() const { return avg_; }
  int64_t released() const { return released_; }
  int64_t heldBack() const { return heldBack_; }

 private:
  void Release(bool flush, Duration elapsed);
  void SendNow(const telemetry::Sample& s);

  std::deque<telemetry::Sample> backlog_;  // oldest first
  double avg_ = 100.0;                     // smoothed metrics held back per second
  int64_t released_ = 0;  // metrics released from the backlog in the current window
  int64_t heldBack_ = 0;  // metrics held back since avg_ was last updated
};

// The loops: each waits for a sample or a tick until the queue is closed,
// then (datagrams: after releasing the backlog) logs the final statistics
// line and returns. `logger` may be null.
void sendPlainToAggregator(SampleQueue& samples, const log::Logger* logger, Client& client,
                           std::string_view agentName, const SenderOptions& options = {});
void sendGobsToAggregatorStream(SampleQueue& samples, const log::Logger* logger, Client& client,
                                std::string_view agentName, const SenderOptions& options = {});
void sendGobsToAggregatorPacket(SampleQueue& samples, const log::Logger* logger, Client& client,
                                std::string_view agentName, const SenderOptions& options = {});

// The plain sender: creates the client for `uri` (network "auto") and runs
// the plain loop. A stream client is a programming error: panics with "plain
// over unix socket not yet supported". `exited`, when given, receives 1 when
// this returns. A client that cannot be created is fatal with a logger
// ("unable to create client for ...") and a panic without.
void SendToAggregator(SampleQueue& samples, ExitSignal* exited, std::string_view uri,
                      std::string_view agentName, const log::Logger* logger,
                      const SenderOptions& options = {});

// The binary sender: as SendToAggregator, running the stream loop for a
// stream client and the paced datagram loop for a datagram client.
void SendGobsToAggregator(SampleQueue& samples, ExitSignal* exited, std::string_view uri,
                          std::string_view agentName, const log::Logger* logger,
                          const SenderOptions& options = {});

}  // namespace zv::aggregator

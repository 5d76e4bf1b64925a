/*
 * Runs the sender tasks that take samples from a queue and deliver them to the aggregator through
 * a Client made from a URI. Each sample is flattened into reused observations and encoded as
 * newline-joined plain lines or as binary frames, while counters collect totals that a statistics
 * tick logs and resets. RunLoop is the one wait all three senders share; the packet sender also
 * holds back samples that arrive early in a second and releases them on pacing ticks at a rate set
 * by a moving average.
 */
#include "aggregator/senders.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <utility>

#include "aggregator/encode.h"
#include "base/panic.h"

namespace zv::aggregator {
namespace {

using telemetry::Observation;
using telemetry::Sample;

std::string LastErrorText(const std::optional<Error>& e) { return e ? e->message() : "<nil>"; }

// The time past the start of the second of `t`.
Duration IntoSecond(TimePoint t) {
  Duration d = t.time_since_epoch() % std::chrono::seconds(1);
  // % keeps the sign of the dividend, so a time before the epoch gives a negative remainder, moved
  // back into [0, 1s) here.
  return d < Duration::zero() ? d + std::chrono::seconds(1) : d;
}

// Puts 1 into the exit signal however the sender returns. A token left there
// by an earlier run of the same task (the robust runner starts it again
// after a panic) is taken back first, so the signal means "not running"
// exactly while no run is in progress and the put never blocks.
class ExitGuard {
 public:
  explicit ExitGuard(ExitSignal* exited) : exited_(exited) {
    if (exited_ != nullptr) (void)exited_->TryRecv();
  }
  ~ExitGuard() {
    if (exited_ != nullptr) (void)exited_->TrySend(1);
  }
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  ExitSignal* exited_;
};

// Only the "auto" network is used, so the URI alone picks UDP, Unix socket or capture client; a
// failure is logged through Fatalln when there is a logger and is raised as a panic either way.
std::unique_ptr<Client> CreateClient(std::string_view uri, const log::Logger* logger) {
  auto client = NewClient("auto", uri);
  if (!client.has_value()) {
    if (logger != nullptr) logger->Fatalln("unable to create client for", uri, ":", client.error());
    RaisePanic("unable to create client");
  }
  return std::move(client).value();
}

class ClientCloser {
 public:
  explicit ClientCloser(Client& c) : c_(c) {}
  ~ClientCloser() { (void)c_.Close(); }
  ClientCloser(const ClientCloser&) = delete;
  ClientCloser& operator=(const ClientCloser&) = delete;

 private:
  Client& c_;
};

// The wait shared by the three loops: a sample, the statistics tick or (with
// on_pace) a pacing tick, served one at a time by this task. Returns when the
// queue is closed. The tickers run on monotonic time; the wall reading only
// tells the handlers which second it is.
void RunLoop(SampleQueue& samples, SenderBase& sender, const SenderOptions& options,
             const std::function<void(Sample&&, TimePoint)>& on_sample,
             const std::function<void(TimePoint)>& on_pace) {
  Clock& clock = options.GetClock();
  const MonoTime start = clock.Monotonic();
  MonoTime next_stats = start + kStatsPeriod;
  std::optional<MonoTime> next_pace;
  if (on_pace) {
    Duration phase;
    if (options.pacing_phase) {
      phase = *options.pacing_phase;
    } else {
      // Without a configured pacing_phase, a random offset in [0, kPacingStep), seeded from the
      // wall clock, shifts the whole pacing grid.
      std::mt19937_64 rng(static_cast<uint64_t>(clock.Now().time_since_epoch().count()));
      phase = Duration(std::uniform_int_distribution<int64_t>(0, kPacingStep.count() - 1)(rng));
    }
    next_pace = start + phase + kPacingStep;
  }

  std::optional<Sample> item;
  Select sel;
  sel.Recv(samples, item);
  for (;;) {
    // A sample is handled before any due tick in the same pass, and both ticks are checked after
    // every wake, so a busy queue still gets its statistics and pacing ticks.
    const MonoTime deadline = next_pace ? std::min(next_stats, *next_pace) : next_stats;
    const int ready = sel.WaitUntil(clock, deadline);
    const MonoTime mono = clock.Monotonic();
    const TimePoint now = clock.Now();
    if (ready == 0) {
      if (!item) return;  // closed and drained
      on_sample(std::move(*item), now);
      item.reset();
    }
    if (mono >= next_stats) {
      sender.LogStats(false);
      // The next deadline is derived by NextOnGrid from the tick that was due, not from the time
      // of waking.
      next_stats = NextOnGrid(next_stats, kStatsPeriod, mono);
    }
    if (next_pace && mono >= *next_pace) {
      on_pace(now);
      next_pace = NextOnGrid(*next_pace, kPacingStep, mono);
    }
  }
}

}  // namespace

std::string SelfMetricName(std::string_view agentName) {
  if (agentName.empty()) return "";
  return fmt::format("agents.{}.metrics_sent.count",
                     telemetry::ScrubMetricNameComponent(agentName));
}

SenderBase::SenderBase(Client& client, std::string_view agentName, const log::Logger* logger,
                       std::string_view label)
    : client_(client), logger_(logger), self_metric_(SelfMetricName(agentName)), label_(label) {}

void SenderBase::AddSelfMetric(Sample& s) const {
  // The value is the count of points before this one is added, e.g. 5 for a five-point sample; an
  // empty sample or an empty agent name adds nothing.
  if (s.Points.empty() || self_metric_.empty()) return;
  s.Add(telemetry::Specimen{.Name = self_metric_,
                            .Value = static_cast<double>(s.Points.size()),
                            .Type = telemetry::TypeCount});
}

void SenderBase::LogStats(bool exiting) {
  if (logger_ != nullptr) {
    logger_->Printf(
        "{}({}){}: cntMetrics={}  cntBytes={}  cntWrites={}  cntWriteErrors={} (last error: {})",
        label_, client_.Addr(), exiting ? " (exiting)" : "", counters_.cntMetrics,
        counters_.cntBytes, counters_.cntWrites, counters_.cntWriteErrors,
        LastErrorText(counters_.lastError));
  }
  // Counters are reset after each line, so every line covers only the period since the previous
  // one.
  counters_ = SendCounters{};
}

std::span<const Observation> SenderBase::Flatten(const Sample& s) {
  const size_t n = s.Points.size();
  // obs_ only grows, so names keep their storage across samples; the span covers the first n
  // entries and holds only until the next Flatten.
  if (obs_.size() < n) obs_.resize(n);
  size_t i = 0;
  for (const auto& [key, p] : s.Points) {
    Observation& o = obs_[i++];
    o.Host = s.Host;
    o.Name = p.Name;  // reuses the string's storage from earlier samples
    o.Value = p.Value;
    o.Type = p.Type;
    o.Timestamp = s.Timestamp;
    // Every field is assigned, so a reused entry keeps nothing of the observation it held before.
    o.Rate = 0;
  }
  return std::span<const Observation>(obs_.data(), n);
}

void SenderBase::SendFrames(std::span<const Observation> obs) {
  while (!obs.empty()) {
    BinbufResult r = encodeObservationsBinbuf(obs, frame_);
    // When the first remaining observation cannot fit in frame_ nothing is consumed, so continuing
    // would never advance.
    if (r.taken == 0) {
      counters_.lastError = MakeError("encodeObservationsBinbuf returned 0");
      return;  // the rest of this sample cannot be sent
    }
    if (r.skipped() > 0) {
      counters_.lastError = Errorf("left out {} observations with names longer than {} bytes",
                                   r.skipped(), kMaxNameLen);
    }
    if (r.records > 0) {
      const std::string_view bytes(reinterpret_cast<const char*>(frame_.data()), r.length);
      WriteResult w = client_.Write(bytes);
      if (!w.err.ok()) {
        // Reset makes a stream client reconnect on its next Write; a short write below takes the
        // same path.
        client_.Reset();
        ++counters_.cntWriteErrors;
        counters_.lastError = w.err.error();
      } else if (w.n != r.length) {
        counters_.lastError =
            Errorf("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes", r.records,
                   r.length, w.n);
        client_.Reset();
        ++counters_.cntWriteErrors;
      }
      // A frame that failed is not sent again.
      counters_.cntMetrics += static_cast<int64_t>(r.records);
      counters_.cntBytes += static_cast<int64_t>(r.length);
      ++counters_.cntWrites;
    }
    obs = obs.subspan(r.taken);
  }
}

PlainSender::PlainSender(Client& client, std::string_view agentName, const log::Logger* logger)
    : SenderBase(client, agentName, logger, "SendToAggregator") {
  buf_.reserve(kPlainBufferSize);
}

void PlainSender::Send(Sample& s) {
  if (s.Points.empty()) return;
  AddSelfMetric(s);
  buf_.clear();
  for (const Observation& o : Flatten(s)) {
    encodeObservation(o, buf_);
    ++counters_.cntMetrics;
    // Lines are joined by '\n'. Once the buffer reaches kPlainFlushThreshold after a line, it is
    // written with no newline after that line and begun afresh; the last batch also ends without
    // one. cntMetrics counts the self metric too.
    if (buf_.size() >= kPlainFlushThreshold) {
      WriteBuffer();
      buf_.clear();
    } else {
      buf_.push_back('\n');
    }
  }
  if (!buf_.empty()) WriteBuffer();
}

void PlainSender::WriteBuffer() {
  WriteResult w = client_.Write(buf_);
  // Bytes are counted as handed to Write, not as reported written; unlike SendFrames, a failure
  // does not Reset the client.
  counters_.cntBytes += static_cast<int64_t>(buf_.size());
  ++counters_.cntWrites;
  if (!w.err.ok()) {
    ++counters_.cntWriteErrors;
    counters_.lastError = w.err.error();
  } else if (w.n != buf_.size()) {
    ++counters_.cntWriteErrors;
    counters_.lastError =
        Errorf("error sending packet ({} bytes) to aggregator: sent {} bytes", buf_.size(), w.n);
  }
}

StreamSender::StreamSender(Client& client, std::string_view agentName, const log::Logger* logger)
    : SenderBase(client, agentName, logger, "sendGobsToAggregatorStream") {
  frame_.resize(kStreamFrameCapacity);
}

void StreamSender::Send(Sample& s) {
  AddSelfMetric(s);
  SendFrames(Flatten(s));
}

PacketSender::PacketSender(Client& client, std::string_view agentName, const log::Logger* logger)
    : SenderBase(client, agentName, logger, "sendGobsToAggregatorPacket") {
  frame_.resize(kPacketFrameCapacity);
}

void PacketSender::OnSample(Sample s, TimePoint now) {
  AddSelfMetric(s);
  // A sample stamped earlier than now is sent at once, skipping the backlog.
  if (s.Timestamp < telemetry::Ts::FromTime(now)) {
    SendNow(s);  // already late
    return;
  }
  // Samples arriving in the first kPacingWindow of a second are queued, their points added to
  // heldBack_, for the pacing ticks to release.
  if (IntoSecond(now) < kPacingWindow) {
    heldBack_ += static_cast<int64_t>(s.Points.size());
    backlog_.push_back(std::move(s));
    return;
  }
  // The first sample after the window flushes any backlog, then folds this second's held-back
  // count into avg_ with weight 1/15: with avg_ 20, 300 held-back points give (300 + 280) / 15 ≈
  // 38.7.
  if (!backlog_.empty()) Release(true, Duration::zero());
  if (heldBack_ != 0) {
    avg_ = (static_cast<double>(heldBack_) + 14 * avg_) / 15;
    heldBack_ = 0;
  }
  SendNow(s);
}

void PacketSender::OnPacingTick(TimePoint now) {
  const Duration ns = IntoSecond(now);
  // Ticks in the first kPacingStep of a second do nothing; past kPacingWindow the backlog is
  // flushed; in between, elapsed is measured from kPacingStep.
  if (ns > kPacingStep) Release(ns > kPacingWindow, ns - kPacingStep);
}

void PacketSender::Release(bool flush, Duration elapsed) {
  if (flush) {
    // The window of this second is over: what was released in it no longer
    // counts against the next one, also when the backlog had already run dry.
    released_ = 0;
    while (!backlog_.empty()) {
      Sample s = std::move(backlog_.front());
      backlog_.pop_front();
      SendNow(s);
    }
    return;
  }
  if (backlog_.empty()) return;
  // cap is 6% of avg_, rounded to nearest: avg_ 1000 gives (3000 + 25) / 50 = 60 points per tick
  // at most.
  const int64_t cap = (static_cast<int64_t>(3 * avg_) + 25) / 50;
  const double allowance =
      std::chrono::duration<double>(elapsed) / std::chrono::duration<double>(kPacingWindow) * avg_;
  // allowance scales avg_ by the elapsed share of the window; target adds the smaller of cap and
  // the unused allowance. With avg_ 1000, half the window gone and released_ 100: allowance 500,
  // min(60, 400) = 60, target 160.
  const int64_t target =
      released_ + std::min(cap, static_cast<int64_t>(std::trunc(allowance - released_)));
  // Whole samples are released, so released_ may pass target by the points of the last one.
  do {  // at least one sample per tick
    Sample s = std::move(backlog_.front());
    backlog_.pop_front();
    released_ += static_cast<int64_t>(s.Points.size());
    SendNow(s);
  } while (!backlog_.empty() && released_ < target);
}

void PacketSender::SendNow(const Sample& s) { SendFrames(Flatten(s)); }

void sendPlainToAggregator(SampleQueue& samples, const log::Logger* logger, Client& client,
                           std::string_view agentName, const SenderOptions& options) {
  PlainSender sender(client, agentName, logger);
  // The check comes after the sender is built, so a stream client panics before any sample is
  // read; the caller's closer and exit guard still run.
  if (!client.IsPacketOriented()) RaisePanic("plain over unix socket not yet supported");
  RunLoop(
      samples, sender, options, [&](Sample&& s, TimePoint) { sender.Send(s); }, nullptr);
  sender.LogStats(true);
}

void sendGobsToAggregatorStream(SampleQueue& samples, const log::Logger* logger, Client& client,
                                std::string_view agentName, const SenderOptions& options) {
  StreamSender sender(client, agentName, logger);
  RunLoop(
      samples, sender, options, [&](Sample&& s, TimePoint) { sender.Send(s); }, nullptr);
  sender.LogStats(true);
}

void sendGobsToAggregatorPacket(SampleQueue& samples, const log::Logger* logger, Client& client,
                                std::string_view agentName, const SenderOptions& options) {
  PacketSender sender(client, agentName, logger);
  RunLoop(
      samples, sender, options,
      [&](Sample&& s, TimePoint now) { sender.OnSample(std::move(s), now); },
      [&](TimePoint now) { sender.OnPacingTick(now); });
  // Flush is called once the queue is closed, before the exiting stats line.
  sender.Flush();
  sender.LogStats(true);
}

void SendToAggregator(SampleQueue& samples, ExitSignal* exited, std::string_view uri,
                      std::string_view agentName, const log::Logger* logger,
                      const SenderOptions& options) {
  // The guard is declared first so it is destroyed last: the client is closed before the exit
  // signal gets its token, also when CreateClient or the sender panics.
  ExitGuard guard(exited);
  std::unique_ptr<Client> client = CreateClient(uri, logger);
  ClientCloser closer(*client);
  sendPlainToAggregator(samples, logger, *client, agentName, options);
}

void SendGobsToAggregator(SampleQueue& samples, ExitSignal* exited, std::string_view uri,
                          std::string_view agentName, const log::Logger* logger,
                          const SenderOptions& options) {
  ExitGuard guard(exited);
  std::unique_ptr<Client> client = CreateClient(uri, logger);
  ClientCloser closer(*client);
  if (client->IsPacketOriented()) {
    sendGobsToAggregatorPacket(samples, logger, *client, agentName, options);
  } else {
    sendGobsToAggregatorStream(samples, logger, *client, agentName, options);
  }
}

}  // namespace zv::aggregator

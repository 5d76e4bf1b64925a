/*
 * Exercises the aggregator senders against fake clients: the self-metric, how plain lines and
 * binary frames are cut into writes, how write failures are counted, and the pacing of held-back
 * datagram samples. Writes are read back with `client.Writes()` and decoded with the sink's
 * `DecodeFrame`, so the tests check the encoded output rather than internal state. The loop tests
 * run each loop on its own thread under a `ManualClock`, and wait for it to become idle on the
 * clock after every step. Log lines and client writes go into one shared event list, so their
 * relative order can be checked. The last tests run the public entry points against the capture
 * client behind the "STA_test_dummy" URI.
 */
#include "aggregator/senders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "aggr-sink/decode.h"
#include "aggregator/encode.h"
#include "aggregator/fake_client_testing.h"
#include "base/panic.h"

namespace zv::aggregator {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using telemetry::Sample;
using telemetry::Specimen;
using telemetry::Ts;
using ::testing::ElementsAre;
using testing::FakeClient;
using ::testing::HasSubstr;

// A whole second of wall time, so `At(ms)` lies `ms` into it and `kTs` stamps samples of that same
// second; samples stamped `kTs - 1` belong to a second already past.
const TimePoint kSecond = TimePoint(std::chrono::seconds(1'700'000'000));
const Ts kTs(1'700'000'000);
TimePoint At(int ms) { return kSecond + milliseconds(ms); }

// A sample of n gauges named "<prefix>.000", "<prefix>.001", ... (in the
// order the sender walks them), each `name_len` bytes long when given.
Sample MakeSample(Ts ts, int n, const std::string& prefix, size_t name_len = 0, uint64_t host = 7) {
  Sample s = telemetry::NewSample(host, ts);
  for (int i = 0; i < n; ++i) {
    std::string name = fmt::format("{}.{:03d}", prefix, i);
    // Pads with underscores after the prefix until the name is `name_len` bytes: prefix "m", i = 0
    // and name_len 96 give "m", 91 underscores, ".000".
    if (name_len > name.size()) name.insert(prefix.size(), name_len - name.size(), '_');
    s.Add(Specimen{.Name = name, .Value = static_cast<double>(i), .Type = telemetry::TypeGauge});
  }
  return s;
}

// The observations of binary frames, one frame per write.
std::vector<telemetry::Observation> DecodeFrames(const std::vector<std::string>& writes) {
  std::vector<telemetry::Observation> out;
  for (const std::string& w : writes) {
    // `DecodeFrame` appends to `out`, so the observations of all writes pile up in write order.
    Status s = aggrsink::DecodeFrame(w, out);
    EXPECT_TRUE(s.ok()) << s.message();
  }
  return out;
}

std::vector<std::string> Names(const std::vector<telemetry::Observation>& obs) {
  std::vector<std::string> names;
  for (const auto& o : obs) names.push_back(o.Name);
  return names;
}

// The first name of each frame, which tells which sample it came from.
std::vector<std::string> FirstNames(const std::vector<std::string>& writes) {
  std::vector<std::string> names;
  for (const std::string& w : writes) {
    std::vector<telemetry::Observation> obs;
    EXPECT_TRUE(aggrsink::DecodeFrame(w, obs).ok());
    // An empty frame still yields one entry, so the list stays parallel to the writes.
    names.push_back(obs.empty() ? "" : obs[0].Name);
  }
  return names;
}

// The scrubbed name lowercases the agent name and turns '-' and ' ' into '_'; the self-metric's
// value is the count before it is added (10 points give value 10 and 11 metrics in all).
TEST(SelfMetricTest, NameAndValue) {
  EXPECT_EQ(SelfMetricName("zv-mssql-metrics"), "agents.zv_mssql_metrics.metrics_sent.count");
  EXPECT_EQ(SelfMetricName("ZV Agent"), "agents.zv_agent.metrics_sent.count");
  EXPECT_EQ(SelfMetricName(""), "");

  FakeClient client(true);
  SenderBase sender(client, "zv-mssql-metrics", nullptr, "x");
  Sample s = MakeSample(kTs, 10, "m");
  sender.AddSelfMetric(s);
  ASSERT_EQ(s.GetNumMetrics(), 11u);
  const Specimen& self = s.Points.at("agents.zv_mssql_metrics.metrics_sent.count");
  EXPECT_EQ(self.Value, 10);
  EXPECT_EQ(self.Type, telemetry::TypeCount);

  Sample empty = telemetry::NewSample(7, kTs);
  sender.AddSelfMetric(empty);
  EXPECT_EQ(empty.GetNumMetrics(), 0u) << "no self-metric without points";

  SenderBase nameless(client, "", nullptr, "x");
  Sample plain = MakeSample(kTs, 3, "m");
  nameless.AddSelfMetric(plain);
  EXPECT_EQ(plain.GetNumMetrics(), 3u) << "no self-metric without an agent name";
}

// With host 0 no host field is written, so a 96-byte name plus " 0 g" is 100 bytes (values 0 to 7
// are all one digit). Five lines make 505 bytes, under the 508 threshold, so the first datagram
// takes six lines: 605 bytes with five newlines, none at its end. The second takes the last two
// lines, each ending in a newline, making 807 bytes in all.
TEST(PlainSenderTest, FillsDatagramsToTheThreshold) {
  // Host 0, value 1, type g: a 96-byte name makes a 100-byte line.
  FakeClient client(true);
  PlainSender sender(client, "", nullptr);
  Sample s = MakeSample(kTs, 8, "m", 96, 0);
  sender.Send(s);

  std::vector<std::string> writes = client.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size(), 605u);
  EXPECT_EQ(std::count(writes[0].begin(), writes[0].end(), '\n'), 5);
  EXPECT_NE(writes[0].back(), '\n');
  EXPECT_EQ(writes[1].size(), 202u);
  EXPECT_EQ(std::count(writes[1].begin(), writes[1].end(), '\n'), 2);
  EXPECT_EQ(writes[1].back(), '\n');
  EXPECT_EQ(writes[0].substr(0, 100), std::string("m") + std::string(91, '_') + ".000 0 g");

  const SendCounters& c = sender.counters();
  EXPECT_EQ(c.cntMetrics, 8);
  EXPECT_EQ(c.cntBytes, 807);
  EXPECT_EQ(c.cntWrites, 2);
  EXPECT_EQ(c.cntWriteErrors, 0);
  EXPECT_FALSE(c.lastError.has_value());
}

TEST(PlainSenderTest, LinesCarryHostAndSelfMetric) {
  FakeClient client(true);
  PlainSender sender(client, "t", nullptr);
  Sample s = telemetry::NewSample(7, kTs);
  s.Add(Specimen{.Name = "a.x", .Value = 1.5, .Type = telemetry::TypeGauge});
  s.Add(Specimen{.Name = "a.y", .Value = 1500, .Type = telemetry::TypeTimer});
  sender.Send(s);
  // The timer value 1500 is printed as "1.5us", and the self-metric counts the two points present
  // before it was added.
  EXPECT_THAT(client.Writes(),
              ElementsAre("7 a.x 1.5 g\n7 a.y 1.5us t\n7 agents.t.metrics_sent.count 2 c\n"));

  Sample empty = telemetry::NewSample(7, kTs);
  sender.Send(empty);
  EXPECT_EQ(client.Writes().size(), 1u) << "a sample without points writes nothing";
}

TEST(PlainSenderTest, WriteErrorsAndShortWrites) {
  FakeClient client(true);
  PlainSender sender(client, "", nullptr);
  // The next write fails with "write: broken pipe"; a datagram client is never reset, unlike the
  // stream client below.
  client.FailNext(1);
  Sample s = MakeSample(kTs, 2, "m");
  sender.Send(s);
  EXPECT_EQ(sender.counters().cntWriteErrors, 1);
  EXPECT_EQ(sender.counters().lastError->message(), "write: broken pipe");

  // The next write reports one byte fewer than asked, which counts as an error even though the
  // bytes were handed over.
  client.ShortNext(1);
  Sample s2 = MakeSample(kTs, 2, "m");
  sender.Send(s2);
  const std::string sent = client.Writes().back();
  EXPECT_EQ(sender.counters().cntWriteErrors, 2);
  EXPECT_EQ(sender.counters().lastError->message(),
            fmt::format("error sending packet ({} bytes) to aggregator: sent {} bytes", sent.size(),
                        sent.size() - 1));
  EXPECT_EQ(sender.counters().cntWrites, 2) << "failed datagrams are not sent again";
  EXPECT_EQ(client.Resets(), 0);
}

TEST(StreamSenderTest, FramesUpToTheStreamCapacity) {
  FakeClient client(false);
  StreamSender sender(client, "a", nullptr);
  // 300 names of 40 bytes do not fit one 7735-byte frame, so two writes follow; the self-metric
  // decodes first, and every observation carries the sample's host 7 and timestamp.
  Sample s = MakeSample(kTs, 300, "n", 40);
  sender.Send(s);

  std::vector<std::string> writes = client.Writes();
  ASSERT_EQ(writes.size(), 2u);
  int64_t bytes = 0;
  for (const std::string& w : writes) {
    EXPECT_LE(w.size(), kStreamFrameCapacity);
    bytes += static_cast<int64_t>(w.size());
  }
  EXPECT_GT(writes[0].size(), kStreamFrameCapacity - 50) << "the first frame is filled";
  std::vector<telemetry::Observation> obs = DecodeFrames(writes);
  ASSERT_EQ(obs.size(), 301u);
  EXPECT_EQ(obs[0].Name, "agents.a.metrics_sent.count");
  EXPECT_EQ(obs[0].Value, 300);
  EXPECT_EQ(obs[1].Name, std::string("n") + std::string(35, '_') + ".000");
  EXPECT_EQ(obs[300].Value, 299);
  for (const auto& o : obs) {
    EXPECT_EQ(o.Host, 7u);
    EXPECT_EQ(o.Timestamp, kTs);
  }
  EXPECT_EQ(sender.counters().cntMetrics, 301);
  EXPECT_EQ(sender.counters().cntWrites, 2);
  EXPECT_EQ(sender.counters().cntBytes, bytes);
}

TEST(StreamSenderTest, FailedFramesAreCountedResetAndNotResent) {
  struct Case {
    const char* name;
    bool fail;  // else: short write
  };
  // Both failure kinds must reset the stream client once, drop the failed frame without resending
  // it, and still count its observations and bytes.
  for (const Case& c : {Case{"error", true}, Case{"short write", false}}) {
    SCOPED_TRACE(c.name);
    FakeClient client(false);
    StreamSender sender(client, "a", nullptr);
    if (c.fail) {
      client.FailNext(1);
    } else {
      client.ShortNext(1);
    }
    Sample s = MakeSample(kTs, 300, "n", 40);
    sender.Send(s);
    std::vector<std::string> writes = client.Writes();
    ASSERT_EQ(writes.size(), 2u) << "the failed frame is not sent again";
    EXPECT_EQ(client.Resets(), 1);
    const SendCounters& k = sender.counters();
    EXPECT_EQ(k.cntWriteErrors, 1);
    EXPECT_EQ(k.cntWrites, 2);
    EXPECT_EQ(k.cntMetrics, 301) << "observations of a failed frame still count as handed over";
    EXPECT_EQ(k.cntBytes, static_cast<int64_t>(writes[0].size() + writes[1].size()));
    std::vector<telemetry::Observation> first;
    ASSERT_TRUE(aggrsink::DecodeFrame(writes[0], first).ok());
    EXPECT_EQ(k.lastError->message(),
              c.fail
                  ? std::string("write: broken pipe")
                  : fmt::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes",
                                first.size(), writes[0].size(), writes[0].size() - 1));
  }
}

TEST(StreamSenderTest, NamesTooLongForARecordAreLeftOut) {
  FakeClient client(false);
  StreamSender sender(client, "", nullptr);
  Sample s = MakeSample(kTs, 2, "m");
  // A 256-byte name is over the 255-byte limit of a record: it is left out, not counted in
  // cntMetrics, and reported as lastError; the empty agent name means no self-metric is added.
  s.Add(Specimen{.Name = std::string(256, 'x'), .Value = 1, .Type = telemetry::TypeGauge});
  sender.Send(s);
  EXPECT_THAT(Names(DecodeFrames(client.Writes())), ElementsAre("m.000", "m.001"));
  EXPECT_EQ(sender.counters().cntMetrics, 2);
  EXPECT_EQ(sender.counters().lastError->message(),
            "left out 1 observations with names longer than 255 bytes");
}

// The fixture uses a datagram client and no agent name, so no self-metric is added and each
// sample's metric count equals its points.
class PacketSenderTest : public ::testing::Test {
 protected:
  // n samples of `points` gauges each, stamped with `ts`, taken at `now`;
  // sample i is named "<prefix>i".
  void Put(int n, int points, Ts ts, TimePoint now, const std::string& prefix = "s") {
    for (int i = 0; i < n; ++i)
      sender_.OnSample(MakeSample(ts, points, prefix + std::to_string(i)), now);
  }
  size_t Writes() const { return client_.Writes().size(); }

  FakeClient client_{true};
  PacketSender sender_{client_, "", nullptr};
};

TEST_F(PacketSenderTest, LateSamplesGoAtOnce) {
  // A sample stamped with a second already past is sent at once, even inside the pacing window.
  Put(1, 3, kTs - 1, At(100));
  EXPECT_EQ(Writes(), 1u);
  EXPECT_EQ(sender_.Backlog(), 0u);
  EXPECT_EQ(sender_.heldBack(), 0);
}

TEST_F(PacketSenderTest, EarlySamplesAreHeldAndReleasedInCappedSteps) {
  // Twenty one-point samples of the current second, arriving 5 ms into it, are all held back.
  Put(20, 1, kTs, At(5));
  EXPECT_EQ(Writes(), 0u);
  EXPECT_EQ(sender_.Backlog(), 20u);
  EXPECT_EQ(sender_.heldBack(), 20);

  // avg 100: the cap is (300 + 25) / 50 = 6 metrics a tick, the allowance
  // (ns - 29 ms) / 725 ms * 100.
  struct Step {
    int at_ms;
    size_t want_writes;
  };
  const Step steps[] = {
      {29, 0},    // not past the first step of the second
      {60, 4},    // allowance 4.3
      {300, 10},  // allowance 37: capped at 6 more
      {330, 16},  // capped again
      {360, 20},  // the last four
      {390, 20},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_ms);
    sender_.OnPacingTick(At(s.at_ms));
    EXPECT_EQ(Writes(), s.want_writes);
  }
  EXPECT_EQ(sender_.released(), 20);
  // Oldest first.
  EXPECT_THAT(FirstNames(client_.Writes()),
              ElementsAre("s0.000", "s1.000", "s2.000", "s3.000", "s4.000", "s5.000", "s6.000",
                          "s7.000", "s8.000", "s9.000", "s10.000", "s11.000", "s12.000", "s13.000",
                          "s14.000", "s15.000", "s16.000", "s17.000", "s18.000", "s19.000"));
}

// Three samples of 10 points: at 60 ms the allowance is (31 / 725) * 100 = 4.3, yet one whole
// sample still goes; at 70 ms the 10 already released exceed the allowance of 5.6, and one more
// goes anyway.
TEST_F(PacketSenderTest, AtLeastOneSampleATick) {
  Put(3, 10, kTs, At(5));
  sender_.OnPacingTick(At(60));  // target 4: one sample of 10
  EXPECT_EQ(Writes(), 1u);
  sender_.OnPacingTick(At(70));  // already past the allowance: still one
  EXPECT_EQ(Writes(), 2u);
  EXPECT_EQ(sender_.released(), 20);
}

TEST_F(PacketSenderTest, SampleAfterTheWindowFlushesTheBacklogFirst) {
  Put(20, 1, kTs, At(5));
  sender_.OnPacingTick(At(60));
  ASSERT_EQ(Writes(), 4u);
  // A sample arriving at 800 ms, after the 725 ms window, first flushes the backlog, then is sent
  // itself, so it lands last.
  sender_.OnSample(MakeSample(kTs, 1, "late"), At(800));
  std::vector<std::string> first = FirstNames(client_.Writes());
  ASSERT_EQ(first.size(), 21u);
  EXPECT_EQ(first[19], "s19.000");
  EXPECT_EQ(first[20], "late.000");
  EXPECT_EQ(sender_.Backlog(), 0u);
  EXPECT_EQ(sender_.released(), 0);
  EXPECT_EQ(sender_.heldBack(), 0);
  // The 20 held-back metrics are folded into the average with weight 1/15: (20 + 14 * 100) / 15 =
  // 94.67, after which released and heldBack start again from zero.
  EXPECT_DOUBLE_EQ(sender_.avg(), (20 + 14 * 100.0) / 15);

  // The next second is paced with the new average.
  Put(20, 1, kTs + 1, At(1005), "t");
  // At 300 ms of the second the allowance is (271 / 725) * 94.67 = 35.4, which the cap of 6 cuts
  // down, so 21 + 6 = 27 writes.
  sender_.OnPacingTick(At(1300));  // cap (284 + 25) / 50 = 6
  EXPECT_EQ(Writes(), 27u);
}

TEST_F(PacketSenderTest, TickAfterTheWindowFlushes) {
  Put(5, 1, kTs, At(5));
  // A tick at 760 ms is past the 725 ms window, so all five held samples go out on it.
  sender_.OnPacingTick(At(760));
  EXPECT_EQ(Writes(), 5u);
  EXPECT_EQ(sender_.Backlog(), 0u);
}

TEST_F(PacketSenderTest, EachSecondStartsWithAFreshAllowance) {
  // All of second one goes out before its window closes ...
  Put(8, 1, kTs, At(5));
  sender_.OnPacingTick(At(60));
  sender_.OnPacingTick(At(90));
  ASSERT_EQ(Writes(), 8u);
  ASSERT_EQ(sender_.released(), 8);
  // The tick past the window closes second one and resets released to 0; the average becomes (8 +
  // 14 * 100) / 15 = 93.87.
  sender_.OnPacingTick(At(760));
  EXPECT_EQ(sender_.released(), 0);
  // ... so second two is paced from zero again: four at the first step.
  Put(8, 1, kTs + 1, At(1005));
  // The allowance is (31 / 725) * 93.87 = 4.01, so four of the eight samples go, for 8 + 4 = 12
  // writes.
  sender_.OnPacingTick(At(1060));
  EXPECT_EQ(Writes(), 12u);
}

TEST_F(PacketSenderTest, FramesStayWithinADatagram) {
  // Forty points of a past second exceed one 508-byte frame, so they are split over several
  // datagrams, one write per frame, with no observation lost.
  Put(1, 40, kTs - 1, At(100));
  std::vector<std::string> writes = client_.Writes();
  ASSERT_GT(writes.size(), 1u);
  for (const std::string& w : writes) EXPECT_LE(w.size(), kPacketFrameCapacity);
  EXPECT_EQ(DecodeFrames(writes).size(), 40u);
  EXPECT_EQ(sender_.counters().cntWrites, static_cast<int64_t>(writes.size()));
}

TEST_F(PacketSenderTest, EmptySamplesWriteNothing) {
  // Empty samples, whether late or held back, and the final flush produce no write.
  sender_.OnSample(telemetry::NewSample(7, kTs - 1), At(100));
  sender_.OnSample(telemetry::NewSample(7, kTs), At(100));
  sender_.Flush();
  EXPECT_EQ(Writes(), 0u);
}

// The loops in their own task, driven by a manual clock. The sender task is
// the only one waiting on the clock, so one waiter means it is idle.
class SenderLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log lines and client writes go into one list under one mutex, so a test can see whether a
    // write came before a log line.
    log::UseCaptureForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(events_mu_);
      events_.push_back("log " + std::string(line));
    });
    client_.RecordInto(&events_, &events_mu_);
  }
  void TearDown() override {
    // A test that leaves its loop running has the queue closed here, so the thread ends before it
    // is joined.
    if (task_.joinable()) {
      samples_.Close();
      task_.join();
    }
    log::UseStderr();
  }

  template <typename Loop>
  void Start(Loop loop, std::string agentName = "a") {
    options_.clock = &clock_;
    // A zero phase puts the pacing ticks at exact multiples of 29 ms, which the step tables rely
    // on.
    options_.pacing_phase = Duration::zero();
    task_ = std::thread(
        [this, loop, agentName] { loop(samples_, &logger_, client_, agentName, options_); });
    // One waiter on the clock means the loop has started and is idle.
    clock_.BlockUntilWaiters(1);
  }
  // The paced datagram loop on packets_, with pacing ticks at 29, 58, 87 ...
  // ms of monotonic time past the start.
  void StartPackets() {
    packets_.RecordInto(&events_, &events_mu_);
    options_.clock = &clock_;
    options_.pacing_phase = Duration::zero();
    task_ = std::thread(
        [&] { sendGobsToAggregatorPacket(samples_, &logger_, packets_, "", options_); });
    clock_.BlockUntilWaiters(1);
  }
  // Queues a sample and waits until the sender has dealt with it.
  void Put(Sample s) {
    ASSERT_TRUE(samples_.Send(std::move(s)));
    while (samples_.Len() > 0) std::this_thread::yield();
    clock_.BlockUntilWaiters(1);
  }
  void Advance(Duration d) {
    clock_.Advance(d);
    clock_.BlockUntilWaiters(1);
  }
  void Finish() {
    samples_.Close();
    task_.join();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lk(events_mu_);
    return events_;
  }
  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    for (const std::string& e : Events()) {
      if (e.starts_with("log ")) lines.push_back(e);
    }
    return lines;
  }

  ManualClock clock_{At(0)};
  SampleQueue samples_{400};
  FakeClient client_{false};
  FakeClient packets_{true};
  log::Logger logger_;
  SenderOptions options_;
  std::thread task_;
  std::mutex events_mu_;
  std::vector<std::string> events_;  // guarded by events_mu_
};

// The first period's line shows 4 metrics (3 points plus the self-metric) and the size of the
// single frame. The next period starts from zero, and a failed write still counts in cntWrites.
// The exiting line carries the counters of the period that was cut short, three minutes in.
TEST_F(SenderLoopTest, StatisticsEveryTenMinutesAndWhenTheQueueCloses) {
  Start(sendGobsToAggregatorStream);
  Put(MakeSample(kTs, 3, "m"));
  ASSERT_EQ(client_.Writes().size(), 1u);
  const size_t frame = client_.Writes()[0].size();
  EXPECT_TRUE(LogLines().empty());

  Advance(minutes(10));
  ASSERT_EQ(LogLines().size(), 1u);
  EXPECT_THAT(LogLines()[0],
              HasSubstr(fmt::format("[INFO] pid[{}] sendGobsToAggregatorStream(fake): "
                                    "cntMetrics=4  cntBytes={}  cntWrites=1  cntWriteErrors=0 "
                                    "(last error: <nil>)\n",
                                    getpid(), frame)));

  Advance(minutes(10));
  ASSERT_EQ(LogLines().size(), 2u);
  EXPECT_THAT(LogLines()[1], HasSubstr("sendGobsToAggregatorStream(fake): cntMetrics=0  "
                                       "cntBytes=0  cntWrites=0  cntWriteErrors=0 (last error: "
                                       "<nil>)"));

  client_.FailNext(1);
  Put(MakeSample(kTs, 3, "m"));
  Advance(minutes(3));
  EXPECT_EQ(LogLines().size(), 2u);
  Finish();
  ASSERT_EQ(LogLines().size(), 3u);
  EXPECT_THAT(LogLines()[2],
              HasSubstr(fmt::format("sendGobsToAggregatorStream(fake) (exiting): cntMetrics=4  "
                                    "cntBytes={}  cntWrites=1  cntWriteErrors=1 (last error: "
                                    "write: broken pipe)",
                                    frame)));
}

// The loop starts at 0 ms of `kTs`'s second, so the early samples are held while the late one goes
// at once; at 58 ms the allowance is (29 / 725) * 100 = 4, enough for both held samples.
TEST_F(SenderLoopTest, DatagramLoopPacesAndFlushesOnClose) {
  StartPackets();
  Put(MakeSample(kTs, 1, "early0"));
  Put(MakeSample(kTs, 1, "early1"));
  Put(MakeSample(kTs - 1, 1, "late"));
  EXPECT_THAT(FirstNames(packets_.Writes()), ElementsAre("late.000"));
  Advance(milliseconds(29));  // 29 ms: not yet
  EXPECT_EQ(packets_.Writes().size(), 1u);
  Advance(milliseconds(29));  // 58 ms: both held samples fit the allowance
  EXPECT_THAT(FirstNames(packets_.Writes()), ElementsAre("late.000", "early0.000", "early1.000"));

  Put(MakeSample(kTs, 1, "held0"));
  Put(MakeSample(kTs, 1, "held1"));
  EXPECT_EQ(packets_.Writes().size(), 3u);
  // Closing the queue must release the two samples held at 58 ms before the loop logs its exiting
  // line and returns.
  samples_.Close();
  task_.join();
  EXPECT_THAT(FirstNames(packets_.Writes()),
              ElementsAre("late.000", "early0.000", "early1.000", "held0.000", "held1.000"));
  std::vector<std::string> events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_THAT(events.back(), HasSubstr("sendGobsToAggregatorPacket(fake) (exiting): cntMetrics=5"));
  EXPECT_EQ(events[events.size() - 2], "write 4") << "held samples go before the final line";
}

// The wall clock is stepped while a sender runs. Its tickers run on
// monotonic time: pacing goes on within a pacing step, and the statistics
// come every 10 minutes of time gone by, neither stalled by a step back nor
// hurried by one forward.
struct WallStep {
  const char* name;
  Duration by;
};
// Each test runs once per wall-clock step listed in the instantiation below.
class SenderClockStepTest : public SenderLoopTest,
                            public ::testing::WithParamInterface<WallStep> {};

TEST_P(SenderClockStepTest, PacingGoesOnAfterAStep) {
  StartPackets();
  Put(MakeSample(kTs, 1, "held"));  // at 0 ms of its second: held back
  // Pacing runs on monotonic time, so stepping the wall clock moves neither the 29 ms tick nor the
  // 58 ms release of the held sample.
  clock_.StepWall(GetParam().by);
  Advance(milliseconds(29));  // 29 ms into the (new) second: not yet
  EXPECT_TRUE(packets_.Writes().empty());
  Advance(milliseconds(29));
  EXPECT_THAT(FirstNames(packets_.Writes()), ElementsAre("held.000"));

  // Samples of the new second are paced in the same way.
  Put(MakeSample(Ts::FromTime(clock_.Now()), 1, "next"));
  Advance(milliseconds(29));
  EXPECT_THAT(FirstNames(packets_.Writes()), ElementsAre("held.000", "next.000"));
}

TEST_P(SenderClockStepTest, StatisticsEveryTenMinutesOfTimeGoneBy) {
  Start(sendGobsToAggregatorStream);
  Advance(minutes(1));
  clock_.StepWall(GetParam().by);
  Put(MakeSample(kTs, 3, "m"));  // the loop wakes after the step
  // The ten minutes count from the loop's start in monotonic time: one minute before the step and
  // nine after, less one `Duration` tick, bring no line yet.
  Advance(minutes(9) - Duration(1));
  EXPECT_TRUE(LogLines().empty());
  Advance(Duration(1));
  EXPECT_EQ(LogLines().size(), 1u);
  Advance(minutes(10));
  EXPECT_EQ(LogLines().size(), 2u);
}

// Steps of 5 s back, 1 h back and 5 s forward; each instance is named by its `name` field.
INSTANTIATE_TEST_SUITE_P(Steps, SenderClockStepTest,
                         ::testing::Values(WallStep{"Back5s", Seconds(-5)},
                                           WallStep{"Back1h", std::chrono::hours(-1)},
                                           WallStep{"Forward5s", Seconds(5)}),
                         [](const ::testing::TestParamInfo<WallStep>& p) { return p.param.name; });

TEST_F(SenderLoopTest, PlainLoopRefusesAStream) {
  FakeClient stream(false);
  try {
    // The stream client is rejected before any sample is read, so the empty, open queue does not
    // block this call.
    sendPlainToAggregator(samples_, &logger_, stream, "a", options_);
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "plain over unix socket not yet supported");
  }
}

TEST(SendToAggregatorTest, BinarySenderSignalsItsExit) {
  // The clock stands 500 ms into `kTs`'s second, so the sample stamped `kTs` is held back and goes
  // out only when the closed queue makes the loop flush.
  ManualClock clock(At(500));
  SampleQueue samples(400);
  ExitSignal exited(1);
  ASSERT_TRUE(samples.Send(MakeSample(kTs - 1, 2, "m")));
  ASSERT_TRUE(samples.Send(MakeSample(kTs, 1, "held")));
  samples.Close();
  SendGobsToAggregator(samples, &exited, "STA_test_dummy", "a", nullptr,
                       SenderOptions{.clock = &clock});
  EXPECT_EQ(exited.TryRecv(), std::optional<int>(1));

  // The capture client adds a newline after each datagram.
  std::string captured = DummyCaptured();
  std::vector<telemetry::Observation> obs;
  while (!captured.empty()) {
    // The first two bytes of each frame give, big-endian, the length of the whole frame, which
    // lets the captured stream be cut back into frames.
    const size_t len = (static_cast<uint8_t>(captured[0]) << 8) | static_cast<uint8_t>(captured[1]);
    ASSERT_LE(len + 1, captured.size());
    ASSERT_TRUE(aggrsink::DecodeFrame(captured.substr(0, len), obs).ok());
    EXPECT_EQ(captured[len], '\n');
    captured.erase(0, len + 1);
  }
  // Each sample's self-metric precedes its own points, and the held sample comes after the late
  // one.
  EXPECT_THAT(Names(obs), ElementsAre("agents.a.metrics_sent.count", "m.000", "m.001",
                                      "agents.a.metrics_sent.count", "held.000"));
}

TEST(SendToAggregatorTest, ExitTokenOfAnEarlierRunIsTakenBack) {
  ManualClock clock(At(0));
  SampleQueue samples(400);
  samples.Close();
  ExitSignal exited(1);
  // The exit signal has capacity 1, so a leftover token would otherwise stand in the way of this
  // run's own token.
  ASSERT_TRUE(exited.TrySend(1));  // left by a run that panicked
  SendGobsToAggregator(samples, &exited, "STA_test_dummy", "a", nullptr,
                       SenderOptions{.clock = &clock});
  // After this run exactly one token is left in the channel.
  EXPECT_EQ(exited.Len(), 1u);
}

TEST(SendToAggregatorTest, PlainSenderWritesLines) {
  ManualClock clock(At(0));
  SampleQueue samples(400);
  ExitSignal exited(1);
  Sample s = telemetry::NewSample(7, kTs);
  s.Add(Specimen{.Name = "a.x", .Value = 1, .Type = telemetry::TypeGauge});
  ASSERT_TRUE(samples.Send(std::move(s)));
  samples.Close();
  SendToAggregator(samples, &exited, "STA_test_dummy", "t", nullptr,
                   SenderOptions{.clock = &clock});
  // The capture holds the lines as written, with the host in front and the self-metric counting
  // the one point.
  EXPECT_EQ(DummyCaptured(), "7 a.x 1 g\n7 agents.t.metrics_sent.count 1 c\n");
  EXPECT_EQ(exited.TryRecv(), std::optional<int>(1));
}

TEST(SendToAggregatorTest, ClientThatCannotBeCreated) {
  SampleQueue samples(400);
  ExitSignal exited(1);
  try {
    // Without a logger, a client that cannot be created is a panic, yet the exit signal still
    // receives its 1.
    SendGobsToAggregator(samples, &exited, "bad", "a", nullptr);
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "unable to create client");
  }
  EXPECT_EQ(exited.TryRecv(), std::optional<int>(1));

  // The death test's child re-runs the test binary, as the threadsafe style requires, instead of
  // being forked from this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const log::Logger logger;
  // With a logger the failure is fatal: the process exits with code 1 after logging the cause
  // returned by the address parser.
  EXPECT_EXIT(SendToAggregator(samples, &exited, "bad", "a", &logger), ::testing::ExitedWithCode(1),
              "unable to create client for bad : address bad: missing port in address");
}

}  // namespace
}  // namespace zv::aggregator

/*
 * Two long-running loops build the agent's self-metric samples, and a small reader returns the
 * kernel release text. GetApiTraffic turns each received tick into one sample from the current API
 * statistics: cumulative totals as derive values, growth since its previous sample as counts, and
 * per-segment byte totals. GetMissedMultiticks sleeps on a monotonic one-second timer while
 * watching each ticker's stop signal; each second it reports a ticker's per-subscriber drops when
 * that ticker's total has changed, plus the sum over all tickers. Both return when their input
 * ends or the sample channel refuses a send.
 */
#include "api/selfmetrics/selfmetrics.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include "telemetry/ts.h"

namespace zv::selfmetrics {
namespace {

using telemetry::Specimen;
using telemetry::TypeCount;
using telemetry::TypeDerive;
using telemetry::TypeGauge;

constexpr std::string_view kAllReqCount = "agents.all.api.total.req_count";
constexpr std::string_view kAllBytesSent = "agents.all.api.total.bytes_sent";
constexpr std::string_view kTickerTotalEntry = "ticker";

}  // namespace

void GetApiTraffic(Channel<telemetry::Sample>& samples, uint64_t hostID, std::string_view agentName,
                   Channel<TimePoint>& ticks, std::shared_ptr<checkin::State> state,
                   StatsSource stats) {
  // The agent name is scrubbed once for all the names built from it; in the tests,
  // "zv-mssql-metrics" becomes "zv_mssql_metrics".
  const std::string apiPrefix =
      "agents." + telemetry::ScrubMetricNameComponent(agentName) + ".api.";
  const std::string reqCountName = apiPrefix + "total.req_count";
  const std::string bytesSentName = apiPrefix + "total.bytes_sent";
  // Both start at 0, so the first sample's counts equal the totals since start: 3 requests so far
  // give a count of 3.
  uint64_t lastRequests = 0;
  uint64_t lastBytes = 0;

  while (std::optional<TimePoint> tick = ticks.Recv()) {
    const api::Stats st = stats();
    telemetry::Sample sample = telemetry::NewSample(hostID, telemetry::Ts::FromTime(*tick));
    sample.Add(Specimen{reqCountName, static_cast<double>(st.requests), TypeDerive});
    sample.Add(Specimen{bytesSentName, static_cast<double>(st.bytes_sent), TypeDerive});
    // A count is added only when the total has grown, e.g. last 1500 and now 1700 give 200; a
    // total that stays the same or falls adds nothing and leaves lastBytes unchanged.
    if (st.bytes_sent > lastBytes) {
      sample.Add(Specimen{std::string(kAllBytesSent),
                          static_cast<double>(st.bytes_sent - lastBytes), TypeCount});
      lastBytes = st.bytes_sent;
    }
    if (st.requests > lastRequests) {
      sample.Add(Specimen{std::string(kAllReqCount),
                          static_cast<double>(st.requests - lastRequests), TypeCount});
      lastRequests = st.requests;
    }
    // Segments that scrub to the same text share one metric; one that
    // scrubs to nothing (the "_" of paths without a segment) would leave an
    // empty component in the name and is left out.
    std::map<std::string, uint64_t> bySegment;
    for (const auto& [segment, bytes] : st.bytes_by_segment) {
      std::string s = telemetry::ScrubMetricNameComponent(segment);
      // In the tests, "Events" scrubs to "events", so bytes from both spellings would be added to
      // one entry.
      if (!s.empty()) bySegment[s] += bytes;
    }
    for (const auto& [s, bytes] : bySegment) {
      sample.Add(Specimen{apiPrefix + s + ".bytes_sent", static_cast<double>(bytes), TypeDerive});
    }
    // A refused send ends the task; Ok is reported only for a sample that was accepted.
    if (!samples.Send(std::move(sample))) return;
    if (state) state->Ok();
  }
}

void GetMissedMultiticks(Channel<telemetry::Sample>& samples, uint64_t hostID,
                         std::string_view agentName,
                         const std::vector<std::shared_ptr<runtime::polytick::Ticker>>& tickers,
                         Clock& clock) {
  // Without a ticker nothing could ever end the task.
  if (tickers.empty()) return;
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(agentName) + ".";
  const std::string totalName = prefix + "dropped_ticks";

  struct Seen {
    int64_t total = 0;
    bool stopped = false;
  };
  // seen[i] keeps ticker i's dropped total as of its last reported change and whether it is
  // already counted as stopped; running is the number not yet counted.
  std::vector<Seen> seen(tickers.size());
  size_t running = tickers.size();
  // Each ticker's stop channel is fetched once and reused for every wait.
  std::vector<std::shared_ptr<Signal>> stopChs;
  stopChs.reserve(tickers.size());
  for (const auto& t : tickers) stopChs.push_back(t->StopCh());

  // Marks the tickers that stopped; false once none is running.
  auto anyRunning = [&] {
    for (size_t i = 0; i < tickers.size(); ++i) {
      if (!seen[i].stopped && tickers[i]->Stopped()) {
        seen[i].stopped = true;
        --running;
      }
    }
    return running > 0;
  };

  // A one-second timer on monotonic time: a step of the wall clock neither
  // silences it nor makes it fire in a burst.
  MonoTime next = clock.Monotonic() + Seconds(1);
  for (;;) {
    // Wait for the next second; a ticker that stops meanwhile wakes us, so
    // shutdown does not wait for the timer.
    for (;;) {
      // A fresh Select each round, registering only the stop channels of tickers not yet marked
      // stopped.
      Select sel;
      std::vector<std::optional<std::monostate>> fired(tickers.size());
      for (size_t i = 0; i < tickers.size(); ++i) {
        if (!seen[i].stopped) sel.Recv(*stopChs[i], fired[i]);
      }
      // A timeout means the second has passed; any other wake comes from a stop signal, and if
      // some ticker still runs the wait resumes with the same deadline.
      if (sel.WaitUntil(clock, next) == Select::kTimeout) break;
      if (!anyRunning()) return;
    }
    const TimePoint now = clock.Now();
    // The next deadline is derived from the previous one plus a second, together with the current
    // monotonic time.
    next = NextOnGrid(next + Seconds(1), Seconds(1), clock.Monotonic());

    telemetry::Sample sample = telemetry::NewSample(hostID, telemetry::Ts::FromTime(now));
    int64_t sum = 0;
    for (size_t i = 0; i < tickers.size(); ++i) {
      // Read for every ticker, stopped or not, so the sum keeps the final totals of the stopped
      // ones.
      const int64_t total = tickers[i]->Dropped();
      if (!seen[i].stopped) {
        // A ticker that stopped since the wait is noticed here as well; if it was the last one
        // running, the function returns without sending this second's sample.
        if (tickers[i]->Stopped()) {
          seen[i].stopped = true;
          if (--running == 0) return;
        }
        // Per-subscriber gauges go out only in a second when this ticker's total changed; zero
        // counts, the "ticker" entry and names that scrub to nothing are skipped.
        if (total != seen[i].total) {
          seen[i].total = total;
          for (const auto& [name, count] : tickers[i]->DroppedDetails()) {
            if (count == 0 || name == kTickerTotalEntry) continue;
            const std::string n = telemetry::ScrubMetricNameComponent(name);
            if (n.empty()) continue;
            sample.Add(
                Specimen{prefix + n + ".dropped_ticks", static_cast<double>(count), TypeGauge});
          }
        }
      }
      sum += total;
    }
    // The sum is sent every second, including when it is 0.
    sample.Add(Specimen{totalName, static_cast<double>(sum), TypeCount});
    if (!samples.Send(std::move(sample))) return;
  }
}

Result<std::string> ReadOsRelease(const std::string& path) {
  // The "e" in the mode asks glibc to open the file with close-on-exec.
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) {
    return Error("os.PathError", fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::string text;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  // errno is saved before fclose, which may overwrite it.
  const int err = errno;
  std::fclose(f);
  if (failed) return Error("os.PathError", fmt::format("read {}: {}", path, std::strerror(err)));
  // Keeps the text up to the first newline; text without a newline is returned whole, and an empty
  // file gives an empty string.
  if (size_t nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text;
}

Result<std::string> GetOsRelease() { return ReadOsRelease("/proc/sys/kernel/osrelease"); }

}  // namespace zv::selfmetrics

/*
 * Turns a selected event into an api::QuerySample and queues it without blocking. sendSample trims
 * the text to a length cap, stamps the sample with the tick less the query's latency, and attaches
 * the plan as a quoted JSON string unless it exceeds the byte cap. A full queue or an oversized
 * plan only bumps an atomic counter, so the caller never waits and the counters can be read from
 * other threads.
 */
#include "samples/capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "api/json.h"
#include "log/log.h"
#include "telemetry/ts.h"

namespace zv::samples {

double LatencySeconds(Duration d) {
  // Zero and negative durations both become 1 µs, so the reported latency is always positive:
  // Duration(0) gives 1e-6 seconds.
  if (d < Duration(1)) d = std::chrono::microseconds(1);
  return std::chrono::duration<double>(d).count();
}

SampleCapture::SampleCapture(QuerySampleQueue& queue, CaptureOptions options)
    : queue_(queue), options_(options) {}

bool SampleCapture::sendSample(TimePoint tick, sampling::Result result,
                               const sampling::Event& event, std::string_view applicationName,
                               std::string_view plan) {
  const uint64_t id = event.QueryID();
  std::string_view text = event.Text();
  bool truncated = false;
  // Negative caps clamp to 0 before the size_t cast, so a cap of -5 truncates any non-empty text
  // to "" and never wraps to a huge limit.
  const auto maxLen = static_cast<size_t>(std::max<int64_t>(options_.max_sample_length, 0));
  const auto maxImportant =
      static_cast<size_t>(std::max<int64_t>(options_.max_important_sample_length, 0));
  // Important results are measured only against the larger important cap. For example, a 5000-byte
  // text is cut to 4096 when ordinary and kept whole when important, under the default options.
  if (!result.Important() && text.size() > maxLen) {
    text = text.substr(0, maxLen);
    truncated = true;
    log::Debugf("Sample text for query {:016x}/{} is too long, truncating sample.", id,
                event.Action());
  } else if (result.Important() && text.size() > maxImportant) {
    text = text.substr(0, maxImportant);
    truncated = true;
    log::Debugf("Sample text for important query {:016x}/{} is too long, truncating sample.", id,
                event.Action());
  } else {
    log::Debugf("capturing sample for {:016x}/{}", id, event.Action());
  }

  Duration latency = event.EventDuration();
  // Clamped here too, so the time stamp below moves back at least 1 µs.
  if (latency < Duration(1)) latency = std::chrono::microseconds(1);

  api::QuerySample s;
  s.Query = id;
  s.Database = std::string(event.Database());
  s.User = std::string(event.User());
  s.Origin = std::string(event.Origin());
  s.ApplicationName = std::string(applicationName);
  s.Host = options_.host;
  // The server reports its local time; the tick is UTC.
  s.Ts = telemetry::Ts::FromTime(tick - latency);
  s.Latency = LatencySeconds(latency);
  s.Text = std::string(text);
  s.Truncated = truncated;
  if (!plan.empty()) {
    std::string quoted = api::json::QuoteString(plan);
    // The cap applies to the quoted form, whose escapes make it longer than the raw XML.
    if (quoted.size() <= options_.max_plan_bytes) {
      s.Plan.bytes = std::move(quoted);
    } else {
      plans_dropped_.fetch_add(1, std::memory_order_relaxed);
      log::Debugf("plan of {} bytes for {:016x}/{} is too large, sending the sample without it",
                  plan.size(), id, event.Action());
    }
  }
  // A full queue loses the sample, not the caller's time.
  if (!queue_.TrySend(std::move(s))) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    log::Debugf("unable to send sample for {:016x}/{}", id, event.Action());
    return false;
  }
  return true;
}

}  // namespace zv::samples

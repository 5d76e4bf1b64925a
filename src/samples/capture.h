// Sample capture: turns a processlist row that the filter chain selected into
// a query sample and hands it to the sample queue without ever waiting, so a
// slow upload can cost samples but never the processlist's second.
//
// The plan is carried as a JSON string of the server's XML, so whatever the
// XML holds the sample stays valid JSON; a plan above the byte cap is left
// out (the sample is kept and the drop counted), so one huge plan cannot
// swell the queue or an upload.
//
// Thread-safety: a SampleCapture belongs to the processlist task; its
// counters may be read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/payloads.h"
#include "base/channel.h"
#include "base/clock.h"
#include "sampling/event.h"

namespace zv::samples {

using QuerySampleQueue = Channel<api::QuerySample>;

// The sample queue's capacity.
inline constexpr size_t kSampleQueueSize = 256;

// Plans longer than this (as JSON text) are not sent: showplan XML of a few
// megabytes is possible, and one of them must not take an upload down.
inline constexpr size_t kDefaultMaxPlanBytes = size_t{2} << 20;

struct CaptureOptions {
  uint64_t host = 0;
  int64_t max_sample_length = 4096;             // max-sample-length
  int64_t max_important_sample_length = 16384;  // max-important-sample-length
  size_t max_plan_bytes = kDefaultMaxPlanBytes;
};

class SampleCapture {
 public:
  // `queue` must outlive the capture.
  SampleCapture(QuerySampleQueue& queue, CaptureOptions options);

  // Captures `event` (chosen with `result` at the poll's tick time `tick`)
  // with its plan (the XML text; empty when none) and the session's program
  // name; returns whether the sample was queued. The sample's time stamp is
  // the tick less the latency: the server's own start_time is local time.
  bool sendSample(TimePoint tick, sampling::Result result, const sampling::Event& event,
                  std::string_view applicationName, std::string_view plan);

  // Samples dropped because the queue was full, and plans left out for
  // their size.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t PlansDropped() const { return plans_dropped_.load(std::memory_order_relaxed); }

 private:
  QuerySampleQueue& queue_;
  CaptureOptions options_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> plans_dropped_{0};
};

// The seconds of a sample's latency: a duration below 1 ns counts as 1 µs.
double LatencySeconds(Duration d);

}  // namespace zv::samples

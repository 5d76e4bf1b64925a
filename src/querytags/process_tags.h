// The query-tag processor: takes the (query identifier, key, value) pairs
// the processlist finds, drops the pairs it has already seen (a set sketch
// keyed by the CRC-64 of the pair), batches the rest per identifier and
// uploads a batch about once a minute, with a per-batch budget that grows
// from 300 to 3000 tags. At most one upload runs at a time, in a thread of
// its own, so a slow API never stalls the processor. Once a tick it reports
// its counters as gauges, with A the scrubbed agent name:
//   agents.A.querytag.sketch.definitely_seen.tput  pairs dropped as seen
//   agents.A.querytag.sketch.perhaps_seen.tput     pairs perhaps seen, kept
//   agents.A.querytag.sketch.never_seen.tput       new pairs, kept
//   agents.A.querytag.new.tput                     tags in the batch just sent
//   agents.A.querytag.send_wait.tput               1: a send waited for an upload
//   agents.A.querytag.discarded.tput               tags over the budget, dropped
// (each only when non-zero).
//
// Thread-safety: a TagProcessor belongs to the task that runs it. The
// upload thread gets its own copy of the payload and calls only the send
// function (the API client is thread-safe); the processor joins it when it
// is destroyed, so a client that stops its requests at shutdown keeps the
// exit quick.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "api/checkin/checkin.h"
#include "api/client.h"
#include "api/payloads.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/status.h"
#include "queries/query_tag.h"
#include "querytags/set_sketch.h"
#include "telemetry/telemetry.h"

namespace zv::querytags {

// The task's name: its check-in and ticker subscription.
inline constexpr std::string_view kProcessTagsTask = "ProcessTags";

inline constexpr int kInitialBudget = 300;
inline constexpr int kBudgetSteps = 60;
inline constexpr int kMaxBudget = 3000;
inline constexpr Duration kSendInterval = std::chrono::seconds(60);

// Told about every batch when it is sent.
class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  virtual void Report(const std::vector<api::Query>& queries) = 0;
};

// Logs "Sent tags for %d queries" at debug level.
class ResultLogger final : public ResultReporter {
 public:
  void Report(const std::vector<api::Query>& queries) override;
};

// Uploads one batch; called from the upload thread.
using TagSender = std::function<void(const std::vector<api::Query>& payload)>;

// PUT /queries with the payload; a transport error is logged as "can't
// update tags: <error>", a status other than 200 as "can't update tags:
// HTTP <code>". No retry.
void sendTags(api::Client& client, const std::vector<api::Query>& payload);

struct TagProcessorOptions {
  std::string agent_name;
  uint64_t host_id = 0;
  // The option max-tag-slots.
  int64_t max_tag_slots = 1000000;
  // The option dry-run: batches are built and reported, never uploaded.
  bool dry_run = false;
  // Null: no upload (as with dry_run).
  std::shared_ptr<api::Client> client;
  // Null: batches are not reported.
  std::shared_ptr<ResultReporter> reporter;
  // The aggregator queue, which must outlive the processor; null: no
  // self-metrics.
  Channel<telemetry::Sample>* samples = nullptr;
  // Runs the send schedule; null: the real clock.
  Clock* clock = nullptr;
  // Uniform draws from [0, 1) for the send jitter; null: seeded from the
  // system's entropy.
  std::function<double()> random;
  // Null: sendTags through `client`.
  TagSender send;
};

class TagProcessor {
 public:
  // Fails with "NewSketch unsupported size" for a max-tag-slots the sketch
  // cannot have (negative, or above about 1,048,000).
  static zv::Result<std::unique_ptr<TagProcessor>> New(TagProcessorOptions options);
  // Waits for an upload still running.
  ~TagProcessor();
  TagProcessor(const TagProcessor&) = delete;
  TagProcessor& operator=(const TagProcessor&) = delete;

  // Handles tags and ticks until either queue is closed, reporting Ok on
  // `state` (when set) after every tick. On the way out it closes `tags`:
  // nobody reads them any more, and a producer blocked on a full queue must
  // not wait for ever.
  void Run(queries::TagQueue& tags, Channel<TimePoint>& ticks,
           std::shared_ptr<checkin::State> state = nullptr);

  // One tag: dropped over the budget or when seen, else buffered.
  void OnTag(const queries::QueryTag& tag);
  // One tick at tick time `t`: sends the batch when due, reports the
  // counters.
  void OnTick(TimePoint t);
  // Blocks until no upload is running.
  void WaitForUpload();

  int budget() const { return budget_; }
  int buffered() const { return buffered_; }
  const setbyte::Sketch& sketch() const { return sketch_; }

 private:
  TagProcessor(TagProcessorOptions options, setbyte::Sketch sketch);
  void Send(telemetry::PointMap& points);
  void Point(telemetry::PointMap& points, const std::string& name, double value) const;

  TagProcessorOptions o_;
  Clock& clock_;
  setbyte::Sketch sketch_;
  // Identifier → key → values in arrival order.
  std::map<uint64_t, std::map<std::string, std::vector<std::string>>> batch_;
  int budget_ = kInitialBudget;
  int buffered_ = 0;
  uint64_t definitelySeen_ = 0;
  uint64_t perhapsSeen_ = 0;
  uint64_t neverSeen_ = 0;
  uint64_t discarded_ = 0;
  MonoTime nextSend_;
  // Holds the one token while no upload runs.
  Channel<std::monostate> canSend_{1};
  std::jthread upload_;

  const std::string definitelySeenName_, perhapsSeenName_, neverSeenName_, newName_, sendWaitName_,
      discardedName_;
};

// The payload of a batch: one record per identifier other than 0.
std::vector<api::Query> buildPayload(
    const std::map<uint64_t, std::map<std::string, std::vector<std::string>>>& batch);

// The task body in one call: builds the processor and runs it. Returns the
// error of TagProcessor::New without touching the queues, so start-up should
// build the processor itself (TagProcessor::New, then Run in the task) to
// refuse a bad max-tag-slots before it creates the tag queue.
Status ProcessTags(queries::TagQueue& tags, Channel<TimePoint>& ticks, TagProcessorOptions options,
                   std::shared_ptr<checkin::State> state = nullptr);

}  // namespace zv::querytags

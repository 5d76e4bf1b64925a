// The processlist collector, task "getProcesslist": every period it reads the
// requests SQL Server is executing, counts them by state, login, client
// address and query family (gauges scaled by the period, so that summed over
// time they read as per-second values), queues the digests of families not
// seen in the poll, and offers each running query with a query identifier to
// the sample filter chain; a selected one is captured with its plan, and its
// tags go to the query-tag processor.
//
// The agent's own statements are counted like any other but never sampled:
// the filters drop them by their marker tag, and the collector checks the
// marker text as well, because tag-blacklist may remove the tag.
//
// "Query processlist" is timed with the action timer; its report of a slow
// poll goes through the event client given here (the agent's events queue,
// which never waits), so a slow API cannot stall the processlist.
//
// Thread-safety: a Processlist belongs to its task; the queues and the
// digest sink it feeds are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/events/eventreporter.h"
#include "api/features/features.h"
#include "collectors/collector.h"
#include "db/value.h"
#include "digest/digest.h"
#include "queries/digest_sink.h"
#include "queries/query_tag.h"
#include "samples/capture.h"
#include "sampling/event.h"

namespace zv::collectors {

inline constexpr std::string_view kProcesslistTask = "getProcesslist";
inline constexpr std::string_view kProcesslistAction = "Query processlist";
// A poll that takes longer is reported as a stale action.
inline constexpr std::chrono::seconds kProcesslistMaxExpected{4};

// One processlist row; also the event the sample filters see.
struct samplingEvent final : sampling::Event {
  TimePoint current_time{};
  TimePoint status_start_time{};
  int64_t session_id = 0;
  std::string client_net_address;  // NULL reads as ""
  std::string login_name;
  std::string program_name;
  std::string session_status;
  std::string query_text;
  std::string database_name;
  TimePoint start_time{};
  db::Bytes plan_handle;
  int64_t statement_start_offset = 0;
  int64_t statement_end_offset = 0;
  uint64_t query_id = 0;
  std::vector<digest::Tag> query_tags;

  void resetComputedFields() {
    query_id = 0;
    query_tags.clear();
  }

  std::string_view Action() const override { return "query"; }
  std::string_view Database() const override { return database_name; }
  // current_time - start_time; 1 µs when not positive.
  Duration EventDuration() const override;
  std::string_view Error() const override { return {}; }
  bool IsCursorOp() const override { return false; }
  std::string_view Origin() const override { return client_net_address; }
  uint64_t QueryID() const override { return query_id; }
  const std::vector<digest::Tag>& Tags() const override { return query_tags; }
  std::string_view Text() const override { return query_text; }
  bool TextIsEmpty() const override { return query_text.empty(); }
  TimePoint Timestamp() const override { return start_time; }
  std::string_view User() const override { return login_name; }
  int Warnings() const override { return 0; }
};

// Per key of a dimension: requests counted and their time.
struct msStat {
  int64_t count = 0;
  Duration time{0};
};
using Dimension = std::unordered_map<std::string, msStat>;

// Counts one request under scrubMetricNameComponent(key), or `def` when
// that is empty (not at all without a default); adds `d` with `addTime`.
void incrementByDimension(Dimension& map, std::string_view key, std::string_view def, bool addTime,
                          Duration d);
// Adds the gauges of one dimension (and its totals) to `sample`.
void dumpDimension(std::string_view name, const Dimension& map, int64_t period,
                   telemetry::Sample& sample);

// The text of a parameterised statement without its "(@...)" declaration.
std::string_view StripParameterDeclaration(std::string_view text);

// The processlist statement (without the marker); with the database name
// when sampling is on.
std::string ProcesslistStatement(bool sampling);
// The plan statement (without the marker), parameters plan_handle and the
// two statement offsets.
inline constexpr std::string_view kPlanStatement =
    "SELECT query_plan FROM sys.dm_exec_text_query_plan(@p1,@p2,@p3) WHERE encrypted=0";

struct ProcesslistOptions {
  int64_t period = 1;                           // get-processlist-secs
  int64_t max_sample_length = 4096;             // max-sample-length
  int64_t max_important_sample_length = 16384;  // max-important-sample-length
  size_t max_plan_bytes = samples::kDefaultMaxPlanBytes;
};

// What the processlist feeds; every pointer may be null (that part is off).
// Sampling is on when both the sample queue and the filter chain are given.
struct ProcesslistOutputs {
  queries::DigestSink* digests = nullptr;
  samples::QuerySampleQueue* samples = nullptr;
  sampling::Checker* filters = nullptr;
  queries::TagQueue* tags = nullptr;
  // Where the "Query processlist" action reports; null: nowhere. It must
  // not wait (see EventQueueClient).
  std::shared_ptr<eventreporter::EventClient> events;
};

// An event client that puts events on the agent's events queue without
// waiting; a full queue drops the event with an error.
class EventQueueClient final : public eventreporter::EventClient {
 public:
  explicit EventQueueClient(Channel<api::Event>& queue) : queue_(queue) {}
  api::Reply Create(api::Event& event) override;

 private:
  Channel<api::Event>& queue_;
};

class Processlist {
 public:
  Processlist(const Env& env, ProcesslistOptions options, ProcesslistOutputs outputs);
  ~Processlist();

  // One poll at tick time `tick`; returns whether a sample was sent.
  bool Poll(TimePoint tick, checkin::State& state);

  bool Sampling() const { return capture_ != nullptr; }
  const samples::SampleCapture* capture() const { return capture_.get(); }

 private:
  Status Row(db::Rows& rows, TimePoint tick);
  void Sample(TimePoint tick, sampling::Result result);
  bool IsOwnStatement(std::string_view text) const;

  // A running statement shows the same text poll after poll, and digesting
  // a long text costs tens of microseconds: the digests of the texts of the
  // last poll are kept, within a byte budget.
  struct CachedDigest {
    uint64_t id = 0;
    std::string digest;
    std::vector<digest::Tag> tags;
    uint64_t poll = 0;  // the last poll that used it
  };
  const CachedDigest& DigestOf(const std::string& text);
  // Drops what the last poll did not use.
  void PruneDigests();

  const Env& env_;
  ProcesslistOptions options_;
  ProcesslistOutputs out_;
  std::unique_ptr<samples::SampleCapture> capture_;
  std::string statement_;
  std::string plan_statement_;
  std::string own_marker_;  // the marker comment without its blank
  std::unique_ptr<log::logerr::errorState> log_;
  samplingEvent event_;
  std::string digest_buf_;
  std::unordered_map<std::string, CachedDigest> digests_;
  size_t digests_bytes_ = 0;
  uint32_t digests_flags_ = 0;  // the digest flags the cached digests were made with
  uint64_t poll_ = 0;
  CachedDigest uncached_;  // a digest that did not fit the budget
  int64_t rows_ = 0;
  Dimension state_, users_, callers_, query_;
};

// The worker: polls on every tick until the tick queue is closed. A period
// below 1 logs "getProcesslist is disabled" and returns at once.
void getProcesslist(const Env& env, runtime::polytick::Subscriber& sub, TickQueue& ticks,
                    const ProcesslistOptions& options, const ProcesslistOutputs& outputs,
                    checkin::State& state);

// The task as the agent starts it: check-in "getProcesslist" (mirrored into
// the "DB Processlist" feature when given), the ticker subscription of the
// same name, the worker.
void getProcesslistTask(const Env& env, checkin::Registry& registry,
                        runtime::polytick::Ticker& ticker, features::Feature* dbProcesslist,
                        const ProcesslistOptions& options, const ProcesslistOutputs& outputs);

}  // namespace zv::collectors

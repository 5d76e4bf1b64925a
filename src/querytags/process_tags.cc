/*
 * Filters query tags through a set sketch keyed by a per-pair CRC-64, batches the kept ones by
 * identifier and key, and uploads a batch on a background thread. Run feeds OnTag and OnTick from
 * the two queues. OnTick calls Send only when the jittered due time has passed, something is
 * buffered and the one token in canSend_ can be taken. Send clears the batch, grows the budget,
 * and either returns the token at once or hands payload and token to an upload thread that returns
 * it when the upload ends.
 */
#include "querytags/process_tags.h"

#include <fmt/format.h>

#include <optional>
#include <random>
#include <utility>

#include "base/crc64.h"
#include "log/log.h"

namespace zv::querytags {
namespace {

std::function<double()> SeededRandom() {
  std::random_device rd;
  std::mt19937_64 engine((uint64_t{rd()} << 32) ^ rd());
  // 53 random bits scaled to [0, 1).
  return [engine]() mutable { return static_cast<double>(engine() >> 11) * 0x1.0p-53; };
}

// The sketch key of a pair. The key's length goes in too, so that pairs
// whose texts join to the same line ("a:b"="c" and "a"="b:c") stay apart.
uint64_t PairCrc(const queries::QueryTag& tag) {
  // The bytes hashed are id, key length, key and value joined by colons, so identifier 3 with key
  // "a:b" and value "c" gives 3:3:a:b:c while key "a" and value "b:c" gives 3:1:a:b:c.
  const fmt::format_int id(tag.Query);
  const fmt::format_int keyLen(tag.Key.size());
  uint64_t crc = Crc64Update(0, std::string_view(id.data(), id.size()));
  crc = Crc64Update(crc, ":");
  crc = Crc64Update(crc, std::string_view(keyLen.data(), keyLen.size()));
  crc = Crc64Update(crc, ":");
  crc = Crc64Update(crc, tag.Key);
  crc = Crc64Update(crc, ":");
  return Crc64Update(crc, tag.Value);
}

}  // namespace

void ResultLogger::Report(const std::vector<api::Query>& queries) {
  log::Debugf("Sent tags for {} queries", queries.size());
}

void sendTags(api::Client& client, const std::vector<api::Query>& payload) {
  // The digest upload's request: tags of known identifiers are merged.
  const api::Reply r = client.Queries.BulkCreate(payload);
  // The HTTP status is checked before ok(), so a reply such as 202 logs its code; r.error's
  // message is logged only with no response or a 200.
  if (r.response && r.response->status_code != 200) {
    log::Warnf("can't update tags: HTTP {}", r.response->status_code);
  } else if (!r.ok()) {
    log::Warnf("can't update tags: {}", r.error.message());
  }
}

std::vector<api::Query> buildPayload(
    const std::map<uint64_t, std::map<std::string, std::vector<std::string>>>& batch) {
  std::vector<api::Query> out;
  out.reserve(batch.size());
  for (const auto& [id, tags] : batch) {
    // Identifier 0 is dropped only here, after OnTag buffered it, so its tags still count toward
    // buffered_, the budget and new.tput.
    if (id == 0) continue;
    api::Query q;
    q.Id = id;
    q.Tags = tags;
    out.push_back(std::move(q));
  }
  return out;
}

zv::Result<std::unique_ptr<TagProcessor>> TagProcessor::New(TagProcessorOptions options) {
  auto sketch = setbyte::NewSketch(options.max_tag_slots);
  if (!sketch) return sketch.error();
  return std::unique_ptr<TagProcessor>(
      new TagProcessor(std::move(options), std::move(sketch).value()));
}

namespace {
std::string Prefix(std::string_view agent) {
  return "agents." + telemetry::ScrubMetricNameComponent(agent) + ".querytag.";
}
}  // namespace

TagProcessor::TagProcessor(TagProcessorOptions options, setbyte::Sketch sketch)
    : o_(std::move(options)),
      clock_(o_.clock != nullptr ? *o_.clock : Clock::Real()),
      sketch_(std::move(sketch)),
      definitelySeenName_(Prefix(o_.agent_name) + "sketch.definitely_seen.tput"),
      perhapsSeenName_(Prefix(o_.agent_name) + "sketch.perhaps_seen.tput"),
      neverSeenName_(Prefix(o_.agent_name) + "sketch.never_seen.tput"),
      newName_(Prefix(o_.agent_name) + "new.tput"),
      sendWaitName_(Prefix(o_.agent_name) + "send_wait.tput"),
      discardedName_(Prefix(o_.agent_name) + "discarded.tput") {
  if (!o_.random) o_.random = SeededRandom();
  if (!o_.send && o_.client) {
    o_.send = [client = o_.client](const std::vector<api::Query>& payload) {
      sendTags(*client, payload);
    };
  }
  (void)canSend_.TrySend(std::monostate{});
  nextSend_ = clock_.Monotonic() + kSendInterval;
}

TagProcessor::~TagProcessor() { WaitForUpload(); }

void TagProcessor::OnTag(const queries::QueryTag& tag) {
  // The budget is checked before the sketch, so a tag over the budget leaves the sketch unchanged
  // and counts only as discarded, even when it was seen.
  if (buffered_ >= budget_) {
    ++discarded_;
    return;
  }
  // Only kSeen drops the pair; an uncertain kPerhapsSeen buffers it like a new one, so doubt leads
  // to sending again rather than losing the pair.
  switch (sketch_.UpdateCrc(PairCrc(tag))) {
    case set::kSeen:
      ++definitelySeen_;
      return;
    case set::kPerhapsSeen:
      ++perhapsSeen_;
      break;
    case set::kNeverSeen:
      ++neverSeen_;
      break;
  }
  batch_[tag.Query][tag.Key].push_back(tag.Value);
  ++buffered_;
}

void TagProcessor::Point(telemetry::PointMap& points, const std::string& name, double value) const {
  points.insert_or_assign(name, telemetry::Specimen{name, value, telemetry::TypeGauge});
}

void TagProcessor::Send(telemetry::PointMap& points) {
  const MonoTime now = clock_.Monotonic();
  // The factor 0.9 + 0.2 × r lies in [0.9, 1.1), so the next send is 54 s to just under 66 s away;
  // r = 0.75 gives 63 s.
  nextSend_ = now + std::chrono::duration_cast<Duration>(kSendInterval * (0.9 + 0.2 * o_.random()));
  // (3000 - 300) / 60 = 45 per send, reaching exactly 3000 after 60 sends, where the check stops
  // it.
  if (budget_ < kMaxBudget) budget_ += (kMaxBudget - kInitialBudget) / kBudgetSteps;
  std::vector<api::Query> payload = buildPayload(batch_);
  batch_.clear();
  if (o_.reporter) o_.reporter->Report(payload);
  if (o_.samples != nullptr) Point(points, newName_, buffered_);
  buffered_ = 0;
  // With nothing to upload the token goes straight back, so the next due tick can send without
  // waiting.
  if (!o_.send || o_.dry_run || payload.empty()) {
    (void)canSend_.TrySend(std::monostate{});
    return;
  }
  // The previous upload has returned its token; its thread is ending.
  if (upload_.joinable()) upload_.join();
  // The thread owns its payload by move and uses this; the destructor's WaitForUpload joins it
  // before any member is destroyed.
  upload_ = std::jthread([this, payload = std::move(payload)] {
    o_.send(payload);
    (void)canSend_.TrySend(std::monostate{});
  });
}

void TagProcessor::OnTick(TimePoint t) {
  telemetry::PointMap points;
  if (clock_.Monotonic() > nextSend_ && buffered_ > 0) {
    // A failed TryRecv means an upload still holds the token; the batch stays and the next tick
    // tries again.
    if (canSend_.TryRecv()) {
      Send(points);
    } else if (o_.samples != nullptr) {
      Point(points, sendWaitName_, 1);
    }
  }
  if (o_.samples != nullptr) {
    // Counters are reset only here and only with a sample queue, so each reported gauge covers one
    // tick.
    const std::pair<const std::string*, uint64_t*> counters[] = {
        {&definitelySeenName_, &definitelySeen_},
        {&perhapsSeenName_, &perhapsSeen_},
        {&neverSeenName_, &neverSeen_},
        {&discardedName_, &discarded_},
    };
    for (const auto& [name, count] : counters) {
      if (*count != 0) Point(points, *name, static_cast<double>(*count));
      *count = 0;
    }
    if (!points.empty()) {
      telemetry::Sample s = telemetry::NewSample(o_.host_id, telemetry::Ts::FromTime(t));
      s.Points = std::move(points);
      (void)o_.samples->Send(std::move(s));
    }
  }
}

void TagProcessor::WaitForUpload() {
  if (upload_.joinable()) upload_.join();
}

void TagProcessor::Run(queries::TagQueue& tags, Channel<TimePoint>& ticks,
                       std::shared_ptr<checkin::State> state) {
  struct CloseOnReturn {
    queries::TagQueue& q;
    ~CloseOnReturn() { q.Close(); }
  } closeTags{tags};
  std::optional<queries::QueryTag> tag;
  std::optional<TimePoint> tick;
  // One Select for the life of the loop: it takes turns between the queues,
  // so a steady stream of tags cannot hold the ticks back.
  Select sel;
  sel.Recv(tags, tag).Recv(ticks, tick);
  for (;;) {
    switch (sel.Wait()) {
      case 0:
        // A wake on the tag queue with no value is taken as the queue closing; returning runs
        // closeTags.
        if (!tag) return;
        OnTag(*tag);
        break;
      case 1:
        if (!tick) return;
        OnTick(*tick);
        // Ok is reported after every tick, whether or not it sent.
        if (state) state->Ok();
        break;
      default:
        break;
    }
  }
}

Status ProcessTags(queries::TagQueue& tags, Channel<TimePoint>& ticks, TagProcessorOptions options,
                   std::shared_ptr<checkin::State> state) {
  auto p = TagProcessor::New(std::move(options));
  if (!p) return p.error();
  (*p)->Run(tags, ticks, std::move(state));
  return Status::Ok();
}

}  // namespace zv::querytags

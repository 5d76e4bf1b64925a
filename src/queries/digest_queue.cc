#include "queries/digest_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "base/panic.h"
#include "log/log.h"

namespace zv::queries {

namespace {

class ClientQueriesAPI : public QueriesAPI {
 public:
  explicit ClientQueriesAPI(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}
  api::Reply BulkCreate(const std::vector<api::Query>& queries) override {
    return client_->Queries.BulkCreate(queries);
  }

 private:
  std::shared_ptr<api::Client> client_;
};

// At most six identifiers, then how many more: "[id id ... ...(n more)]".
std::string IdList(const std::vector<api::Query>& list) {
  constexpr size_t kShown = 6;
  std::string out = "[";
  for (size_t i = 0; i < list.size() && i < kShown; ++i) {
    if (i > 0) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{:016x}", list[i].Id);
  }
  if (list.size() > kShown)
    fmt::format_to(std::back_inserter(out), " ...({} more)", list.size() - kShown);
  out.push_back(']');
  return out;
}

}  // namespace

std::shared_ptr<QueriesAPI> QueriesServiceOf(std::shared_ptr<api::Client> client) {
  return std::make_shared<ClientQueriesAPI>(std::move(client));
}

DigestQueue::DigestQueue(int queueSize, uint32_t lruCapacity, int obfuscation,
                         std::shared_ptr<QueriesAPI> apiClient, checkin::Registry& registry)
    : queueSize_(queueSize),
      obfuscation_(obfuscation),
      apiClient_(std::move(apiClient)),
      registry_(registry),
      digestChan_(queueSize < 1 ? 1 : static_cast<size_t>(queueSize)),
      dict_(lruCapacity) {
  if (queueSize < 1) RaisePanic("invalid digest queue size");
  if (!apiClient_) RaisePanic("digest queue without an API client");
}

DigestQueue::~DigestQueue() {
  Close();
  stop_.Fire();
  if (sender_.joinable()) sender_.join();
}

std::shared_ptr<DigestQueue> NewDigestQueue(int queueSize, int64_t lruCapacity, int obfuscation,
                                            std::shared_ptr<QueriesAPI> apiClient,
                                            std::shared_ptr<runtime::polytick::TickQueue> ticks,
                                            std::function<void()> quitFunc,
                                            checkin::Registry& registry) {
  if (!ticks) RaisePanic("digest queue without a tick queue");
  const int64_t capacity = std::clamp(lruCapacity, kMinLruCapacity, kMaxLruCapacity);
  if (capacity != lruCapacity) {
    log::Warnf("max-query-slots {} out of range, using {}", lruCapacity, capacity);
  }
  auto q = std::make_shared<DigestQueue>(queueSize, static_cast<uint32_t>(capacity), obfuscation,
                                         std::move(apiClient), registry);
  // The thread holds a plain pointer: the queue's destructor joins it.
  DigestQueue* self = q.get();
  q->sender_ = std::jthread([self, ticks = std::move(ticks), quit = std::move(quitFunc)] {
    self->sendDigestsToAPI(*ticks, quit);
  });
  return q;
}

OfferStatus DigestQueue::QueueQueryDigest(uint64_t id, uint32_t created, std::string_view type,
                                          std::string_view digest, const Tags& tags) {
  if (id == 0 || digest.empty()) return OfferStatus::kSkipped;
  std::lock_guard<std::mutex> lk(dictMux_);
  // Known identifiers are the common case: no record is built for them.
  if (dict_.Touch(id)) return OfferStatus::kSkipped;
  // Only producers add, all under dictMux_, so a queue found with room
  // keeps it until the send below; a full one is refused without building
  // the record.
  if (digestChan_.Len() >= digestChan_.Cap()) {
    return digestChan_.Closed() ? OfferStatus::kSkipped : OfferStatus::kQueueFull;
  }
  api::Query q;
  q.Id = id;
  q.Created = telemetry::Ts(created);
  q.Type = std::string(type);
  q.Digest = std::string(digest);
  q.Tags = tags;
  if (!digestChan_.TrySend(std::move(q))) {
    // Not remembered: a later offer of this identifier tries again.
    return digestChan_.Closed() ? OfferStatus::kSkipped : OfferStatus::kQueueFull;
  }
  (void)dict_.Push(id);
  return OfferStatus::kQueued;
}

OfferStatus DigestQueue::Offer(uint64_t id, std::string_view digest) {
  static const Tags kNoTags;
  return QueueQueryDigest(id, 0, "", digest, kNoTags);
}

uint64_t DigestQueue::DropGeneration() const {
  return dropGeneration_.load(std::memory_order_acquire);
}

void DigestQueue::Close() { digestChan_.Close(); }

std::string DigestQueue::String() const {
  std::lock_guard<std::mutex> lk(dictMux_);
  return fmt::format("queue[{}]:{} lru[{}]:{{{}}}", digestChan_.Cap(), digestChan_.Len(),
                     dict_.Cap(), dict_.String());
}

bool DigestQueue::takeHandedOver(std::vector<api::Query>& pending) {
  while (pending.size() < static_cast<size_t>(queueSize_)) {
    std::optional<api::Query> q;
    if (!digestChan_.TryRecvOrClosed(q)) return true;  // empty for now
    if (!q) return false;                              // closed and drained
    if (obfuscation_ > 1) q->Digest.clear();
    pending.push_back(std::move(*q));
  }
  return true;
}

bool DigestQueue::flushQueries(const std::vector<api::Query>& list) {
  if (list.empty()) return true;
  if (log::Enabled(log::kDebug)) log::Debugf("-> QueryAPI: {}", IdList(list));
  api::Reply reply = apiClient_->BulkCreate(list);
  if (!reply.ok()) {
    log::Warnf("error sending {} digests to the API: {}", list.size(), reply.error.message());
    return false;
  }
  log::Debugf("Sent {} Digests to the API without error", list.size());
  return true;
}

void DigestQueue::sendDigestsToAPI(runtime::polytick::TickQueue& ticks,
                                   const std::function<void()>& quit) {
  const std::string name(kSendDigestsTask);
  registry_.Update(name, checkin::kStarted, "");
  bool quitted = false;
  auto runQuit = [&] {
    if (!quitted && quit) quit();
    quitted = true;
  };
  struct OnExit {
    std::function<void()> f;
    ~OnExit() { f(); }
  } onExit{[&] {
    runQuit();
    registry_.Update(name, checkin::kExited, "");
  }};

  std::vector<api::Query> pending;
  pending.reserve(static_cast<size_t>(queueSize_));
  int batchSize = kInitialBatchSize;
  int fullBatches = 0;

  // Identifiers whose records were dropped after failed uploads are
  // forgotten, so that their producers offer them again.
  auto forget = [&](const std::vector<api::Query>& dropped) {
    std::lock_guard<std::mutex> lk(dictMux_);
    for (const auto& q : dropped) (void)dict_.Evict(q.Id);
    dropGeneration_.fetch_add(1, std::memory_order_acq_rel);
  };
  // The last upload: everything held and everything still handed over.
  auto flushAll = [&] {
    for (;;) {
      const bool open = takeHandedOver(pending);
      if (!open || pending.size() < static_cast<size_t>(queueSize_)) break;
      if (!flushQueries(pending)) {
        forget(pending);
        registry_.Update(name, checkin::kError, "");
      }
      pending.clear();
    }
    if (!flushQueries(pending)) {
      forget(pending);
      registry_.Update(name, checkin::kError, "");
    }
    pending.clear();
  };

  std::optional<TimePoint> tick;
  std::optional<std::monostate> stopped;
  Select sel;
  sel.Recv(ticks, tick).Recv(stop_, stopped);
  for (;;) {
    const int which = sel.Wait();
    if (which != 0 || !tick) {
      // No more ticks: leave the ticker at once (shutdown waits for its
      // subscribers), take no more hand-overs, and upload what is held
      // rather than lose it.
      runQuit();
      Close();
      flushAll();
      return;
    }
    if (!takeHandedOver(pending)) {
      flushAll();
      return;
    }
    if (pending.empty()) continue;

    const size_t n = std::min(static_cast<size_t>(batchSize), pending.size());
    const std::vector<api::Query> batch(pending.begin(),
                                        pending.begin() + static_cast<std::ptrdiff_t>(n));
    if (flushQueries(batch)) {
      registry_.Update(name, checkin::kOK, "");
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      if (n == static_cast<size_t>(batchSize)) {
        ++fullBatches;
        if (fullBatches > 2 && pending.size() > static_cast<size_t>(batchSize)) {
          batchSize *= 2;
          fullBatches = 0;
        }
      } else {
        fullBatches = 0;
      }
      continue;
    }
    registry_.Update(name, checkin::kError, "");
    batchSize = std::max(1, batchSize / 2);
    fullBatches = 0;
    if (pending.size() * 2 > static_cast<size_t>(queueSize_)) {
      forget(pending);
      pending.clear();
    }
  }
}

}  // namespace zv::queries

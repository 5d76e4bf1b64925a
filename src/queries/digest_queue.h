// DigestQueue: the process-wide uploader of newly seen (identifier, digest)
// pairs. Producers (the query ID provider, the processlist) offer digests
// without ever waiting; the queue remembers the identifiers already handed
// over in an Lru so that each goes to the API once, and its sender task
// ("SendDigestsToAPI") uploads them with PUT /queries, one batch per tick.
// Batches start at 64 records, double after three full batches in a row
// while the backlog is larger than a batch, and halve on every failed
// upload. A failed upload keeps its records for the next tick, unless more
// than half of the queue size is pending: then the backlog is dropped and
// its identifiers are forgotten (DropGeneration rises), so that they are
// offered and uploaded again later.
//
// Thread-safety: QueueQueryDigest, Offer, DropGeneration, String and Close
// may be called from any thread. One mutex guards the Lru and is held
// across the check, the offer to the hand-over queue and the push, so an
// identifier is never queued twice while it is remembered. The sender task
// alone owns the pending list.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/checkin/checkin.h"
#include "api/client.h"
#include "api/payloads.h"
#include "base/channel.h"
#include "queries/digest_sink.h"
#include "queries/u64lru.h"
#include "runtime/ticker.h"

namespace zv::queries {

inline constexpr std::string_view kSendDigestsTask = "SendDigestsToAPI";
inline constexpr int kInitialBatchSize = 64;
// Bounds of the Lru capacity (the option max-query-slots): an Lru needs at
// least one slot, and 10 million identifiers already take about 330 MB.
inline constexpr int64_t kMinLruCapacity = 1;
inline constexpr int64_t kMaxLruCapacity = 10'000'000;

// Where the digests go: the queries service of the API.
class QueriesAPI {
 public:
  virtual ~QueriesAPI() = default;
  virtual api::Reply BulkCreate(const std::vector<api::Query>& queries) = 0;
};

// The Queries service of `client`.
std::shared_ptr<QueriesAPI> QueriesServiceOf(std::shared_ptr<api::Client> client);

using Tags = std::map<std::string, std::vector<std::string>>;

class DigestQueue : public DigestSink {
 public:
  // Use NewDigestQueue, which also starts the sender task.
  DigestQueue(int queueSize, uint32_t lruCapacity, int obfuscation,
              std::shared_ptr<QueriesAPI> apiClient, checkin::Registry& registry);
  // Closes the hand-over queue, makes the sender flush what it holds (one
  // attempt) and waits for it to end.
  ~DigestQueue() override;
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  // Hands a new digest over for upload without waiting: kSkipped for id 0,
  // an empty digest, an identifier already handed over (it becomes the
  // newest in the Lru) or a closed queue; kQueueFull when the hand-over
  // queue has no room (nothing is remembered, so a later call tries
  // again); else kQueued.
  OfferStatus QueueQueryDigest(uint64_t id, uint32_t created, std::string_view type,
                               std::string_view digest, const Tags& tags);
  // No more hand-overs; the sender uploads what it holds at its next tick
  // (or when its ticks end) and ends.
  void Close();
  // "queue[<capacity>]:<waiting> lru[<capacity>]:{<values newest first>}".
  std::string String() const;

  // DigestSink.
  OfferStatus Offer(uint64_t id, std::string_view digest) override;
  uint64_t DropGeneration() const override;

 private:
  friend std::shared_ptr<DigestQueue> NewDigestQueue(int, int64_t, int, std::shared_ptr<QueriesAPI>,
                                                     std::shared_ptr<runtime::polytick::TickQueue>,
                                                     std::function<void()>, checkin::Registry&);

  void sendDigestsToAPI(runtime::polytick::TickQueue& ticks, const std::function<void()>& quit);
  // Uploads `list` once; true on success (an empty list succeeds at once).
  bool flushQueries(const std::vector<api::Query>& list);
  // Moves hand-over records into `pending` until it holds queueSize_;
  // false once the hand-over queue is found closed and drained.
  bool takeHandedOver(std::vector<api::Query>& pending);

  const int queueSize_;
  const int obfuscation_;
  std::shared_ptr<QueriesAPI> apiClient_;
  checkin::Registry& registry_;
  Channel<api::Query> digestChan_;
  // Fired by the destructor: the sender stops waiting for ticks.
  Signal stop_;
  mutable std::mutex dictMux_;
  u64lru::Lru dict_;  // guarded by dictMux_
  std::atomic<uint64_t> dropGeneration_{0};
  std::jthread sender_;
};

// Creates the queue (hand-over queue of queueSize records, Lru of
// lruCapacity identifiers) and starts its sender on `ticks` (the queue of
// the "DigestQueue" ticker subscription); `quitFunc` runs when the sender
// ends. queueSize and lruCapacity must be at least 1.
std::shared_ptr<DigestQueue> NewDigestQueue(int queueSize, int64_t lruCapacity, int obfuscation,
                                            std::shared_ptr<QueriesAPI> apiClient,
                                            std::shared_ptr<runtime::polytick::TickQueue> ticks,
                                            std::function<void()> quitFunc,
                                            checkin::Registry& registry = checkin::Default());

}  // namespace zv::queries

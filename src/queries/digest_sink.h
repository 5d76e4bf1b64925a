// Where newly seen query digests go on their way to the API: the digest
// queue implements it; the query ID provider and the processlist offer to
// it. Separate from the queue so that producers can be tested with a fake.
//
// Thread-safety: implementations are called from several tasks at once.
#pragma once

#include <cstdint>
#include <string_view>

namespace zv::queries {

// What an offer came to.
enum class OfferStatus {
  kQueued = 1,    // handed over for upload
  kSkipped = 2,   // already handed over (or nothing to hand over)
  kQueueFull = 3  // refused for now; offer it again later
};

class DigestSink {
 public:
  virtual ~DigestSink() = default;
  // Offers the digest of `id` for upload without waiting.
  virtual OfferStatus Offer(uint64_t id, std::string_view digest) = 0;
  // Rises each time identifiers already handed over are dropped again
  // (after failed uploads); a producer that remembers which identifiers it
  // has handed over forgets that when this value moves, and offers them
  // again.
  virtual uint64_t DropGeneration() const = 0;
};

}  // namespace zv::queries

// Lru: a set of unsigned 64-bit values with a fixed capacity and recency
// order. Pushing a value makes it the newest; pushing a new value into a
// full set drops the oldest. The order lives in a u64dllist::List and the
// value-to-node index in an open-addressing table of node indexes, both
// allocated up front, so that no operation allocates.
//
// Thread-safety: none; the owner serialises access.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "queries/u64dllist.h"

namespace zv::queries::u64lru {

// Status of Push.
inline constexpr int kAdded = 0;    // appended as newest
inline constexpr int kPresent = 1;  // was there; now the newest
inline constexpr int kEvicted = 2;  // appended; the oldest value made room

struct PushResult {
  uint64_t evicted = 0;  // the value dropped (status kEvicted)
  int status = kAdded;
};

class Lru {
 public:
  // capacity in 1..0xFFFFFFFE.
  explicit Lru(uint32_t capacity);

  PushResult Push(uint64_t v);
  // True when v was present and is now removed.
  bool Evict(uint64_t v);
  // Makes v the newest when present; false (and nothing changes) otherwise.
  bool Touch(uint64_t v);
  bool Contains(uint64_t v) const { return Find(v) != u64dllist::kNone; }

  uint32_t Len() const { return list_.Len(); }
  uint32_t Cap() const { return list_.Cap(); }
  // The values from newest to oldest in decimal, separated by single spaces.
  std::string String() const;

 private:
  // The node holding v, or kNone.
  uint32_t Find(uint64_t v) const;
  // The table slot holding v's node, or the empty slot where it would go.
  size_t Slot(uint64_t v) const;
  void EraseSlot(size_t slot);

  u64dllist::List list_;
  // Node indexes by value hash, linear probing, kNone when empty; at most
  // half full so that probes stay short.
  std::vector<uint32_t> known_;
  size_t mask_ = 0;
};

}  // namespace zv::queries::u64lru

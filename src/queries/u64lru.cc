#include "queries/u64lru.h"

#include <fmt/format.h>

#include <iterator>

namespace zv::queries::u64lru {

using u64dllist::kNone;

namespace {

// splitmix64's finaliser: query identifiers are MD5-based and already
// spread, but Lru takes any values.
size_t Hash(uint64_t v) {
  v ^= v >> 30;
  v *= 0xbf58476d1ce4e5b9ULL;
  v ^= v >> 27;
  v *= 0x94d049bb133111ebULL;
  v ^= v >> 31;
  return static_cast<size_t>(v);
}

}  // namespace

Lru::Lru(uint32_t capacity) : list_(capacity) {
  size_t size = 2;
  while (size < size_t{capacity} * 2) size <<= 1;
  known_.assign(size, kNone);
  mask_ = size - 1;
}

size_t Lru::Slot(uint64_t v) const {
  size_t s = Hash(v) & mask_;
  while (known_[s] != kNone && list_.At(known_[s]).val != v) s = (s + 1) & mask_;
  return s;
}

uint32_t Lru::Find(uint64_t v) const { return known_[Slot(v)]; }

void Lru::EraseSlot(size_t slot) {
  // Backward-shift deletion: pull later entries of the probe run into the
  // hole so that lookups never need tombstones.
  size_t hole = slot;
  size_t s = slot;
  for (;;) {
    s = (s + 1) & mask_;
    if (known_[s] == kNone) break;
    const size_t home = Hash(list_.At(known_[s]).val) & mask_;
    // The entry may move to the hole when its home is not in (hole, s].
    const bool stays = hole <= s ? (hole < home && home <= s) : (hole < home || home <= s);
    if (stays) continue;
    known_[hole] = known_[s];
    hole = s;
  }
  known_[hole] = kNone;
}

PushResult Lru::Push(uint64_t v) {
  const size_t slot = Slot(v);
  if (known_[slot] != kNone) {
    list_.MoveToBack(known_[slot]);
    return {0, kPresent};
  }
  PushResult r;
  if (list_.Full()) {
    const uint32_t front = list_.Front();
    const uint64_t old = list_.At(front).val;
    // Drop it from the table while its node still holds its value.
    EraseSlot(Slot(old));
    list_.Remove(front);
    r = {old, kEvicted};
  }
  const uint32_t idx = list_.PushBack(v);
  // The erase may have moved entries: look the empty slot up again.
  known_[r.status == kEvicted ? Slot(v) : slot] = idx;
  return r;
}

bool Lru::Evict(uint64_t v) {
  const size_t slot = Slot(v);
  const uint32_t idx = known_[slot];
  if (idx == kNone) return false;
  EraseSlot(slot);
  list_.Remove(idx);
  return true;
}

bool Lru::Touch(uint64_t v) {
  const uint32_t idx = Find(v);
  if (idx == kNone) return false;
  list_.MoveToBack(idx);
  return true;
}

std::string Lru::String() const {
  std::string out;
  uint32_t i = list_.Back();
  for (uint32_t k = 0; k < list_.Len(); ++k) {
    if (k > 0) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{}", list_.At(i).val);
    i = list_.At(i).prev;
  }
  return out;
}

}  // namespace zv::queries::u64lru

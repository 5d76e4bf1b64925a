/*
 * Keeps the ring and its free indexes in two fixed arrays. freelist_ holds every index: those
 * before length_ are in use and those from length_ on are free. A push takes freelist_[length_],
 * and a removal puts its index into the slot that length_ leaves. A node whose next is kNone is
 * free, which InUse and the panics rely on.
 */
#include "queries/u64dllist.h"

#include "base/panic.h"

namespace zv::queries::u64dllist {

List::List(uint32_t capacity) : capacity_(capacity) {
  // kNone marks free nodes and the empty front, so it cannot be an index.
  if (capacity == 0 || capacity == kNone) RaisePanic("invalid list capacity");
  node_.resize(capacity);
  freelist_.resize(capacity);
  Init();
}

List New(uint32_t capacity) { return List(capacity); }

void List::Init() {
  for (uint32_t i = 0; i < capacity_; ++i) {
    freelist_[i] = i;
    node_[i] = Node{};
  }
  first_idx_ = kNone;
  length_ = 0;
}

uint32_t List::PushBack(uint64_t v) {
  if (length_ == capacity_) RaisePanic("PushBack on a full list");
  // After Init the free indexes come out in order 0, 1, 2, ...
  const uint32_t idx = freelist_[length_];
  ++length_;
  Node& n = node_[idx];
  n.val = v;
  if (first_idx_ == kNone) {
    // A lone node is its own prev and next, so later inserts need no empty-ring case.
    n.prev = idx;
    n.next = idx;
    first_idx_ = idx;
    return idx;
  }
  const uint32_t back = node_[first_idx_].prev;
  n.prev = back;
  n.next = first_idx_;
  node_[back].next = idx;
  node_[first_idx_].prev = idx;
  return idx;
}

ForceResult List::ForceBack(uint64_t v) {
  ForceResult r;
  if (length_ == capacity_) {
    // The removed front's index becomes the next free slot, so the new value reuses it.
    r.removed_index = first_idx_;
    r.removed_value = Remove(first_idx_);
  }
  r.index = PushBack(v);
  return r;
}

void List::CheckInUse(uint32_t i, const char* what) const {
  if (length_ == 0 || !InUse(i)) RaisePanic(what);
}

void List::MoveToBack(uint32_t i) {
  CheckInUse(i, "MoveToBack of an item not present");
  // This also covers a one-node list, whose only node is both front and back.
  if (i == Back()) return;
  if (i == first_idx_) {
    // In a ring the old front is the back once the front advances.
    first_idx_ = node_[i].next;
    return;
  }
  Node& n = node_[i];
  node_[n.prev].next = n.next;
  node_[n.next].prev = n.prev;
  const uint32_t back = node_[first_idx_].prev;
  n.prev = back;
  n.next = first_idx_;
  node_[back].next = i;
  node_[first_idx_].prev = i;
}

uint64_t List::Remove(uint32_t i) {
  CheckInUse(i, "Remove and item not present");
  // Only the entries from length_ on are free, so i takes the slot that
  // length_ - 1 leaves.
  freelist_[length_ - 1] = i;
  --length_;
  Node& n = node_[i];
  if (length_ == 0) {
    first_idx_ = kNone;
  } else {
    node_[n.prev].next = n.next;
    node_[n.next].prev = n.prev;
    if (first_idx_ == i) first_idx_ = n.next;
  }
  const uint64_t v = n.val;
  // Resetting the node sets its next to kNone, so InUse reports it free.
  n = Node{};
  return v;
}

std::vector<uint64_t> List::Values() const {
  std::vector<uint64_t> out;
  out.reserve(length_);
  uint32_t i = first_idx_;
  for (uint32_t k = 0; k < length_; ++k) {
    out.push_back(node_[i].val);
    i = node_[i].next;
  }
  return out;
}

}  // namespace zv::queries::u64dllist

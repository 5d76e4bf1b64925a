// List: a fixed-capacity circular doubly linked list of unsigned 64-bit
// values kept in preallocated arrays, so that no operation allocates. The
// front is the oldest node, the back (the front's prev) the newest. Nodes
// are addressed by their index; an index stays valid until its node is
// removed.
//
// Misuse (capacity 0, pushing onto a full list, touching a free or
// out-of-range node) is a programming error and raises a zv::Panic.
//
// Thread-safety: none; the owner serialises access.
#pragma once

#include <cstdint>
#include <vector>

namespace zv::queries::u64dllist {

// The index meaning "none": the front of an empty list, the next of a free node.
inline constexpr uint32_t kNone = 0xFFFFFFFF;

struct Node {
  uint64_t val = 0;
  uint32_t prev = kNone;
  uint32_t next = kNone;  // kNone: the node is free
};

// What ForceBack did.
struct ForceResult {
  uint32_t index = kNone;          // where the value went
  uint32_t removed_index = kNone;  // the front removed to make room, or kNone
  uint64_t removed_value = 0;      // its value
};

class List {
 public:
  // capacity must be in 1..0xFFFFFFFE ("invalid list capacity").
  explicit List(uint32_t capacity);

  // Empties the list: every node free, the free indexes in order 0, 1, 2, ...
  void Init();

  // Appends v as the newest node and returns its index; the list must not be full.
  uint32_t PushBack(uint64_t v);
  // PushBack, removing the front first when the list is full.
  ForceResult ForceBack(uint64_t v);
  // Makes node i the newest.
  void MoveToBack(uint32_t i);
  // Removes node i and returns its value ("Remove and item not present"
  // when the list is empty or the node is free).
  uint64_t Remove(uint32_t i);

  uint32_t Len() const { return length_; }
  uint32_t Cap() const { return capacity_; }
  bool Full() const { return length_ == capacity_; }
  // The front (oldest) and back (newest) indexes, kNone when empty.
  uint32_t Front() const { return first_idx_; }
  uint32_t Back() const { return first_idx_ == kNone ? kNone : node_[first_idx_].prev; }
  // The node at i (i < Cap()).
  const Node& At(uint32_t i) const { return node_[i]; }
  // Whether i names a node in use.
  bool InUse(uint32_t i) const { return i < capacity_ && node_[i].next != kNone; }
  // The values from front (oldest) to back (newest).
  std::vector<uint64_t> Values() const;

 private:
  void CheckInUse(uint32_t i, const char* what) const;

  std::vector<Node> node_;
  std::vector<uint32_t> freelist_;  // entries from position length_ on are free
  uint32_t first_idx_ = kNone;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
};

// A list of `capacity` nodes.
List New(uint32_t capacity);

}  // namespace zv::queries::u64dllist

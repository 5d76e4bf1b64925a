// A stack of output positions with room for the common case inline, so that
// ordinary statements digest without heap allocation. Not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

namespace zv::digest::internal {

class PositionStack {
 public:
  PositionStack() = default;
  PositionStack(const PositionStack&) = delete;
  PositionStack& operator=(const PositionStack&) = delete;

  int64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  int64_t operator[](int64_t i) const { return data_[i]; }
  int64_t back() const { return data_[size_ - 1]; }
  void clear() { size_ = 0; }
  // Keeps the first n entries.
  void resize_down(int64_t n) {
    if (n < size_) size_ = n;
  }
  void push_back(int64_t v) {
    if (size_ == cap_) Grow();
    data_[size_++] = v;
  }

 private:
  static constexpr int64_t kInline = 32;

  void Grow() {
    const int64_t cap = cap_ * 2;
    auto heap = std::make_unique<int64_t[]>(static_cast<size_t>(cap));
    std::memcpy(heap.get(), data_, static_cast<size_t>(size_) * sizeof(int64_t));
    heap_ = std::move(heap);
    data_ = heap_.get();
    cap_ = cap;
  }

  int64_t inline_[kInline];
  int64_t* data_ = inline_;
  int64_t size_ = 0;
  int64_t cap_ = kInline;
  std::unique_ptr<int64_t[]> heap_;
};

}  // namespace zv::digest::internal

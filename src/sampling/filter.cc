/*
 * Builds the random sources and runs the filter chain. Each filter gets the result left by the one
 * before, starting from the empty set, until one adds DROP. NewFilterChain strips null and dummy
 * entries before the chain is built.
 */
#include "sampling/filter.h"

#include <random>
#include <utility>

#include "sampling/dummy.h"

namespace zv::sampling {
namespace {

// 53 random bits scaled to [0, 1): never 1.0, unlike some library
// distributions.
RandomSource FromEngine(std::mt19937_64 engine) {
  return [engine = std::move(engine)]() mutable {
    // Keeping the top 53 bits and scaling by 2^-53 gives at most (2^53 - 1) / 2^53, so 1.0 cannot
    // occur.
    return static_cast<double>(engine() >> 11) * 0x1.0p-53;
  };
}

}  // namespace

RandomSource NewRandomSource() {
  std::random_device rd;
  // Two random_device draws are combined into one 64-bit seed, the first shifted into the high
  // half.
  const uint64_t seed = (uint64_t{rd()} << 32) ^ rd();
  return FromEngine(std::mt19937_64(seed));
}

RandomSource NewRandomSource(uint64_t seed) { return FromEngine(std::mt19937_64(seed)); }

FilterChain::FilterChain(std::vector<std::shared_ptr<Filter>> filters)
    : filters_(std::move(filters)) {}

Result FilterChain::Check(TimePoint t, const Event& e) {
  Result r;
  for (const auto& f : filters_) {
    r = f->Check(t, e, r);
    if (r.Drop()) return r;
  }
  return r;
}

std::unique_ptr<FilterChain> NewFilterChain(std::vector<std::shared_ptr<Filter>> filters) {
  std::vector<std::shared_ptr<Filter>> kept;
  kept.reserve(filters.size());
  for (auto& f : filters) {
    // DummyFilter is final, so the cast finds exactly the dummy instances.
    if (f == nullptr || dynamic_cast<const DummyFilter*>(f.get()) != nullptr) continue;
    kept.push_back(std::move(f));
  }
  return std::make_unique<FilterChain>(std::move(kept));
}

}  // namespace zv::sampling

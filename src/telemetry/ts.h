// Ts: a metric timestamp in whole seconds since 1970-01-01 00:00:00 UTC, held
// in 32 bits. All arithmetic on it is 32-bit and wraps, so it behaves the same
// on every agent of the suite that shares the wire format.
//
// Thread-safety: a plain value; all operations are pure except Now, which
// reads the given clock.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/clock.h"

namespace zv::telemetry {

class Ts {
 public:
  constexpr Ts() = default;
  constexpr explicit Ts(uint32_t seconds) : seconds_(seconds) {}

  // The current second of `clock`, truncated.
  static Ts Now(const Clock& clock);
  // The Unix second of `t`, rounded down (also before 1970) and wrapped to 32 bits.
  static Ts FromTime(TimePoint t);

  // The raw count of seconds, as it goes on the wire.
  constexpr uint32_t seconds() const { return seconds_; }
  // The instant of this second, with zero nanoseconds.
  TimePoint Time() const;

  // This second rounded down to a multiple of n; n = 0 leaves it unchanged.
  constexpr Ts Floor(uint32_t n) const { return n == 0 ? *this : Ts(seconds_ - seconds_ % n); }
  // This second when it is a multiple of n, else the next multiple (wrapping);
  // n = 0 leaves it unchanged.
  constexpr Ts Ceil(uint32_t n) const {
    if (n == 0 || seconds_ % n == 0) return *this;
    return Ts(seconds_ + (n - seconds_ % n));
  }

  // A second in [t, t + n), the same for the same t and first seed, scattered
  // by the MD5 of t + seed. Seeds after the first are ignored; n = 0 gives t.
  template <std::integral... Seeds>
  Ts RandomlyWithinNext(uint32_t n, Seeds... seeds) const {
    if constexpr (sizeof...(seeds) == 0) {
      return Scatter(n, seconds_);
    } else {
      return Scatter(n, seconds_ + FirstSeed(seeds...));
    }
  }

  friend constexpr auto operator<=>(Ts, Ts) = default;
  friend constexpr Ts operator+(Ts t, uint32_t d) { return Ts(t.seconds_ + d); }
  friend constexpr Ts operator-(Ts t, uint32_t d) { return Ts(t.seconds_ - d); }
  // The wrapped distance from b forward to a.
  friend constexpr uint32_t operator-(Ts a, Ts b) { return a.seconds_ - b.seconds_; }
  constexpr Ts& operator+=(uint32_t d) { return *this = *this + d; }
  constexpr Ts& operator-=(uint32_t d) { return *this = *this - d; }

 private:
  template <typename First, typename... Rest>
  static constexpr uint32_t FirstSeed(First first, Rest...) {
    return static_cast<uint32_t>(first);
  }
  // t + (first four digest bytes of big-endian v, mod n).
  Ts Scatter(uint32_t n, uint32_t v) const;

  uint32_t seconds_ = 0;
};

}  // namespace zv::telemetry

template <>
struct std::hash<zv::telemetry::Ts> {
  size_t operator()(zv::telemetry::Ts t) const noexcept {
    return std::hash<uint32_t>{}(t.seconds());
  }
};

// Formats as the plain number of seconds.
template <>
struct fmt::formatter<zv::telemetry::Ts> : fmt::formatter<uint32_t> {
  template <typename Ctx>
  auto format(zv::telemetry::Ts t, Ctx& ctx) const {
    return fmt::formatter<uint32_t>::format(t.seconds(), ctx);
  }
};

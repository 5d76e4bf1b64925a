#include "telemetry/ts.h"

#include <array>
#include <chrono>
#include <string_view>

#include "base/ident.h"

namespace zv::telemetry {

Ts Ts::Now(const Clock& clock) { return FromTime(clock.Now()); }

Ts Ts::FromTime(TimePoint t) {
  // Floor, not truncation toward zero, so that 1969-12-31 23:59:59.5 is the
  // second before the epoch; the cast wraps like the rest of Ts arithmetic.
  auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return Ts(static_cast<uint32_t>(s));
}

TimePoint Ts::Time() const { return TimePoint(std::chrono::seconds(seconds_)); }

Ts Ts::Scatter(uint32_t n, uint32_t v) const {
  if (n <= 1) return *this;
  const char be[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                      static_cast<char>(v >> 8), static_cast<char>(v)};
  std::array<uint8_t, 16> d = Md5(std::string_view(be, sizeof be));
  uint32_t r = uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | uint32_t{d[3]};
  return *this + r % n;
}

}  // namespace zv::telemetry

// Metric-name components made from texts the server sends (wait types, page
// types, database names, performance objects and counters).
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::collectors {

// The longest metric-name component the collectors make, in bytes.
inline constexpr size_t kMaxComponentBytes = 64;

// `text` without white space (Unicode White_Space) at either end.
std::string_view TrimSpace(std::string_view text);

// One metric-name component from a server text: trimmed, scrubbed
// (telemetry::ScrubMetricNameComponent) and cut to 64 bytes. An empty
// result means the text names nothing usable: its row gives no point.
std::string scrubMetricNameComponent(std::string_view text);

}  // namespace zv::collectors

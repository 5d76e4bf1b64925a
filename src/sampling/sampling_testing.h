// Test helpers for the sample filters: an event with settable fields, tick
// times and a random source that plays back fixed draws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sampling/filter.h"

namespace zv::sampling::testing {

// A processlist row as the filters see it, running query by default.
struct FakeEvent final : Event {
  std::string action = "query";
  std::string database = "sales";
  Duration duration = std::chrono::milliseconds(200);
  std::string error;
  bool cursor = false;
  std::string origin = "10.0.0.7";
  uint64_t id = 0x1122334455667788;
  std::vector<digest::Tag> tags;
  std::string text = "SELECT * FROM orders WHERE id = 7";
  bool text_empty = false;
  TimePoint timestamp{};
  std::string user = "app";
  int warnings = 0;

  std::string_view Action() const override { return action; }
  std::string_view Database() const override { return database; }
  Duration EventDuration() const override { return duration; }
  std::string_view Error() const override { return error; }
  bool IsCursorOp() const override { return cursor; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  const std::vector<digest::Tag>& Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  bool TextIsEmpty() const override { return text_empty; }
  TimePoint Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  int Warnings() const override { return warnings; }
};

// A tick time on a whole minute, plus `seconds`.
inline TimePoint At(double seconds) {
  return TimePoint(std::chrono::seconds(1'700'000'040)) + Seconds(seconds);
}

// Plays back `draws` in a loop and counts how often it was asked.
struct FixedDraws {
  std::vector<double> draws;
  std::shared_ptr<size_t> calls = std::make_shared<size_t>(0);

  RandomSource Source() const {
    return [d = draws, c = calls] { return d[(*c)++ % d.size()]; };
  }
};

}  // namespace zv::sampling::testing

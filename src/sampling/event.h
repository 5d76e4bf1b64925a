// What the sample filters decide on: the result flags, the candidate event
// as a filter may ask of it, and the check the processlist runs for every
// running query. The filters live in this folder; the processlist supplies
// the events.
//
// Thread-safety: a Result is a value; an Event is read by one thread while
// it is checked; Checker implementations belong to one task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "digest/digest.h"

namespace zv::sampling {

// A set of decision flags.
class Result {
 public:
  static constexpr uint8_t kDrop = 0x01;
  static constexpr uint8_t kSample = 0x02;
  static constexpr uint8_t kImportant = 0x04;
  static constexpr uint8_t kAuditBit = 0x08;  // with kImportant forms AUDIT
  static constexpr uint8_t kRateLimited = 0x10;
  static constexpr uint8_t kUnimportant = 0x20;  // counts only while kImportant is clear

  constexpr Result() = default;
  constexpr explicit Result(uint8_t bits) : bits_(bits) {}

  constexpr uint8_t bits() const { return bits_; }
  constexpr Result With(uint8_t flags) const { return Result(static_cast<uint8_t>(bits_ | flags)); }
  constexpr Result Without(uint8_t flags) const {
    return Result(static_cast<uint8_t>(bits_ & ~flags));
  }

  constexpr bool Drop() const { return (bits_ & kDrop) != 0; }
  constexpr bool Sample() const { return (bits_ & kSample) != 0; }
  constexpr bool Important() const { return (bits_ & kImportant) != 0; }
  constexpr bool Audit() const {
    return (bits_ & (kImportant | kAuditBit)) == (kImportant | kAuditBit);
  }
  constexpr bool RateLimited() const { return (bits_ & kRateLimited) != 0; }
  constexpr bool Unimportant() const {
    return (bits_ & kUnimportant) != 0 && (bits_ & kImportant) == 0;
  }

  // "[PASSTHROUGH]" for the empty set, else the labels that hold in the
  // order DROP, SAMPLE, IMPORTANT, UNIMPORTANT, AUDIT, RATELIMITED, e.g.
  // "[SAMPLE|IMPORTANT]".
  std::string String() const {
    if (bits_ == 0) return "[PASSTHROUGH]";
    std::string out = "[";
    auto add = [&out](bool holds, const char* label) {
      if (!holds) return;
      if (out.size() > 1) out += '|';
      out += label;
    };
    add(Drop(), "DROP");
    add(Sample(), "SAMPLE");
    add(Important(), "IMPORTANT");
    add(Unimportant(), "UNIMPORTANT");
    add(Audit(), "AUDIT");
    add(RateLimited(), "RATELIMITED");
    return out + "]";
  }

  friend constexpr bool operator==(Result a, Result b) { return a.bits_ == b.bits_; }

 private:
  uint8_t bits_ = 0;
};

// A candidate for a sample, as the filters see it.
class Event {
 public:
  virtual ~Event() = default;
  virtual std::string_view Action() const = 0;
  virtual std::string_view Database() const = 0;
  virtual Duration EventDuration() const = 0;
  virtual std::string_view Error() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual std::string_view Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual const std::vector<digest::Tag>& Tags() const = 0;
  virtual std::string_view Text() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual TimePoint Timestamp() const = 0;
  virtual std::string_view User() const = 0;
  virtual int Warnings() const = 0;
};

// Decides on one event at the poll's tick time `t` (the filter chain).
class Checker {
 public:
  virtual ~Checker() = default;
  virtual Result Check(TimePoint t, const Event& e) = 0;
};

}  // namespace zv::sampling

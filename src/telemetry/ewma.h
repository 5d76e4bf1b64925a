// Exponentially weighted moving averages: the robust runner smooths its panic
// rate with them, action timers their run times.
//
// Thread-safety: none. Each average belongs to one owner; callers that share
// one across threads must guard it themselves.
#pragma once

#include <cstdint>
#include <memory>

namespace zv::telemetry {

// A running average of a stream of values.
class MovingAverage {
 public:
  virtual ~MovingAverage();
  // Folds one more value into the average.
  virtual void Add(double value) = 0;
  // Replaces the average with `value`, as if the history had been that value.
  virtual void Set(double value) = 0;
  // The current average (a VariableEWMA reports 0 until its warm-up is over).
  virtual double Value() const = 0;
};

// Samples a VariableEWMA must see before Value() reports anything but 0.
inline constexpr uint8_t kWarmupSamples = 10;

// Age (in samples) that a SimpleEWMA averages over.
inline constexpr double kAverageAge = 30;

// Decay for a window of kAverageAge samples: 2 / (age + 1).
inline constexpr double kDecay = 2 / (kAverageAge + 1);

// An average over roughly the last 30 values, reporting from the first value.
class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double value) override;
  void Set(double value) override;
  double Value() const override;

 private:
  double value_ = 0;
};

// An average with a caller-chosen decay, silent (0) during warm-up.
class VariableEWMA final : public MovingAverage {
 public:
  // `decay` is the weight of each new value; it is clamped to [0, 1], and NaN
  // means kDecay.
  explicit VariableEWMA(double decay);
  void Add(double value) override;
  void Set(double value) override;
  double Value() const override;

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// A SimpleEWMA when no age, a NaN age or an age of 30 is given, else a
// VariableEWMA with decay 2/(age+1) (clamped as above).
std::unique_ptr<MovingAverage> NewMovingAverage();
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace zv::telemetry

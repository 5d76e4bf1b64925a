#include "telemetry/ewma.h"

#include <algorithm>
#include <cmath>

namespace zv::telemetry {

MovingAverage::~MovingAverage() = default;

void SimpleEWMA::Add(double value) {
  // An exact 0 means "no history yet": the first value is taken as it is
  // rather than pulled towards 0.
  if (value_ == 0) {
    value_ = value;
  } else {
    // 29/31 itself: 1 - 2/31 rounds to a different double.
    value_ = (2.0 / 31) * value + (29.0 / 31) * value_;
  }
}

void SimpleEWMA::Set(double value) { value_ = value; }

double SimpleEWMA::Value() const { return value_; }

// A decay above 1 would make the average overshoot and diverge, and one below
// 0 would push it away from the data; keep it a proper weight.
VariableEWMA::VariableEWMA(double decay)
    : decay_(std::isnan(decay) ? kDecay : std::clamp(decay, 0.0, 1.0)) {}

void VariableEWMA::Add(double value) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += value;
  } else if (count_ == kWarmupSamples) {
    // The mean of the warm-up samples seeds the average.
    ++count_;
    value_ = (value_ / kWarmupSamples) * (1 - decay_) + value * decay_;
  } else {
    value_ = (1 - decay_) * value_ + value * decay_;
  }
}

void VariableEWMA::Set(double value) {
  value_ = value;
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

double VariableEWMA::Value() const { return count_ > kWarmupSamples ? value_ : 0; }

std::unique_ptr<MovingAverage> NewMovingAverage() { return std::make_unique<SimpleEWMA>(); }

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == kAverageAge || std::isnan(age)) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (age + 1));
}

}  // namespace zv::telemetry

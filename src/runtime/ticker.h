// The agent's one clock: a Ticker fires every period, aligned to wall-clock
// time, and fans each tick out to any number of named subscribers.
//
// Every subscriber has its own one-slot tick queue. A subscriber that has not
// taken the previous tick when the next one is due loses it (counted as
// dropped) and finds the fresh one instead, so a slow task never delays the
// others. A subscriber may ask for every N-th tick only, and to be cut off
// when it drops too many. Stopping the ticker closes every tick queue, which
// is how periodic tasks learn that the process is shutting down; the finish
// signal fires once the ticker is stopped and every subscriber has left.
//
// Thread-safety: every operation of Ticker and Subscriber may be called from
// any thread. One mutex per ticker guards the ticker and all its subscribers;
// it is never held across a wait. A tick queue is read by one consumer task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/clock.h"

namespace zv::runtime::polytick {

// A tick is the wall reading at the moment the timer fired (or, for the
// first tick after alignment, the current time).
using TickQueue = Channel<TimePoint>;

// One named subscription to a Ticker. Dropping the last reference to a
// Subscriber unsubscribes it, so a task that forgets to leave cannot keep
// the finish signal from firing.
class Subscriber {
 public:
  virtual ~Subscriber() = default;

  // The tick queue (capacity 1). The first call marks the subscriber as
  // started: ticks are delivered only after it.
  virtual std::shared_ptr<TickQueue> C() = 0;
  virtual const std::string& Name() const = 0;
  // Closes the tick queue if it is open; the subscriber stays registered.
  virtual void Nuke() = 0;
  // maxDroppedPct in 1..99: close the tick queue once fewer than
  // 100-maxDroppedPct percent of the last 32 deliveries were taken in time
  // (a run of consecutive drops counts once). Any other value turns the
  // cut-off off. Either way the delivery history starts afresh.
  virtual void NukeOnDroppedRate(int maxDroppedPct) = 0;
  // Whether the tick queue was closed by the drop cut-off.
  virtual bool NukedByDroppedRate() const = 0;
  // Deliver every period-th tick from now on, the first one period-offset
  // ticks later (offset outside [0, period) counts as 0, so the next tick).
  // A period below 1 stops deliveries for good.
  virtual void SetPeriod(int period, int offset) = 0;
  // Leaves the ticker and closes the tick queue. Idempotent.
  virtual void Unsubscribe() = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;

  // Ticks dropped over all subscribers since creation.
  virtual int64_t Dropped() const = 0;
  // Dropped ticks of every current subscriber, plus "ticker": the total.
  virtual std::map<std::string, int64_t> DroppedDetails() const = 0;
  // As Subscribe, but the tick queue is closed at once: registers a name
  // (for the dropped-tick report) for a task that keeps its own timer.
  [[nodiscard]] virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  // Fires once the ticker is stopped and no subscriber is left.
  virtual std::shared_ptr<Signal> FinishCh() const = 0;
  // Whether a subscriber of that name is registered.
  virtual bool IsSubscribed(const std::string& name) const = 0;
  // Stops ticking and closes every tick queue. Idempotent.
  virtual void Stop() = 0;
  // Fires when the ticker is stopped.
  virtual std::shared_ptr<Signal> StopCh() const = 0;
  virtual bool Stopped() const = 0;
  // Registers a subscriber under `name`. An earlier subscriber of that name
  // is replaced (its tick queue closed) and the new one inherits its dropped
  // count. After Stop the new tick queue is closed at once.
  [[nodiscard]] virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
  // Stops the ticker when `cancellation` fires (the watcher ends quietly if
  // the ticker stops first). Returns this ticker.
  virtual std::shared_ptr<Ticker> WithContext(std::shared_ptr<Signal> cancellation) = 0;
};

// Starts a ticker firing every `period` (must be positive: a non-positive
// period is a programming error and panics). Ticks fall at `phase` within
// each period of wall-clock time, the first one at the next such instant;
// a negative phase turns alignment off (first tick one period from now,
// then one every period of monotonic time). Waits are monotonic and never
// longer than one period: when the wall clock is stepped, the tick after
// the step realigns to the new reading instead of waiting for the old one.
// The clock must outlive the ticker; destroying the ticker stops it and
// waits for its tasks to end.
std::shared_ptr<Ticker> New(Duration period, Duration phase, Clock& clock = Clock::Real());

}  // namespace zv::runtime::polytick

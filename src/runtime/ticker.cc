#include "runtime/ticker.h"

#include <bit>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/panic.h"

namespace zv::runtime::polytick {
namespace {

// The delivery history of one subscriber: the last 32 outcomes, newest in
// the lowest bit (1 = taken in time, 0 = dropped).
struct movingAverage {
  uint32_t val = 0;
  uint32_t samples = 0;  // recorded outcomes, saturating at 31

  // Shifts one outcome in; answers whether the window was already full.
  bool addSample(bool ok) {
    const bool full = samples >= 31;
    val = (val << 1) | (ok ? 1u : 0u);
    if (!full) ++samples;
    return full;
  }
  int percentSuccess() const { return std::popcount(val) * 100 / 32; }
};

// The state of one subscription. Every field is guarded by the owning
// ticker's Core::mu.
struct SubState {
  explicit SubState(int64_t carried_dropped)
      : ch(std::make_shared<TickQueue>(1)), dropped(carried_dropped) {}

  void CloseLocked() {
    if (chClosed) return;
    chClosed = true;
    ch->Close();
  }

  std::shared_ptr<TickQueue> ch;
  bool started = false;
  bool chClosed = false;
  bool unsubscribed = false;
  bool nukedByLostTicks = false;
  bool lastTickLost = false;
  int64_t dropped = 0;
  int period = 1;
  int ticksToSkip = 0;  // negative: no more deliveries
  int minSuccessPct = 0;
  std::optional<movingAverage> successPct;
};

// What the ticker and its subscriber handles share. Subscriber handles keep
// it alive; it does not point back at them, so there is no ownership cycle.
struct Core {
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<SubState>> subscribers;  // guarded by mu
  bool stopChClosed = false;                                     // guarded by mu
  bool finishChClosed = false;                                   // guarded by mu
  int64_t dropped = 0;                                           // guarded by mu
  const std::shared_ptr<Signal> stopCh = std::make_shared<Signal>();
  const std::shared_ptr<Signal> finishCh = std::make_shared<Signal>();

  void CloseAllLocked() {
    for (auto& [name, sub] : subscribers) sub->CloseLocked();
  }

  void MaybeFinishLocked() {
    if (stopChClosed && !finishChClosed && subscribers.empty()) {
      finishChClosed = true;
      finishCh->Fire();
    }
  }

  // Delivers one tick to every started subscriber whose turn it is.
  void FanOut(TimePoint tick) {
    std::lock_guard<std::mutex> lk(mu);
    if (stopChClosed) return;  // no deliveries once Stop has run
    for (auto& [name, sub] : subscribers) {
      SubState& s = *sub;
      if (!s.started || s.chClosed) continue;
      if (s.ticksToSkip < 0) continue;
      if (s.ticksToSkip > 0) {
        --s.ticksToSkip;
        continue;
      }
      s.ticksToSkip = s.period - 1;
      if (s.ch->TryRecv().has_value()) {
        // The previous tick was never taken.
        ++s.dropped;
        ++dropped;
        if (s.minSuccessPct > 0 && !s.lastTickLost) {
          // A run of consecutive drops is recorded once, at its first tick.
          s.lastTickLost = true;
          const bool full = s.successPct->addSample(false);
          if (full && s.successPct->percentSuccess() < s.minSuccessPct) {
            s.nukedByLostTicks = true;
            s.CloseLocked();
            continue;
          }
        }
      } else if (s.minSuccessPct > 0) {
        s.lastTickLost = false;
        s.successPct->addSample(true);
      }
      (void)s.ch->TrySend(tick);
    }
  }
};

class SubscriberImpl final : public Subscriber {
 public:
  SubscriberImpl(std::shared_ptr<Core> core, std::shared_ptr<SubState> state, std::string name)
      : core_(std::move(core)), state_(std::move(state)), name_(std::move(name)) {}
  ~SubscriberImpl() override { Unsubscribe(); }

  std::shared_ptr<TickQueue> C() override {
    std::lock_guard<std::mutex> lk(core_->mu);
    state_->started = true;
    return state_->ch;
  }

  const std::string& Name() const override { return name_; }

  void Nuke() override {
    std::lock_guard<std::mutex> lk(core_->mu);
    state_->CloseLocked();
  }

  void NukeOnDroppedRate(int maxDroppedPct) override {
    std::lock_guard<std::mutex> lk(core_->mu);
    SubState& s = *state_;
    if (maxDroppedPct >= 1 && maxDroppedPct <= 99) {
      s.minSuccessPct = 100 - maxDroppedPct;
      s.successPct.emplace();
    } else {
      s.minSuccessPct = 0;
      s.successPct.reset();
    }
    s.lastTickLost = false;
  }

  bool NukedByDroppedRate() const override {
    std::lock_guard<std::mutex> lk(core_->mu);
    return state_->nukedByLostTicks;
  }

  void SetPeriod(int period, int offset) override {
    std::lock_guard<std::mutex> lk(core_->mu);
    SubState& s = *state_;
    bool changed;
    if (period < 1) {
      s.period = 0;
      s.ticksToSkip = -1;
      changed = true;
    } else {
      changed = s.period != period;
      s.period = period;
      s.ticksToSkip = (offset >= 0 && offset < period) ? period - offset - 1 : 0;
    }
    if (changed && s.started && !s.chClosed) {
      // A tick delivered under the old period and not yet taken counts as
      // one of the ticks to skip.
      if (s.ch->TryRecv().has_value() && s.ticksToSkip > 0) --s.ticksToSkip;
    }
  }

  void Unsubscribe() override {
    std::lock_guard<std::mutex> lk(core_->mu);
    SubState& s = *state_;
    if (!s.unsubscribed) {
      s.unsubscribed = true;
      // Only remove our own entry: the name may belong to a newer
      // subscriber by now.
      auto it = core_->subscribers.find(name_);
      if (it != core_->subscribers.end() && it->second == state_) core_->subscribers.erase(it);
    }
    s.CloseLocked();
    core_->MaybeFinishLocked();
  }

 private:
  const std::shared_ptr<Core> core_;
  const std::shared_ptr<SubState> state_;
  const std::string name_;
};

class TickerImpl final : public Ticker, public std::enable_shared_from_this<TickerImpl> {
 public:
  TickerImpl(Duration period, Duration phase, Clock& clock)
      : period_(period), phase_(phase), clock_(clock), core_(std::make_shared<Core>()) {}

  ~TickerImpl() override {
    Stop();
    // The tasks only use core_, which outlives them; join them before the
    // members they read go away.
    for (auto& t : watchers_) t.join();
    if (task_.joinable()) task_.join();
  }

  void Start() {
    task_ = std::jthread([this] { Loop(); });
  }

  int64_t Dropped() const override {
    std::lock_guard<std::mutex> lk(core_->mu);
    return core_->dropped;
  }

  std::map<std::string, int64_t> DroppedDetails() const override {
    std::lock_guard<std::mutex> lk(core_->mu);
    std::map<std::string, int64_t> out;
    for (const auto& [name, sub] : core_->subscribers) out[name] = sub->dropped;
    out["ticker"] = core_->dropped;
    return out;
  }

  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override {
    return SubscribeImpl(name, /*dry=*/true);
  }

  std::shared_ptr<Signal> FinishCh() const override { return core_->finishCh; }

  bool IsSubscribed(const std::string& name) const override {
    std::lock_guard<std::mutex> lk(core_->mu);
    return core_->subscribers.contains(name);
  }

  void Stop() override {
    std::lock_guard<std::mutex> lk(core_->mu);
    if (core_->stopChClosed) return;
    core_->stopChClosed = true;
    // Firing the stop signal also ends the timer wait of the ticker task.
    core_->stopCh->Fire();
    core_->MaybeFinishLocked();
  }

  std::shared_ptr<Signal> StopCh() const override { return core_->stopCh; }

  bool Stopped() const override {
    std::lock_guard<std::mutex> lk(core_->mu);
    return core_->stopChClosed;
  }

  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override {
    return SubscribeImpl(name, /*dry=*/false);
  }

  std::shared_ptr<Ticker> WithContext(std::shared_ptr<Signal> cancellation) override {
    if (cancellation != nullptr) {
      std::lock_guard<std::mutex> lk(watchers_mu_);
      watchers_.emplace_back([this, cancellation = std::move(cancellation)] {
        std::optional<std::monostate> fired;
        Select sel;
        sel.Recv(*cancellation, fired).Recv(*core_->stopCh, fired);
        if (sel.Wait() == 0) Stop();
      });
    }
    return shared_from_this();
  }

 private:
  std::shared_ptr<Subscriber> SubscribeImpl(const std::string& name, bool dry) {
    std::lock_guard<std::mutex> lk(core_->mu);
    int64_t dropped = 0;
    auto it = core_->subscribers.find(name);
    if (it != core_->subscribers.end()) {
      SubState& old = *it->second;
      dropped = old.dropped;
      old.CloseLocked();
      // Replaced, even when its queue was already closed, so that its later
      // Unsubscribe cannot remove the new subscriber.
      old.unsubscribed = true;
    }
    auto state = std::make_shared<SubState>(dropped);
    if (core_->stopChClosed || dry) state->CloseLocked();
    core_->subscribers[name] = state;
    return std::make_shared<SubscriberImpl>(core_, std::move(state), name);
  }

  // Waits for the stop signal until `deadline`; true when it fired.
  bool StopBefore(MonoTime deadline) {
    std::optional<std::monostate> fired;
    Select sel;
    sel.Recv(*core_->stopCh, fired);
    return sel.WaitUntil(clock_, deadline) == 0;
  }

  // When the next tick is due. Aligned, it is the next instant at the phase
  // after the current wall reading, taken afresh at every tick: a step of
  // the wall clock either way costs at most one period and never causes a
  // burst. Unaligned ticks keep to a monotonic grid.
  MonoTime NextDeadline(MonoTime& grid) const {
    if (phase_ >= Duration::zero()) {
      // The wall reading first: the monotonic one taken after it can only
      // put the deadline later, so a tick never falls just short of its
      // instant (stamped with the second before, and followed at once by
      // another).
      const TimePoint now = clock_.Now();
      return clock_.Monotonic() + UntilNextAligned(now, period_, phase_);
    }
    grid = NextOnGrid(grid + period_, period_, clock_.Monotonic());
    return grid;
  }

  void Loop() {
    const bool aligned = phase_ >= Duration::zero();
    MonoTime grid = clock_.Monotonic();
    if (aligned) {
      // Already on the phase: the first tick comes at once.
      const int64_t period = period_.count();
      int64_t c = clock_.Now().time_since_epoch().count() % period;
      if (c < 0) c += period;
      if (c != phase_.count()) (void)StopBefore(NextDeadline(grid));
    }
    {
      std::lock_guard<std::mutex> lk(core_->mu);
      if (core_->stopChClosed) {
        core_->CloseAllLocked();
        return;
      }
    }
    if (aligned) core_->FanOut(clock_.Now());
    // The wall clock only stamps the ticks; every wait is monotonic.
    while (!StopBefore(NextDeadline(grid))) core_->FanOut(clock_.Now());
    std::lock_guard<std::mutex> lk(core_->mu);
    core_->CloseAllLocked();
  }

  const Duration period_;
  const Duration phase_;
  Clock& clock_;
  const std::shared_ptr<Core> core_;
  std::mutex watchers_mu_;
  std::vector<std::jthread> watchers_;  // guarded by watchers_mu_
  std::jthread task_;
};

}  // namespace

std::shared_ptr<Ticker> New(Duration period, Duration phase, Clock& clock) {
  if (period <= Duration::zero()) RaisePanic("non-positive interval for NewTicker");
  auto t = std::make_shared<TickerImpl>(period, phase, clock);
  t->Start();
  return t;
}

}  // namespace zv::runtime::polytick

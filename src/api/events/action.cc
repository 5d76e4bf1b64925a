#include "api/events/action.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "api/random_id.h"
#include "base/gofmt.h"
#include "log/log.h"
#include "telemetry/ts.h"

namespace zv::action {

int LogLevelFor(std::string_view eventLevel) {
  if (eventLevel == "crit") return log::kError;
  if (eventLevel == "warn") return log::kWarn;
  if (eventLevel == "info") return log::kInfo;
  return log::kDebug;
}

namespace {

MessageFunc DefaultMessage(std::string_view actionType, std::string_view what) {
  return [type = std::string(actionType), what = std::string(what)](Duration d) {
    return fmt::format("Action \"{}\" {} after {}", type, what, FormatDuration(d));
  };
}

// Logs "<type>: <message>" at the level the event level names and sends the
// event; a failed send is logged and dropped.
void Report(eventreporter::EventClient& client, telemetry::Ts at, uint64_t host,
            const std::string& type, const std::string& level, const std::string& message) {
  log::Write(LogLevelFor(level), fmt::format("{}: {}", type, message));
  api::Event e;
  e.Start = at;
  e.UUID = api::NewEventUUID();
  e.Host = host;
  e.Type = type;
  e.Level = level;
  e.Message = message;
  api::Reply reply = client.Create(e);
  if (!reply.ok()) {
    log::Warnf("failed to send '{}' event ({}): {}", type, message, reply.error.message());
  }
}

// A moving average of nanoseconds as a duration, saturated so that no value
// of the average can make the conversion undefined.
Duration AverageDuration(double ns) {
  if (std::isnan(ns)) return Duration(0);
  constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max());
  constexpr double kMin = static_cast<double>(std::numeric_limits<int64_t>::min());
  if (ns >= kMax) return Duration::max();
  if (ns <= kMin) return Duration::min();
  return Duration(static_cast<int64_t>(ns));
}

// start + d, saturated at the end of time for absurdly long stale limits.
TimePoint Deadline(TimePoint start, Duration d) {
  int64_t sum = 0;
  if (__builtin_add_overflow(start.time_since_epoch().count(), d.count(), &sum)) {
    return TimePoint::max();
  }
  return TimePoint(Duration(sum));
}

struct Defaults {
  std::mutex mu;
  std::shared_ptr<api::Client> client;  // guarded by mu
  uint64_t host = 0;                    // guarded by mu
  Clock* clock = nullptr;               // guarded by mu
};

Defaults& TheDefaults() {
  static Defaults* d = new Defaults();  // never destroyed: tasks may outlive statics
  return *d;
}

}  // namespace

Timer::~Timer() { StopWatcher(); }

void Timer::StopWatcher() {
  if (!watch_) return;
  std::shared_ptr<Watch> watch = std::move(watch_);
  watch->cancel.Fire();
  int phase = Watch::kWaiting;
  if (!watch->phase.compare_exchange_strong(phase, Watch::kCancelled) &&
      phase == Watch::kReporting) {
    // The stale report is on its way to the API, which may take long; the
    // watcher finishes it on its own copies.
    staleReported_ = true;
    if (staleTimer_.joinable()) staleTimer_.detach();
    return;
  }
  staleReported_ = phase == Watch::kReported;
  if (staleTimer_.joinable()) staleTimer_.join();
}

void Timer::StartStaleWatcher(Duration stale, std::string level, MessageFunc msg) {
  watch_ = std::make_shared<Watch>();
  // The watcher gets copies, so the owner may go on using the timer, and may
  // let it go while it sends.
  staleTimer_ = std::jthread([watch = watch_, client = client_, clock = clock_, start = start_,
                              deadline = Deadline(start_, stale), host = host_, type = evtTypeDone_,
                              level = std::move(level), msg = std::move(msg)] {
    {
      std::optional<std::monostate> closed;
      Select sel;
      sel.Recv(watch->cancel, closed);
      if (sel.WaitUntil(*clock, deadline) != Select::kTimeout) return;  // done in time
    }
    const TimePoint now = clock->Now();
    const std::string message = msg(now - start);
    int phase = Watch::kWaiting;
    if (!watch->phase.compare_exchange_strong(phase, Watch::kReporting)) return;  // done first
    // From here on the owner may no longer wait for this thread: only the
    // copies above are used.
    Report(*client, telemetry::Ts::FromTime(now), host, type, level, message);
    watch->phase.store(Watch::kReported);
  });
}

Duration Timer::Done() {
  if (done_) return *done_ - start_;
  done_ = clock_->Now();
  StopWatcher();
  const Duration took = *done_ - start_;

  Duration judged = took;
  if (ewmaRuntime_ != nullptr) {
    ewmaRuntime_->Add(static_cast<double>(took.count()));
    judged = AverageDuration(ewmaRuntime_->Value());
  }
  const std::string message = msgDone_(judged);

  // The elapsed time decides, not whether the watcher happened to run yet;
  // a stale report that did go out counts too.
  const bool stale = stale_ > Duration(0) && (staleReported_ || took >= stale_);
  exceeded_ = stale || (maxExpected_ > Duration(0) && judged > maxExpected_);
  if (exceeded_) {
    Report(*client_, telemetry::Ts::Now(*clock_), host_, evtTypeDone_, levelDone_, message);
  } else if (logCompletion_) {
    log::Debugf("{}: {}", evtTypeDone_, message);
  }
  return took;
}

void SetDefaults(std::shared_ptr<api::Client> client, uint64_t host, Clock* clock) {
  Defaults& d = TheDefaults();
  std::lock_guard<std::mutex> lk(d.mu);
  d.client = std::move(client);
  d.host = host;
  d.clock = clock;
}

std::unique_ptr<Timer> Start(std::string_view actionType, Duration maxExpected, Duration stale) {
  std::shared_ptr<api::Client> client;
  uint64_t host = 0;
  TimerOptions options;
  {
    Defaults& d = TheDefaults();
    std::lock_guard<std::mutex> lk(d.mu);
    client = d.client;
    host = d.host;
    options.clock = d.clock;
  }
  options.MaxExpected = maxExpected;
  options.Stale = stale;
  return NewEWMATimer(std::move(client), host, actionType, std::move(options), nullptr);
}

std::unique_ptr<Timer> NewEWMATimer(std::shared_ptr<api::Client> client, uint64_t host,
                                    std::string_view actionType, TimerOptions options,
                                    telemetry::MovingAverage* average) {
  std::unique_ptr<Timer> t(new Timer());
  t->clock_ = options.clock != nullptr ? options.clock : &Clock::Real();
  t->start_ = t->clock_->Now();
  t->host_ = host;
  t->maxExpected_ = options.MaxExpected;
  t->eventType_ = std::string(actionType);
  t->levelDone_ = options.LevelDone.empty() ? std::string(kDefaultLevel) : options.LevelDone;
  t->msgDone_ =
      options.MsgDone ? std::move(options.MsgDone) : DefaultMessage(actionType, "completed");
  t->evtTypeDone_ =
      options.EvtTypeDone.empty() ? std::string(kStaleAction) : std::move(options.EvtTypeDone);
  if (client) {
    t->client_ = std::make_shared<eventreporter::APIEventClient>(std::move(client));
  } else if (options.Client) {
    t->client_ = std::move(options.Client);
  } else {
    t->client_ = std::make_shared<eventreporter::DiscardEventClient>();
  }
  t->ewmaRuntime_ = average;
  t->logCompletion_ = options.LogCompletion;
  if (options.Stale > Duration(0)) {
    t->stale_ = options.Stale;
    t->StartStaleWatcher(
        options.Stale,
        options.LevelStale.empty() ? std::string(kDefaultLevel) : std::move(options.LevelStale),
        options.MsgStale ? std::move(options.MsgStale) : DefaultMessage(actionType, "stale"));
  }
  return t;
}

}  // namespace zv::action

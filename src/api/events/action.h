// Action timers: measure how long one action takes and, when it took longer
// than expected, log it and send an event to the API. A timer may also
// report an action that is still running after a while (a stale action), from
// a watcher thread that the timer owns.
//
// Thread-safety: a Timer belongs to the task that started it; Done and the
// destructor must not race each other. The watcher thread works on copies of
// what it needs and is ended by Done or the destructor: joined while it still
// waits, let go to finish on its own when it is already sending its stale
// report, so Done never waits for the API. The
// process-wide defaults (SetDefaults) are guarded and may be read by any
// task. A moving average given to a timer is used only inside Done, on the
// owner's thread; sharing one between tasks needs the caller's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/client.h"
#include "api/events/eventreporter.h"
#include "base/channel.h"
#include "base/clock.h"
#include "telemetry/ewma.h"

namespace zv::action {

// The event type and level used when the options name none.
inline constexpr std::string_view kStaleAction = "Stale Action";
inline constexpr std::string_view kDefaultLevel = "warn";

// Makes the message text for a duration.
using MessageFunc = std::function<std::string(Duration)>;

struct TimerOptions {
  Duration MaxExpected{0};  // 0: no limit
  std::string LevelDone;    // event level when too long; empty: "warn"
  MessageFunc MsgDone;      // empty: "Action \"<type>\" completed after <d>"
  std::string EvtTypeDone;  // empty: "Stale Action"
  Duration Stale{0};        // report an unfinished action after this; 0: never
  std::string LevelStale;   // empty: "warn"
  MessageFunc MsgStale;     // empty: "Action \"<type>\" stale after <d>"
  bool LogCompletion = false;
  std::shared_ptr<eventreporter::EventClient> Client;  // null: discard events
  Clock* clock = nullptr;                              // null: the real clock
};

// The log level that an event level names: "crit" ERROR, "warn" WARN,
// "info" INFO, anything else DEBUG.
int LogLevelFor(std::string_view eventLevel);

class Timer {
 public:
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Ends the timing and returns how long the action took. Logs and sends
  // an event when the action was exceeded (see Exceeded). A second call
  // returns the first duration and does nothing else.
  Duration Done();
  // Whether the action took too long: it ran until the stale deadline (or
  // the stale report went out), or the duration (the moving average, when
  // the timer has one) passed the limit. Meaningful after Done.
  bool Exceeded() const { return exceeded_; }

 private:
  friend std::unique_ptr<Timer> NewEWMATimer(std::shared_ptr<api::Client> client, uint64_t host,
                                             std::string_view actionType, TimerOptions options,
                                             telemetry::MovingAverage* average);
  Timer() = default;
  void StartStaleWatcher(Duration stale, std::string level, MessageFunc msg);
  void StopWatcher();

  uint64_t host_ = 0;
  Duration maxExpected_{0};
  std::string eventType_;  // the action's name
  std::string levelDone_;
  MessageFunc msgDone_;
  std::string evtTypeDone_;
  // What the owner and the watcher share: the end of the action, and who
  // came first at the stale deadline.
  struct Watch {
    enum Phase : int { kWaiting, kCancelled, kReporting, kReported };
    Signal cancel;  // fired by Done or the destructor
    std::atomic<int> phase{kWaiting};
  };
  Duration stale_{0};        // 0: no stale report
  std::jthread staleTimer_;  // the watcher; not joinable without a stale report
  std::shared_ptr<Watch> watch_;
  bool staleReported_ = false;  // the watcher sent (or is sending) its report
  std::shared_ptr<eventreporter::EventClient> client_;
  Clock* clock_ = nullptr;
  TimePoint start_{};
  std::optional<TimePoint> done_;
  telemetry::MovingAverage* ewmaRuntime_ = nullptr;
  bool logCompletion_ = false;
  bool exceeded_ = false;
};

// Sets the API client and host id that Start uses (at start-up); `clock`
// null means the real clock. Without a client, timers discard their events.
void SetDefaults(std::shared_ptr<api::Client> client, uint64_t host, Clock* clock = nullptr);

// A timer for one action with the defaults: `maxExpected` 0 means no limit,
// `stale` 0 no stale report.
std::unique_ptr<Timer> Start(std::string_view actionType, Duration maxExpected, Duration stale);

// The general constructor: sends through `client` when it is not null, else
// through the options' client, else nowhere. With `average` (not null, and
// outliving the timer's Done), the average of the durations replaces the
// duration in the message and the limit check.
std::unique_ptr<Timer> NewEWMATimer(std::shared_ptr<api::Client> client, uint64_t host,
                                    std::string_view actionType, TimerOptions options,
                                    telemetry::MovingAverage* average);

}  // namespace zv::action

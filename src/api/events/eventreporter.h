// The event reporter: drains the events queue that other tasks fill and sends
// each event to the API at once, except for the throttled event types, of
// which it sends at most one per resend period: the latest event of such a
// type waits for the next tick, and one is sent only when more than the
// resend period has passed since the last one of its type went out. Also the
// event clients that the reporter and the action timers send through.
//
// Thread-safety: a Reporter's throttled set may be written from any thread
// (it is guarded), but registrations are meant to happen before the reporter
// starts: ReportEvents takes a copy of the set when it starts. ReportEvents
// is one task; its throttling state is its own. Event clients are called
// from whichever task sends; APIEventClient is as thread-safe as api::Client.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/payloads.h"
#include "base/channel.h"
#include "base/clock.h"

namespace zv::eventreporter {

// The event type the agent throttles: a lost connection is reported at most
// once per resend period.
inline constexpr std::string_view kDatabaseConnectionError = "Database Connection Error";

// Anything that can create an event in the API.
class EventClient {
 public:
  virtual ~EventClient() = default;
  // Sends `event`; the API client may fill in defaults (the group) in it.
  virtual api::Reply Create(api::Event& event) = 0;
};

// Sends through the `Events` group of an API client.
class APIEventClient final : public EventClient {
 public:
  // `client` must not be null.
  explicit APIEventClient(std::shared_ptr<api::Client> client);
  api::Reply Create(api::Event& event) override;

 private:
  std::shared_ptr<api::Client> client_;
};

// Drops every event and reports success.
class DiscardEventClient final : public EventClient {
 public:
  api::Reply Create(api::Event& event) override;
};

// Sends one event; logs the outcome and returns whether it was created.
// Nothing is retried.
bool sendEventToAPI(EventClient& client, api::Event& event);

// A throttled-type set and the reporter loop that uses it. The agent uses the
// process-wide one (Default()); tests make their own.
class Reporter {
 public:
  // Adds an event type to the throttled set. Registrations made after
  // ReportEvents started do not affect that run.
  void RegisterThrottle(std::string_view type);
  bool Throttled(std::string_view type) const;

  // Runs until `ticks` is closed: events of throttled types wait for the
  // next tick, all others are sent as they arrive; a closed `events` queue
  // leaves only the ticks to serve. When the ticks end, the events already
  // queued are taken in and every pending event is sent. `done`, when not
  // null, is fired on return (also when leaving by an exception).
  void ReportEvents(EventClient& client, Channel<api::Event>& events, Channel<TimePoint>& ticks,
                    Duration resendPeriod, std::shared_ptr<Signal> done = nullptr) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> throttled_;  // guarded by mu_
};

// The process-wide reporter.
Reporter& Default();

// RegisterThrottle / ReportEvents of the process-wide reporter.
void RegisterThrottle(std::string_view type);
void ReportEvents(EventClient& client, Channel<api::Event>& events, Channel<TimePoint>& ticks,
                  Duration resendPeriod, std::shared_ptr<Signal> done = nullptr);

}  // namespace zv::eventreporter

#include "api/events/eventreporter.h"

#include <map>
#include <optional>
#include <utility>

#include "log/log.h"

namespace zv::eventreporter {

APIEventClient::APIEventClient(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}

api::Reply APIEventClient::Create(api::Event& event) { return client_->Events.Create(event); }

api::Reply DiscardEventClient::Create(api::Event& /*event*/) { return api::Reply{}; }

bool sendEventToAPI(EventClient& client, api::Event& event) {
  api::Reply reply = client.Create(event);
  if (!reply.ok()) {
    log::Warnln("error sending event to API:", reply.error.message());
    return false;
  }
  log::Printf("created event {}/{} ({})", event.UUID, event.Start, event.Type);
  return true;
}

void Reporter::RegisterThrottle(std::string_view type) {
  std::lock_guard<std::mutex> lk(mu_);
  throttled_.emplace(type);
}

bool Reporter::Throttled(std::string_view type) const {
  std::lock_guard<std::mutex> lk(mu_);
  return throttled_.find(type) != throttled_.end();
}

namespace {

// The throttling state of one event type.
struct eventReport {
  std::optional<api::Event> event;    // the latest event waiting for a tick
  std::optional<TimePoint> lastSent;  // tick of the last successful send
};

// Fires the done signal however the loop is left.
class FireOnReturn {
 public:
  explicit FireOnReturn(std::shared_ptr<Signal> s) : s_(std::move(s)) {}
  ~FireOnReturn() {
    if (s_) s_->Fire();
  }
  FireOnReturn(const FireOnReturn&) = delete;
  FireOnReturn& operator=(const FireOnReturn&) = delete;

 private:
  std::shared_ptr<Signal> s_;
};

class Loop {
 public:
  Loop(EventClient& client, std::set<std::string, std::less<>> throttled, Duration resend)
      : client_(client), throttled_(std::move(throttled)), resend_(resend) {}

  void OnEvent(api::Event ev) {
    auto it = throttled_.find(ev.Type);
    if (it == throttled_.end()) {
      sendEventToAPI(client_, ev);
      return;
    }
    reports_[*it].event = std::move(ev);  // the latest one wins
  }

  void OnTick(TimePoint t) {
    for (auto& [type, r] : reports_) {
      if (!r.event) continue;
      // A tick earlier than the last send means the wall clock was stepped
      // back; the time since cannot be told, so do not hold the event back.
      bool due = !r.lastSent || t < *r.lastSent || t - *r.lastSent > resend_;
      // Only an event that reached the API starts a new period: a failed
      // send must not silence the type for a whole period.
      if (due && sendEventToAPI(client_, *r.event)) r.lastSent = t;
      r.event.reset();
    }
  }

  void Flush() {
    for (auto& [type, r] : reports_) {
      if (!r.event) continue;
      sendEventToAPI(client_, *r.event);
      r.event.reset();
    }
  }

 private:
  EventClient& client_;
  const std::set<std::string, std::less<>> throttled_;
  const Duration resend_;
  std::map<std::string, eventReport, std::less<>> reports_;
};

}  // namespace

void Reporter::ReportEvents(EventClient& client, Channel<api::Event>& events,
                            Channel<TimePoint>& ticks, Duration resendPeriod,
                            std::shared_ptr<Signal> done) const {
  FireOnReturn fire(std::move(done));
  std::set<std::string, std::less<>> throttled;
  {
    std::lock_guard<std::mutex> lk(mu_);
    throttled = throttled_;
  }
  Loop loop(client, std::move(throttled), resendPeriod);

  std::optional<TimePoint> tick;
  std::optional<api::Event> event;
  Select both;
  both.Recv(ticks, tick).Recv(events, event);
  Select ticks_only;
  ticks_only.Recv(ticks, tick);
  bool events_open = true;

  for (;;) {
    int ready = events_open ? both.Wait() : ticks_only.Wait();
    if (ready == 0) {
      if (!tick) break;
      loop.OnTick(*tick);
      continue;
    }
    if (!event) {
      events_open = false;
      continue;
    }
    loop.OnEvent(std::move(*event));
    event.reset();
  }

  // Events already queued when the ticks ended were accepted from their
  // producers; take them in rather than lose them. Bounded by what is queued
  // now, so a busy producer cannot keep the reporter from returning.
  if (events_open) {
    for (size_t n = events.Len(); n > 0; --n) {
      std::optional<api::Event> ev = events.TryRecv();
      if (!ev) break;
      loop.OnEvent(std::move(*ev));
    }
  }
  loop.Flush();
}

Reporter& Default() {
  static Reporter* reporter = new Reporter();  // never destroyed: tasks may outlive statics
  return *reporter;
}

void RegisterThrottle(std::string_view type) { Default().RegisterThrottle(type); }

void ReportEvents(EventClient& client, Channel<api::Event>& events, Channel<TimePoint>& ticks,
                  Duration resendPeriod, std::shared_ptr<Signal> done) {
  Default().ReportEvents(client, events, ticks, resendPeriod, std::move(done));
}

}  // namespace zv::eventreporter

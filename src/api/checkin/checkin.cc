/*
 * Keeps the last check-in status of each named task and sends them, with the agent's own status,
 * to the API. Registry forwards every call to Impl, whose task map, agent status, client and agent
 * name sit under one mutex. Handles (CheckinState) store their reports through Impl::Update, which
 * turns an exit into "ExitedOK", "ExitedWarn" or "Exited" according to the status before it, and a
 * handle started with a positive time-out gets a jthread watchdog that stores "Timeout" after a
 * silence. Send copies the state under the lock and calls the API outside it, and SendLoop repeats
 * it once a minute; Setup must come first, or Send only warns.
 */
#include "api/checkin/checkin.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <exception>
#include <stop_token>
#include <thread>
#include <utility>

#include "api/random_id.h"
#include "base/ident.h"
#include "base/panic.h"
#include "log/log.h"
#include "telemetry/ts.h"

namespace zv::checkin {

using telemetry::Ts;

namespace {

// A timed-out handle warns at most this often, however short its time-out.
constexpr Duration kTimeoutWarnEvery = std::chrono::seconds(60);

// Go's default text of a UTC time: "2023-11-14 22:14:00 +0000 UTC".
std::string UTCText(Ts t) {
  // The second count is cut to time_t; gmtime_r fills the local tm, so concurrent callers never
  // share the static buffer that gmtime returns.
  std::time_t secs = static_cast<std::time_t>(t.seconds());
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The reason phrase of a status line ("204 No Content" -> "No Content").
std::string_view ReasonOf(std::string_view status, int code) {
  // The code is matched as a decimal prefix: for code 500 and "500 Internal Server Error" the
  // digits and the spaces after them are cut, leaving "Internal Server Error"; a status that does
  // not start with the digits comes back whole.
  std::string digits = std::to_string(code);
  if (status.substr(0, digits.size()) == digits) {
    status.remove_prefix(digits.size());
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  }
  return status;
}

// Declared ahead so Impl::Watchdog can hold a shared_ptr to it; its body needs the full Impl to
// reach the registry's mutex, clock and Update.
class CheckinState;

}  // namespace

// mu guards the status data that reports and Send touch, and watchdogs_mu only the list of
// watchdog threads; the shown code never holds the two together.
struct Registry::Impl {
  explicit Impl(Clock& c) : clock(c) {}
  ~Impl();

  std::string Update(const std::string& name, std::string_view status, const std::string& event);
  std::shared_ptr<State> StartWithTimeout(const std::string& name, Duration timeout);
  void Send(uint64_t hostID);

  // Members are destroyed in reverse order, so the jthread is stopped and joined before this
  // reference to the handle is dropped; the handle is kept so StartWithTimeout can ask whether the
  // thread has ended.
  struct Watchdog {
    std::shared_ptr<CheckinState> handle;
    std::jthread thread;
  };

  // Not owned; every timestamp, watchdog wait and schedule reads it.
  Clock& clock;

  mutable std::mutex mu;
  std::map<std::string, api::AgentTaskStatus> tasks;  // guarded by mu
  // Send stamps Ts here and then fills the Tasks of its own copy from the map.
  api::AgentStatus agent;                             // guarded by mu; Tasks unused
  std::shared_ptr<api::Client> client;                // guarded by mu
  std::string agent_name;                             // guarded by mu

  std::mutex watchdogs_mu;
  std::vector<Watchdog> watchdogs;  // guarded by watchdogs_mu
};

namespace {

// A task's handle. Each report runs under mux_, which serialises reports, the callback and the
// watchdog's rounds; the lock order is always mux_ first, then the registry's mu through Update.
// reg_ is a plain pointer, so the registry must outlive the handle.
class CheckinState final : public State, public std::enable_shared_from_this<CheckinState> {
 public:
  CheckinState(Registry::Impl* reg, std::string name, Duration timeout)
      : reg_(reg), name_(std::move(name)), timeout_(timeout) {
    // Without a time-out last_ts_ is never read; with one, the first silence is counted from the
    // handle's creation.
    if (timeout_ > Duration::zero()) last_ts_ = reg_->clock.Now();
  }

  // Every report, these event-less ones included, replaces the whole entry, so an earlier event
  // text becomes "".
  void CondOk(bool ok) override { Report(ok ? kOK : kError, ""); }
  void Error(const std::string& event) override { Report(kError, event); }
  void Exit() override { Report(kExited, ""); }
  // Reads the registry entry under mu rather than mux_, so it shows whatever was last stored for
  // the name, also by Registry::Update or by another handle of the same name.
  std::string Get() const override {
    std::lock_guard<std::mutex> lk(reg_->mu);
    auto it = reg_->tasks.find(name_);
    return it == reg_->tasks.end() ? std::string() : it->second.Status;
  }
  const std::string& Name() const override { return name_; }
  void Ok() override { Report(kOK, ""); }
  // Taking mux_ makes the swap wait for a callback that is running under a report or a watchdog
  // round.
  void Subscribe(Callback callback) override {
    std::lock_guard<std::mutex> lk(mux_);
    cb_ = std::move(callback);
  }
  void Unfinished(const std::string& event) override { Report(kUnfinished, event); }
  void Warn(const std::string& event) override { Report(kWarn, event); }

  // The watchdog task: stores "Timeout" while the handle has not reported
  // for `timeout_`, until the handle exits or `stop` is requested.
  void Watch(std::stop_token stop) {
    // Without this, the stop that the jthread's destructor requests would not end the wait, and
    // destroying the registry would block until the deadline, up to a whole time-out.
    std::stop_callback wake_on_stop(stop, [this] { wake_.Notify(); });
    // The first round lasts a full time-out, since last_ts_ was set when the handle was made.
    Duration sleep = timeout_;
    // The report time that the last "Timeout" was stored for: a silence is
    // reported once, and any later report (whenever it falls) ends it.
    bool lapsed = false;
    TimePoint lapsed_for{};
    bool warned = false;
    TimePoint last_warn{};
    for (;;) {
      // The deadline is fixed before waiting, so a wake that finds neither a stop nor an exit (see
      // Finished) waits again for the same instant rather than starting a fresh sleep.
      const TimePoint deadline = reg_->clock.Now() + sleep;
      // Only an exit or a stop request wakes the watchdog early.
      bool finished = false;
      while (!finished && reg_->clock.WaitUntil(wake_, deadline)) finished = Finished(stop);
      // A stop requested as the deadline passed is caught here rather than after another round.
      if (finished || stop.stop_requested()) break;
      // Held for the rest of the round, so the Update and callback below are serialised with the
      // handle's own reports.
      std::lock_guard<std::mutex> lk(mux_);
      // An Exit can land after the deadline but before this lock was taken.
      if (exited_) break;
      const TimePoint now = reg_->clock.Now();
      const Duration since = now - last_ts_;
      // A report came in during the sleep. With a 10 s time-out, a report at 1004 and a round at
      // 1010, since is 6, so the next round comes at 1014; clearing lapsed lets the next silence
      // store "Timeout" again.
      if (since < timeout_) {
        sleep = timeout_ - since;
        lapsed = false;
        continue;
      }
      // One "Timeout" per silence, a silence being keyed by its last report time. With a 10 s
      // time-out and a report at 1004, the rounds from 1014 to 1074 all see the same last_ts_, and
      // only the one at 1014 stores it. A report made after the round at 1074 moves last_ts_ to
      // 1074; the round at 1084 finds since 10 with lapsed still set, but lapsed_for is 1004, so
      // it stores "Timeout" again.
      if (!lapsed || lapsed_for != last_ts_) {
        // Update runs with mux_ held, keeping the same mux_-then-mu order as Report.
        std::string stored = reg_->Update(name_, kTimeout, "");
        if (cb_) cb_(stored);
      }
      // warned is never reset by a report, so a new silence within 60 s of the last warning stores
      // "Timeout" but logs nothing. With a 10 s time-out and silence from 1004, warnings come at
      // 1014 and 1074, not at 1024 to 1064.
      if (!warned || now - last_warn >= kTimeoutWarnEvery) {
        log::Warnln("checkin timeout for", name_);
        warned = true;
        last_warn = now;
      }
      // After a lapse, the next check comes one full time-out later.
      sleep = timeout_;
      lapsed = true;
      lapsed_for = last_ts_;
    }
    // Set as Watch ends, so joining a thread that reports done waits only for Watch to return;
    // atomic since StartWithTimeout reads it on another thread without mux_.
    watchdog_done_.store(true);
  }

  bool WatchdogDone() const { return watchdog_done_.load(); }

 private:
  // Called after each wake; the watchdog holds no lock at that point.
  bool Finished(const std::stop_token& stop) {
    if (stop.stop_requested()) return true;
    std::lock_guard<std::mutex> lk(mux_);
    return exited_;
  }

  // Checks exited_, stores the status, stamps last_ts_, marks an exit and calls the callback, all
  // under mux_. Two reports therefore never interleave, and the callback sees statuses in the
  // order they were stored.
  void Report(std::string_view status, const std::string& event) {
    std::lock_guard<std::mutex> lk(mux_);
    if (exited_) {
      // Thrown before Update, so the entry keeps what the exit stored; the text names the status
      // tried, e.g. "checkin Warn for exited job".
      throw Panic(fmt::format("checkin {} for exited {}", status, name_));
    }
    std::string stored = reg_->Update(name_, status, event);
    // Stamped after every report, Exit included, which is what resets the watchdog's silence.
    if (timeout_ > Duration::zero()) last_ts_ = reg_->clock.Now();
    if (status == kExited) {
      exited_ = true;
      wake_.Notify();  // lets the watchdog end now rather than at its next round
    }
    // Receives the stored form, so an Exit shows up as "ExitedOK", "ExitedWarn" or "Exited".
    if (cb_) cb_(stored);
  }

  Registry::Impl* const reg_;
  const std::string name_;
  const Duration timeout_;

  std::mutex mux_;
  TimePoint last_ts_{};  // guarded by mux_; set only with a time-out
  Callback cb_;          // guarded by mux_
  bool exited_ = false;  // guarded by mux_

  Waiter wake_;  // the watchdog sleeps on it
  // Set by the watchdog thread and read by StartWithTimeout on another.
  std::atomic<bool> watchdog_done_{false};
};

}  // namespace

// The list is swapped out under watchdogs_mu and cleared outside it, so no lock is held while the
// threads finish their last rounds, which may still take mu through Update.
Registry::Impl::~Impl() {
  std::vector<Watchdog> dogs;
  {
    std::lock_guard<std::mutex> lk(watchdogs_mu);
    dogs.swap(watchdogs);
  }
  // Destroying the jthreads asks every watchdog to stop and waits for it,
  // while the registry they update is still whole.
  dogs.clear();
}

// Non-exit statuses are stored as given. For an exit, the previous status decides: none, "OK",
// "Started" or "ExitedOK" give "ExitedOK"; "Warn" or "ExitedWarn" give "ExitedWarn"; anything
// else, e.g. "Error", "Unfinished", "Timeout" or "Exited", gives "Exited". The stored form is
// returned so handles can pass it to their callback.
std::string Registry::Impl::Update(const std::string& name, std::string_view status,
                                   const std::string& event) {
  std::lock_guard<std::mutex> lk(mu);
  std::string stored(status);
  auto it = tasks.find(name);
  if (status == kExited) {
    // current views the old entry, so it is read before that entry is replaced below.
    std::string_view current = it == tasks.end() ? std::string_view() : it->second.Status;
    if (it == tasks.end() || current == kOK || current == kStarted || current == kExitedOK) {
      stored = kExitedOK;
    } else if (current == kWarn || current == kExitedWarn) {
      stored = kExitedWarn;
    } else {
      stored = kExited;
    }
  }
  // The whole entry is replaced, so an empty event clears an earlier one, and the entry's second
  // is that of this report.
  api::AgentTaskStatus entry{name, stored, event, Ts::Now(clock)};
  if (it == tasks.end()) {
    tasks.emplace(name, std::move(entry));
  } else {
    it->second = std::move(entry);
  }
  return stored;
}

// Each call makes a new handle and resets the name's entry to "Started", even when the name
// already has an entry. Without a time-out no thread starts, and the handle only reports.
std::shared_ptr<State> Registry::Impl::StartWithTimeout(const std::string& name, Duration timeout) {
  log::Debugln("checkin start for", name);
  auto handle = std::make_shared<CheckinState>(this, name, timeout);
  Update(name, kStarted, "");
  if (timeout > Duration::zero()) {
    std::lock_guard<std::mutex> lk(watchdogs_mu);
    // Join the watchdogs of handles that have exited, so a long-lived
    // registry does not collect finished threads.
    std::erase_if(watchdogs, [](const Watchdog& w) { return w.handle->WatchdogDone(); });
    Watchdog w;
    w.handle = handle;
    // The thread holds its own reference to the handle, so a handle the caller drops without Exit
    // keeps its watchdog running until the registry is destroyed.
    w.thread = std::jthread([h = handle](std::stop_token st) { h->Watch(std::move(st)); });
    watchdogs.push_back(std::move(w));
  }
  return handle;
}

// Only the copy is taken under mu; the request runs without it, so reports are not held up by the
// network.
void Registry::Impl::Send(uint64_t hostID) {
  api::AgentStatus status;
  std::shared_ptr<api::Client> c;
  std::string name;
  {
    std::lock_guard<std::mutex> lk(mu);
    // The stamp stays in the registry even when the request fails, and Agent() then shows it.
    agent.Ts = Ts::Now(clock);
    status = agent;
    status.Tasks.reserve(tasks.size());
    // The map yields the tasks ordered by name.
    for (const auto& [_, t] : tasks) status.Tasks.push_back(t);
    c = client;
    name = agent_name;
  }
  // Only Setup sets the client, so a Send before Setup logs a warning and sends nothing.
  if (!c) {
    log::Warnln("checkin failed:", "no API client (Setup was not called)");
    return;
  }
  api::Reply r = c->Agents.CheckIn(hostID, name, status.Pid, status.Version, status.Started,
                                   status.Sha, status.Ts, status.Tasks);
  // A reply that is not ok is logged with its error message; an ok reply with any status but 200,
  // e.g. 204, is still logged as a failure.
  if (!r.ok()) {
    log::Warnln("checkin failed:", r.error.message());
  } else if (r.StatusCode() != 200) {
    log::Warnln("checkin failed with http status", r.StatusCode(),
                ReasonOf(r.response->status, r.StatusCode()));
  } else {
    log::Println("checkin OK");
  }
}

Registry::Registry(Clock& clock) : impl_(std::make_unique<Impl>(clock)) {}

Registry::~Registry() = default;

// "1.2.3 abc" has its last space at 5, so the revision is "abc". " abc123" has it at 0 and
// "abc123" has none, both giving "", and "1.2.3 " gives the empty text after the space. The pid,
// start second and check-in second are all filled at once; a second call overwrites them all.
void Registry::Setup(std::string agentName, std::string version, std::string_view buildVersion,
                     std::shared_ptr<api::Client> client) {
  std::string sha;
  size_t space = buildVersion.rfind(' ');
  if (space != std::string_view::npos && space != 0) sha = buildVersion.substr(space + 1);
  // Only the parse runs before the lock.
  std::lock_guard<std::mutex> lk(impl_->mu);
  Ts now = Ts::Now(impl_->clock);
  impl_->agent.Pid = static_cast<int64_t>(::getpid());
  impl_->agent.Version = std::move(version);
  impl_->agent.Started = now;
  impl_->agent.Ts = now;
  impl_->agent.Sha = std::move(sha);
  impl_->client = std::move(client);
  impl_->agent_name = std::move(agentName);
}

std::string Registry::Update(const std::string& name, std::string_view status,
                             const std::string& event) {
  return impl_->Update(name, status, event);
}

std::shared_ptr<State> Registry::Start(const std::string& name) {
  return impl_->StartWithTimeout(name, Duration::zero());
}

std::shared_ptr<State> Registry::StartWithTimeout(const std::string& name, Duration timeout) {
  return impl_->StartWithTimeout(name, timeout);
}

void Registry::Send(uint64_t hostID) { impl_->Send(hostID); }

// Blocks until ticks is closed. The seed is derived once, and a tick leads to a check-in only when
// its time has reached due.
void Registry::SendLoop(std::string_view seedText, uint64_t hostID, Channel<TimePoint>& ticks) {
  const uint32_t seed = Seed(seedText, hostID);
  Ts due;  // 0: none yet, so the first tick checks in
  while (std::optional<TimePoint> tick = ticks.Recv()) {
    // Judged on the tick's own time, not the clock's.
    if (due.seconds() != 0 && Ts::FromTime(*tick) < due) continue;
    impl_->Send(hostID);
    // The next check-in falls in the first whole minute after this second.
    // Rounding up the current second itself would, at second :00, put the
    // next one in this very minute and check in twice in it.
    Ts next_minute = (Ts::Now(impl_->clock) + 1).Ceil(60);
    // Worked rounding: at second 1700000017, 1700000018 rounds up to 1700000040; at 1700000040
    // itself, 1700000041 rounds up to 1700000100; at 1700000099, 1700000100 is already whole and
    // stays. The seed and that minute then pick a second in [next_minute, next_minute + 60), as
    // the tests check.
    due = next_minute.RandomlyWithinNext(60, seed);
    // UTCText gives the Go-style text of due.
    log::Debugln("\tCheckin done! Go again at", UTCText(due));
  }
}

// A copy ordered by name, taken under mu.
std::vector<api::AgentTaskStatus> Registry::Tasks() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<api::AgentTaskStatus> out;
  out.reserve(impl_->tasks.size());
  for (const auto& [_, t] : impl_->tasks) out.push_back(t);
  return out;
}

// The stored agent status never has Tasks filled; only Send's copy gets them.
api::AgentStatus Registry::Agent() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->agent;
}

// Counting uncaught exceptions at construction lets the destructor tell an exception leaving this
// scope from one that was already unwinding when the guard was made.
ExitOnReturn::ExitOnReturn(std::shared_ptr<State> state)
    : state_(std::move(state)), uncaught_(std::uncaught_exceptions()) {}

ExitOnReturn::~ExitOnReturn() {
  // A null handle makes the guard do nothing.
  if (!state_) return;
  // If the handle has already exited, the first report throws and the catch logs it; Exit is then
  // not tried.
  try {
    // Error first makes the previous status "Error", so the Exit that follows stores "Exited"
    // instead of "ExitedOK".
    if (std::uncaught_exceptions() > uncaught_) state_->Error("panic");
    state_->Exit();
  } catch (const std::exception& e) {
    // A second Exit through the handle; a destructor must not throw.
    log::Warnln(e.what());
  }
}

// The function-local static is initialised once, even with concurrent first calls.
Registry& Default() {
  // Never destroyed: tasks may still report while the process exits.
  static Registry* const registry = new Registry(Clock::Real());
  return *registry;
}

// These forward to Default(), the registry on the real clock.
void Setup(std::string agentName, std::string version, std::string_view buildVersion,
           std::shared_ptr<api::Client> client) {
  Default().Setup(std::move(agentName), std::move(version), buildVersion, std::move(client));
}
std::string Update(const std::string& name, std::string_view status, const std::string& event) {
  return Default().Update(name, status, event);
}
std::shared_ptr<State> Start(const std::string& name) { return Default().Start(name); }
std::shared_ptr<State> StartWithTimeout(const std::string& name, Duration timeout) {
  return Default().StartWithTimeout(name, timeout);
}
void Send(uint64_t hostID) { Default().Send(hostID); }
void SendLoop(std::string_view seedText, uint64_t hostID, Channel<TimePoint>& ticks) {
  Default().SendLoop(seedText, hostID, ticks);
}

// "tok-123" and 42 give the text "tok-123:42"; the cast keeps the low 32 bits of its 64-bit
// identifier.
uint32_t Seed(std::string_view seedText, uint64_t hostID) {
  return static_cast<uint32_t>(IDFromString(fmt::format("{}:{}", seedText, hostID)));
}

namespace {

// Each call draws a new event UUID, so repeated events stay distinct; every event has level "info"
// and takes its start second from clock.
api::Event AgentEvent(uint64_t hostID, std::string_view type, std::string message,
                      const Clock& clock) {
  api::Event e;
  e.Start = Ts::Now(clock);
  e.UUID = api::NewEventUUID();
  e.Host = hostID;
  e.Type = std::string(type);
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}

}  // namespace

// Success is whatever r.ok() says; unlike Send, there is no check for status 200.
void SendStartupEvent(api::Client& client, uint64_t hostID, std::string_view agentName,
                      std::string_view version, const Clock& clock) {
  api::Event e = AgentEvent(hostID, "Agent Startup",
                            fmt::format("{} starting version {}", agentName, version), clock);
  api::Reply r = client.Events.Create(e);
  if (r.ok()) {
    log::Println("sent agent startup event to API");
  } else {
    log::Warnln("could not send agent startup event to API", r.error.message());
  }
}

// The "sending" line is logged before the request; a success logs nothing more.
void SendShutdownEvent(api::Client& client, uint64_t hostID, std::string_view message,
                       const Clock& clock) {
  log::Println("sending shutdown event");
  api::Event e = AgentEvent(hostID, "Agent Shutdown", std::string(message), clock);
  api::Reply r = client.Events.Create(e);
  if (!r.ok()) log::Warnln("could not send shutdown event:", r.error.message());
}

}  // namespace zv::checkin

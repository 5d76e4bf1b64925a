// Check-ins: every long-running task reports its health under a name of its
// own; the registry keeps the last report per name and sends the whole set
// to the API once at start-up and then once a minute, at a pseudo-random
// second of each minute derived from the agent's seed. The agent's start-up
// and shutdown events are sent from here too.
//
// Thread-safety: everything may be called from any task. One registry lock
// guards the map and the agent status and is never held while calling the
// API. Each handle serialises its own reports with its own mutex; a
// subscribed callback runs while that mutex is held, so it must not report
// through the same handle.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/payloads.h"
#include "base/channel.h"
#include "base/clock.h"

namespace zv::checkin {

inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// Receives every status stored through a handle (or by its watchdog).
using Callback = std::function<void(const std::string& status)>;

// The handle a task reports through. Reporting through a handle after its
// Exit is a programming error and panics.
class State {
 public:
  virtual ~State() = default;
  // "OK" when ok, else "Error".
  virtual void CondOk(bool ok) = 0;
  virtual void Error(const std::string& event) = 0;
  // The task's last report on every way out; stored as "ExitedOK",
  // "ExitedWarn" or "Exited" depending on the status before it.
  virtual void Exit() = 0;
  // The name's current status in the registry ("" when unknown).
  virtual std::string Get() const = 0;
  virtual const std::string& Name() const = 0;
  virtual void Ok() = 0;
  // Replaces any earlier callback.
  virtual void Subscribe(Callback callback) = 0;
  virtual void Unfinished(const std::string& event) = 0;
  virtual void Warn(const std::string& event) = 0;
};

// Calls Exit on the handle when it goes out of scope; when the scope is left
// by an exception (a panic), reports "Error" first so the stored status
// becomes "Exited". Put one at the top of every task body.
class ExitOnReturn {
 public:
  explicit ExitOnReturn(std::shared_ptr<State> state);
  ~ExitOnReturn();
  ExitOnReturn(const ExitOnReturn&) = delete;
  ExitOnReturn& operator=(const ExitOnReturn&) = delete;

 private:
  std::shared_ptr<State> state_;
  int uncaught_;
};

class Registry {
 public:
  // `clock` runs the timestamps, watchdogs and schedules; it must outlive
  // the registry. Handles must not outlive it either (the process-wide one
  // is never destroyed); destroying it ends every watchdog.
  explicit Registry(Clock& clock = Clock::Real());
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Fills the agent status (pid, version, start and check-in second, the
  // revision: the text after the last space of buildVersion unless that
  // space is its first character) and remembers the client and agent name.
  void Setup(std::string agentName, std::string version, std::string_view buildVersion,
             std::shared_ptr<api::Client> client);
  // Records a report for `name` and returns the status actually stored.
  std::string Update(const std::string& name, std::string_view status, const std::string& event);
  // StartWithTimeout(name, 0).
  std::shared_ptr<State> Start(const std::string& name);
  // Registers `name` as "Started" and returns its handle; a positive
  // timeout starts a watchdog that stores "Timeout" while the handle has not
  // reported for that long.
  std::shared_ptr<State> StartWithTimeout(const std::string& name, Duration timeout);
  // Sends one check-in now; failures are logged.
  void Send(uint64_t hostID);
  // Sends check-ins on `ticks` until they end: on the first tick, then once
  // a minute at the second derived from seedText, the host id and the minute.
  void SendLoop(std::string_view seedText, uint64_t hostID, Channel<TimePoint>& ticks);

  // Copies for inspection: the task list and the agent status (without
  // tasks) as they are now.
  std::vector<api::AgentTaskStatus> Tasks() const;
  api::AgentStatus Agent() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide registry (on the real clock).
Registry& Default();

// Shorthands for the process-wide registry.
void Setup(std::string agentName, std::string version, std::string_view buildVersion,
           std::shared_ptr<api::Client> client);
std::string Update(const std::string& name, std::string_view status, const std::string& event);
std::shared_ptr<State> Start(const std::string& name);
std::shared_ptr<State> StartWithTimeout(const std::string& name, Duration timeout);
void Send(uint64_t hostID);
void SendLoop(std::string_view seedText, uint64_t hostID, Channel<TimePoint>& ticks);

// The seed of SendLoop: the low 32 bits of the 64-bit identifier of
// seedText + ":" + the host id in decimal.
uint32_t Seed(std::string_view seedText, uint64_t hostID);

// The agent's "Agent Startup" and "Agent Shutdown" events; failures are
// logged. `clock` gives the event's start second.
void SendStartupEvent(api::Client& client, uint64_t hostID, std::string_view agentName,
                      std::string_view version, const Clock& clock = Clock::Real());
void SendShutdownEvent(api::Client& client, uint64_t hostID, std::string_view message,
                       const Clock& clock = Clock::Real());

}  // namespace zv::checkin

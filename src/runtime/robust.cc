#include "runtime/robust.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <time.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/panic.h"
#include "log/log.h"
#include "telemetry/ewma.h"

namespace zv::runtime::robustly {
namespace {

constexpr double kDefaultRateLimit = 1;
constexpr Duration kDefaultTimeout = std::chrono::seconds(1);

// The default text form of a time, local: "2006-01-02 15:04:05.123 -0700 MST"
// (fraction without trailing zeros, left out when zero).
std::string FormatTime(TimePoint t) {
  const auto ns = t.time_since_epoch().count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  char date[64];
  char zone[64];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  strftime(zone, sizeof zone, "%z %Z", &tm);
  std::string fraction;
  if (frac != 0) {
    fraction = fmt::format(".{:09d}", frac);
    while (fraction.back() == '0') fraction.pop_back();
  }
  return fmt::format("{}{} {}", date, fraction, zone);
}

std::mutex agent_mu;  // guards the options AgentOptionsLocked() points to
RunOptions* AgentOptionsLocked() {
  // Never destroyed: robust tasks may still read it while the process exits.
  static RunOptions* options = new RunOptions{
      .RateLimit = 1,
      .Timeout = std::chrono::seconds(5),
      .RetryDelay = Duration::zero(),
      .PrintStack = true,
      .Logger = [](const std::string& s) { log::Warnln(s); },
  };
  return options;
}

}  // namespace

int Run(const std::function<void()>& function, const RunOptions& options, Clock& clock) {
  // A limit that is not positive (or not a number) cannot be met or
  // exceeded meaningfully: it counts as absent, like a non-positive Timeout.
  const double rate_limit = options.RateLimit > 0 ? options.RateLimit : kDefaultRateLimit;
  const Duration timeout = options.Timeout > Duration::zero() ? options.Timeout : kDefaultTimeout;
  const std::function<void(const std::string&)> logger =
      options.Logger ? options.Logger : [](const std::string& s) { log::Output(s); };

  // The average's age is the timeout in seconds. Below one second the decay
  // would exceed 1; VariableEWMA keeps it at 1.
  const std::unique_ptr<telemetry::MovingAverage> average =
      telemetry::NewMovingAverage(std::chrono::duration<double>(timeout).count());

  TimePoint last = clock.Now();
  bool below = true;
  bool within_grace = true;
  TimePoint exceeded_since{};
  double avg = 0;
  int panics = 0;
  for (;;) {
    std::exception_ptr caught;
    try {
      function();
      return panics;
    } catch (const GiveUp&) {
      throw;  // an inner Run gave up: that is not ours to retry
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must unwind
    } catch (...) {
      caught = std::current_exception();
    }

    ++panics;
    const TimePoint now = clock.Now();
    const double elapsed = std::chrono::duration<double>(now - last).count();
    if (elapsed > 0) {
      average->Add(1 / elapsed);
      avg = average->Value();
      if (avg > rate_limit) {
        if (below) exceeded_since = now;
        within_grace = now < exceeded_since + timeout;
        below = false;
      } else {
        below = true;
      }
    }
    last = now;

    if (!below && !within_grace) {
      throw GiveUp(fmt::format("giving up after {} errors at {:.2f}/sec since {}", panics, avg,
                               FormatTime(exceeded_since)));
    }
    if (options.PrintStack) {
      logger(fmt::format("[robustly] {}\n{}", PanicValue(caught), PanicStack(caught)));
    }
    if (options.RetryDelay > Duration::zero()) clock.SleepFor(options.RetryDelay);
  }
}

RunOptions AgentOptions() {
  std::lock_guard<std::mutex> lk(agent_mu);
  return *AgentOptionsLocked();
}

void SetAgentOptions(RunOptions options) {
  std::lock_guard<std::mutex> lk(agent_mu);
  *AgentOptionsLocked() = std::move(options);
}

std::jthread GoRobust(std::function<void()> function, Clock& clock) {
  RunOptions options = AgentOptions();
  return std::jthread([function = std::move(function), options = std::move(options), &clock] {
    (void)Run(function, options, clock);
  });
}

}  // namespace zv::runtime::robustly

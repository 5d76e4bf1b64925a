/*
 * Runs the self-profiler loop. The option is parsed into a kind and an interval. Each round then
 * either samples CPU for the whole interval, or waits out the interval and takes a snapshot, and
 * the result is uploaded through the API client. A stop signal ends the loop with an ok status;
 * only a bad option or a CPU profiler that fails to start ends it with an error.
 */
#include "api/prof/prof.h"

#include <optional>
#include <variant>
#include <vector>

#include "api/prof/cpu_profile.h"
#include "api/prof/heap.h"
#include "api/prof/thread_dump.h"
#include "base/gofmt.h"
#include "config/value.h"
#include "log/log.h"

namespace zv::prof {
namespace {

constexpr std::string_view kCpu = "cpu";
constexpr std::string_view kHeap = "heap";
constexpr std::string_view kThreads = "threads";

// Waits `d` on `clock`; true when `stop` fired first.
bool Stopped(Clock& clock, Signal& stop, Duration d) {
  // The only case registered is the receive on stop, so a WaitUntil result of 0 means stop fired
  // before the deadline.
  std::optional<std::monostate> fired;
  Select sel;
  sel.Recv(stop, fired);
  return sel.WaitUntil(clock, clock.Now() + d) == 0;
}

}  // namespace

Result<ProfileRequest> ParseProfileOption(std::string_view option) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t at = option.find('/', from);
    // When no '/' follows, npos as the length takes the rest. "cpu/30s/x" gives three parts and
    // "cpu" gives one, and both are refused below.
    parts.push_back(option.substr(from, at == std::string_view::npos ? at : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  if (parts.size() != 2) return Errorf("prof: option '{}' isn't type/duration", option);
  auto interval = config::ParseDuration(parts[1]);
  if (!interval) return Errorf("prof: bad duration in option '{}': {}", option, interval.error());
  // A zero or negative interval would upload profiles back to back without
  // pause.
  if (interval->count() <= 0) {
    return Errorf("prof: bad duration in option '{}': {}", option, "the interval must be positive");
  }
  if (parts[0] != kCpu && parts[0] != kHeap && parts[0] != kThreads) {
    return Errorf("prof: bad profile type in option '{}'", option);
  }
  return ProfileRequest{std::string(parts[0]), *interval};
}

Result<std::string> CaptureProfile(std::string_view kind) {
  if (kind == kHeap) return HeapSummary();
  if (kind == kThreads) return DumpThreads();
  return Errorf("prof: no snapshot of profile type '{}'", kind);
}

Status Profile(api::Client& client, uint64_t hostID, std::string_view agentName,
               std::string_view option, Clock& clock, std::shared_ptr<Signal> stop) {
  ZV_ASSIGN_OR_RETURN(ProfileRequest req, ParseProfileOption(option));
  // A signal that nobody else holds never fires, so in that case the loop runs until an error.
  if (stop == nullptr) stop = std::make_shared<Signal>();
  log::Printf("will send {} profile every {}", req.kind, FormatDuration(req.interval));

  for (;;) {
    Result<std::string> profile = std::string();
    if (req.kind == kCpu) {
      Status started = StartCpuProfile(clock);
      if (!started.ok()) return Errorf("prof: error starting CPU profile: {}", started.error());
      bool stopped = Stopped(clock, *stop, req.interval);
      // The profiler is stopped before the stop check so that it is released even when the
      // interval was cut short.
      profile = StopCpuProfile();
      if (stopped) return Status::Ok();
    } else {
      // Snapshots are taken at the end of each interval, so the first upload comes one interval
      // after the start.
      if (Stopped(clock, *stop, req.interval)) return Status::Ok();
      profile = CaptureProfile(req.kind);
    }
    if (!profile.ok()) {
      // Nothing to upload this time; the next interval tries again.
      log::Warnln("error writing", req.kind, "profile:", profile.error());
      continue;
    }
    // A failed upload is only logged, and the loop goes on to the next interval.
    api::Reply reply = client.Agents.SendProfile(hostID, agentName, req.kind, *profile);
    if (!reply.ok()) {
      log::Warnln("error sending", req.kind, "profile:", reply.error.error());
    } else {
      log::Println("sent", req.kind, "profile");
    }
  }
}

}  // namespace zv::prof

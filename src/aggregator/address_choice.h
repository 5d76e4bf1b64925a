// The start of metric delivery: picks the first aggregator URI that accepts
// a probe (retrying for up to 4 seconds in all, every 300 ms) and runs the
// binary or plain sender on it until the aggregator queue is closed.
//
// The task reports its health under the check-in "aggregator.SendToAggregator"
// through a CheckinReporter, which the check-in registry provides.
//
// Thread-safety: SendToAggregator runs in the one sender task;
// StartSendToAggregator may be called from any thread (once per process).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "aggregator/senders.h"

namespace zv::aggregator {

// The options of metric delivery, filled by the agent's configuration.
struct Settings {
  // `aggr-uri`: absolute Unix socket paths and UDP host:port addresses, in
  // order of preference.
  std::vector<std::string> aggr_uri{"/var/run/zelvaro/zv-aggregator/ipc.gob", "127.0.0.1:8034"};
  // `aggr-bin-proto`: binary frames rather than plain lines.
  bool aggr_bin_proto = true;
};

// The name under which the sender task reports its health.
inline constexpr std::string_view kCheckinName = "aggregator.SendToAggregator";

// One task's health report as the check-in registry keeps it. Exit is the
// last report on every way out; a task ending by a panic reports Error
// first.
class CheckinReporter {
 public:
  virtual ~CheckinReporter() = default;
  virtual void Ok() = 0;
  virtual void Warn(const std::string& event) = 0;
  virtual void Error(const std::string& event) = 0;
  virtual void Exit() = 0;
};

// Registers a check-in under `name` (status "Started") and returns its handle.
using CheckinStarter = std::function<std::unique_ptr<CheckinReporter>(const std::string& name)>;

struct DeliveryOptions {
  // Clock of the retries and of the senders, and the pacing phase.
  SenderOptions sender;
  // Where the check-in is registered; unset means nowhere.
  CheckinStarter checkin;
};

// The address choice: tries `uris` in order, each until a probe (an empty
// write) succeeds or 4 seconds have passed since the first try, sleeping
// 300 ms between tries of one URI. Runs the binary sender (or the plain one
// when !binaryProtocol) on the first URI accepted and returns when it
// returns. No URI accepted is fatal: "No valid aggregator URIs", exit status 1.
void SendToAggregator(const std::vector<std::string>& uris, bool binaryProtocol,
                      std::string_view agentName, SampleQueue& samples, ExitSignal* exited,
                      const DeliveryOptions& options = {});

// Starts the sender task under the robust runner with the configured URIs
// and protocol, and returns at once. The queues must stay open (or closed)
// for as long as the task runs; the caller owns the thread.
[[nodiscard]] std::jthread StartSendToAggregator(const Settings& settings, std::string agentName,
                                                 std::shared_ptr<SampleQueue> samples,
                                                 std::shared_ptr<ExitSignal> exited,
                                                 DeliveryOptions options = {});

}  // namespace zv::aggregator

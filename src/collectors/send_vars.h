// The variables uploader ("SendVarsToAPI"): takes the sets of server
// variables from the variables queue and sends them to the API
// (PUT /hosts/<id>/variables) in debounced batches: a set arriving while
// nothing is pending schedules a send about five seconds later, and each
// further set within that time moves the send again, up to ten times; a
// failed send keeps the batch and retries every few minutes (r + 300 s for
// a random r below 600, so that many agents do not retry together).
//
// Thread-safety: the uploader is one task. The last values handed over and
// the "hammered" flag live in a VarsUploads shared by the process, guarded
// by its own mutex.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "api/client.h"
#include "collectors/collector.h"
#include "collectors/variables.h"

namespace zv::collectors {

inline constexpr std::string_view kSendVarsTask = "SendVarsToAPI";
// Sets that move the pending send before it goes out regardless.
inline constexpr int kMaxReschedules = 10;

// What the uploader keeps for the whole process.
struct VarsUploads {
  std::mutex mu;
  Vars last;              // guarded by mu: the last value handed over, per variable
  bool hammered = false;  // guarded by mu: the "hammered" line was logged
};
VarsUploads& DefaultVarsUploads();

// Sends a batch: ReportVariables of the API in the agent.
using ReportVarsFunc = std::function<api::Reply(uint64_t host, const Vars& vars)>;
// A client's Hosts.ReportVariables.
ReportVarsFunc ReportVarsWith(std::shared_ptr<api::Client> client);

struct SendVarsOptions {
  // Only variables whose value differs from the last one handed over.
  bool only_changes = false;
  // Draws r in [0, 600) for the retry period; null: a random draw.
  std::function<int()> draw;
};

// The worker: runs on `sub` (its period is set here) until its tick queue
// is closed, or the variables queue is closed with nothing left to send.
void SendVarsToAPI(VarsQueue& queue, const ReportVarsFunc& report, uint64_t host,
                   runtime::polytick::Subscriber& sub, TickQueue& ticks, checkin::State& state,
                   VarsUploads& uploads, const SendVarsOptions& options = {});

// The task: the worker under its check-in and ticker subscription.
void SendVarsToAPITask(VarsQueue& queue, const ReportVarsFunc& report, uint64_t host,
                       runtime::polytick::Ticker& ticker, checkin::Registry& registry,
                       VarsUploads& uploads, const SendVarsOptions& options = {});

}  // namespace zv::collectors

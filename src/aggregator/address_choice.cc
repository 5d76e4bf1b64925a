#include "aggregator/address_choice.h"

#include <exception>
#include <utility>

#include "base/panic.h"
#include "runtime/robust.h"

namespace zv::aggregator {
namespace {

// The budget for all URIs together, and the pause between tries of one.
constexpr Duration kChoiceBudget = std::chrono::nanoseconds(3'999'999'999);
constexpr Duration kRetryPause = std::chrono::milliseconds(300);

const log::Logger kAgentLogger;

// Whether the aggregator at `uri` takes an empty write: a Unix socket only
// when something accepts the connection, a UDP address whenever it resolves.
Status Probe(std::string_view uri) {
  auto client = NewClient("auto", uri);
  if (!client.has_value()) return client.error();
  WriteResult w = (*client)->Write("");
  (void)(*client)->Close();
  return w.err;
}

}  // namespace

void SendToAggregator(const std::vector<std::string>& uris, bool binaryProtocol,
                      std::string_view agentName, SampleQueue& samples, ExitSignal* exited,
                      const DeliveryOptions& options) {
  std::unique_ptr<CheckinReporter> checkin;
  if (options.checkin) checkin = options.checkin(std::string(kCheckinName));
  try {
    Clock& clock = options.sender.GetClock();
    // The budget is monotonic: a step of the wall clock neither cuts the
    // wait for the Unix socket short nor stretches it.
    const MonoTime start = clock.Monotonic();
    bool chosen = false;
    for (const std::string& uri : uris) {
      for (;;) {
        Status probe = Probe(uri);
        if (probe.ok()) {
          log::Printf("Using aggregator URI {}", uri);
          if (binaryProtocol) {
            SendGobsToAggregator(samples, exited, uri, agentName, &kAgentLogger, options.sender);
          } else {
            SendToAggregator(samples, exited, uri, agentName, &kAgentLogger, options.sender);
          }
          chosen = true;
          break;
        }
        if (clock.Monotonic() - start > kChoiceBudget) {
          log::Printf("Ignoring aggregator URI {}: {}", uri, probe.error());
          break;
        }
        clock.SleepFor(kRetryPause);
      }
      if (chosen) break;
    }
    if (!chosen) log::Fatalf("No valid aggregator URIs");
  } catch (...) {
    if (checkin) {
      checkin->Error(PanicValue(std::current_exception()));
      checkin->Exit();
    }
    throw;
  }
  if (checkin) checkin->Exit();
}

std::jthread StartSendToAggregator(const Settings& settings, std::string agentName,
                                   std::shared_ptr<SampleQueue> samples,
                                   std::shared_ptr<ExitSignal> exited, DeliveryOptions options) {
  Clock& clock = options.sender.GetClock();
  return runtime::robustly::GoRobust(
      [uris = settings.aggr_uri, binary = settings.aggr_bin_proto, agentName = std::move(agentName),
       samples = std::move(samples), exited = std::move(exited), options = std::move(options)] {
        SendToAggregator(uris, binary, agentName, *samples, exited.get(), options);
      },
      clock);
}

}  // namespace zv::aggregator

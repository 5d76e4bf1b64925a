/*
 * Uploads a host's variables to the API in batches driven by ticks. Sets read from the queue are
 * merged by key into a pending map, and each batch that adds something moves the tick subscription
 * to a random period, up to kMaxReschedules times. A tick sends the whole map through the report
 * function; success idles the ticks and clears the map, while a failure keeps it for the next
 * tick. VarsUploads, shared under its mutex, keeps the last value queued per key and a once-only
 * hammered flag.
 */
#include "collectors/send_vars.h"

#include <optional>
#include <random>

#include "base/gofmt.h"
#include "log/log.h"

namespace zv::collectors {

VarsUploads& DefaultVarsUploads() {
  static VarsUploads* u = new VarsUploads();  // lives as long as the process
  return *u;
}

// The returned function holds the client, keeping it alive for as long as the function exists.
ReportVarsFunc ReportVarsWith(std::shared_ptr<api::Client> client) {
  return [client = std::move(client)](uint64_t host, const Vars& vars) {
    return client->Hosts.ReportVariables(host, vars);
  };
}

void SendVarsToAPI(VarsQueue& queue, const ReportVarsFunc& report, uint64_t host,
                   runtime::polytick::Subscriber& sub, TickQueue& ticks, checkin::State& state,
                   VarsUploads& uploads, const SendVarsOptions& options) {
  // With no draw given, each reschedule picks a value from 0 to 599 uniformly; a supplied draw
  // makes the schedule fixed.
  std::function<int()> draw = options.draw;
  if (!draw) {
    draw = [gen = std::mt19937(std::random_device{}())]() mutable {
      return std::uniform_int_distribution<int>(0, 599)(gen);
    };
  }
  // No ticks while nothing is pending.
  sub.SetPeriod(0, 0);
  Vars pending;
  int reschedules = 0;
  bool queue_open = true;

  std::optional<Vars> set;
  std::optional<TimePoint> tick;
  Select with_queue;
  with_queue.Recv(queue, set).Recv(ticks, tick);
  Select ticks_only;
  ticks_only.Recv(ticks, tick);

  for (;;) {
    // Ticks are the last receive in both Selects, so adding 1 to ticks_only's index 0 maps it onto
    // the same index 1.
    const int which = queue_open ? with_queue.Wait() : ticks_only.Wait() + 1;
    if (which == 0) {
      if (!set) {
        // The queue is closed: flush what is pending on the next tick.
        queue_open = false;
        if (pending.empty()) return;
        continue;
      }
      bool added = false;
      {
        std::lock_guard<std::mutex> lk(uploads.mu);
        for (const auto& [k, v] : *set) {
          auto it = uploads.last.find(k);
          // When only_changes is set, a value equal to the one last queued for its key is skipped.
          // last is updated at queueing time, before any upload has succeeded.
          if (options.only_changes && it != uploads.last.end() && it->second == v) continue;
          uploads.last[k] = v;
          pending[k] = v;
          added = true;
        }
      }
      if (added && reschedules < kMaxReschedules) {
        // The hammered line is logged once per VarsUploads, on the last reschedule allowed, and
        // lists the variables only when fewer than 50 are pending.
        if (reschedules == kMaxReschedules - 1) {
          std::lock_guard<std::mutex> lk(uploads.mu);
          if (!uploads.hammered) {
            if (pending.size() < 50) {
              log::Printf("SendVarsToAPI hammered by {}", FormatMap(pending));
            } else {
              log::Printf("SendVarsToAPI hammered by {} vars", pending.size());
            }
            uploads.hammered = true;
          }
        }
        // The next tick comes five ticks from now; should that send fail,
        // the retries follow every r + 300 ticks.
        const int r = draw();
        sub.SetPeriod(r + 300, r + 295);
        ++reschedules;
      }
      continue;
    }
    if (!tick) {
      if (!pending.empty()) {
        log::Warnln("exiting SendVarsToAPI with", pending.size(), "unsent variables");
      }
      return;
    }
    if (!pending.empty()) {
      log::Printf("sending {} variables to API", pending.size());
      api::Reply reply = report(host, pending);
      // On either failure, pending is kept and the period stays as set, so the next tick resends
      // the map; reschedules restarts at 0.
      if (!reply.error.ok()) {
        state.Error("");
        log::Warnln("error sending variables:", reply.error.message());
        reschedules = 0;
        continue;
      }
      if (reply.response && reply.response->status_code != 200) {
        state.Error("");
        log::Warnln("error sending variables:", reply.response->status_code,
                    reply.response->status);
        reschedules = 0;
        continue;
      }
    }
    sub.SetPeriod(0, 0);
    state.Ok();
    pending.clear();
    // After the closed queue's final flush, the loop ends.
    if (!queue_open) return;
    reschedules = 0;
  }
}

void SendVarsToAPITask(VarsQueue& queue, const ReportVarsFunc& report, uint64_t host,
                       runtime::polytick::Ticker& ticker, checkin::Registry& registry,
                       VarsUploads& uploads, const SendVarsOptions& options) {
  RunTask(kSendVarsTask, registry, ticker,
          [&](runtime::polytick::Subscriber& sub, TickQueue& ticks, checkin::State& state) {
            SendVarsToAPI(queue, report, host, sub, ticks, state, uploads, options);
          });
}

}  // namespace zv::collectors

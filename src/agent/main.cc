// zv-mssql-metrics: the entry of the SQL Server monitoring agent.
//
// main blocks the signals the agent handles before any thread exists (so
// every thread inherits the mask and one consumer thread takes them), runs
// the start-up table and then parks: the process ends through the
// termination handler, a fatal exit, or a panic caught here (status 125).
#include <unistd.h>

#include <cstdio>

#include "agent/startup.h"
#include "runtime/fatal.h"
#include "runtime/signals.h"

int main(int argc, char** argv) {
  if (zv::Status s = zv::runtime::signals::BlockHandledSignals(); !s.ok()) {
    std::fprintf(stderr, "zv-mssql-metrics: %s\n", s.message().c_str());
    return 1;
  }
  return zv::runtime::CatchPanic([argc, argv]() -> int {
    zv::runtime::signals::StartConsumer();
    // Never destroyed: tasks use it until the process ends.
    auto* ctx = new zv::agent::Context();
    ctx->argc = argc;
    ctx->argv = argv;
    ctx->exit = [ctx](zv::runtime::ProgressSlot& progress) {
      return zv::agent::RunExit(*ctx, progress);
    };
    zv::agent::RunStartup(*ctx);
    for (;;) pause();
  });
}

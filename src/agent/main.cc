// zv-mssql-metrics: the entry of the SQL Server monitoring agent.
//
// For now the entry runs the configuration step: it registers and parses
// every option and answers the commands that need nothing else (--help,
// --help-json, --help-secret, --license, --version, --build-version). A bad
// option, value or configuration file ends the process with status 1 and a
// message on standard error. The start-up of the monitoring tasks is added
// after the configuration step as the other subsystems arrive.
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "base/panic.h"
#include "build_info.h"
#include "config/agent_options.h"
#include "config/config.h"

namespace zv::agent {
namespace {

// Exit statuses of the configuration step.
constexpr int kExitFatal = 1;
constexpr int kExitNoAPIToken = 3;

template <typename... A>
int Fail(int status, fmt::format_string<A...> f, A&&... args) {
  fmt::print(stderr, "{}: {}\n", config::kAgentName, fmt::format(f, std::forward<A>(args)...));
  return status;
}

// Registers and parses the options and answers the configuration-only
// commands. Returns the exit status when the process should end here.
std::optional<int> ConfigureOptions(int argc, char** argv, config::Config& cfg,
                                    config::AgentOptions& opts, config::DerivedValues* derived) {
  config::PresetAgentConfig(cfg, kBuildVersion);
  config::RegisterAgentOptions(cfg, opts);
  // --version, --build-version, --help and --help-json print and exit here.
  if (Status s = cfg.ParseCommandLine(argc, argv); !s.ok()) {
    return Fail(kExitFatal, "{}", s.message());
  }
  if (opts.help_secret) {
    cfg.Usage(true);
    return 0;
  }
  if (opts.license) {
    fmt::print("{}", config::LicenseText());
    return 0;
  }
  if (opts.host_id == 0) return Fail(kExitFatal, "host-id flag required.");
  if (opts.api_token.empty()) return Fail(kExitNoAPIToken, "api-token flag required.");
  auto values = config::Derive(opts);
  if (!values.ok()) return Fail(kExitFatal, "{}", values.error().message());
  *derived = std::move(values).value();
  return std::nullopt;
}

int Main(int argc, char** argv) {
  config::Config cfg;
  config::AgentOptions opts;
  config::DerivedValues derived;
  if (auto status = ConfigureOptions(argc, argv, cfg, opts, &derived)) return *status;

  return Fail(kExitFatal,
              "configuration is complete, but this build cannot start the monitoring tasks yet");
}

}  // namespace
}  // namespace zv::agent

int main(int argc, char** argv) {
  try {
    int status = zv::agent::Main(argc, argv);
    std::fflush(stdout);
    return status;
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    fmt::print(stderr, "PANIC: {}\n{}", zv::PanicValue(e), zv::PanicStack(e));
    return 125;
  }
}

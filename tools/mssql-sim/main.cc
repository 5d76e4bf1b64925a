// mssql-sim: a SQL Server simulator that real TDS clients (FreeTDS, the
// agent) log in to. See README.md beside this file.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "mssql-sim/scenario.h"
#include "mssql-sim/server.h"

namespace {

// Printed to standard output by --help or -h, which exit with status 0 before any later option is
// looked at.
constexpr std::string_view kUsage = R"(usage: mssql-sim [options]

A SQL Server simulator speaking TDS 7.4. With no options it listens on
127.0.0.1:1433 and plays the built-in scenario of a busy OLTP server, which
accepts any login.

  --listen HOST:PORT        address to listen on (default 127.0.0.1:1433;
                            port 0 picks a free port; IPv6 as [::1]:1433)
  --scenario FILE           play this scenario (JSON) instead of the built-in one
  --statement-log FILE      append every login and statement received, as JSON lines
  --encryption MODE         off (default), supported or required
  --tls-cert FILE           PEM certificate chain for TLS (default: generated)
  --tls-key FILE            PEM private key of --tls-cert
  --tls-cert-out FILE       write the certificate in use (PEM), for clients to trust
  --print-default-scenario  print the built-in scenario and exit
  --help                    this text
)";

// Every command-line and startup failure goes through here, so a failure always means exit status
// 2 and a message on standard error starting with "mssql-sim: ". The child-process test checks
// both.
int Fail(std::string_view msg) {
  std::cerr << "mssql-sim: " << msg << "\n";
  return 2;
}

// Only decides whether to print the warning below. Any host starting with "127." counts. IPv6
// loopback is recognised only in the short form "::1", which is what a bracketed "[::1]" becomes
// after the brackets are stripped.
bool IsLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost" || host.starts_with("127.");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zv::mssqlsim;
  ServerOptions opts;
  opts.port = 1433;
  std::string scenario_file, tls_cert, tls_key, tls_cert_out;
  // Options are read left to right. --help and --print-default-scenario exit at once, so anything
  // after them is ignored; every other option needs the next argument as its value.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Advances i as it reads the value, so the loop skips that argument. Returns null when the
    // option is the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--print-default-scenario") {
      std::cout << DefaultScenarioJson() << "\n";
      return 0;
    }
    // The value is taken before the option name is checked, so an unknown option given as the last
    // argument reports a missing value, not an unknown option.
    const char* v = value();
    if (v == nullptr) return Fail(fmt::format("{} needs a value (see --help)", a));
    if (a == "--listen") {
      std::string_view l = v;
      // rfind splits at the last colon, so an IPv6 host keeps its own colons: "[::1]:1433" gives
      // host "[::1]" and port "1433".
      size_t colon = l.rfind(':');
      if (colon == std::string_view::npos) return Fail("--listen takes HOST:PORT");
      std::string host(l.substr(0, colon));
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      int port = -1;
      try {
        size_t used = 0;
        // The port digits must use up the whole rest of the argument, so "80x" is rejected. stoi
        // throws on empty or overflowing text; both cases become -1. Port 0 passes and lets the
        // server pick a port.
        port = std::stoi(std::string(l.substr(colon + 1)), &used);
        if (used != l.size() - colon - 1) port = -1;
      } catch (...) {
        port = -1;
      }
      if (port < 0 || port > 65535) return Fail(fmt::format("bad port in --listen {}", l));
      opts.host = host;
      opts.port = static_cast<uint16_t>(port);
    } else if (a == "--scenario") {
      scenario_file = v;
    } else if (a == "--statement-log") {
      opts.statement_log_path = v;
    } else if (a == "--encryption") {
      std::string_view m = v;
      if (m == "off") {
        opts.encryption = EncryptionMode::kOff;
      } else if (m == "supported") {
        opts.encryption = EncryptionMode::kSupported;
      } else if (m == "required") {
        opts.encryption = EncryptionMode::kRequired;
      } else {
        return Fail("--encryption is off, supported or required");
      }
    } else if (a == "--tls-cert") {
      tls_cert = v;
    } else if (a == "--tls-key") {
      tls_key = v;
    } else if (a == "--tls-cert-out") {
      tls_cert_out = v;
    } else {
      return Fail(fmt::format("unknown option {} (see --help)", a));
    }
  }
  if (tls_cert.empty() != tls_key.empty()) return Fail("--tls-cert and --tls-key go together");
  // A certificate and key from files come first. Otherwise one is generated only when TLS may be
  // negotiated or the certificate must be written out, so with encryption off and no
  // --tls-cert-out, opts.tls stays unset.
  if (!tls_cert.empty()) {
    auto ctx = TlsContext::FromFiles(tls_cert, tls_key);
    if (!ctx) return Fail(ctx.error().message());
    opts.tls = *ctx;
  } else if (opts.encryption != EncryptionMode::kOff || !tls_cert_out.empty()) {
    auto ctx = TlsContext::Generate();
    if (!ctx) return Fail(ctx.error().message());
    opts.tls = *ctx;
  }
  // opts.tls is always set here: asking for --tls-cert-out alone already forced a generated
  // certificate above.
  if (!tls_cert_out.empty()) {
    std::ofstream out(tls_cert_out);
    out << opts.tls->certificate_pem();
    // The stream state is checked after writing, so a file that cannot be opened and a failed
    // write both end up here.
    if (!out) return Fail(fmt::format("cannot write {}", tls_cert_out));
  }

  Scenario scenario;
  if (scenario_file.empty()) {
    scenario = DefaultScenario();
  } else {
    auto s = LoadScenarioFile(scenario_file);
    if (!s) return Fail(s.error().message());
    scenario = std::move(*s);
  }
  if (!IsLoopback(opts.host)) {
    std::cerr << "mssql-sim: warning: listening on " << opts.host
              << ", reachable from other hosts; the simulator is meant for tests\n";
  }

  // Signals are taken by sigwait below, not by handlers.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // The mask is set before Server::Start, so any threads the server creates inherit it. The three
  // signals then stay pending for sigwait instead of killing the process before Stop runs.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto server = Server::Start(std::move(opts), std::move(scenario));
  if (!server) return Fail(server.error().message());
  std::string host = (*server)->host();
  // An IPv6 address such as "::1" is printed as "[::1]", the same form --listen takes. The test
  // reads the port after the last colon of this line.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // endl flushes the line, so a parent reading through a pipe sees it, including the port picked
  // for port 0, before this process blocks in sigwait.
  std::cout << "mssql-sim listening on " << host << ":" << (*server)->port() << std::endl;

  int sig = 0;
  // Returns on SIGINT, SIGTERM or SIGHUP. Each of them stops the server and exits with status 0.
  sigwait(&set, &sig);
  (*server)->Stop();
  return 0;
}

// api-stub: a stand-in for the Zelvaro API on loopback, for the demo, the
// end-to-end tests and users who want to try the agent without the service.
//
//   api-stub [--listen HOST:PORT] [--tls] [--cert-out FILE] [--scenario FILE]
//            [--record FILE|-] [--port-file FILE] [--security-gateway]
//
// It prints the base URI to give the agent as --api-uri, then serves until
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "api-stub/stub.h"

namespace {

// Written only by OnSignal and polled by main's sleep loop. sig_atomic_t and volatile make that
// access defined from a signal handler.
volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::cerr << "usage: api-stub [--listen HOST:PORT] [--tls] [--cert-out FILE] "
               "[--scenario FILE] [--record FILE|-] [--port-file FILE] [--security-gateway]\n";
  return 2;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  zv::apistub::ApiStub::Options opts;
  std::string scenario_path, cert_out, port_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument as this flag's value, or yields nullptr at the end of argv, which
    // main turns into the usage error.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--tls") {
      opts.tls = true;
    } else if (a == "--security-gateway") {
      opts.security_gateway = true;
    } else if (a == "--listen" || a == "--scenario" || a == "--record" || a == "--cert-out" ||
               a == "--port-file") {
      const char* v = next();
      if (v == nullptr) return Usage();
      if (a == "--listen") {
        std::string hp = v;
        // Splits on the last colon so an IPv6 form like "[::1]:8080" keeps its inner colons in the
        // host.
        size_t colon = hp.rfind(':');
        if (colon == std::string::npos) return Usage();
        opts.host = hp.substr(0, colon);
        // Strips the brackets: "[::1]" becomes "::1", the literal that Start can parse.
        if (opts.host.size() >= 2 && opts.host.front() == '[') {
          opts.host = opts.host.substr(1, opts.host.size() - 2);
        }
        // stoi throws on a port with no leading digits; that is reported as a usage error.
        try {
          opts.port = std::stoi(hp.substr(colon + 1));
        } catch (...) {
          return Usage();
        }
        // Port 0 is allowed and lets Start bind a free port.
        if (opts.port < 0 || opts.port > 65535) return Usage();
      } else if (a == "--scenario") {
        scenario_path = v;
      } else if (a == "--record") {
        opts.record_path = v;
      } else if (a == "--cert-out") {
        cert_out = v;
      } else {
        port_file = v;
      }
    } else {
      return Usage();
    }
  }

  zv::apistub::ApiStub stub(opts);
  // The scenario and its rules are loaded before Start, so the first request already sees them.
  if (!scenario_path.empty()) {
    std::string text;
    if (!ReadFile(scenario_path, &text)) {
      std::cerr << "api-stub: cannot read " << scenario_path << "\n";
      return 1;
    }
    zv::apistub::Scenario scenario;
    std::vector<zv::apistub::Rule> rules;
    zv::Status s = zv::apistub::ParseScenario(text, &scenario, &rules);
    if (!s.ok()) {
      std::cerr << s.message() << "\n";
      return 1;
    }
    stub.SetScenario(std::move(scenario));
    for (auto& r : rules) stub.AddRule(std::move(r));
  }

  // Handlers are installed before Start, so a signal arriving while the stub is up only sets the
  // flag.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  zv::Status s = stub.Start();
  if (!s.ok()) {
    std::cerr << s.message() << "\n";
    return 1;
  }
  // Written only after Start: the certificate is generated there.
  if (!cert_out.empty()) {
    std::ofstream out(cert_out, std::ios::binary | std::ios::trunc);
    out << stub.CertificatePEM();
  }
  // Written after Start so that with port 0 the file holds the port actually bound.
  if (!port_file.empty()) {
    std::ofstream out(port_file, std::ios::trunc);
    out << stub.port() << "\n";
  }
  std::cerr << "api-stub listening on " << stub.BaseURI() << std::endl;
  // Polls the flag every 100 ms; Stop then joins every connection thread before exit.
  while (g_stop == 0) {
    struct timespec ts = {0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  stub.Stop();
  return 0;
}

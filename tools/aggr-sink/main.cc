// aggr-sink: receives what the agent sends to zv-aggregator and writes every
// observation as a JSON line.
//
//   aggr-sink --unix /tmp/zv/ipc.gob --udp 127.0.0.1:8034 [--out FILE]
//             [--summary] [--watch NAME[,NAME...]]...
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aggr-sink/output.h"
#include "aggr-sink/sink.h"
#include "log/log.h"

namespace {

// Printed to standard output for --help, and to standard error after a parse failure, which exits
// with status 2.
constexpr const char* kUsage =
    "usage: aggr-sink [--unix PATH] [--udp HOST:PORT] [--out FILE] [--summary]\n"
    "                 [--watch NAME[,NAME...]]...\n"
    "\n"
    "Stands in for zv-aggregator: listens on a Unix stream socket and/or a UDP\n"
    "address (port 0 picks a free one), decodes binary frames and plain lines\n"
    "and writes every observation as a JSON line (host, ts, name, type, value).\n"
    "\n"
    "  --unix PATH    Unix stream socket to create (a stale socket there is replaced)\n"
    "  --udp ADDR     UDP address to listen on, e.g. 127.0.0.1:8034\n"
    "  --out FILE     where the JSON lines go; - (the default) is standard output\n"
    "  --summary      once a second, print to standard error how many observations\n"
    "                 arrived per metric prefix\n"
    "  --watch NAMES  with --summary, also print the latest values of these names\n";

// `sink` goes straight to Sink::Listen; out, summary and watch are used only by main.
struct Args {
  zv::aggrsink::Options sink;
  std::string out = "-";
  bool summary = false;
  std::vector<std::string> watch;
};

std::optional<Args> Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    // Only arguments starting with -- are split at '=' into flag and inline value. A value given
    // as the next argument is kept whole, even if it contains '='.
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    // Returns the inline value if there was one. Otherwise it consumes the next argument by
    // advancing i, so the outer loop skips it. It returns nullopt when the flag is last.
    auto take = [&]() -> std::optional<std::string> {
      if (has_value) return value;
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--summary") {
      a.summary = true;
    } else if (arg == "--unix" || arg == "--udp" || arg == "--out" || arg == "--watch") {
      auto v = take();
      if (!v) {
        std::fprintf(stderr, "aggr-sink: %s needs a value\n", arg.c_str());
        return std::nullopt;
      }
      if (arg == "--unix") a.sink.unix_path = *v;
      if (arg == "--udp") a.sink.udp_address = *v;
      if (arg == "--out") a.out = *v;
      if (arg == "--watch") {
        // Splits on commas and drops empty pieces: "x,,y," gives x and y. The loop ends when start
        // reaches size + 1, just past the last piece.
        for (size_t start = 0; start <= v->size();) {
          size_t comma = v->find(',', start);
          if (comma == std::string::npos) comma = v->size();
          if (comma > start) a.watch.push_back(v->substr(start, comma - start));
          start = comma + 1;
        }
      }
    } else {
      std::fprintf(stderr, "aggr-sink: unknown argument %s\n", arg.c_str());
      return std::nullopt;
    }
  }
  // Sink::Listen rejects the same case, but failing here lets main show the usage text.
  if (a.sink.unix_path.empty() && a.sink.udp_address.empty()) {
    std::fprintf(stderr, "aggr-sink: give --unix, --udp or both\n");
    return std::nullopt;
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Args> args = Parse(argc, argv);
  if (!args) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Signals are taken by the main thread alone, from a wait with a timeout
  // that also paces the summary.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // The mask is set before the server thread exists, so that thread inherits it. The three signals
  // then wait for sigtimedwait below instead of interrupting either thread.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // With SIGPIPE ignored, writing to an output pipe whose reader has gone fails with an error
  // instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  std::FILE* out = stdout;
  if (args->out != "-") {
    out = std::fopen(args->out.c_str(), "w");
    if (out == nullptr) {
      std::fprintf(stderr, "aggr-sink: cannot open %s: %s\n", args->out.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  // Line buffering flushes at each newline, and every handler call writes exactly one
  // newline-terminated line.
  setvbuf(out, nullptr, _IOLBF, 1 << 16);  // readers see whole lines as they come

  zv::aggrsink::Summary summary(args->watch);
  const bool want_summary = args->summary;
  // The handler runs on the server thread inside Serve. Summary carries its own lock because Take
  // runs on this thread.
  auto sink = zv::aggrsink::Sink::Listen(args->sink, [&](const zv::aggrsink::Observation& o) {
    std::string line = zv::aggrsink::JsonLine(o);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), out);
    if (want_summary) summary.Add(o);
  });
  if (!sink.has_value()) {
    std::fprintf(stderr, "aggr-sink: %s\n", sink.error().message().c_str());
    return 1;
  }
  if (!(*sink)->UnixPath().empty()) {
    zv::log::Printf("aggr-sink: listening on unix {}", (*sink)->UnixPath());
  }
  if (!(*sink)->UdpAddr().empty()) {
    zv::log::Printf("aggr-sink: listening on udp {}", (*sink)->UdpAddr());
  }

  std::thread server([&] { (*sink)->Serve(); });
  for (;;) {
    timespec second{1, 0};
    // Returns the number of a blocked signal that arrived. Otherwise it returns -1, normally after
    // one second, which is also when the summary is printed.
    int sig = sigtimedwait(&stop_signals, nullptr, &second);
    if (sig > 0) break;
    if (want_summary) {
      std::string report = summary.Take();
      std::fputs(report.c_str(), stderr);
    }
  }
  (*sink)->Stop();
  // Joining before the flush and close means no handler call can write to `out` after it is
  // closed; the stats read next are final.
  server.join();
  std::fflush(out);
  zv::aggrsink::Stats st = (*sink)->GetStats();
  zv::log::Printf(
      "aggr-sink: stopping: {} observations ({} frames, {} lines, {} datagrams, "
      "{} connections), {} errors",
      st.observations, st.frames, st.lines, st.datagrams, st.connections, st.errors);
  zv::log::Flush();
  if (out != stdout) std::fclose(out);
  return 0;
}

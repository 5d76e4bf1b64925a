// Fuzzes the agent's configuration input: a configuration file's contents,
// or a command line, applied to the full option table, followed by the
// derived values and the reports of the current values.
//
// Input: the first byte chooses the form (even: file contents, odd: a
// command line whose arguments are separated by NUL bytes); the rest is the
// text. Arguments naming configuration files are dropped, so the fuzzer
// never reads files of the machine.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "config/agent_options.h"
#include "config/config.h"

namespace {

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool command_line = (data[0] & 1) != 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  NullBuffer null_buffer;
  std::ostream null_out(&null_buffer);
  zv::config::Config cfg;
  zv::config::AgentOptions opts;
  zv::config::PresetAgentConfig(cfg, "# Built fuzz");
  cfg.ConfigFile = "";
  cfg.SetOutput(&null_out);
  cfg.SetExitFunc([](int) {});
  cfg.SetEnviron({});
  zv::config::RegisterAgentOptions(cfg, opts);

  if (command_line) {
    std::vector<std::string> args;
    size_t start = 0;
    while (start <= text.size()) {
      size_t nul = text.find('\0', start);
      if (nul == std::string_view::npos) nul = text.size();
      std::string_view arg = text.substr(start, nul - start);
      // Keep the run hermetic: no files named by the input are read.
      if (arg.find("config-file") == std::string_view::npos) args.emplace_back(arg);
      start = nul + 1;
    }
    cfg.Parse(args).IgnoreError();
  } else {
    cfg.SetFromJSON(text, "fuzz.conf").IgnoreError();
  }

  (void)zv::config::Derive(opts).ok();
  (void)cfg.CurrentConfig();
  cfg.Usage(true);  // quotes every current value
  return 0;
}

// Runs the zv-mssql-metrics program with the configuration-only commands and
// bad input, and checks its output and exit status.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "config/agent_options.h"

namespace zv::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One run's result: the exit status, or 128 plus the signal number when the program was killed, or
// -1 if it never started. It also holds everything the program wrote to stdout and stderr.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X's in place, so the template must be a writable buffer. The
    // resulting directory holds the written files and the captured output, and TearDown removes
    // it.
    std::string tmpl = ::testing::TempDir() + "zv-cli-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the file's path so tests can pass it in a --config-file argument.
  std::string Write(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Runs the program with `args` and only `env` as its environment; the
  // machine's own configuration files are kept out with --config-file
  // unless the arguments name one.
  Outcome Exec(std::vector<std::string> args, std::vector<std::string> env = {}) {
    bool names_files = false;
    // Prefix matches, so `--config-file=path` in the arguments or `ZV_CONFIG_FILE=path` in the
    // environment both count as naming a file, and then no empty override is added.
    for (const auto& a : args) names_files = names_files || a.rfind("--config-file", 0) == 0;
    for (const auto& e : env) names_files = names_files || e.rfind("ZV_CONFIG_FILE=", 0) == 0;
    if (!names_files) args.insert(args.begin(), "--config-file=");
    // Inserted after the override, so the binary ends up as argv[0], which posix_spawn also uses
    // as the path to run.
    args.insert(args.begin(), ZV_AGENT_BINARY);

    std::vector<char*> argv;
    // These pointers point into `args` and `env`, which must stay unchanged until posix_spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The child gets only these entries as its environment, so variables of the test process such
    // as ZV_API_TOKEN never reach it.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string out_path = dir_ + "/stdout", err_path = dir_ + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's stdout (fd 1) and stderr (fd 2) to files that are truncated on each run
    // and read back once the child has exited.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    Outcome run;
    // posix_spawn returns an error number instead of setting errno; on failure the Outcome keeps
    // status -1 and empty output.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn: " << rc;
      return run;
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A killed child maps to 128 plus the signal, as shells do; SIGABRT (6) gives 134, which
    // matches none of the expected statuses 0, 1 or 3.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.out = Slurp(out_path);
    run.err = Slurp(err_path);
    return run;
  }

  std::string dir_;
};

TEST_F(CliTest, VersionAndBuildVersion) {
  Outcome v = Exec({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "zv-mssql-metrics version 1.8.284\n");
  EXPECT_EQ(v.err, "");

  Outcome b = Exec({"-build-version"});
  EXPECT_EQ(b.status, 0);
  EXPECT_THAT(b.out, StartsWith("# Built "));
  EXPECT_THAT(b.out, HasSubstr(" (static) "));
  // find gives the first newline; it equals size()-1 only when the one newline is the final byte.
  EXPECT_EQ(b.out.find('\n'), b.out.size() - 1);  // one line
}

TEST_F(CliTest, HelpTexts) {
  Outcome help = Exec({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("zv-mssql-metrics is Zelvaro's MS SQL Server agent.\n"));
  EXPECT_THAT(help.out, HasSubstr("  -host-id=\"0\""));
  EXPECT_THAT(help.out, Not(HasSubstr("-help-secret")));

  // The short -h form must print exactly the --help text.
  EXPECT_EQ(Exec({"-h"}).out, help.out);

  // A token is passed so the check can confirm that its value is replaced by <sensitive> and never
  // printed.
  Outcome secret = Exec({"--help-secret", "--api-token=tok-123"});
  EXPECT_EQ(secret.status, 0);
  EXPECT_THAT(secret.out, HasSubstr("  -help-secret=\"false\""));
  EXPECT_THAT(secret.out, HasSubstr("  -api-token                   \"<sensitive>\"\n"));
  EXPECT_THAT(secret.out, Not(HasSubstr("tok-123")));

  Outcome json = Exec({"--help-json"});
  EXPECT_EQ(json.status, 0);
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["name"], "zv-mssql-metrics");
  EXPECT_EQ(doc["version"], "1.8.284");
  EXPECT_FALSE(doc["options"].empty());
  EXPECT_FALSE(doc["options"][0].contains("scope"));

  Outcome license = Exec({"--license"});
  EXPECT_EQ(license.status, 0);
  EXPECT_EQ(license.out, config::LicenseText());
}

// The message of a fatal log line ("YYYY/MM/DD hh:mm:ss [FATAL] pid[N] msg"),
// or the whole text marked as malformed.
std::string FatalMessage(const std::string& err) {
  auto malformed = [&] { return "<not a fatal line> " + err; };
  const std::string shape = "####/##/## ##:##:## [FATAL] pid[";
  if (err.size() < shape.size()) return malformed();
  // Each '#' in `shape` must be a digit and every other byte must match exactly; the cast keeps
  // isdigit defined for bytes above 127.
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == '#' ? std::isdigit(static_cast<unsigned char>(err[i])) != 0
                                    : err[i] == shape[i];
    if (!ok) return malformed();
  }
  // Searched from just after "pid[", so the first "] " closes the pid; the loop below then
  // requires only digits before it.
  size_t close = err.find("] ", shape.size());
  if (close == std::string::npos) return malformed();
  for (size_t i = shape.size(); i < close; ++i) {
    if (std::isdigit(static_cast<unsigned char>(err[i])) == 0) return malformed();
  }
  // For "...[FATAL] pid[42] host-id flag required.\n" this returns "host-id flag required.\n".
  return err.substr(close + 2);
}

TEST_F(CliTest, BadInputExitsWithStatusOneAndAMessage) {
  std::string bad_json = Write("bad.conf", "{\"log-level\": ");
  std::string bad_value = Write("value.conf", "{\"log-level\": \"loud\"}");
  // `status` defaults to 1; only the missing api-token case expects 3.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
    int status = 1;
  };
  const Case cases[] = {
      {"unknown flag",
       {"--no-such-option"},
       {},
       "flag provided but not defined: -no-such-option\n"},
      {"bad value",
       {"--log-level=loud"},
       {},
       "invalid value \"loud\" for flag -log-level: parse error\n"},
      {"missing file",
       {},
       {"ZV_CONFIG_FILE=/nonexistent/zv.conf"},
       "open /nonexistent/zv.conf: No such file or directory\n"},
      {"broken file",
       {"--config-file=" + bad_json},
       {},
       "cannot decode configuration file " + bad_json},
      {"bad value in file",
       {"--config-file=" + bad_value},
       {},
       "configuration file " + bad_value +
           ": invalid value \"loud\" for option log-level: parse error\n"},
      {"help after a bad file",
       {"--help", "--config-file=" + bad_json},
       {},
       "cannot decode configuration file "},
      {"parameter store", {"--parameter-store-prefix=/zv"}, {}, "Failed to create ssm client\n"},
      {"no host id", {}, {}, "host-id flag required.\n"},
      {"no api token", {"--host-id=7"}, {}, "api-token flag required.\n", 3},
      {"bad log type",
       {"--host-id=7", "--log-type=journal", "--fetch-config=false"},
       {"ZV_API_TOKEN=t"},
       "illegal value for --log-type: journal\n"},
  };
  for (const auto& c : cases) {
    // Names the case in any failure below, since every case runs the same assertions.
    SCOPED_TRACE(c.name);
    Outcome r = Exec(c.args, c.env);
    EXPECT_EQ(r.status, c.status);
    // StartsWith lets a case give only the known start of a message, as the two decode-error cases
    // do.
    EXPECT_THAT(FatalMessage(r.err), StartsWith(c.err));
    // No bad-input case may write anything to stdout.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace zv::agent

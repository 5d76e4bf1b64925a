/*
 * Tests Config only through its public interface. A Harness builds a Config that writes to a
 * captured stream, records exit requests, reads an injected environment and has a fixed option
 * table, and TempDir supplies real files for the configuration-file source. Most tests are tables
 * of cases, and each case runs on a fresh Harness so that no recorded source, set mark or ignored
 * problem carries over. Together the tests pin down the precedence of command line, environment,
 * files, Parameter Store and API, the exact error texts, the masking of sensitive values, and the
 * usage text and JSON layouts byte for byte.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/panic.h"
#include "config/fake_parameter_store.h"

namespace zv::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A Config with a small option table, its output captured, exits recorded,
// an empty environment and files in a private temporary directory.
class Harness {
 public:
  // All hooks are installed before Init and Add, so the Config never writes to standard output,
  // never calls std::exit and never reads the process environment. SetEnviron({}) starts every
  // test with an empty environment, and a test may replace it before calling Parse. With no
  // argument, no configuration file is listed.
  explicit Harness(std::string config_file = "") {
    cfg.Name = "prog";
    cfg.Version = config::Version{"1.2.3"};
    cfg.Synopsis = "a test program";
    // The <, > and & here let the JSON tests compare UsageJSON, which prints them as they are,
    // with MarshalJSON, which escapes them.
    cfg.BuildVersion = "# Built today <gcc> & (static) abc";
    cfg.EnvPrefix = "ZV";
    cfg.ConfigFile = std::move(config_file);
    cfg.SetOutput(&out);
    // Exits are recorded instead of ending the process, so Parse returns after version or help,
    // and tests check both `exits` and exit_status(). The lambda captures `this`, so a Harness is
    // only ever used in place.
    cfg.SetExitFunc([this](int status) { exits.push_back(status); });
    cfg.SetEnviron({});
    // Init runs before the test options are added, so the seven built-in options (config-file,
    // help, h, help-json, version, build-version, parameter-store-prefix) are registered first.
    // CurrentConfigTest counts them.
    cfg.Init();
    cfg.Add(&s, "s", "a string");
    cfg.Add(&n, "n", "an integer");
    cfg.Add(&f, "f", "a float");
    cfg.Add(&b, "b", "a boolean");
    cfg.Add(&t, "t", "a boolean that starts true");
    cfg.Add(&d, "d", "a duration");
    cfg.Add(&list, "list", "a list");
    cfg.Add(&choice, "choice", "a choice");
    cfg.Add(&secret, "secret", "the secret");
    cfg.AddSensitive("secret");
    cfg.Add(&level, "log-level", "the level");
    // The letter names avoid b, d and f because those are already harness options, and registering
    // a name twice panics. Every letter starts at "def", so an option that no source touches
    // prints "def" and has an empty source.
    for (auto& [name, var] : letters) cfg.Add(&var, name, "a letter");
  }

  Config cfg;
  std::ostringstream out;
  std::vector<int> exits;

  std::string s;
  // The starting values double as expected defaults. If n or level is still 4, nothing was
  // applied; d at 5s and t at true let the tests set an option to its own default and check that
  // the source is still recorded.
  int64_t n = 4;
  double f = 0;
  bool b = false;
  bool t = true;
  std::chrono::nanoseconds d = std::chrono::seconds(5);
  StringSlice list{"x"};
  // Only "on" and "off" are accepted, so CommandLineSyntax expects "maybe" to fail with "value not
  // allowed".
  StringChoose choice = NewStringChoose("auto", {"on", "off"});
  std::string secret;
  int64_t level = 4;
  std::map<std::string, std::string> letters{{"a", "def"},  {"b2", "def"}, {"c", "def"},
                                             {"d2", "def"}, {"e", "def"},  {"f2", "def"},
                                             {"g", "def"}};
};

// Gives each test its own directory, created by mkdtemp from the XXXXXX template and removed with
// everything in it on destruction. Files from one table case therefore never reach the next.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "zv-config-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // The file is written in binary mode so that NUL bytes, invalid UTF-8 and random bytes reach the
  // disk unchanged. The temporary ofstream is closed at the end of the statement, so the file is
  // complete before its path is returned.
  std::string Write(const std::string& name, std::string_view content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Builds a path without creating the file, for the missing-file cases.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Each letter is offered by a different set of sources. "a" is offered by all five and takes the
// command-line value. "b2" is not on the command line, so the environment wins. "c" is in both
// files and the first file wins. "d2" is only in the second file. "e" is offered by the Parameter
// Store and the API, and the Parameter Store wins. "f2" is offered only by the API. "g" is offered
// by no source and keeps "def" with an empty source.
TEST(ConfigTest, SourcesApplyInPrecedenceOrder) {
  TempDir dir;
  std::string f1 = dir.Write("one.conf", R"({"a":"f1","b2":"f1","c":"f1"})");
  std::string f2 = dir.Write("two.conf", R"({"a":"f2","b2":"f2","c":"f2","d2":"f2"})");
  Harness h(f1 + "," + f2);
  h.cfg.SetEnviron({"ZV_A=env", "ZV_B2=env"});
  auto store = std::make_shared<FakeParameterStore>();
  store->AddPage(
      "/ps/", "",
      Page(
          {{"/ps/a", "ps"}, {"/ps/b2", "ps"}, {"/ps/c", "ps"}, {"/ps/d2", "ps"}, {"/ps/e", "ps"}}));
  // The factory hands the Config a fresh copy of the prepared fake store on each call, while the
  // captured shared_ptr keeps the original and its page alive for as long as the factory exists.
  h.cfg.SetParameterStoreFactory([store] {
    auto s = std::make_unique<FakeParameterStore>();
    *s = *store;
    return s;
  });
  ASSERT_TRUE(h.cfg.Parse({"-a=cmd", "--parameter-store-prefix=/ps"}).ok());
  std::map<std::string, std::string> api;
  for (const char* name : {"a", "b2", "c", "d2", "e", "f2"}) api[name] = "api";
  // This runs after Parse, so it fills only options that Parse left unset; in this table that is
  // f2 alone.
  ASSERT_TRUE(h.cfg.SetMultipleWithSource(kSourceAPI, api).ok());

  struct Want {
    const char* name;
    const char* value;
    const char* source;
  };
  const Want wants[] = {
      {"a", "cmd", "args"},   {"b2", "env", "environ"},
      {"c", "f1", "cfgfile"}, {"d2", "f2", "cfgfile"},
      {"e", "ps", "awsps"},   {"f2", "api", "api"},
      {"g", "def", ""},       {"parameter-store-prefix", "/ps", "args"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(h.cfg.Lookup(w.name)->value->String(), w.value);
    EXPECT_EQ(h.cfg.Source(w.name), w.source);
  }
  EXPECT_TRUE(h.exits.empty());
}

// ParseCommandLine skips argv[0], so argc 3 gives two arguments, "--s" and its separate value "x".
// The recorded source is "cmdline", not "args".
TEST(ConfigTest, ProcessArgumentsRecordCmdline) {
  Harness h;
  const char* argv[] = {"prog", "--s", "x"};
  ASSERT_TRUE(h.cfg.ParseCommandLine(3, argv).ok());
  EXPECT_EQ(h.s, "x");
  EXPECT_EQ(h.cfg.Source("s"), "cmdline");
}

TEST(ConfigTest, EnvironmentVariablesInEitherCase) {
  struct Case {
    std::vector<std::string> env;
    int64_t want;
    const char* source;
  };
  // The prefix must be matched and followed by "_"; after that the option name is matched in any
  // case, as "ZV_Log_Level" shows, and integer values accept hex. "ZV_LOG_LEVEL=5=6" passes the
  // value "5=6", which does not parse, so level stays at 4 with no source.
  const Case cases[] = {
      {{"ZV_LOG_LEVEL=5"}, 5, "environ"},
      {{"ZV_log_level=6"}, 6, "environ"},
      {{"ZV_Log_Level=0x7"}, 7, "environ"},
      {{"ZV_LOG_LEVEL"}, 4, ""},  // no "=": skipped
      {{"ZVLOG_LEVEL=5"}, 4, ""},
      {{"OTHER_LOG_LEVEL=5"}, 4, ""},
      {{"ZV_LOG_LEVEL=abc", "ZV_NOPE=1"}, 4, ""},  // bad and unknown entries are skipped
      {{"ZV_LOG_LEVEL=5=6"}, 4, ""},
  };
  for (const auto& c : cases) {
    // Every case has at least one entry, so env[0] exists.
    SCOPED_TRACE(c.env[0]);
    Harness h;
    h.cfg.SetEnviron(c.env);
    ASSERT_TRUE(h.cfg.Parse({}).ok());
    EXPECT_EQ(h.level, c.want);
    EXPECT_EQ(h.cfg.Source("log-level"), c.source);
  }
}

// A bad value is kept with its source prefix, "environ: ". The unknown name is dropped without a
// problem entry, and the valid sensitive value is applied and never appears in the list.
TEST(ConfigTest, SkippedEnvironmentValuesAreKeptForTheLogWithoutSecrets) {
  Harness h;
  h.cfg.SetEnviron({"ZV_N=abc", "ZV_NOPE=1", "ZV_SECRET=hunter2"});
  ASSERT_TRUE(h.cfg.Parse({}).ok());
  EXPECT_EQ(h.cfg.IgnoredProblems(),
            std::vector<std::string>{"environ: invalid value \"abc\" for option n: parse error"});
  EXPECT_EQ(h.secret, "hunter2");
}

// This test uses its own prefix, ZVTEST, so a variable left in the process environment cannot
// reach the Harness-based tests, which use the prefix ZV.
TEST(ConfigTest, ProcessEnvironmentIsTheDefault) {
  ASSERT_EQ(::setenv("ZVTEST_LOG_LEVEL", "6", 1), 0);
  Config plain;  // no SetEnviron: reads the process environment
  int64_t level = 0;
  plain.EnvPrefix = "ZVTEST";
  plain.Init();
  plain.Add(&level, "log-level", "");
  plain.ConfigFile = "";
  ASSERT_TRUE(plain.Parse({}).ok());
  EXPECT_EQ(level, 6);
  ::unsetenv("ZVTEST_LOG_LEVEL");
}

// Each value here equals the option's starting value: n is 4, t is true and d is 5s. The source is
// still recorded, so a source marks that an option was given, not that its value changed. f is
// never given and keeps an empty source.
TEST(ConfigTest, SettingTheDefaultValueStillRecordsTheSource) {
  TempDir dir;
  Harness h(dir.Write("c.conf", R"({"t": true, "d": "5s"})"));
  ASSERT_TRUE(h.cfg.Parse({"-n=4"}).ok());
  EXPECT_EQ(h.cfg.Source("n"), "args");
  EXPECT_EQ(h.cfg.Source("t"), "cfgfile");
  EXPECT_EQ(h.cfg.Source("d"), "cfgfile");
  EXPECT_EQ(h.cfg.Source("f"), "");
}

// "--s=" empties s and marks it set, so the later environment entry ZV_S is not applied. Yet no
// source is recorded, unlike "-n=4" in the test above.
TEST(ConfigTest, EmptyCommandLineValueCountsAsSetWithoutSource) {
  Harness h;
  h.s = "preset";
  h.cfg.SetEnviron({"ZV_S=env"});
  ASSERT_TRUE(h.cfg.Parse({"--s="}).ok());
  EXPECT_EQ(h.s, "");
  EXPECT_TRUE(h.cfg.IsSet("s"));
  EXPECT_EQ(h.cfg.Source("s"), "");
}

TEST(ConfigTest, CommandLineSyntax) {
  struct Case {
    std::vector<std::string> args;
    const char* want_error;  // "" for success
    // These defaults match the Harness's starting values, so each case lists only the fields it
    // changes. {{"-b"}, "", "", 4, true}, for example, expects only b to become true.
    std::string s = "";
    int64_t n = 4;
    bool b = false;
    bool t = true;
  };
  // Some rules the table fixes: a non-boolean option takes the next argument even if it starts
  // with "-"; a boolean option never takes the next argument, so "-b false" leaves "false" as a
  // stray argument; "--" ends the options, and anything after it is an error; "--nope=1" is
  // reported with a single dash; and "-n=0x10" gives 16.
  const Case cases[] = {
      {{"-s=x"}, "", "x"},
      {{"--s=x"}, "", "x"},
      {{"-s", "x"}, "", "x"},
      {{"--s", "-x"}, "", "-x"},
      {{"-s=a=b"}, "", "a=b"},
      {{"-b"}, "", "", 4, true},
      {{"--b=true", "-t=0"}, "", "", 4, true, false},
      {{"-n=0x10", "--b=false"}, "", "", 16},
      {{"-s=x", "--"}, "", "x"},
      {{"-b", "false"},
       "unexpected argument \"false\": options are written -name=value (a boolean option "
       "takes its value only after \"=\")"},
      {{"-"},
       "unexpected argument \"-\": options are written -name=value (a boolean option takes "
       "its value only after \"=\")"},
      {{"--", "-s=x"}, "unexpected argument \"-s=x\" after \"--\""},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"---s"}, "bad flag syntax: \"---s\""},
      {{"-=x"}, "bad flag syntax: \"-=x\""},
      {{"-n=abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"-choice=maybe"}, "invalid value \"maybe\" for flag -choice: value not allowed"},
      {{"-d=5"}, "invalid value \"5\" for flag -d: time: missing unit in duration \"5\""},
      {{"-list="}, "invalid value \"\" for flag -list: empty list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Harness h;
    Status st = h.cfg.Parse(c.args);
    // An empty want_error means the case must succeed; any other text must equal the whole error
    // message.
    if (*c.want_error) {
      EXPECT_EQ(st.message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(h.s, c.s);
    EXPECT_EQ(h.n, c.n);
    EXPECT_EQ(h.b, c.b);
    EXPECT_EQ(h.t, c.t);
  }
}

// For a sensitive option, the error omits the rejected text. On the command line the message is
// "invalid value for flag -pin"; from a file it is "invalid value for option pin" inside the
// file's message. A second Harness is needed because the file is read only through the preset
// ConfigFile.
TEST(ConfigTest, SensitiveValuesStayOutOfErrors) {
  Harness h;
  int64_t pin = 0;
  h.cfg.Add(&pin, "pin", "a secret number");
  h.cfg.AddSensitive("pin");
  Status st = h.cfg.Parse({"-pin=hunter2"});
  EXPECT_EQ(st.message(), "invalid value for flag -pin");

  TempDir dir;
  Harness file(dir.Write("c.conf", R"({"pin": "hunter2"})"));
  int64_t pin2 = 0;
  file.cfg.Add(&pin2, "pin", "a secret number");
  file.cfg.AddSensitive("pin");
  Status fst = file.cfg.Parse({});
  EXPECT_THAT(fst.message(), HasSubstr("invalid value for option pin"));
  EXPECT_THAT(fst.message(), Not(HasSubstr("hunter2")));
}

TEST(ConfigTest, ConfigFileListRules) {
  TempDir dir;
  std::string good = dir.Write("good.conf", R"({"s": "from file"})");
  std::string bad = dir.Write("bad.conf", R"({"n": "abc"})");
  std::string missing = dir.Path("missing.conf");
  struct Case {
    const char* name;
    std::string preset;
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string want_error;  // prefix; empty for success
    std::string s;
  };
  // A missing file in the preset list is skipped silently. A list given by ZV_CONFIG_FILE or
  // --config-file replaces the preset list entirely, and a missing file in such a list fails with
  // "open <path>: ". That is why the bad preset file is never read in the replacement cases, and
  // why an empty list leaves s empty.
  const Case cases[] = {
      {"missing preset files are silent", missing + "," + good, {}, {}, "", "from file"},
      {"missing file named by ZV_CONFIG_FILE",
       good,
       {"ZV_CONFIG_FILE=" + missing},
       {},
       "open " + missing + ": ",
       ""},
      {"missing file named on the command line",
       good,
       {},
       {"--config-file=" + missing},
       "open " + missing + ": ",
       ""},
      {"command line replaces the preset list",
       bad,
       {},
       {"--config-file=" + good},
       "",
       "from file"},
      {"environment replaces the preset list",
       bad,
       {"ZV_CONFIG_FILE=" + good},
       {},
       "",
       "from file"},
      {"an empty list reads no file", bad, {}, {"--config-file="}, "", ""},
      {"stray commas are skipped",
       "," + good + ",",
       {"ZV_CONFIG_FILE=," + good + ","},
       {},
       "",
       "from file"},
      {"bad value in a preset file",
       bad,
       {},
       {},
       "configuration file " + bad + ": invalid value \"abc\" for option n: parse error",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.preset);
    h.cfg.SetEnviron(c.env);
    Status st = h.cfg.Parse(c.args);
    if (!c.want_error.empty()) {
      EXPECT_THAT(st.message(), StartsWith(c.want_error));
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(h.s, c.s);
  }
}

// Both files are read. s comes from the first file, and n, which only the second file has, is 9,
// so a later file still fills options that earlier files left unset.
TEST(ConfigTest, FirstListedFileWins) {
  TempDir dir;
  std::string own = dir.Write("own.conf", R"({"s": "own"})");
  std::string global = dir.Write("global.conf", R"({"s": "global", "n": 9})");
  Harness h(own + "," + global);
  ASSERT_TRUE(h.cfg.Parse({}).ok());
  EXPECT_EQ(h.s, "own");
  EXPECT_EQ(h.n, 9);
}

TEST(ConfigTest, VersionExitsBeforeOtherSourcesAreRead) {
  struct Case {
    const char* flag;
    const char* want;
  };
  const Case cases[] = {
      {"--version", "prog version 1.2.3\n"},
      {"-build-version", "# Built today <gcc> & (static) abc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    Harness h;
    // Every later source would fail: a missing explicit file and a
    // Parameter Store without a client.
    h.cfg.SetEnviron({"ZV_CONFIG_FILE=/nonexistent/zv.conf", "ZV_S=env"});
    // If any later source were reached, Parse would fail: the explicit configuration file does not
    // exist, and no Parameter Store factory is set. A successful Parse with s still empty
    // therefore shows that version and build-version exit before the environment is read.
    Status st = h.cfg.Parse({c.flag, "--parameter-store-prefix=/x"});
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(h.out.str(), c.want);
    EXPECT_EQ(h.exits, std::vector<int>{0});
    EXPECT_EQ(h.cfg.exit_status(), 0);
    EXPECT_EQ(h.s, "");  // the environment was never read
  }
}

TEST(ConfigTest, HelpRunsOnlyAfterAllSourcesWereRead) {
  TempDir dir;
  std::string bad = dir.Write("bad.conf", R"({"n": "abc"})");
  std::string good = dir.Write("good.conf", R"({"s": "file"})");
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> env;
    std::vector<std::string> args;
    bool want_usage;
    bool want_json;
    std::string want_error;
  };
  // Help is handled only after every source has been applied. ZV_HELP=true triggers it, help-json
  // takes precedence over help, and a failing file or Parameter Store makes Parse return the error
  // with no output and no exit.
  const Case cases[] = {
      {"help", good, {}, {"--help"}, true, false, ""},
      {"h", good, {}, {"-h"}, true, false, ""},
      {"help from the environment", good, {"ZV_HELP=true"}, {}, true, false, ""},
      {"help-json wins over help", good, {}, {"-help", "-help-json"}, false, true, ""},
      {"bad file", bad, {}, {"--help"}, false, false, "configuration file "},
      {"failing Parameter Store",
       good,
       {},
       {"--help", "--parameter-store-prefix=/x"},
       false,
       false,
       "Failed to create ssm client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.file);
    h.cfg.SetEnviron(c.env);
    Status st = h.cfg.Parse(c.args);
    if (!c.want_error.empty()) {
      EXPECT_THAT(st.message(), StartsWith(c.want_error));
      EXPECT_EQ(h.out.str(), "");
      EXPECT_TRUE(h.exits.empty());
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(h.exits, std::vector<int>{0});
    if (c.want_usage) {
      // Current values are quoted in a column that starts after 31 characters: two blanks, "-s"
      // and 27 blanks.
      EXPECT_THAT(h.out.str(), StartsWith("prog is a test program\n\n"));
      // The usage shows the values read from the file.
      EXPECT_THAT(h.out.str(), HasSubstr("  -s                           \"file\"\n"));
    }
    if (c.want_json) {
      EXPECT_THAT(h.out.str(), StartsWith("{\"name\":\"prog\""));
    }
  }
}

TEST(ConfigTest, ParameterStoreSource) {
  TempDir dir;
  // The Parameter Store prefix comes from the configuration file itself, so the store is queried
  // after the files are read. s is also in the store, but the file's "file" wins.
  std::string file = dir.Write("c.conf", R"({"s": "file", "parameter-store-prefix": "/p"})");
  Harness h(file);
  FakeParameterStore* made = nullptr;
  h.cfg.SetParameterStoreFactory([&made] {
    auto store = std::make_unique<FakeParameterStore>();
    store->AddPage("/p/", "",
                   Page({{"/p/s", "ps"}, {"/p/n", "12"}, {"/p/f", "bad"}, {"/p/zz", "1"}}));
    made = store.get();
    return store;
  });
  ASSERT_TRUE(h.cfg.Parse({}).ok());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(h.s, "file");
  EXPECT_EQ(h.n, 12);
  EXPECT_EQ(h.cfg.Source("n"), "awsps");
  EXPECT_EQ(h.cfg.Source("f"), "");  // bad value ignored

  Harness failing;
  failing.cfg.SetParameterStoreFactory([] {
    auto store = std::make_unique<FakeParameterStore>();
    store->AddPage("/p/", "", Error("awserr.Error", "AccessDeniedException: denied"));
    return store;
  });
  // A store error is returned by Parse as its whole message, with nothing added.
  EXPECT_EQ(failing.cfg.Parse({"-parameter-store-prefix=/p"}).message(),
            "AccessDeniedException: denied");
}

TEST(ConfigTest, JSONValuesOfEveryKind) {
  struct Case {
    const char* json;
    const char* option;
    const char* want;  // printed value after parsing; nullptr when an error is expected
    const char* error = "";
  };
  // Non-string JSON values are turned into text before the option parses them. For example, 1e6
  // becomes "1000000", 1e21 becomes "1e+21", 1.5e-7 becomes "1.5e-07", arrays become "[a 1
  // false]", objects become "map[...]" with sorted keys, and null becomes "<nil>". Numbers pass
  // through a double: 9007199254740992 (2^53) survives exactly, 9007199254740993 arrives as
  // 9.007199254740992e+15 and fails, and 5.0 becomes "5". Unknown keys are ignored, and for a
  // repeated key the last value wins.
  const Case cases[] = {
      {R"({"s": "text"})", "s", "text"},
      {R"({"s": 5})", "s", "5"},
      {R"({"s": 0.25})", "s", "0.25"},
      {R"({"s": 1e6})", "s", "1000000"},
      {R"({"s": 1e21})", "s", "1e+21"},
      {R"({"s": 1.5e-7})", "s", "1.5e-07"},
      {R"({"s": true})", "s", "true"},
      {R"({"s": ["a", 1, false]})", "s", "[a 1 false]"},
      {R"({"s": {"k": 1, "a": "b"}})", "s", "map[a:b k:1]"},
      {R"({"s": null})", "s", "<nil>"},
      {R"({"n": 9007199254740992})", "n", "9007199254740992"},
      {R"({"n": -9007199254740992})", "n", "-9007199254740992"},
      {R"({"n": 1000000})", "n", "1000000"},
      {R"({"n": 5.0})", "n", "5"},
      {R"({"n": "0x10"})", "n", "16"},
      {R"({"n": 9007199254740993})", "n", nullptr,
       "invalid value \"9.007199254740992e+15\" for option n: parse error"},
      {R"({"n": 18446744073709551615})", "n", nullptr,
       "invalid value \"1.8446744073709552e+19\" for option n: parse error"},
      {R"({"n": 0.5})", "n", nullptr, "invalid value \"0.5\" for option n: parse error"},
      {R"({"n": "abc"})", "n", nullptr, "invalid value \"abc\" for option n: parse error"},
      {R"({"f": 0.25})", "f", "0.25"},
      {R"({"f": 12345678901234567890})", "f", "1.2345678901234567e+19"},
      {R"({"b": false, "t": false})", "t", "false"},
      {R"({"b": "true"})", "b", "true"},
      {R"({"b": 1})", "b", "true"},
      {R"({"list": ["a", "b"]})", "list", "a,b"},
      {R"({"list": "a,b"})", "list", "a,b"},
      {R"({"list": []})", "list", nullptr, "invalid value \"\" for option list: empty list"},
      {R"({"d": "1m30s"})", "d", "1m30s"},
      {R"({"unknown": 1, "s": "known"})", "s", "known"},
      {R"({"s": "a", "s": "b"})", "s", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    TempDir dir;
    std::string path = dir.Write("c.conf", c.json);
    Harness h(path);
    Status st = h.cfg.Parse({});
    if (c.want == nullptr) {
      EXPECT_EQ(st.message(), "configuration file " + path + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(h.cfg.Lookup(c.option)->value->String(), c.want);
    EXPECT_EQ(h.cfg.Source(c.option), "cfgfile");
  }
}

// An error message that is safe to log: printable ASCII only.
bool Printable(const std::string& s) {
  // Each byte is read as unsigned char, so bytes of 0x80 and above fail the check instead of
  // comparing as negative.
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

TEST(ConfigTest, FilesThatAreNotJSONObjectsFail) {
  // 100000 open brackets go far past the 64-level limit. `huge` is two bytes over
  // kMaxConfigFileSize (4 << 20 = 4194304), so it fails on size. The random bytes use the fixed
  // seed 7, so the same content is tested on every run.
  std::string deep = R"({"s":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::string huge = std::string(kMaxConfigFileSize, ' ') + "{}";
  std::string binary(4096, '\0');
  std::mt19937 rng(7);
  for (char& c : binary) c = static_cast<char>(rng());
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // expected after "<path>"
  };
  // Every failure starts with "cannot decode configuration file <path>", except the oversized
  // file, whose message is "configuration file <path> is larger than 4194304 bytes". Printable
  // then checks that even binary or invalid UTF-8 input produces an ASCII-only message.
  const Case cases[] = {
      {"list", "[1]", ": a JSON object of options is required, not array"},
      {"string", "\"s\"", ": a JSON object of options is required, not string"},
      {"null", "null", ": a JSON object of options is required, not null"},
      {"number", "5", ": a JSON object of options is required, not number"},
      {"empty", "", ": "},
      {"truncated", "{\"s\": ", ": "},
      {"trailing garbage", "{} x", ": "},
      {"invalid UTF-8", "{\"s\": \"\xff\xfe\"}", ": "},
      {"NUL in a string", std::string("{\"s\": \"a\0b\"}", 12), ": "},
      {"binary", binary, ": "},
      {"deeply nested", deep, ": nesting deeper than 64"},
      {"huge", huge, " is larger than 4194304 bytes"},
      {"number too large", "{\"f\": 1e999}", ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Write("c.conf", c.content);
    Harness h(path);
    Status st = h.cfg.Parse({});
    ASSERT_FALSE(st.ok());
    if (c.name == std::string("huge")) {
      EXPECT_EQ(st.message(), "configuration file " + path + c.error);
    } else {
      EXPECT_THAT(st.message(), StartsWith("cannot decode configuration file " + path + c.error));
    }
    EXPECT_TRUE(Printable(st.message())) << st.message();
    EXPECT_EQ(h.s, "");
  }
}

TEST(ConfigTest, UnreadableFilesFailCleanly) {
  TempDir dir;
  // A directory opens but cannot be read: it decodes as an empty document.
  std::filesystem::create_directory(dir.Path("adir"));
  // The path names a directory. The test expects Parse to fail with a decode error.
  Harness d(dir.Path("adir"));
  EXPECT_THAT(d.cfg.Parse({}).message(), StartsWith("cannot decode configuration file "));

  // A FIFO without a writer must not block the start-up.
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  Harness f(dir.Path("fifo"));
  EXPECT_THAT(f.cfg.Parse({}).message(), StartsWith("cannot decode configuration file "));
}

TEST(ConfigTest, SetMultipleWithSourceFillsOnlyUnsetOptions) {
  Harness h;
  ASSERT_TRUE(h.cfg.Parse({"-s=cmd"}).ok());
  // The error for "bad" is returned, but the other entries are still applied. s keeps the
  // command-line value, because it was already set, n becomes 7 with source "api", and the unknown
  // name is skipped without an error.
  Status st = h.cfg.SetMultipleWithSource(
      "api", {{"s", "api"}, {"n", "7"}, {"f", "bad"}, {"unknown", "x"}});
  EXPECT_EQ(st.message(), "invalid value \"bad\" for option f: parse error");
  EXPECT_EQ(h.s, "cmd");
  EXPECT_EQ(h.cfg.Source("s"), "args");
  EXPECT_EQ(h.n, 7);
  EXPECT_EQ(h.cfg.Source("n"), "api");
  EXPECT_EQ(h.cfg.Source("unknown"), "");
}

TEST(ConfigTest, EnvironmentPrefixMustNotContainEquals) {
  Harness h;
  // The prefix is changed after Init, and Parse checks it and fails.
  h.cfg.EnvPrefix = "Z=V";
  EXPECT_EQ(h.cfg.Parse({}).message(), "invalid character in environment prefix: '='");
}

TEST(ConfigTest, RegisteringANameTwiceIsAProgrammingError) {
  Harness h;
  std::string other;
  // A duplicate name panics, and here the panic surfaces as a Panic exception that EXPECT_THROW
  // can catch.
  EXPECT_THROW(h.cfg.Add(&other, "s", "again"), Panic);
}

TEST(ConfigTest, EnumVariablesUseTheirUnderlyingType) {
  enum class Mode : int { kOff = 0, kOn = 1, kAuto = 2 };
  Harness h;
  Mode mode = Mode::kOn;
  // The enum is registered through EnumValue, so its default prints as the underlying int ("1" for
  // kOn), and "-mode=2" is parsed as an int and cast to kAuto.
  h.cfg.Add(&mode, "mode", "a mode");
  EXPECT_EQ(h.cfg.Lookup("mode")->def_value, "1");
  ASSERT_TRUE(h.cfg.Parse({"-mode=2"}).ok());
  EXPECT_EQ(mode, Mode::kAuto);
}

// The usage text on a Config with a hidden, a sensitive and a long-default
// option.
TEST(UsageTest, TextLayout) {
  Config c;
  std::ostringstream out;
  c.Name = "prog";
  c.Synopsis = "a test program";
  c.ConfigFile = "/etc/prog.conf";
  c.SetOutput(&out);
  c.SetExitFunc([](int) {});
  c.Init();
  std::string hid = "x", long_default = "a rather long default", s, secret;
  c.Add(&hid, "hid", "a hidden option");
  c.AddHidden("hid");
  c.Add(&long_default, "long-default", "an option whose default is long");
  c.Add(&s, "s", "a string");
  c.Add(&secret, "secret", "the secret");
  c.AddSensitive("secret");
  // Set marks an option set without recording a source. The first section prints the default
  // recorded at Add, -s="", and the current-value table prints the new value with its quotes
  // escaped.
  ASSERT_TRUE(c.Set("s", "cmd \"quoted\"").ok());
  ASSERT_TRUE(c.Set("secret", "hunter2").ok());

  c.Usage(false);
  // The name=value column is 31 characters wide. config-file's entry fills all 31 characters, so
  // its description moves to the next line, indented by 31 blanks, while parameter-store-prefix's
  // 28 characters leave room on the same line. hid and the hidden built-ins h and build-version
  // appear only in the all-options text below, and secret is masked only in the current-value
  // table.
  EXPECT_EQ(out.str(),
            "prog is a test program\n"
            "\n"
            "  -config-file=\"/etc/prog.conf\"\n"
            "                               Read configuration from this array of files\n"
            "  -help=\"false\"                Show this usage message\n"
            "  -help-json=\"false\"           Show this usage message as JSON\n"
            "  -long-default=\"a rather long default\"\n"
            "                               an option whose default is long\n"
            "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
            "  -s=\"\"                        a string\n"
            "  -secret=\"\"                   the secret\n"
            "  -version=\"false\"             Show version and exit\n"
            "\n"
            "  Flag                         Current value\n"
            "--------------------------------------------\n"
            "  -config-file                 \"/etc/prog.conf\"\n"
            "  -help                        \"false\"\n"
            "  -help-json                   \"false\"\n"
            "  -long-default                \"a rather long default\"\n"
            "  -parameter-store-prefix      \"\"\n"
            "  -s                           \"cmd \\\"quoted\\\"\"\n"
            "  -secret                      \"<sensitive>\"\n"
            "  -version                     \"false\"\n");

  out.str("");
  c.Usage(true);
  EXPECT_EQ(out.str(),
            "prog is a test program\n"
            "\n"
            "  -build-version=\"false\"       Show build version and exit\n"
            "  -config-file=\"/etc/prog.conf\"\n"
            "                               Read configuration from this array of files\n"
            "  -h=\"false\"                   Show this usage message\n"
            "  -help=\"false\"                Show this usage message\n"
            "  -help-json=\"false\"           Show this usage message as JSON\n"
            "  -hid=\"x\"                     a hidden option\n"
            "  -long-default=\"a rather long default\"\n"
            "                               an option whose default is long\n"
            "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
            "  -s=\"\"                        a string\n"
            "  -secret=\"\"                   the secret\n"
            "  -version=\"false\"             Show version and exit\n"
            "\n"
            "  Flag                         Current value\n"
            "--------------------------------------------\n"
            "  -build-version               \"false\"\n"
            "  -config-file                 \"/etc/prog.conf\"\n"
            "  -h                           \"false\"\n"
            "  -help                        \"false\"\n"
            "  -help-json                   \"false\"\n"
            "  -hid                         \"x\"\n"
            "  -long-default                \"a rather long default\"\n"
            "  -parameter-store-prefix      \"\"\n"
            "  -s                           \"cmd \\\"quoted\\\"\"\n"
            "  -secret                      \"<sensitive>\"\n"
            "  -version                     \"false\"\n");
}

// The JSON layouts use a Config whose config-file default is /etc/prog.conf.
class UsageJSONTest : public ::testing::Test {
 protected:
  // No exit hook is set, because these tests only call UsageJSON and MarshalJSON.
  void SetUp() override {
    cfg_.Name = "prog";
    cfg_.Version = config::Version{"1.2.3"};
    cfg_.Synopsis = "a test program";
    cfg_.BuildVersion = "# Built today <gcc> & (static) abc";
    cfg_.ConfigFile = "/etc/prog.conf";
    cfg_.SetOutput(&out_);
    cfg_.Init();
    cfg_.Add(&hid_, "hid", "a hidden option");
    cfg_.AddHidden("hid");
    cfg_.Add(&long_, "long-default", "an option whose default is long");
    cfg_.Add(&s_, "s", "a string");
    cfg_.Add(&secret_, "secret", "the secret");
    cfg_.AddSensitive("secret");
    // Setting the secret after registration leaves its recorded default empty, and that empty
    // default is what the JSON layouts print.
    ASSERT_TRUE(cfg_.Set("secret", "hunter2").ok());
  }

  Config cfg_;
  std::ostringstream out_;
  std::string hid_ = "x";
  std::string long_ = "a rather long default";
  std::string s_;
  std::string secret_;
};

// Hidden options are left out, no "scope" fields are printed, and <, > and & are kept as they are.
// The sensitive option still appears with its empty default.
TEST_F(UsageJSONTest, OneLineWithoutHiddenOptionsOrScope) {
  cfg_.UsageJSON(false, false);
  EXPECT_EQ(
      out_.str(),
      R"({"name":"prog","version":"1.2.3","synopsis":"a test program","buildVersion":"# Built today <gcc> & (static) abc","options":[{"name":"config-file","description":"Read configuration from this array of files","default":"/etc/prog.conf"},{"name":"help","description":"Show this usage message","default":"false"},{"name":"help-json","description":"Show this usage message as JSON","default":"false"},{"name":"long-default","description":"an option whose default is long","default":"a rather long default"},{"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},{"name":"s","description":"a string","default":""},{"name":"secret","description":"the secret","default":""},{"name":"version","description":"Show version and exit","default":"false"}]})"
      "\n");
}

// With an empty Synopsis the "synopsis" key is omitted entirely. Each nesting level adds two
// blanks, and keys are followed by ": ".
TEST_F(UsageJSONTest, Indented) {
  cfg_.Synopsis = "";
  cfg_.UsageJSON(false, true);
  std::string want =
      "{\n"
      "  \"name\": \"prog\",\n"
      "  \"version\": \"1.2.3\",\n"
      "  \"buildVersion\": \"# Built today <gcc> & (static) abc\",\n"
      "  \"options\": [\n";
  const char* opts[][3] = {
      {"config-file", "Read configuration from this array of files", "/etc/prog.conf"},
      {"help", "Show this usage message", "false"},
      {"help-json", "Show this usage message as JSON", "false"},
      {"long-default", "an option whose default is long", "a rather long default"},
      {"parameter-store-prefix", "Parameter store prefixes comma separated", ""},
      {"s", "a string", ""},
      {"secret", "the secret", ""},
      {"version", "Show version and exit", "false"},
  };
  for (size_t i = 0; i < std::size(opts); ++i) {
    want += std::string("    {\n") + "      \"name\": \"" + opts[i][0] + "\",\n" +
            "      \"description\": \"" + opts[i][1] + "\",\n" + "      \"default\": \"" +
            opts[i][2] + "\"\n" + "    }" + (i + 1 < std::size(opts) ? "," : "") + "\n";
  }
  want += "  ]\n}\n";
  EXPECT_EQ(out_.str(), want);
}

TEST_F(UsageJSONTest, MarshalJSONHasEveryOptionWithScope) {
  EXPECT_EQ(
      cfg_.MarshalJSON(),
      R"({"name":"prog","version":"1.2.3","synopsis":"a test program","buildVersion":"# Built today \u003cgcc\u003e \u0026 (static) abc","options":[{"name":"build-version","description":"Show build version and exit","default":"false","scope":"hidden"},{"name":"config-file","description":"Read configuration from this array of files","default":"/etc/prog.conf","scope":"public"},{"name":"h","description":"Show this usage message","default":"false","scope":"hidden"},{"name":"help","description":"Show this usage message","default":"false","scope":"public"},{"name":"help-json","description":"Show this usage message as JSON","default":"false","scope":"public"},{"name":"hid","description":"a hidden option","default":"x","scope":"hidden"},{"name":"long-default","description":"an option whose default is long","default":"a rather long default","scope":"public"},{"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":"","scope":"public"},{"name":"s","description":"a string","default":"","scope":"public"},{"name":"secret","description":"the secret","default":"","scope":"public"},{"name":"version","description":"Show version and exit","default":"false","scope":"public"}]})");
}

TEST_F(UsageJSONTest, StringsAreEscapedLikeTheAgentsJSON) {
  std::string odd;
  cfg_.Add(&odd, "odd", "tab\there, quote\" back\\ bad\xff line\u2028 ctl\x01");
  cfg_.UsageJSON(true, false);
  EXPECT_THAT(
      out_.str(),
      HasSubstr(R"("description":"tab\there, quote\" back\\ bad\ufffd line\u2028 ctl\u0001")"));
}

TEST(CurrentConfigTest, ReportsValueSourceAndSensitivity) {
  Harness h;
  ASSERT_TRUE(h.cfg.Parse({"-secret=hunter2", "-n=9"}).ok());
  CurrentOptions cur = h.cfg.CurrentConfig();
  ASSERT_EQ(cur.count("secret"), 1u);
  // The value is masked, but the source and the sensitive mark are still reported.
  EXPECT_EQ(cur["secret"].Value, "<sensitive>");
  EXPECT_EQ(cur["secret"].Source, "args");
  EXPECT_TRUE(cur["secret"].Sensitive);
  EXPECT_EQ(cur["n"].Value, "9");
  EXPECT_EQ(cur["n"].Source, "args");
  EXPECT_FALSE(cur["n"].Sensitive);
  EXPECT_EQ(cur["d"].Value, "5s");
  EXPECT_EQ(cur["d"].Source, "");
  // The count is 7 built-in options, 10 Harness options (s, n, f, b, t, d, list, choice, secret,
  // log-level) and 7 letters, so 24 in all; each option appears whether or not it is set.
  EXPECT_EQ(cur.size(), 7u + 10u + h.letters.size());  // built-ins, harness options, letters

  // Nothing the Config prints shows the secret.
  h.cfg.Usage(true);
  h.cfg.UsageJSON(true, true);
  // The text usage, the indented JSON usage and MarshalJSON, all with every option, are searched
  // together for the secret value.
  EXPECT_THAT(h.out.str() + h.cfg.MarshalJSON(), Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace zv::config

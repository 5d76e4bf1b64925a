/*
 * Tests option registration, usage texts, parsing from several sources, and Derive against literal
 * expectations. Agent builds a Config the way the agent does, but with no config files and an
 * empty environment; its output goes to a string stream and exits are recorded instead of taken,
 * so --help can run inside a test. The registration tests read the Config through Lookup,
 * IsHidden, IsSensitive and CurrentConfig. The Derive tests fill an AgentOptions directly and skip
 * parsing. Case tables use SCOPED_TRACE, so a failing row names itself.
 */
#include "config/agent_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zv::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The agent's Config with an empty environment and no configuration files.
struct Agent {
  // The preset runs before registration, which needs the name. ConfigFile is cleared afterwards,
  // so no file on the test machine is read.
  Agent() {
    PresetAgentConfig(cfg, "# Built 2024-01-01T00:00:00Z gcc-12.2.0 (static) abc123");
    cfg.ConfigFile = "";
    cfg.SetOutput(&out);
    // Records the status instead of exiting, so a test can check that --help asked to exit with 0.
    cfg.SetExitFunc([this](int status) { exits.push_back(status); });
    // An empty environment keeps variables of the test process from setting options.
    cfg.SetEnviron({});
    RegisterAgentOptions(cfg, opts);
  }
  Config cfg;
  AgentOptions opts;
  std::ostringstream out;
  std::vector<int> exits;
};

// Checks each registered option, built-ins included, for its default text, hidden mark and
// sensitive mark. The size check at the end fails when an option is added without a row here.
TEST(AgentOptionsTest, TableOfOptionsDefaultsAndHiddenMarks) {
  struct Row {
    const char* name;
    const char* def;
    bool hidden;
  };
  // Defaults are the Config's text forms: durations print as "1h0m0s", slices are joined with
  // commas, and tag-delimiters keeps its trailing blank.
  const Row rows[] = {
      // Built in.
      {"config-file", "", false},
      {"parameter-store-prefix", "", false},
      {"version", "false", false},
      {"build-version", "false", true},
      {"help", "false", false},
      {"h", "false", true},
      {"help-json", "false", false},
      // Program.
      {"enable-offhost", "false", false},
      {"enable-cloudwatch", "auto", false},
      {"truncate-digests-length", "0", false},
      {"digest-flag-triggers", "", false},
      {"trigger-flags", "collapse-columns", false},
      {"get-vars-secs", "1", false},
      {"get-processlist-secs", "1", false},
      // Connection, API, aggregator.
      {"credentials-file", "", false},
      {"api-uri", "https://api.zelvaro.com/api", false},
      {"api-token", "", false},
      {"proxy-uri", "", false},
      {"override-os-certs", "false", true},
      {"skip-certs", "false", true},
      {"fetch-config", "true", true},
      {"dry-run", "false", true},
      {"aggr-uri", "/var/run/zelvaro/zv-aggregator/ipc.gob,127.0.0.1:8034", false},
      {"aggr-bin-proto", "true", false},
      {"event-resend-period", "1h0m0s", false},
      {"host-id", "0", false},
      {"binding", "", false},
      {"host-tags", "", false},
      {"tags-sync-mode", "merge", false},
      // Logging, files, robustness.
      {"log-level", "4", false},
      {"log-type", "file", false},
      {"log-dir", "/var/log/zelvaro/", false},
      {"log-max-size", "50", false},
      {"log-max-backups", "5", false},
      {"lock-dir", "/var/lock/zelvaro", false},
      {"pid-dir", "/var/run", true},
      {"run-dir", "/var/run/zelvaro", false},
      {"profiling", "", true},
      {"robust-rate", "1", true},
      {"robust-timeout", "5s", true},
      {"fault-duration", "15s", false},
      {"fault-interlude", "2m0s", false},
      {"license", "false", true},
      {"help-secret", "false", true},
      // Digests and query metrics.
      {"query-obfuscation", "0", false},
      {"max-digest-length", "2048", false},
      {"max-query-slots", "20000", false},
      {"strip-columns-regexp", "", true},
      {"strip-columns-regexp-insert", "", true},
      {"strip-columns-regexp-select", "", true},
      {"strip-columns-regexp-update", "", true},
      {"digest-protect-regexp", "", false},
      {"digest-metrics", "true", false},
      {"digest-hex-in-object-names", "true", false},
      {"top-table-limit", "50", false},
      {"top-schema-limit", "50", false},
      {"max-avg-digest-rate", "10", false},
      {"disable-tagging", "false", true},
      {"disable-db-metrics", "false", true},
      {"disable-user-metrics", "false", true},
      {"disable-caller-metrics", "false", true},
      {"tag-delimiters", "= ", false},
      {"max-tag-slots", "1000000", false},
      {"tag-blacklist", "uuid", false},
      {"enable-query-tags", "true", false},
      {"query-log", "", false},
      {"enable-cardinality-metrics", "false", true},
      {"max-cardinality-slots", "0", true},
      // Sampling.
      {"disable-sampling", "false", false},
      {"dyn-sample-text", "false", false},
      {"disable-sampling-text", "false", false},
      {"sample-text-whitelist", "", false},
      {"security-gateway", "", true},
      {"query-whitelist-pattern", "", false},
      {"query-blacklist-pattern", "", false},
      {"query-comment-pattern", "", false},
      {"sample-interval", "360", false},
      {"sample-min-family-time", "1", false},
      {"sample-rate-limit", "120", false},
      {"max-sample-slots", "7500", false},
      {"max-sample-length", "4096", false},
      {"max-important-sample-length", "16384", false},
      {"sample-batch-size", "0", true},
  };
  Agent a;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Option* opt = a.cfg.Lookup(r.name);
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(opt->def_value, r.def);
    EXPECT_EQ(a.cfg.IsHidden(r.name), r.hidden);
    // api-token is the only sensitive name.
    EXPECT_EQ(a.cfg.IsSensitive(r.name), std::string(r.name) == "api-token");
  }
  // CurrentConfig has one entry per registered option, so its size must equal the row count.
  EXPECT_EQ(a.cfg.CurrentConfig().size(), std::size(rows));
}

// Checks usage strings built with fmt::format and BindingUsage, and the preset identity fields on
// a Config that was never registered.
TEST(AgentOptionsTest, ComputedUsageTexts) {
  Agent a;
  EXPECT_EQ(a.cfg.Lookup("log-level")->usage, "Logging level (DISABLED, FATAL, ... DEBUG)");
  // The first "metrics" in the agent name became "query".
  EXPECT_EQ(a.cfg.Lookup("binding")->usage, "The bindings given to zv-mssql-query for this host");
  EXPECT_EQ(a.cfg.Lookup("query-obfuscation")->usage, "Obfuscate SQL: 0=raw, 1=digest, 2=checksum");
  EXPECT_EQ(a.cfg.Lookup("log-type")->usage, "Output type for logging (file|syslog|stderr)");
  EXPECT_EQ(a.cfg.Lookup("config-file")->def_value, "");
  Config preset;
  PresetAgentConfig(preset, "");
  EXPECT_EQ(preset.ConfigFile, "/etc/zelvaro/zv-mssql-metrics.conf,/etc/zelvaro/global.conf");
  EXPECT_EQ(preset.EnvPrefix, "ZV");
  EXPECT_EQ(preset.Version.String(), "1.8.284");
}

// Each trigger-flags word goes through parsing and Derive to the integer given in
// NewStringChooseMap. An unknown word and an over-long delimiter string both fail at parse time
// with the flag's error message.
TEST(AgentOptionsTest, TriggerFlagWordsCarryDigestFlags) {
  struct Case {
    const char* word;
    uint32_t flags;
  };
  const Case cases[] = {
      {"collapse-columns", 0x2A0}, {"collapse-tables", 0x40000}, {"both", 0x402A0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    Agent a;
    ASSERT_TRUE(a.cfg.Parse({std::string("--trigger-flags=") + c.word}).ok());
    auto d = Derive(a.opts);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->trigger_flags, c.flags);
  }
  Agent bad;
  EXPECT_EQ(bad.cfg.Parse({"--trigger-flags=columns"}).message(),
            "invalid value \"columns\" for flag -trigger-flags: value not allowed");
  Agent delims;
  EXPECT_EQ(delims.cfg.Parse({"--tag-delimiters=abc"}).message(),
            "invalid value \"abc\" for flag -tag-delimiters: too many delimiters provided");
}

// Normal help leaves out hidden options and masks api-token even when it was set; Usage(true) adds
// the hidden options and still masks the token.
TEST(AgentOptionsTest, HelpHidesHiddenOptionsAndHelpSecretShowsThem) {
  Agent a;
  ASSERT_TRUE(a.cfg.Parse({"--help", "--api-token=s3cret-token"}).ok());
  // --help asked to exit exactly once, with status 0, through the recorded exit function.
  EXPECT_EQ(a.exits, std::vector<int>{0});
  std::string help = a.out.str();
  EXPECT_THAT(help, ::testing::StartsWith(
                        "zv-mssql-metrics is Zelvaro's MS SQL Server agent.\nSee --license for "
                        "the terms governing your usage of this program.\n\n"));
  EXPECT_THAT(
      help,
      HasSubstr("  -log-level=\"4\"               Logging level (DISABLED, FATAL, ... DEBUG)\n"));
  EXPECT_THAT(help, Not(HasSubstr("-help-secret")));
  EXPECT_THAT(help, Not(HasSubstr("-dry-run")));
  EXPECT_THAT(help, Not(HasSubstr("s3cret-token")));
  EXPECT_THAT(help, HasSubstr("  -api-token                   \"<sensitive>\"\n"));

  // Clears the captured output, so the next checks see only the full usage.
  a.out.str("");
  a.cfg.Usage(true);
  EXPECT_THAT(a.out.str(), HasSubstr("  -help-secret=\"false\""));
  EXPECT_THAT(a.out.str(), HasSubstr("  -dry-run=\"false\""));
  EXPECT_THAT(a.out.str(), Not(HasSubstr("s3cret-token")));
}

// Layers a JSON file named by the environment, environment variables and an argument. The
// environment's log-level beats the file's, and CurrentConfig records which source set each value.
TEST(AgentOptionsTest, ConfigurationFileExample) {
  std::string tmpl = ::testing::TempDir() + "zv-agent-options-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so tmpl becomes the path of the created directory.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  std::string path = dir + "/zv-mssql-metrics.conf";
  // The file also holds an option that no agent registers here, and Parse still succeeds.
  std::ofstream(path) << R"({"log-type": "syslog", "log-level": 5, "enable-query-tags": false,
                             "aggr-uri": ["127.0.0.1:9000"], "some-other-agents-option": 1})";
  Agent a;
  // The lower-case ZV_api_token variable is still read into api-token.
  a.cfg.SetEnviron({"ZV_CONFIG_FILE=" + path, "ZV_LOG_LEVEL=6", "ZV_api_token=tok"});
  ASSERT_TRUE(a.cfg.Parse({"--host-id=7"}).ok());
  EXPECT_EQ(a.opts.log_type, "syslog");
  EXPECT_EQ(a.opts.log_level, 6);
  EXPECT_FALSE(a.opts.enable_query_tags);
  // A JSON array replaces both default aggregator addresses.
  EXPECT_EQ(a.opts.aggr_uri.items(), std::vector<std::string>{"127.0.0.1:9000"});
  EXPECT_EQ(a.opts.api_token, "tok");
  EXPECT_EQ(a.opts.host_id, 7u);
  CurrentOptions cur = a.cfg.CurrentConfig();
  EXPECT_EQ(cur["log-type"].Source, "cfgfile");
  EXPECT_EQ(cur["log-level"].Source, "environ");
  EXPECT_EQ(cur["host-id"].Source, "args");
  EXPECT_TRUE(cur["api-token"].Sensitive);
  EXPECT_EQ(cur["api-token"].Value, "<sensitive>");
  std::filesystem::remove_all(dir);
}

// API values apply only where no local source set the option, and dyn-sample-text is dropped
// whatever its value.
TEST(AgentOptionsTest, APIConfigurationNeverChangesDynSampleText) {
  Agent a;
  ASSERT_TRUE(a.cfg.Parse({"--log-level=3"}).ok());
  ASSERT_TRUE(
      ApplyAPIConfig(
          a.cfg, {{"dyn-sample-text", "true"}, {"log-level", "6"}, {"disable-sampling", "true"}})
          .ok());
  EXPECT_FALSE(a.opts.dyn_sample_text);
  // An empty source means nothing ever set the option.
  EXPECT_EQ(a.cfg.Source("dyn-sample-text"), "");
  EXPECT_EQ(a.opts.log_level, 3);
  // The API's 6 lost to the argument's 3.
  EXPECT_EQ(a.cfg.Source("log-level"), "args");
  EXPECT_TRUE(a.opts.disable_sampling);
  EXPECT_EQ(a.cfg.Source("disable-sampling"), "api");
}

// Derives from defaults with host 7, then changes several options at once. This checks the
// delimiter in the marker, the spare-hex flags, truncation, a saturated log size and literal
// percent signs.
TEST(DeriveTest, MarkerCommentPathsAndNames) {
  AgentOptions o;
  o.host_id = 7;
  // %t and %h may repeat, and each occurrence is substituted.
  o.credentials_file = "/etc/zelvaro/%t/%h-creds-%h.json";
  auto d = Derive(o);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->sql_marker_comment, "/*zvopts=sampleexplain*/ ");
  EXPECT_EQ(d->credentials_file, "/etc/zelvaro/mssql/7-creds-7.json");
  EXPECT_EQ(d->log_file_path, "/var/log/zelvaro/zv-mssql-metrics_7.log");
  EXPECT_EQ(d->syslog_tag, "zv-mssql-metrics_7");
  EXPECT_EQ(d->lock_name, "zv-mssql-metrics_7");
  EXPECT_EQ(d->log_type, LogType::kFile);
  EXPECT_EQ(d->log_max_size_bytes, 50000000);
  EXPECT_EQ(d->log_max_backups, 5);
  EXPECT_EQ(d->agent_digest_flags, 0x18u);
  EXPECT_EQ(d->trigger_flags, 0x2A0u);
  EXPECT_EQ(d->digest_truncation_length, 0);
  EXPECT_FALSE(d->restricted_to_comments);
  EXPECT_TRUE(d->sample_text_whitelist.empty());
  EXPECT_EQ(d->sample_text_whitelist_error, "");

  ASSERT_TRUE(o.tag_delimiters.Set(": ").ok());
  o.digest_hex_in_object_names = false;
  o.truncate_digests_length = 300;
  // Ten times this exceeds INT64_MAX/1,000,000, so the byte size saturates to INT64_MAX.
  o.log_max_size = std::numeric_limits<int64_t>::max() / 10;
  // Unmatched percent signs stay literal, while %h and %t are still replaced.
  o.credentials_file = "%%h%t%";
  d = Derive(o);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->sql_marker_comment, "/*zvopts:sampleexplain*/ ");
  EXPECT_EQ(d->agent_digest_flags, 0x8018u);
  EXPECT_EQ(d->digest_truncation_length, 300);
  EXPECT_EQ(d->log_max_size_bytes, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(d->credentials_file, "%7mssql%");
}

// Exercises JoinPath through Derive: trailing and doubled slashes, "." and "..", and empty and
// relative dirs.
TEST(DeriveTest, LogFilePathIsJoinedAndCleaned) {
  struct Case {
    const char* dir;
    const char* want;
  };
  // At the root ".." is dropped, while a leading ".." in a relative dir is kept.
  const Case cases[] = {
      {"/var/log/zelvaro/", "/var/log/zelvaro/zv-mssql-metrics_7.log"},
      {"/var/log/zelvaro", "/var/log/zelvaro/zv-mssql-metrics_7.log"},
      {"/var//log/./x/../zelvaro", "/var/log/zelvaro/zv-mssql-metrics_7.log"},
      {"", "zv-mssql-metrics_7.log"},
      {"logs", "logs/zv-mssql-metrics_7.log"},
      {"/", "/zv-mssql-metrics_7.log"},
      {"/..", "/zv-mssql-metrics_7.log"},
      {"../logs", "../logs/zv-mssql-metrics_7.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    AgentOptions o;
    o.host_id = 7;
    o.log_dir = c.dir;
    auto d = Derive(o);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->log_file_path, c.want);
  }
}

// Out-of-range lengths become the caps, 63488 for samples and 65000 for digests. The important
// length is raised to the sample length when it is smaller.
TEST(DeriveTest, LengthClamps) {
  struct Case {
    int64_t sample, important, digest;
    int64_t want_sample, want_important, want_digest;
  };
  // In the row {4096, 100, 1}, 100 is in range but below 4096, so the important length becomes
  // 4096; a digest length of 1 is in range and kept.
  const Case cases[] = {
      {4096, 16384, 2048, 4096, 16384, 2048},
      {0, 16384, -1, 63488, 63488, 65000},
      {-5, 0, 0, 63488, 63488, 65000},
      {63488, 63489, 65000, 63488, 63488, 65000},
      {70000, 1, 70000, 63488, 63488, 65000},
      {4096, 100, 1, 4096, 4096, 1},
      {1, 1, 65001, 1, 1, 65000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sample << "/" << c.important << "/" << c.digest);
    AgentOptions o;
    o.max_sample_length = c.sample;
    o.max_important_sample_length = c.important;
    o.max_digest_length = c.digest;
    auto d = Derive(o);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->max_sample_length, c.want_sample);
    EXPECT_EQ(d->max_important_sample_length, c.want_important);
    EXPECT_EQ(d->max_digest_length, c.want_digest);
  }
}

// Entries are split only at ", ". The first bad entry stops parsing but keeps the earlier ids, and
// Derive itself still succeeds.
TEST(DeriveTest, SampleTextWhitelistSplitsAtCommaBlank) {
  struct Case {
    const char* text;
    std::vector<uint64_t> want;
    const char* error;
  };
  // "0000000000000010" has 16 characters and is hex 16, "ff" falls back to hex 255, and "10" is
  // decimal 10.
  const Case cases[] = {
      {"", {}, ""},
      {"12, 34", {12, 34}, ""},
      {"12,34",
       {},
       "Ignoring sample-text-whitelist due to error: invalid query id "
       "\"12,34\": invalid syntax"},
      {"0000000000000010, ff, 10", {16, 255, 10}, ""},
      {"12, zz, 34",
       {12},
       "Ignoring sample-text-whitelist due to error: invalid query id "
       "\"zz\": invalid syntax"},
      {"12, ",
       {12},
       "Ignoring sample-text-whitelist due to error: invalid query id "
       "\"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AgentOptions o;
    o.sample_text_whitelist = c.text;
    auto d = Derive(o);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->sample_text_whitelist, c.want);
    EXPECT_EQ(d->sample_text_whitelist_error, c.error);
  }
}

// Length picks the base: 16 characters are hex, and any other length tries decimal and then hex.
TEST(ParseQueryIDTest, SixteenCharactersAreHexOtherwiseDecimalFirst) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  // "0x10" fails both bases because 'x' is not a hex digit. The 21-digit decimal overflows in both
  // bases, and seventeen f's fail decimal and then overflow hex.
  const Case cases[] = {
      {"0000000000000001", 1},
      {"0000000000000010", 16},
      {"ffffffffffffffff", 0xffffffffffffffffULL},
      {"FFFFFFFFFFFFFFFF", 0xffffffffffffffffULL},
      {"1234567890123456", 0x1234567890123456ULL},
      {"10", 10},
      {"ff", 255},
      {"0", 0},
      {"00", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"", std::nullopt},
      {"0x10", std::nullopt},
      {"-1", std::nullopt},
      {"123456789012345678901", std::nullopt},  // too large either way
      {"fffffffffffffffff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseQueryID(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_FALSE(r.ok());
    }
  }
}

// Covers the three comment-pattern cases. "*" sets any_comment without a regexp, a valid regexp is
// compiled and matches part of a comment, and an invalid one is an error carrying RE2's message.
TEST(DeriveTest, CommentPattern) {
  AgentOptions o;
  o.query_comment_pattern = "*";
  auto any = Derive(o);
  ASSERT_TRUE(any.ok());
  EXPECT_TRUE(any->restricted_to_comments);
  EXPECT_TRUE(any->any_comment);
  EXPECT_EQ(any->comment_pattern, nullptr);

  o.query_comment_pattern = "app=(\\w+)";
  auto re = Derive(o);
  ASSERT_TRUE(re.ok());
  EXPECT_TRUE(re->restricted_to_comments);
  EXPECT_FALSE(re->any_comment);
  ASSERT_NE(re->comment_pattern, nullptr);
  EXPECT_TRUE(RE2::PartialMatch("/* app=billing */", *re->comment_pattern));

  o.query_comment_pattern = "a(b";
  auto bad = Derive(o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Invalid query-comment-pattern regexp \"a(b\" : missing ): a(b");
}

// Log-type and tags-sync-mode are each checked on their own; an empty sync mode is rejected, not
// defaulted.
TEST(DeriveTest, InvalidChoicesAreErrors) {
  struct Case {
    const char* log_type;
    const char* sync_mode;
    const char* error;  // "" for success
  };
  const Case cases[] = {
      {"file", "merge", ""},
      {"stderr", "mirror", ""},
      {"syslog", "merge", ""},
      {"journal", "merge", "illegal value for --log-type: journal"},
      {"file", "replace", "Illegal value for --tags-sync-mode: \"replace\""},
      {"file", "", "Illegal value for --tags-sync-mode: \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_type + std::string("/") + c.sync_mode);
    AgentOptions o;
    o.log_type = c.log_type;
    o.tags_sync_mode = c.sync_mode;
    auto d = Derive(o);
    if (*c.error) {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().message(), c.error);
    } else {
      EXPECT_TRUE(d.ok()) << d.error().message();
    }
  }
}

// Values below 0 go to 0 and values above 7 go to 7, including 1<<40, which needs more than 32
// bits.
TEST(DeriveTest, LogLevelIsClamped) {
  const std::pair<int64_t, int> cases[] = {{-3, 0}, {0, 0}, {5, 5}, {7, 7}, {8, 7}, {1LL << 40, 7}};
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    AgentOptions o;
    o.log_level = in;
    // Derive's result is dereferenced without a check, since every other option is at its valid
    // default.
    EXPECT_EQ(Derive(o)->log_level, want);
  }
}

}  // namespace
}  // namespace zv::config

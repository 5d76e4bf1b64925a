// The options of zv-mssql-metrics: one plain struct holding every option's
// variable (with its default), the registration of the three option groups
// on a Config, and the values derived from the parsed options (marker
// comment, file paths, clamped lengths, digest flags, sampling settings)
// that the other subsystems read.
//
// Not thread-safe: the options are filled and derived during start-up on one
// thread; afterwards they are read-only and may be read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "config/config.h"
#include "config/value.h"

namespace re2 {
class RE2;
}

namespace zv::config {

inline constexpr std::string_view kAgentName = "zv-mssql-metrics";
inline constexpr std::string_view kAgentVersion = "1.8.284";
inline constexpr std::string_view kHostType = "mssql";
inline constexpr std::string_view kAgentSynopsis =
    "Zelvaro's MS SQL Server agent.\nSee --license for the terms governing your usage of this "
    "program.";
inline constexpr std::string_view kDefaultConfigFiles =
    "/etc/zelvaro/zv-mssql-metrics.conf,/etc/zelvaro/global.conf";
inline constexpr std::string_view kAgentEnvPrefix = "ZV";
inline constexpr std::string_view kDefaultAPIURI = "https://api.zelvaro.com/api";

// The agent digest flags: mssql | ansi_quotes, and with spare_hex added.
inline constexpr uint32_t kAgentDigestFlags = 0x18;
inline constexpr uint32_t kAgentDigestFlagsSpareHex = 0x8018;

// Sample and digest length limits; out-of-range values become these.
inline constexpr int64_t kMaxSampleLength = 63488;
inline constexpr int64_t kMaxDigestLength = 65000;

// Every option of the agent, at its default. Integer options are 64-bit.
struct AgentOptions {
  // Program options.
  StringChoose enable_offhost = NewStringChoose("false", {"query-cache"});
  StringChoose enable_cloudwatch = NewStringChoose("auto", {"false", "true"});
  int64_t truncate_digests_length = 0;
  StringSlice digest_flag_triggers;
  StringChoose trigger_flags = NewStringChooseMap(
      "collapse-columns",
      {{"collapse-columns", 0x2A0}, {"collapse-tables", 0x40000}, {"both", 0x402A0}});
  int64_t get_vars_secs = 1;
  int64_t get_processlist_secs = 1;

  // Connection, API and aggregator.
  std::string credentials_file;
  std::string api_uri = std::string(kDefaultAPIURI);
  std::string api_token;
  std::string proxy_uri;
  bool override_os_certs = false;
  bool skip_certs = false;
  bool fetch_config = true;
  bool dry_run = false;
  StringSlice aggr_uri{"/var/run/zelvaro/zv-aggregator/ipc.gob", "127.0.0.1:8034"};
  bool aggr_bin_proto = true;
  std::chrono::nanoseconds event_resend_period = std::chrono::hours(1);
  uint64_t host_id = 0;
  std::string binding;
  StringSlice host_tags;
  std::string tags_sync_mode = "merge";

  // Logging, files and robustness.
  int64_t log_level = 4;
  std::string log_type = "file";
  std::string log_dir = "/var/log/zelvaro/";
  int64_t log_max_size = 50;
  int64_t log_max_backups = 5;
  std::string lock_dir = "/var/lock/zelvaro";
  std::string pid_dir = "/var/run";
  std::string run_dir = "/var/run/zelvaro";
  std::string profiling;
  double robust_rate = 1;
  std::chrono::nanoseconds robust_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds fault_duration = std::chrono::seconds(15);
  std::chrono::nanoseconds fault_interlude = std::chrono::minutes(2);
  bool license = false;
  bool help_secret = false;

  // Query digests and query metrics.
  int64_t query_obfuscation = 0;
  int64_t max_digest_length = 2048;
  int64_t max_query_slots = 20000;
  std::string strip_columns_regexp;
  std::string strip_columns_regexp_insert;
  std::string strip_columns_regexp_select;
  std::string strip_columns_regexp_update;
  std::string digest_protect_regexp;
  bool digest_metrics = true;
  bool digest_hex_in_object_names = true;
  int64_t top_table_limit = 50;
  int64_t top_schema_limit = 50;
  double max_avg_digest_rate = 10;
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  delimitersFlag tag_delimiters{"= "};
  int64_t max_tag_slots = 1000000;
  StringSlice tag_blacklist{"uuid"};
  bool enable_query_tags = true;
  std::string query_log;
  bool enable_cardinality_metrics = false;
  int64_t max_cardinality_slots = 0;

  // Query sampling.
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  bool disable_sampling_text = false;
  std::string sample_text_whitelist;
  std::string security_gateway;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  std::string query_comment_pattern;
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int64_t sample_rate_limit = 120;
  int64_t max_sample_slots = 7500;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  int64_t sample_batch_size = 0;
};

// Presets the Config's name, version, synopsis, build line, default files
// and environment prefix for this agent.
void PresetAgentConfig(Config& config, std::string build_version);

// Registers the program options, the agent-wide options and the
// database-agent options (with their hidden and sensitive names), in that
// order, after Init. The Config keeps pointers into `options`.
void RegisterAgentOptions(Config& config, AgentOptions& options);

// Applies the configuration kept by the API (source "api") to the options no
// local source set; dyn-sample-text is never taken from the API.
Status ApplyAPIConfig(Config& config, std::map<std::string, std::string> values);

// The terms of use printed by --license.
std::string_view LicenseText();

// A query identifier as users write it: 16 characters are hexadecimal;
// otherwise a non-zero decimal number, else hexadecimal.
Result<uint64_t> ParseQueryID(std::string_view text);

enum class LogType { kFile, kStderr, kSyslog };

// Values computed once from the parsed options.
struct DerivedValues {
  // "/*zvopts" + first tag delimiter + "sampleexplain*/ ", in front of every
  // statement the agent sends.
  std::string sql_marker_comment;
  // credentials-file with %h replaced by the host id and %t by the host type.
  std::string credentials_file;

  LogType log_type = LogType::kFile;
  int log_level = 4;               // clamped to 0..7
  std::string log_file_path;       // log-dir joined with <name>_<host id>.log
  int64_t log_max_size_bytes = 0;  // log-max-size times 1,000,000, saturated
  int64_t log_max_backups = 0;
  std::string syslog_tag;  // <name>_<host id>
  std::string lock_name;   // <name>_<host id>

  int64_t max_sample_length = 0;
  int64_t max_important_sample_length = 0;
  int64_t max_digest_length = 0;
  int64_t digest_truncation_length = 0;  // 0: unlimited
  uint32_t agent_digest_flags = kAgentDigestFlags;
  uint32_t trigger_flags = 0;  // the integer of the chosen trigger-flags word

  // The ids read from sample-text-whitelist up to the first bad entry, and
  // the warning to log for that entry (empty when all were read).
  std::vector<uint64_t> sample_text_whitelist;
  std::string sample_text_whitelist_error;

  // Samples are restricted to query comments when query-comment-pattern is
  // set; "*" accepts any comment, anything else is this expression.
  bool restricted_to_comments = false;
  bool any_comment = false;
  std::shared_ptr<const re2::RE2> comment_pattern;
};

// Computes the derived values; invalid log-type, tags-sync-mode and
// query-comment-pattern values are errors with the agent's fatal messages.
Result<DerivedValues> Derive(const AgentOptions& options, std::string_view agent_name = kAgentName,
                             std::string_view host_type = kHostType);

// A path joined and cleaned lexically ("a//b/../c" is "a/c").
std::string JoinPath(std::string_view dir, std::string_view file);

}  // namespace zv::config

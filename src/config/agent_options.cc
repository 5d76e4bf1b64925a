/*
 * Registers every agent option on a Config in three groups, presets the Config's identity fields,
 * and turns the parsed options into derived values. PresetAgentConfig must run before
 * RegisterAgentOptions, which panics when the Config has no name; the binding usage text is also
 * built from that name. Each Add binds a flag name to a field of AgentOptions, so the Config
 * writes parsed values straight into that struct. Derive then reads the filled struct once,
 * parsing query ids with ParseQueryID and building the log path with JoinPath. It returns invalid
 * choices as errors instead of falling back to defaults.
 */
#include "config/agent_options.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <limits>

#include "base/gofmt.h"
#include "base/panic.h"

namespace zv::config {
namespace {

// Program options come first; none of these names is passed to AddHidden, so all of them show in
// normal help.
void RegisterProgramOptions(Config& c, AgentOptions& o) {
  c.Add(&o.enable_offhost, "enable-offhost", "Fetch query metrics by polling `query-cache`");
  c.Add(&o.enable_cloudwatch, "enable-cloudwatch", "Enable AWS CloudWatch metrics for RDS hosts");
  c.Add(&o.truncate_digests_length, "truncate-digests-length",
        "Additionally truncate digests after processing so they are no longer than the "
        "specified limit. Defaults to unlimited.");
  c.Add(&o.digest_flag_triggers, "digest-flag-triggers",
        "A comma-delimited list of strings to search for when digesting queries. If a match is "
        "found, apply the flags specified by the --trigger-flags option.");
  // A choice of words, each mapped to an integer; Derive copies the chosen word's integer into
  // trigger_flags.
  c.Add(&o.trigger_flags, "trigger-flags",
        "Specify whether to collapse columns, tables, or both when a digest trigger is matched.");
  // Both intervals are in seconds and default to 1; the usage text says 0 disables the fetch.
  c.Add(&o.get_vars_secs, "get-vars-secs",
        "How frequently to fetch configuration vars. 0 disable.");
  c.Add(&o.get_processlist_secs, "get-processlist-secs",
        "How frequently to fetch processlist. 0 disable.");
}

// Builds the binding usage from the program name by replacing the first "metrics" with "query", so
// a name such as "x-metrics-y" yields "The bindings given to x-query-y for this host".
std::string BindingUsage(const std::string& name) {
  std::string program = name;
  if (size_t at = program.find("metrics"); at != std::string::npos) {
    // 7 is the length of "metrics"; only the first occurrence is replaced, and a name without it
    // is used unchanged.
    program.replace(at, 7, "query");
  }
  return fmt::format("The bindings given to {} for this host", program);
}

// Marks the hidden names before their Add calls, then adds the options common to the agents. The
// registration test expects exactly these hidden marks, so a name dropped from this list starts
// showing in normal --help.
void RegisterAgentWideOptions(Config& c, AgentOptions& o) {
  for (const char* name :
       {"robust-rate", "robust-timeout", "fetch-config", "profiling", "pid-dir",
        "override-os-certs", "skip-certs", "sample-batch-size", "strip-columns-regexp",
        "strip-columns-regexp-insert", "strip-columns-regexp-select", "strip-columns-regexp-update",
        "security-gateway", "dry-run"}) {
    c.AddHidden(name);
  }
  // Makes api-token appear as "<sensitive>" in help and in CurrentConfig instead of its value.
  c.AddSensitive("api-token");

  // Connection, API and aggregator.
  c.Add(&o.credentials_file, "credentials-file",
        "JSON DB credentials file. If present, agent will use it instead of API. Supported "
        "placeholders: %h host number, %t host type");
  c.Add(&o.api_uri, "api-uri", "The URI of the Zelvaro API");
  c.Add(&o.api_token, "api-token", "The token to use for API communications");
  c.Add(&o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  c.Add(&o.override_os_certs, "override-os-certs",
        "Use embedded CA certificates instead of the ones supplied by the OS");
  c.Add(&o.skip_certs, "skip-certs",
        "Make TLS accept any certificate presented by the server and any host name in that "
        "certificate");
  c.Add(&o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  c.Add(&o.dry_run, "dry-run", "If enabled, writes to the API are muted");
  c.Add(&o.aggr_uri, "aggr-uri", "The URI of the Zelvaro zv-aggregator agent");
  c.Add(&o.aggr_bin_proto, "aggr-bin-proto",
        "Use the binary protocol when sending to zv-aggregator");
  c.Add(&o.event_resend_period, "event-resend-period",
        "Duration to wait between resending common events");
  c.Add(&o.host_id, "host-id", "Perform work related to this host ID");
  // The usage depends on c.Name, which is why the name has to be preset before registration.
  c.Add(&o.binding, "binding", BindingUsage(c.Name));
  c.Add(&o.host_tags, "host-tags", "A comma-separated list of tags to be applied to the host.");
  c.Add(&o.tags_sync_mode, "tags-sync-mode",
        "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force the "
        "exact provided set.");

  // Logging, files and robustness.
  c.Add(&o.log_level, "log-level",
        fmt::format("Logging level ({}, {}, ... {})", "DISABLED", "FATAL", "DEBUG"));
  // Any string parses here, but only "file", "syslog" and "stderr" pass Derive.
  c.Add(&o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  c.Add(&o.log_dir, "log-dir",
        "Directory where this program will write its log (for --log-type=file)");
  // Megabytes of 1,000,000 bytes; Derive converts them to bytes with saturation.
  c.Add(&o.log_max_size, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  c.Add(&o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  c.Add(&o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  c.Add(&o.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  c.Add(&o.run_dir, "run-dir", "Base run directory for Zelvaro's agents");
  c.Add(&o.profiling, "profiling",
        "Run the runtime profiler and upload its profile, given as type/interval (for example "
        "cpu/30s). Types: cpu (a sampling CPU profile of each interval, pprof format), heap (the "
        "allocator's statistics at the end of each interval, malloc_info XML), threads (every "
        "thread's stack at the end of each interval, as text)");
  // robust-rate and robust-timeout are both in the hidden list above, so only help-secret output
  // shows them.
  c.Add(&o.robust_rate, "robust-rate", "Maximum permitted panics per second");
  c.Add(&o.robust_timeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  c.Add(&o.fault_duration, "fault-duration", "How long to gather extra data when there is a fault");
  c.Add(&o.fault_interlude, "fault-interlude", "How long after a fault before triggering another");

  // Query digests and query metrics.
  c.Add(&o.query_obfuscation, "query-obfuscation",
        fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", 0, 1, 2));
  // Derive turns -1, zero or any value below 1, and any value above kMaxDigestLength, into
  // kMaxDigestLength.
  c.Add(&o.max_digest_length, "max-digest-length",
        "Max length of query text to be digested (-1=infinite)");
  c.Add(&o.max_query_slots, "max-query-slots", "Max number of families to simultaneously track");
  // The four strip-columns options are all hidden, so they appear only in the full usage.
  c.Add(&o.strip_columns_regexp, "strip-columns-regexp",
        "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp");
  c.Add(&o.strip_columns_regexp_insert, "strip-columns-regexp-insert",
        "When digesting, strip columns from INSERT when query matches regexp");
  c.Add(&o.strip_columns_regexp_select, "strip-columns-regexp-select",
        "When digesting, strip columns from SELECT when query matches regexp");
  c.Add(&o.strip_columns_regexp_update, "strip-columns-regexp-update",
        "When digesting, strip columns from UPDATE when query matches regexp");
  c.Add(&o.digest_protect_regexp, "digest-protect-regexp",
        "When digesting, protect literals that match the regexp");
  c.Add(&o.digest_metrics, "digest-metrics",
        "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  // When false, Derive picks kAgentDigestFlagsSpareHex instead of kAgentDigestFlags.
  c.Add(&o.digest_hex_in_object_names, "digest-hex-in-object-names",
        "Digest hex values in object names (disabling only supported in SQL dbs)");
  c.Add(&o.top_table_limit, "top-table-limit",
        "Top-N limit for table/collection/column/index size metrics");
  c.Add(&o.top_schema_limit, "top-schema-limit",
        "Top-N limit for database/schema/keyspace size metrics");
  c.Add(&o.max_avg_digest_rate, "max-avg-digest-rate",
        "Maximum number of digests to send on average");

  // Query sampling.
  c.Add(&o.disable_sampling, "disable-sampling",
        "Do not send samples of queries to Zelvaro when sent");
  // ApplyAPIConfig erases this name, so only local sources can set it.
  c.Add(&o.dyn_sample_text, "dyn-sample-text",
        "Allow dynamically enabling full query sampling when instructed by supervisor");
  c.Add(&o.disable_sampling_text, "disable-sampling-text",
        "Disable sending query text with samples");
  // Derive splits this at ", " exactly; a plain comma leaves one entry that fails to parse.
  c.Add(&o.sample_text_whitelist, "sample-text-whitelist",
        "A comma-separated list of query IDs to allow sample text for. Only applied if "
        "disable-sampling-text is set.");
  c.Add(&o.security_gateway, "security-gateway", "Security Gateway URI");
  c.Add(&o.query_whitelist_pattern, "query-whitelist-pattern",
        "Regular expression describing the queries that should be sampled. If not specified "
        "defaults to all queries. Operates independently of query-blacklist-pattern.");
  c.Add(&o.query_blacklist_pattern, "query-blacklist-pattern",
        "Regular expression describing the queries that should not be sampled. If not "
        "specified defaults to no queries. Operates independently of query-whitelist-pattern.");
  // Empty means no restriction and "*" accepts any comment. Any other text is compiled by Derive
  // as an RE2 expression, and a bad one is an error.
  c.Add(&o.query_comment_pattern, "query-comment-pattern",
        "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp "
        "describing desired part of comment.");
  c.Add(&o.sample_interval, "sample-interval",
        "Number of seconds between mandatory sampling (per family)");
  c.Add(&o.sample_min_family_time, "sample-min-family-time",
        "Minimum total family time in seconds to consider for sampling");
  c.Add(&o.sample_rate_limit, "sample-rate-limit", "Minimum seconds between samples");
  c.Add(&o.max_sample_slots, "max-sample-slots",
        "Max number of families to simultaneously keep sample data for");
  // Derive raises the important-sample length to at least this sample length.
  c.Add(&o.max_sample_length, "max-sample-length",
        "Max length [truncation] for queries to be sampled");
  c.Add(&o.max_important_sample_length, "max-important-sample-length",
        "Max length [truncation] for important queries to be sampled");
  // Hidden, and its usage marks it deprecated.
  c.Add(&o.sample_batch_size, "sample-batch-size", "DEPRECATED");
}

// Database-agent options. All are hidden except tag-delimiters, max-tag-slots, tag-blacklist,
// enable-query-tags and query-log.
void RegisterDatabaseAgentOptions(Config& c, AgentOptions& o) {
  for (const char* name : {"license", "help-secret", "disable-tagging", "disable-db-metrics",
                           "disable-user-metrics", "disable-caller-metrics",
                           "enable-cardinality-metrics", "max-cardinality-slots", "dry-run"}) {
    c.AddHidden(name);
  }
  c.Add(&o.license, "license", "Print the usage terms of this program");
  c.Add(&o.help_secret, "help-secret", "Print all configuration options");
  c.Add(&o.disable_tagging, "disable-tagging", "Disable query comment tagging feature");
  c.Add(&o.disable_db_metrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  c.Add(&o.disable_user_metrics, "disable-user-metrics", "Disable per-user metrics for queries");
  c.Add(&o.disable_caller_metrics, "disable-caller-metrics",
        "Disable per-host metrics for queries");
  // Two characters per the usage text; the tests show a three-character value rejected at parse
  // time. Derive puts the first character into the marker comment.
  c.Add(&o.tag_delimiters, "tag-delimiters",
        "A 2-character string representing the delimiters between name-value pairs and tags, "
        "respectively");
  c.Add(&o.max_tag_slots, "max-tag-slots",
        "Max number of query tags to remember in order to avoid sending duplicates");
  c.Add(&o.tag_blacklist, "tag-blacklist", "List of comma separated tags to be ignored");
  c.Add(&o.enable_query_tags, "enable-query-tags",
        "Enable collecting and sending query tags to the API");
  c.Add(&o.query_log, "query-log",
        "CSV file to log queries as they are first seen. Logging is disabled if this parameter "
        "is empty.");
  c.Add(&o.enable_cardinality_metrics, "enable-cardinality-metrics", "DEPRECATED");
  c.Add(&o.max_cardinality_slots, "max-cardinality-slots", "DEPRECATED");
}

// An unsigned number in one base, without sign, prefix or separators.
Result<uint64_t> ParseUintBase(std::string_view text, unsigned base) {
  // Every error names the text as a query id, since ParseQueryID is the only caller in this file.
  auto fail = [&](std::string_view why) {
    return MakeError(fmt::format("invalid query id {}: {}", Quote(text), why));
  };
  // Empty text is a syntax error, not zero.
  if (text.empty()) return fail("invalid syntax");
  uint64_t n = 0;
  bool overflow = false;
  for (char c : text) {
    unsigned d;
    // Letters map to 10..35 in either case, so base 16 takes a-f and A-F and rejects g and beyond
    // at the base check.
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'Z') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return fail("invalid syntax");
    }
    // A digit that is valid in hex but not in decimal, such as 'f', fails the decimal pass and
    // leaves ParseQueryID to try hex.
    if (d >= base) return fail("invalid syntax");
    // Tests before multiplying: n*base+d exceeds the maximum exactly when n > (max-d)/base. In
    // base 10, n = 1844674407370955161 with d = 6 gives (max-6)/10 = 1844674407370955160, which is
    // an overflow; with d = 5 it is not. The loop keeps going, so a later bad character still
    // reports invalid syntax.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) overflow = true;
    n = n * base + d;
  }
  // The range error is reported only when every character was a valid digit.
  if (overflow) return fail("value out of range");
  return n;
}

// Values below 1 or above max become max: (0, 65000) and (70000, 65000) both give 65000, while (1,
// 65000) stays 1.
int64_t ClampLength(int64_t v, int64_t max) { return (v < 1 || v > max) ? max : v; }

}  // namespace

// Copies the agent constants into the Config's identity fields; registration needs Name and panics
// without it.
void PresetAgentConfig(Config& c, std::string build_version) {
  c.Name = std::string(kAgentName);
  c.Version = config::Version{std::string(kAgentVersion)};
  c.Synopsis = std::string(kAgentSynopsis);
  c.BuildVersion = std::move(build_version);
  c.ConfigFile = std::string(kDefaultConfigFiles);
  c.EnvPrefix = std::string(kAgentEnvPrefix);
}

// Init comes first, then the program group; the name check runs only after that group, and before
// the groups that use the name.
void RegisterAgentOptions(Config& c, AgentOptions& o) {
  c.Init();
  RegisterProgramOptions(c, o);
  if (c.Name.empty()) RaisePanic("Config not set");
  RegisterAgentWideOptions(c, o);
  RegisterDatabaseAgentOptions(c, o);
}

// values is taken by copy, so the erase leaves the caller's map intact. The tests show that API
// values do not replace options that a local source already set.
Status ApplyAPIConfig(Config& c, std::map<std::string, std::string> values) {
  values.erase("dyn-sample-text");
  return c.SetMultipleWithSource(kSourceAPI, values);
}

std::string_view LicenseText() {
  return "zv-mssql-metrics, the Zelvaro agent for Microsoft SQL Server.\n"
         "Copyright (c) Zelvaro. All rights reserved.\n"
         "\n"
         "This program is provided to Zelvaro customers for monitoring the database servers\n"
         "they operate with the Zelvaro service. You may install and run it only under the\n"
         "terms of your agreement with Zelvaro, and only while that agreement is in force.\n"
         "You may not sell, sublicense or redistribute it, nor use it to build a competing\n"
         "service.\n"
         "\n"
         "The program is provided \"as is\", without warranty of any kind, express or implied,\n"
         "including the warranties of merchantability, fitness for a particular purpose and\n"
         "non-infringement. In no event shall Zelvaro be liable for any claim, damages or\n"
         "other liability arising from the use of the program, except where your agreement\n"
         "with Zelvaro or the law provides otherwise.\n";
}

// Sixteen characters go straight to hex. Any other length tries decimal first and falls back to
// hex when decimal fails or gives zero. So "10" is 10, "ff" fails decimal and becomes 255, and
// "0000000000000010" is 16.
Result<uint64_t> ParseQueryID(std::string_view text) {
  if (text.size() != 16) {
    auto dec = ParseUintBase(text, 10);
    // A zero decimal result is not taken here, so "0" and "00" are parsed again as hex, which also
    // gives 0.
    if (dec.ok() && *dec != 0) return *dec;
  }
  return ParseUintBase(text, 16);
}

// Joins with one slash and cleans the result lexically, without looking at the file system.
std::string JoinPath(std::string_view dir, std::string_view file) {
  std::string joined;
  if (dir.empty()) {
    joined = std::string(file);
  } else if (file.empty()) {
    joined = std::string(dir);
  } else {
    joined = std::string(dir) + "/" + std::string(file);
  }
  // Two empty parts give "" rather than ".".
  if (joined.empty()) return "";
  // Lexical clean: collapse slashes, drop ".", resolve "..".
  const bool rooted = joined[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Pops a real component, but keeps a ".." that lands on another "..": "a/../.." first pops
      // "a" and then keeps the second "..", giving "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  // A relative path that cleans to nothing, such as "a/..", becomes "."; a rooted one keeps "/".
  return out.empty() ? "." : out;
}

// Fills DerivedValues in order. The first invalid log-type, tags-sync-mode or comment pattern
// returns an error and discards the values computed so far. The host id is used in decimal form.
Result<DerivedValues> Derive(const AgentOptions& o, std::string_view agent_name,
                             std::string_view host_type) {
  DerivedValues d;
  const std::string id = std::to_string(o.host_id);

  d.sql_marker_comment =
      fmt::format("/*zvopts{}sampleexplain*/ ", o.tag_delimiters.String().substr(0, 1));

  // One pass, so a host type containing "%h" is not substituted again.
  std::string creds;
  for (size_t i = 0; i < o.credentials_file.size(); ++i) {
    // A '%' that is the last character, or is followed by anything other than h or t, is copied
    // literally. With host 7 and host type T, "%%h%t%" becomes "%7T%".
    if (o.credentials_file[i] == '%' && i + 1 < o.credentials_file.size()) {
      char next = o.credentials_file[i + 1];
      if (next == 'h' || next == 't') {
        creds += next == 'h' ? id : std::string(host_type);
        ++i;
        continue;
      }
    }
    creds.push_back(o.credentials_file[i]);
  }
  d.credentials_file = std::move(creds);

  // Only these three exact, case-sensitive strings are accepted.
  if (o.log_type == "file") {
    d.log_type = LogType::kFile;
  } else if (o.log_type == "stderr") {
    d.log_type = LogType::kStderr;
  } else if (o.log_type == "syslog") {
    d.log_type = LogType::kSyslog;
  } else {
    return MakeError(fmt::format("illegal value for --log-type: {}", o.log_type));
  }
  // Clamped to 0..7: -3 becomes 0 and 1<<40 becomes 7.
  d.log_level = static_cast<int>(std::clamp<int64_t>(o.log_level, 0, 7));
  // Agent name and decimal host id joined by an underscore, e.g. name_7; the same string names the
  // lock and the log file.
  d.syslog_tag = fmt::format("{}_{}", agent_name, o.host_id);
  d.lock_name = d.syslog_tag;
  // A log dir ending in "/" does not produce a doubled slash, because JoinPath collapses it.
  d.log_file_path = JoinPath(o.log_dir, d.syslog_tag + ".log");
  constexpr int64_t kMB = 1000000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Saturates instead of overflowing: a size above max/1,000,000 gives INT64_MAX, one below
  // min/1,000,000 gives INT64_MIN, and the default 50 gives 50,000,000.
  d.log_max_size_bytes = o.log_max_size > kMax / kMB   ? kMax
                         : o.log_max_size < kMin / kMB ? kMin
                                                       : o.log_max_size * kMB;
  d.log_max_backups = o.log_max_backups;

  // Only validated here; DerivedValues does not keep the mode.
  if (o.tags_sync_mode != "merge" && o.tags_sync_mode != "mirror") {
    return MakeError(
        fmt::format("Illegal value for --tags-sync-mode: {}", Quote(o.tags_sync_mode)));
  }

  d.max_sample_length = ClampLength(o.max_sample_length, kMaxSampleLength);
  d.max_important_sample_length =
      std::max(ClampLength(o.max_important_sample_length, kMaxSampleLength), d.max_sample_length);
  d.max_digest_length = ClampLength(o.max_digest_length, kMaxDigestLength);
  // Zero or a negative value means no truncation.
  d.digest_truncation_length = o.truncate_digests_length > 0 ? o.truncate_digests_length : 0;
  d.agent_digest_flags =
      o.digest_hex_in_object_names ? kAgentDigestFlags : kAgentDigestFlagsSpareHex;
  d.trigger_flags = static_cast<uint32_t>(o.trigger_flags.Int());

  // Entries are separated by exactly ", ": "12, 34" yields 12 and 34, while "12,34" is a single
  // entry that fails both bases. The first bad entry stops the loop but keeps the ids read before
  // it. That error is recorded, not returned, so Derive still succeeds.
  if (!o.sample_text_whitelist.empty()) {
    std::string_view rest = o.sample_text_whitelist;
    while (true) {
      size_t sep = rest.find(", ");
      auto id_or = ParseQueryID(rest.substr(0, sep));
      if (!id_or.ok()) {
        d.sample_text_whitelist_error =
            fmt::format("Ignoring sample-text-whitelist due to error: {}", id_or.error().message());
        break;
      }
      d.sample_text_whitelist.push_back(*id_or);
      if (sep == std::string_view::npos) break;
      // Skips the two separator characters. A trailing ", " leaves an empty entry, which fails as
      // invalid syntax.
      rest.remove_prefix(sep + 2);
    }
  }

  if (!o.query_comment_pattern.empty()) {
    d.restricted_to_comments = true;
    // Only the exact text "*" means any comment; every other value is compiled.
    if (o.query_comment_pattern == "*") {
      d.any_comment = true;
    } else {
      re2::RE2::Options opts;
      // Compile errors come back through error() and the returned message, not through RE2's own
      // logging.
      opts.set_log_errors(false);
      // Held by shared_ptr, so copies of DerivedValues share one compiled expression.
      auto re = std::make_shared<const re2::RE2>(o.query_comment_pattern, opts);
      if (!re->ok()) {
        return MakeError(fmt::format("Invalid query-comment-pattern regexp {} : {}",
                                     Quote(o.query_comment_pattern), re->error()));
      }
      d.comment_pattern = std::move(re);
    }
  }
  return d;
}

}  // namespace zv::config

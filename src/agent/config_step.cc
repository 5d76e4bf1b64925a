// The configuration step: options, then the agent-wide set-up that depends
// on them, in the order the rest of start-up relies on.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "agent/startup.h"
#include "api/checkin/checkin.h"
#include "api/prof/prof.h"
#include "base/gofmt.h"
#include "build_info.h"
#include "digest/settings.h"
#include "log/log.h"
#include "net/net_setup.h"
#include "runtime/fatal.h"
#include "runtime/process_lock.h"
#include "runtime/robust.h"
#include "runtime/signals.h"
#include "samples/whitelist.h"
#include "sampling/processlist_chain.h"

namespace zv::agent {
namespace {

// Exit statuses this step can end the process with. They are kept distinct so that whoever started
// the agent can tell a missing token, a bad proxy, a held lock and a failed config fetch apart
// from any other fatal problem, which all use kExitFatal.
constexpr int kExitFatal = 1;
constexpr int kExitNoAPIToken = 3;
constexpr int kExitBadProxy = 4;
constexpr int kExitLocked = 5;
constexpr int kExitNoAPIConfig = 7;

// String copies of the agent name and version, for the calls and captured lambdas below that take
// std::string.
const std::string kName(config::kAgentName);
const std::string kVersion(config::kAgentVersion);

// Registers and parses the options and answers the configuration-only
// commands (which exit here).
void ParseOptions(Context& ctx) {
  config::PresetAgentConfig(ctx.cfg, kBuildVersion);
  config::RegisterAgentOptions(ctx.cfg, ctx.opts);
  // --version, --build-version, --help and --help-json print and exit here.
  if (Status s = ctx.cfg.ParseCommandLine(ctx.argc, ctx.argv); !s.ok()) {
    // A parse error ends the process with the generic fatal status and the parser's own message.
    runtime::Fatalln(kExitFatal, s.message());
  }
  // std::_Exit ends the process at once, without atexit handlers or static destructors, and may
  // leave stdio buffers unwritten. The explicit fflush keeps the printed usage from being lost.
  if (ctx.opts.help_secret) {
    ctx.cfg.Usage(true);
    std::fflush(stdout);
    std::_Exit(0);
  }
  // Same pattern as help_secret: print, flush, then leave with status 0 before any other set-up
  // runs.
  if (ctx.opts.license) {
    fmt::print("{}", config::LicenseText());
    std::fflush(stdout);
    std::_Exit(0);
  }
}

// The tasks interleave on one processor rather than run in parallel: the
// agent stays light on the host it watches. The processor is the one the
// process runs on now, among those it may use.
void RestrictToOneProcessor() {
  // sched_getcpu answers -1 on failure. A negative processor, a failed affinity query, or a
  // processor outside the allowed set all leave the affinity as it was, without a message.
  int cpu = sched_getcpu();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (cpu < 0 || sched_getaffinity(0, sizeof(allowed), &allowed) != 0 ||
      !CPU_ISSET(cpu, &allowed)) {
    return;
  }
  // The mask holds only the current processor. For example, running on processor 3 with {0..7}
  // allowed gives the set {3}.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // Every thread started later inherits the main thread's set; the signal
  // consumer started earlier keeps its own, which costs nothing.
  if (sched_setaffinity(0, sizeof(one), &one) != 0) {
    // A failure only warns, and the agent keeps running on every processor it was allowed.
    log::Warnln("could not restrict the agent to one processor:", std::strerror(errno));
  }
}

// Both clients use the same token. Only `api` gets api_stop's token, so after the exit requests
// the stop, shutdown_api can still send the shutdown event. Network set-up runs after the clients
// are made but before their first request, the config fetch below.
void SetupAPI(Context& ctx) {
  api::SetBaseURI(ctx.opts.api_uri);
  api::ClientOptions options;
  options.stop = ctx.api_stop.get_token();
  ctx.api = api::NewClient(ctx.opts.api_token, options);
  ctx.shutdown_api = api::NewClient(ctx.opts.api_token);
  if (Status s = net::NetSetup(ctx.opts.proxy_uri, ctx.opts.override_os_certs, ctx.opts.skip_certs);
      !s.ok()) {
    runtime::Fatalln(kExitBadProxy, "bad proxy:", s.message());
  }
  // A failed fetch ends the process with kExitNoAPIConfig. A fetched config that fails to apply
  // only warns, and the options keep the values they already had.
  if (ctx.opts.fetch_config) {
    auto reply = ctx.api->Agents.GetConfig(ctx.opts.host_id, kName);
    if (!reply.ok()) {
      runtime::Fatalln(kExitNoAPIConfig,
                       "failed to get config from the API:", reply.error.message());
    }
    if (Status s = config::ApplyAPIConfig(ctx.cfg, std::move(reply.value)); !s.ok()) {
      log::Warnln("config from the API:", s.message());
    }
  }
}

// Where the log goes. The lock is taken before the log file captures
// standard error, so the message of a second instance reaches whoever
// started it and the first instance's log is never touched.
void SetupLoggingAndLock(Context& ctx) {
  // Reads ctx.derived, so ConfigInit must have filled it before this call.
  const config::DerivedValues& d = ctx.derived;
  // When IsSupervisorChild answers true, no lock is taken here.
  if (!runtime::IsSupervisorChild()) {
    Status s = runtime::LockProcess(ctx.opts.lock_dir, d.lock_name);
    // A held lock is an expected outcome. It gets a plain message on stderr and _Exit with
    // kExitLocked, not Fatalln. Any other lock error ends the process with the generic status.
    if (!s.ok() && s.error().type() == runtime::kLockHeldType) {
      std::fputs("another instance appears to be running\n", stderr);
      std::fflush(stderr);
      std::_Exit(kExitLocked);
    }
    if (!s.ok()) runtime::Fatalln(kExitFatal, "process lock:", s.message());
  }
  switch (d.log_type) {
    // The log file also captures standard output and error, with its size limit and backup count
    // taken from the derived values.
    case config::LogType::kFile: {
      log::logfile::Options o;
      o.MaxSize = d.log_max_size_bytes;
      o.MaxBackups = static_cast<int>(d.log_max_backups);
      o.CaptureStderr = true;
      o.CaptureStdout = true;
      // A fresh machine has no log directory yet.
      std::error_code ec;
      // The error_code overload throws nothing. If the directory still cannot be made,
      // UseLogfile's failure is what ends the process.
      std::filesystem::create_directories(std::filesystem::path(d.log_file_path).parent_path(), ec);
      if (Status s = log::UseLogfile(d.log_file_path, o); !s.ok()) {
        runtime::Fatalln(kExitFatal, s.message());
      }
      break;
    }
    case config::LogType::kSyslog:
      if (Status s = log::UseSyslog(d.syslog_tag); !s.ok()) {
        runtime::Fatalln(kExitFatal, s.message());
      }
      break;
    // Standard error needs no set-up.
    case config::LogType::kStderr:
      break;
  }
  // Replaces the level set from the raw option in ConfigInit with the derived one, now that the
  // destination is final.
  log::SetLevel(d.log_level);
  // Both API clients' warnings go to the agent's log, which only exists from this point.
  ctx.api->SetLog(api::AgentWarnLogger());
  ctx.shutdown_api->SetLog(api::AgentWarnLogger());
}

// Installs a handler only when dyn_sample_text is set. The handler treats kDynSampleTextOn as
// "enable" and every other real-time signal it receives as "reset". The feature update is skipped
// when query_samples is null. Capturing ctx by reference relies on the Context living until the
// process ends.
void ListenForDynSampleText(Context& ctx) {
  if (!ctx.opts.dyn_sample_text) return;  // the signals are still consumed, and dropped
  runtime::signals::Default().SetRealtimeHandler(
      [&ctx, samples = ctx.agent_features.query_samples](int sig) {
        if (sig == runtime::signals::kDynSampleTextOn) {
          log::Println("Enabling dyn sample text");
          if (samples) features::SetDynamicSampleText(*samples, true);
          ctx.dyn_sample_text.store(true);
        } else {
          log::Println("Resetting dyn sample text");
          ctx.dyn_sample_text.store(false);
          if (samples) features::SetDynamicSampleText(*samples, false);
        }
      });
}

// The termination options are built from copies: the shutdown client and host id are captured by
// value, and ctx.exit, set by main before start-up, is copied in. The task holds its own copy of t
// and passes every standard signal to TerminateProcess.
void StartSignalHandler(Context& ctx) {
  runtime::TerminationOptions t;
  t.agent_name = kName;
  t.version = kVersion;
  t.send_event = [client = ctx.shutdown_api, host = ctx.opts.host_id](const std::string& message) {
    checkin::SendShutdownEvent(*client, host, message);
  };
  t.exit = ctx.exit;
  ctx.tasks.emplace_back([t] {
    runtime::signals::Default().HandleStandardSignals(
        [&t](int sig) { runtime::TerminateProcess(t, sig); });
  });
}

// Only with fetch_config. Every current option is sent with its value, source and sensitivity
// flag. A failed report only warns.
void ReportConfig(Context& ctx) {
  if (!ctx.opts.fetch_config) return;
  api::ConfigData data;
  for (const auto& [name, opt] : ctx.cfg.CurrentConfig()) {
    api::ConfigElem e;
    e.Value = opt.Value;
    e.Source = opt.Source;
    e.Sensitive = opt.Sensitive;
    data.Elems.emplace(name, std::move(e));
  }
  if (auto r = ctx.api->Agents.ReportConfig(ctx.opts.host_id, kName, data); !r.ok()) {
    log::Warnf("can't report config to API: {}", r.error.message());
  }
}

// Only when a profiling option is given. The stop channel comes from the ticker, which ConfigInit
// installs just before calling this. The profile's final status is logged when the task ends.
void StartProfiler(Context& ctx) {
  if (ctx.opts.profiling.empty()) return;
  ctx.tasks.emplace_back([client = ctx.api, host = ctx.opts.host_id, option = ctx.opts.profiling,
                          stop = ctx.ticker ? ctx.ticker->StopCh() : nullptr] {
    Status s = prof::Profile(*client, host, kName, option, Clock::Real(), stop);
    log::Println("profiling ended:", s.ok() ? std::string("ok") : s.message());
  });
}

// Each Strip holds a reference into ctx.opts, which outlives the loop.
void SetupDigests(Context& ctx) {
  const config::AgentOptions& o = ctx.opts;
  digest::SetLengthLimit(ctx.derived.max_digest_length);
  digest::SetBlacklistedTags(o.tag_blacklist.items());
  struct Strip {
    const char* option;
    const std::string& expression;
    std::vector<std::string> verbs;
  };
  // The generic expression has an empty verb list; each of the others is limited to one verb.
  // Empty expressions are skipped. An invalid one ends the process, naming its option.
  const Strip strips[] = {
      {"strip-columns-regexp", o.strip_columns_regexp, {}},
      {"strip-columns-regexp-insert", o.strip_columns_regexp_insert, {"insert"}},
      {"strip-columns-regexp-select", o.strip_columns_regexp_select, {"select"}},
      {"strip-columns-regexp-update", o.strip_columns_regexp_update, {"update"}},
  };
  for (const auto& s : strips) {
    if (s.expression.empty()) continue;
    if (Status st = digest::SetColumnStripRegexp(s.expression, s.verbs); !st.ok()) {
      runtime::Fatalf(kExitFatal, "Invalid {} regexp {} : {}", s.option, Quote(s.expression),
                      st.message());
    }
  }
  if (!o.digest_protect_regexp.empty()) {
    if (Status st = digest::SetPreserveLiteralRegexp(o.digest_protect_regexp); !st.ok()) {
      runtime::Fatalf(kExitFatal, "Invalid digest-protect-regexp regexp {} : {}",
                      Quote(o.digest_protect_regexp), st.message());
    }
  }
}

// The first matching case wins. Disabled sampling hides both the text setting and the gateway
// line. For example, disable_sampling together with dyn_sample_text prints only the
// "runtime-enabled" line.
void LogSamplingMode(const config::AgentOptions& o) {
  if (o.disable_sampling) {
    log::Println(o.dyn_sample_text ? "Sampling is disabled by default but can be runtime-enabled"
                                   : "Sampling is disabled: Samples will not be sent to the API");
  } else if (o.disable_sampling_text) {
    log::Println(o.dyn_sample_text
                     ? "Sample text is disabled by default but can be runtime-enabled"
                     : "Sample text is disabled: Samples will have text stripped before they "
                       "are sent to the API");
  } else if (!o.security_gateway.empty()) {
    log::Println("Sample text will be sent to Security Gateway at", o.security_gateway);
  }
}

// The sample filter chain with its pattern filter, and the security-gateway
// client when texts may go there.
void SetupSampling(Context& ctx) {
  const config::AgentOptions& o = ctx.opts;
  auto chain =
      sampling::NewProcesslistChain(sampling::ChainOptionsFrom(o, ctx.derived.sql_marker_comment));
  // A chain that cannot be built ends the start, so a bad pattern is caught here rather than while
  // sampling.
  if (!chain.ok()) runtime::Fatalln(kExitFatal, chain.error().message());
  ctx.filter_chain = std::move(chain).value();
  // The gateway client exists only under the same conditions under which LogSamplingMode announces
  // it. Its stop token comes from api_stop, so the exit's request_stop reaches it too.
  if (!o.security_gateway.empty() && !o.disable_sampling && !o.disable_sampling_text) {
    samples::sg::ClientOptions sg;
    sg.stop = ctx.api_stop.get_token();
    ctx.security_gateway = samples::sg::NewClient(o.security_gateway, "", sg);
  }
}

}  // namespace

void ConfigInit(Context& ctx) {
  ParseOptions(ctx);
  config::AgentOptions& o = ctx.opts;

  log::SetLevel(static_cast<int>(o.log_level));
  // A host id of zero counts as unset.
  if (o.host_id == 0) runtime::Fatalln(kExitFatal, "host-id flag required.");
  if (o.api_token.empty()) runtime::Fatalln(kExitNoAPIToken, "api-token flag required.");
  RestrictToOneProcessor();
  // The process-wide random source: used only for identifiers and jitter.
  std::srand(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));

  SetupAPI(ctx);

  // Derived values come after the API's values are applied.
  auto derived = config::Derive(o);
  if (!derived.ok()) runtime::Fatalln(kExitFatal, derived.error().message());
  ctx.derived = std::move(derived).value();
  // Read-only mode is set only after SetupAPI, so the config fetch happens even in a dry run.
  ctx.api->SetReadOnly(o.dry_run);
  ctx.shutdown_api->SetReadOnly(o.dry_run);

  // Logging and the lock need the derived log type, path and lock name. The starting line below is
  // the first one written to the final destination.
  SetupLoggingAndLock(ctx);

  log::Printf("{} version {} on host {} starting (binding {}), sending to [{}] and {}", kName,
              kVersion, o.host_id, o.binding, fmt::join(o.aggr_uri.items(), " "), o.api_uri);

  // The gateway and comment-pattern settings reach the features as "is set", that is, whether the
  // string is non-empty.
  features::AgentFeatureOptions fo;
  fo.disable_sampling = o.disable_sampling;
  fo.disable_sampling_text = o.disable_sampling_text;
  fo.query_comment_pattern_set = !o.query_comment_pattern.empty();
  fo.dyn_sample_text = o.dyn_sample_text;
  fo.security_gateway = !o.security_gateway.empty();
  ctx.agent_features = features::RegisterAgentFeatures(features::Default(), fo);

  // These come after RegisterAgentFeatures because the dynamic-text handler captures
  // ctx.agent_features.query_samples.
  ListenForDynSampleText(ctx);
  StartSignalHandler(ctx);
  ReportConfig(ctx);

  // Check-in is set up before the first check-in and the startup event are sent through `api`.
  checkin::Setup(kName, kVersion, kBuildVersion, ctx.api);
  checkin::Send(o.host_id);
  checkin::SendStartupEvent(*ctx.api, o.host_id, kName, kVersion);

  // Rate limit, timeout, stack printing and a warning logger for tasks run through
  // runtime::robustly.
  runtime::robustly::RunOptions robust;
  robust.RateLimit = o.robust_rate;
  robust.Timeout = o.robust_timeout;
  robust.PrintStack = true;
  robust.Logger = [](const std::string& line) { log::Warn(line); };
  runtime::robustly::SetAgentOptions(robust);

  // The whitelist gets an empty message when the derived error is empty, and otherwise the error
  // with an explanatory prefix.
  samples::LoadSampleTextWhitelist(ctx.sample_text_whitelist, ctx.derived.sample_text_whitelist,
                                   ctx.derived.sample_text_whitelist_error.empty()
                                       ? std::string()
                                       : "Ignoring sample-text-whitelist due to error: " +
                                             ctx.derived.sample_text_whitelist_error);
  // A binding switches into its network namespace here once process
  // bindings arrive.

  SetupDigests(ctx);
  LogSamplingMode(o);
  SetupSampling(ctx);

  // The ticker must exist before the profiler and the tag syncer, which take its stop channel and
  // a subscription. SetTicker stops it at once if the exit has already begun.
  ctx.SetTicker(runtime::polytick::New(std::chrono::seconds(1), std::chrono::seconds(1)));
  StartProfiler(ctx);
  ctx.tag_syncer =
      tags::NewSyncer(o.host_id, ctx.ticker->Subscribe(std::string(tags::kSubscriberName)),
                      tags::NewHostsTagModifier(ctx.api), o.tags_sync_mode);
  tags::AddHostTags(*ctx.tag_syncer, o.host_tags.items());

  // The program's own digest settings.
  if (ctx.derived.digest_truncation_length > 0) {
    digest::SetTruncationLimit(ctx.derived.digest_truncation_length);
  }
  if (!o.digest_flag_triggers.empty()) {
    digest::SetDigestFlagTriggers(digest::SqlDigestFlags(ctx.derived.trigger_flags),
                                  o.digest_flag_triggers.items());
  }
  // Stored atomically, as the last setting of this step.
  digest::AgentDigestFlags().store(ctx.derived.agent_digest_flags);
}

}  // namespace zv::agent

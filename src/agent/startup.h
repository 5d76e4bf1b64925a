// The start-up of zv-mssql-metrics as one ordered table of named steps, and
// the exit function as the mirror list of what to stop and wait for.
//
// Each step reads what earlier steps put into the Context and adds what
// later steps need; a later feature adds a row here rather than a branch
// elsewhere. The Context lives for the life of the process (the process
// ends through the termination handler, never by leaving main).
//
// Thread-safety: the steps run one after another on the main thread. What
// they put into the Context is written before the tasks that read it are
// started and never changed afterwards; the queues and signals in it are
// thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "aggregator/senders.h"
#include "api/client.h"
#include "api/features/features.h"
#include "api/payloads.h"
#include "api/tags/tags.h"
#include "base/channel.h"
#include "collectors/os_counters.h"
#include "collectors/tasks.h"
#include "config/agent_options.h"
#include "config/config.h"
#include "db/cancel.h"
#include "db/connect/cancel.h"
#include "db/connect/creds.h"
#include "db/pool.h"
#include "queries/digest_queue.h"
#include "queries/query_tag.h"
#include "querytags/process_tags.h"
#include "runtime/termination.h"
#include "runtime/ticker.h"
#include "samples/security_gateway.h"
#include "samples/upload.h"
#include "samples/whitelist.h"
#include "sampling/processlist_chain.h"

namespace zv::agent {

// Queue capacities of the process.
inline constexpr size_t kAggregatorQueueSize = 400;
inline constexpr size_t kVariablesQueueSize = 10;
inline constexpr size_t kEventsQueueSize = 40;
inline constexpr size_t kSampleQueueSize = 256;
inline constexpr size_t kDigestQueueSize = 500;

struct Context {
  int argc = 0;
  char** argv = nullptr;

  // The configuration step's results.
  config::Config cfg;
  config::AgentOptions opts;
  config::DerivedValues derived;
  std::shared_ptr<api::Client> api;
  // Sends the shutdown event: a client of its own, because the shutdown
  // stops `api` (see api_stop).
  std::shared_ptr<api::Client> shutdown_api;
  // Written once on the main thread by SetTicker; the exit function reads
  // it through StopTicker.
  std::shared_ptr<runtime::polytick::Ticker> ticker;
  std::unique_ptr<tags::Syncer> tag_syncer;
  features::AgentFeatures agent_features;
  features::ProgramFeatures program_features;
  // The dynamic sample-text switch (real-time signals 50 and 51).
  std::atomic<bool> dyn_sample_text{false};

  // Queues between producers and consumers.
  std::shared_ptr<aggregator::SampleQueue> aggregator_queue =
      std::make_shared<aggregator::SampleQueue>(kAggregatorQueueSize);
  std::shared_ptr<Channel<std::map<std::string, std::string>>> variables_queue =
      std::make_shared<Channel<std::map<std::string, std::string>>>(kVariablesQueueSize);
  std::shared_ptr<Channel<api::Event>> events_queue =
      std::make_shared<Channel<api::Event>>(kEventsQueueSize);
  std::shared_ptr<Channel<api::QuerySample>> sample_queue;  // null unless sampling is possible
  // New query digests on their way to the API.
  std::shared_ptr<queries::DigestQueue> digest_queue;
  // Query tags on their way to "ProcessTags"; null unless enable-query-tags.
  std::shared_ptr<queries::TagQueue> tag_queue;
  std::unique_ptr<querytags::TagProcessor> tag_processor;

  // Sampling: the filter chain with its pattern filter (built by the
  // configuration step, so that a bad pattern stops the start), the
  // sample-text whitelist, the security-gateway client (null without one)
  // and the uploader.
  sampling::ProcesslistChain filter_chain;
  samples::SampleTextWhitelist sample_text_whitelist;
  std::unique_ptr<samples::sg::Client> security_gateway;
  std::unique_ptr<samples::Uploader> sample_uploader;

  // The one-shot signals of the exit. A token in the two one-slot queues
  // means that task is not running.
  std::shared_ptr<aggregator::ExitSignal> send_to_aggr_exited;
  std::shared_ptr<Channel<int>> handle_samples_exited;
  std::shared_ptr<connect::CancelChannel> cancel_connect_to_db =
      std::make_shared<connect::CancelChannel>(0);
  std::shared_ptr<Signal> exited_connect_to_db = std::make_shared<Signal>();

  // The shutdown: stops every API request of `api`, so that no task the
  // exit waits for hangs on a slow API.
  std::stop_source api_stop;

  // What the connection step found: the shared pool and the credentials
  // that worked (null pool: none, the collectors never start).
  std::unique_ptr<db::Pool> db;
  connect::Creds creds;

  // The collectors' statements in flight are cancelled once the ticker
  // stops.
  std::shared_ptr<db::StatementCanceller> statement_canceller =
      std::make_shared<db::StatementCanceller>();
  std::unique_ptr<collectors::StopStatements> stop_statements;
  collectors::CounterNameCache counter_names;

  // The drain run by the termination handler.
  runtime::ExitFunction exit;

  // Every task started by the steps; never joined, the process ends first.
  std::vector<std::jthread> tasks;

  Context();

  // Installs the ticker; when the exit has already begun, it is stopped at
  // once, so nothing started afterwards waits for ticks.
  void SetTicker(std::shared_ptr<runtime::polytick::Ticker> t);
  // Whether the exit has begun.
  bool Stopping() const;
  // The first step of the exit: marks it begun, stops the API client's
  // requests and the ticker (if there is one yet); returns the ticker.
  std::shared_ptr<runtime::polytick::Ticker> StopTicker();

 private:
  mutable std::mutex stop_mu_;
  bool stopping_ = false;  // guarded by stop_mu_
};

// What a step tells the table.
enum class StepResult { kContinue, kPark };

struct Step {
  const char* name;
  std::function<StepResult(Context&)> run;
};

// The start-up, in order.
const std::vector<Step>& StartupSteps();

// One wait of the exit function: its progress label and what it does.
struct ExitStep {
  std::string label;  // empty: keep the previous label
  std::function<void(Context&)> run;
};

// The exit, in order: the mirror of the start-up.
const std::vector<ExitStep>& ExitSteps();

// Runs ExitSteps on `ctx`, labelling the progress slot before each wait;
// answers true.
bool RunExit(Context& ctx, runtime::ProgressSlot& progress);

// The configuration step (configInit): parses and checks the options and
// does the agent-wide set-up that depends on them. Fatal problems end the
// process with their statuses.
void ConfigInit(Context& ctx);

// Runs every step; returns when a step parks (the caller then blocks for
// good) or after the last one.
void RunStartup(Context& ctx, const std::vector<Step>& steps = StartupSteps());

}  // namespace zv::agent

/*
 * Runs the agent's start-up as an ordered table of steps and its shutdown as a list of waits, both
 * over one shared Context. RunStartup calls each step on the main thread. Most steps start a task
 * on ctx.tasks, usually subscribed to the shared ticker. A step can park, which ends start-up
 * early. RunExit, called through ctx.exit, stops the ticker and API requests and cancels the
 * database connection. It then waits for sample handling, the aggregator sender and the connection
 * step. One-slot token channels and exited_connect_to_db let start-up and exit agree on which
 * tasks run, whichever reaches them first.
 */
#include "agent/startup.h"

#include <utility>

#include "agent/checkin_bridge.h"
#include "aggregator/address_choice.h"
#include "api/checkin/checkin.h"
#include "api/events/eventreporter.h"
#include "api/selfmetrics/selfmetrics.h"
#include "collectors/processlist.h"
#include "collectors/send_vars.h"
#include "collectors/variables.h"
#include "collectors/vars_store.h"
#include "db/connect/sqlserver.h"
#include "log/log.h"
#include "queries/digest_queue.h"
#include "queries/query_metrics_task.h"
#include "runtime/signals.h"
#include "sys/bindings.h"

namespace zv::agent {
namespace {

// The common shape of a reporting task: its check-in, a subscription under
// the check-in's name, the worker on the tick queue, then leave.
void StartReportingTask(
    Context& ctx, const std::string& name,
    std::function<void(Channel<TimePoint>& ticks, std::shared_ptr<checkin::State> state)> worker) {
  // The check-in's timeout is zero, and the subscription is made under the check-in's name. Inside
  // the task, the ExitOnReturn guard is destroyed when the lambda returns, after Unsubscribe.
  auto state = checkin::StartWithTimeout(name, Duration(0));
  auto sub = ctx.ticker->Subscribe(state->Name());
  ctx.tasks.emplace_back([state, sub, worker = std::move(worker)] {
    checkin::ExitOnReturn exit(state);
    worker(*sub->C(), state);
    sub->Unsubscribe();
  });
}

// ConfigInit ends the process itself on fatal problems, so this step can only continue.
StepResult Configure(Context& ctx) {
  ConfigInit(ctx);
  return StepResult::kContinue;
}

// Needs the ticker that the configuration step installed. The two enable options reach the
// features as their String() forms.
StepResult InitFeatures(Context& ctx) {
  features::ProgramFeatureOptions o;
  o.enable_offhost = ctx.opts.enable_offhost.String();
  o.get_processlist_secs = static_cast<double>(ctx.opts.get_processlist_secs);
  o.enable_cloudwatch = ctx.opts.enable_cloudwatch.String();
  ctx.program_features = features::RegisterProgramFeatures(features::Default(), o);
  auto sub = ctx.ticker->Subscribe("FeatureSendLoop");
  ctx.tasks.emplace_back([sub, client = ctx.api, host = ctx.opts.host_id] {
    features::AgentsClient publisher(client);
    features::SendLoop(config::kAgentName, host, publisher, *sub->C());
    sub->Unsubscribe();
  });
  return StepResult::kContinue;
}

// The queue exists unless sampling is disabled without dynamic text. For example,
// disable_sampling=true with dyn_sample_text=false leaves it null, so the uploader and the
// processlist's sample output are skipped.
StepResult MakeSampleQueue(Context& ctx) {
  if (!ctx.opts.disable_sampling || ctx.opts.dyn_sample_text) {
    ctx.sample_queue = std::make_shared<Channel<api::QuerySample>>(kSampleQueueSize);
  }
  return StepResult::kContinue;
}

// The check-in loop works from the token and host id, not from the shared `api` client.
StepResult StartCheckinLoop(Context& ctx) {
  auto sub = ctx.ticker->Subscribe("SendLoop");
  ctx.tasks.emplace_back([sub, token = ctx.opts.api_token, host = ctx.opts.host_id] {
    checkin::SendLoop(token, host, *sub->C());
    sub->Unsubscribe();
  });
  return StepResult::kContinue;
}

// TryRecv takes the token the Context constructor left in the one-slot channel. The exit's Recv
// then waits until a token is back, and the sender receives that channel. When the token is
// already gone, ConnectToDB will never run, so its signal is fired here for the exit's last wait.
StepResult StartAggregatorSender(Context& ctx) {
  // The sender is running from now on. No token means a shutdown already
  // took it: nothing more starts.
  if (!ctx.send_to_aggr_exited->TryRecv()) {
    ctx.exited_connect_to_db->Fire();
    return StepResult::kPark;
  }
  aggregator::Settings settings;
  settings.aggr_uri = ctx.opts.aggr_uri.items();
  settings.aggr_bin_proto = ctx.opts.aggr_bin_proto;
  aggregator::DeliveryOptions delivery;
  delivery.checkin = AggregatorCheckins(checkin::Default());
  ctx.tasks.push_back(aggregator::StartSendToAggregator(settings, std::string(config::kAgentName),
                                                        ctx.aggregator_queue,
                                                        ctx.send_to_aggr_exited, delivery));
  return StepResult::kContinue;
}

// The throttle for database connection errors is registered before the sender that reports events
// starts.
StepResult StartEventSender(Context& ctx) {
  eventreporter::RegisterThrottle("Database Connection Error");
  StartReportingTask(
      ctx, "sendEvents",
      [events = ctx.events_queue, client = ctx.api, period = ctx.opts.event_resend_period](
          Channel<TimePoint>& ticks, std::shared_ptr<checkin::State>) {
        eventreporter::APIEventClient api(client);
        eventreporter::ReportEvents(api, *events, ticks, period);
      });
  return StepResult::kContinue;
}

StepResult StartSampleUploader(Context& ctx) {
  // Without a sample queue the token stays, so the exit does not wait.
  if (!ctx.sample_queue || !ctx.handle_samples_exited->TryRecv()) return StepResult::kContinue;
  const config::AgentOptions& o = ctx.opts;
  samples::UploadOptions options;
  samples::TextPolicy& policy = options.policy;
  policy.disable_sampling = o.disable_sampling;
  policy.disable_sampling_text = o.disable_sampling_text;
  // The policy points into the Context, which lives for the process, so the uploader sees the
  // switch that the signal handler flips and the loaded whitelist. can_sample is set only when the
  // chain has a pattern filter.
  policy.dyn_sample_text = &ctx.dyn_sample_text;
  policy.whitelist = &ctx.sample_text_whitelist;
  if (auto pattern = ctx.filter_chain.pattern) {
    policy.can_sample = [pattern](std::string_view text) { return pattern->CanSample(text); };
  }
  policy.restricted_to_comments = ctx.derived.restricted_to_comments;
  policy.any_comment = ctx.derived.any_comment;
  policy.comment_pattern = ctx.derived.comment_pattern;
  ctx.sample_uploader = std::make_unique<samples::Uploader>(
      samples::PostTo(*ctx.api), ctx.security_gateway.get(), std::move(options));
  // When the sending task ends it closes handle_samples_exited, which the exit's handleSamples
  // step waits on.
  ctx.tasks.emplace_back([&ctx] {
    auto done = std::make_shared<Signal>();
    samples::sendQuerySamplesToAPITask(checkin::Default(), *ctx.ticker,
                                       ctx.agent_features.query_samples.get(), *ctx.sample_queue,
                                       *ctx.sample_uploader, done);
    ctx.handle_samples_exited->Close();
  });
  return StepResult::kContinue;
}

// Blocks on the main thread until connected or until the exit's ticker step closes
// cancel_connect_to_db.
StepResult ConnectToDB(Context& ctx) {
  connect::AgentConnection setup;
  setup.host_id = ctx.opts.host_id;
  setup.fetch_config = ctx.opts.fetch_config;
  setup.credentials_file = ctx.derived.credentials_file;
  setup.bindings = sys::NormalizeBindingText(ctx.opts.binding);
  setup.sql_marker_comment = ctx.derived.sql_marker_comment;
  setup.client = ctx.api;
  setup.checkins = &checkin::Default();
  setup.db_connection = ctx.agent_features.db_connection.get();
  std::optional<connect::Connected> connected =
      connect::connectToDB(setup, ctx.cancel_connect_to_db.get());
  // Fired before the result is checked, so the exit's exitedConnectToDB wait ends in both
  // outcomes.
  ctx.exited_connect_to_db->Fire();
  // Cancelled: the exit is under way and nothing that needs the server
  // starts.
  if (!connected || !connected->db) return StepResult::kPark;
  ctx.db = std::move(connected->db);
  ctx.creds = std::move(connected->creds);
  // One pool of at most three open and three idle connections, shared by every collector.
  ctx.db->SetMaxOpenConns(3);
  ctx.db->SetMaxIdleConns(3);
  ctx.stop_statements =
      std::make_unique<collectors::StopStatements>(ctx.ticker, ctx.statement_canceller);
  return StepResult::kContinue;
}

// The missed-multiticks task uses a dry subscription under its check-in name and receives the
// ticker itself. API traffic uses the common reporting shape.
StepResult StartSelfMetrics(Context& ctx) {
  const std::string missed(selfmetrics::kMissedMultiticksTask);
  auto state = checkin::StartWithTimeout(missed, Duration(0));
  auto dry = ctx.ticker->DrySubscribe(state->Name());
  ctx.tasks.emplace_back(
      [state, dry, queue = ctx.aggregator_queue, ticker = ctx.ticker, host = ctx.opts.host_id] {
        checkin::ExitOnReturn exit(state);
        selfmetrics::GetMissedMultiticks(*queue, host, config::kAgentName, {ticker});
        dry->Unsubscribe();
      });
  StartReportingTask(ctx, std::string(selfmetrics::kApiTrafficTask),
                     [queue = ctx.aggregator_queue, host = ctx.opts.host_id](
                         Channel<TimePoint>& ticks, std::shared_ptr<checkin::State> s) {
                       selfmetrics::GetApiTraffic(*queue, host, config::kAgentName, ticks, s);
                     });
  return StepResult::kContinue;
}

// Drains variables_queue. The queue exists from construction, and the variables collector started
// later fills it.
StepResult StartVariablesUploader(Context& ctx) {
  ctx.tasks.emplace_back([&ctx] {
    collectors::SendVarsToAPITask(*ctx.variables_queue, collectors::ReportVarsWith(ctx.api),
                                  ctx.opts.host_id, *ctx.ticker, checkin::Default(),
                                  collectors::DefaultVarsUploads());
  });
  return StepResult::kContinue;
}

// Keeps its row in the table and starts nothing.
StepResult StartCloudWatch(Context&) {
  // MonitorCloudWatch arrives with the AWS subsystem (unless
  // enable-cloudwatch is "false").
  return StepResult::kContinue;
}

StepResult StartQueryTags(Context& ctx) {
  // Only with enable-query-tags. If the processor cannot be made, the step warns and continues,
  // leaving tag_queue null, so the processlist gets no tag output.
  if (!ctx.opts.enable_query_tags) return StepResult::kContinue;
  querytags::TagProcessorOptions o;
  o.agent_name = std::string(config::kAgentName);
  o.host_id = ctx.opts.host_id;
  o.max_tag_slots = ctx.opts.max_tag_slots;
  o.dry_run = ctx.opts.dry_run;
  o.client = ctx.api;
  o.reporter = std::make_shared<querytags::ResultLogger>();
  o.samples = ctx.aggregator_queue.get();
  auto processor = querytags::TagProcessor::New(std::move(o));
  if (!processor.ok()) {
    // Tags are an extra: the agent goes on without them.
    log::Warnln("Query Tags disabled: max-tag-slots:", processor.error().message());
    return StepResult::kContinue;
  }
  ctx.tag_processor = std::move(processor).value();
  ctx.tag_queue = std::make_shared<queries::TagQueue>(queries::kTagQueueSize);
  StartReportingTask(ctx, "ProcessTags",
                     [&ctx](Channel<TimePoint>& ticks, std::shared_ptr<checkin::State> state) {
                       ctx.tag_processor->Run(*ctx.tag_queue, ticks, std::move(state));
                     });
  log::Println("Query Tags enabled");
  return StepResult::kContinue;
}

// Queue sizes are passed as int. Unsubscribing is handed to the digest queue as its callback.
StepResult StartDigestQueue(Context& ctx) {
  auto sub = ctx.ticker->Subscribe("DigestQueue");
  ctx.digest_queue = queries::NewDigestQueue(
      static_cast<int>(kDigestQueueSize), ctx.opts.max_query_slots,
      static_cast<int>(ctx.opts.query_obfuscation), queries::QueriesServiceOf(ctx.api), sub->C(),
      [sub] { sub->Unsubscribe(); });
  return StepResult::kContinue;
}

StepResult StartQueryMetrics(Context& ctx) {
  // Skipped when enable-offhost reads "false".
  if (ctx.opts.enable_offhost.String() == "false") return StepResult::kContinue;
  queries::QueryMetricsEnv env;
  env.creds = ctx.creds;
  env.marker = ctx.derived.sql_marker_comment;
  env.host_id = ctx.opts.host_id;
  env.samples = ctx.aggregator_queue.get();
  env.query_slots = static_cast<int>(ctx.opts.max_query_slots);
  env.canceller = ctx.statement_canceller;
  env.feature = ctx.program_features.query_metrics.get();
  ctx.tasks.emplace_back([&ctx, env = std::move(env)] {
    queries::GetQueryMetricsTask(env, checkin::Default(), *ctx.ticker, *ctx.digest_queue,
                                 [&ctx](const Status& why) {
                                   // A stop during the exit is ignored. Otherwise SelfInterrupt
                                   // starts the orderly exit.
                                   if (ctx.Stopping()) return;
                                   // Per-query statistics are the agent's main
                                   // job: without them it stops in order and
                                   // its supervisor starts it afresh.
                                   log::Warnln("GetQueryMetrics() exited unexpectedly; quitting:",
                                               why.ok() ? std::string("ok") : why.message());
                                   runtime::signals::SelfInterrupt();
                                 });
  });
  return StepResult::kContinue;
}

// The raw pool pointer stays valid because the Context owns the pool for the life of the process.
collectors::Env CollectorEnv(Context& ctx) {
  collectors::Env env;
  env.db = ctx.db.get();
  env.samples = ctx.aggregator_queue.get();
  env.host_id = ctx.opts.host_id;
  env.marker = ctx.derived.sql_marker_comment;
  env.canceller = ctx.statement_canceller;
  return env;
}

// Each collector gets its own task, a copy of env, and the default check-in registry and ticker by
// reference.
StepResult StartCollectors(Context& ctx) {
  // Tasks hold the Context by reference: it lives until the process ends.
  const collectors::Env env = CollectorEnv(ctx);
  auto start = [&ctx](std::function<void()> task) { ctx.tasks.emplace_back(std::move(task)); };
  checkin::Registry& reg = checkin::Default();
  runtime::polytick::Ticker& ticker = *ctx.ticker;
  start([env, &ctx, &reg, &ticker] {
    // A server restart takes the agent down in order; whoever runs it
    // (a supervisor, systemd) starts it again against the new server.
    collectors::getVarsTask(env, reg, ticker, *ctx.variables_queue, *ctx.events_queue,
                            static_cast<int>(ctx.opts.get_vars_secs),
                            collectors::DefaultVarsStore(),
                            [] { runtime::signals::SelfInterrupt(); });
  });
  start([env, &reg, &ticker] { collectors::getOsSysInfoTask(env, reg, ticker); });
  start([env, &ctx, &reg, &ticker] {
    collectors::getOsPerformanceCountersTask(env, reg, ticker, collectors::DefaultVarsStore(),
                                             ctx.counter_names);
  });
  start([env, &reg, &ticker] { collectors::getWaitCategoriesTask(env, reg, ticker); });
  start([env, &reg, &ticker] { collectors::getIoPendingTask(env, reg, ticker); });
  start([env, &reg, &ticker] { collectors::getBufferDescriptorsTask(env, reg, ticker); });
  start([env, &reg, &ticker] { collectors::getDatabaseMetricsTask(env, reg, ticker); });
  return StepResult::kContinue;
}

// The last step; RunStartup returns after it. Samples and filters are attached only when a sample
// queue exists. tags is null without query tags.
StepResult StartProcesslist(Context& ctx) {
  collectors::ProcesslistOptions options;
  options.period = ctx.opts.get_processlist_secs;
  options.max_sample_length = ctx.derived.max_sample_length;
  options.max_important_sample_length = ctx.derived.max_important_sample_length;
  collectors::ProcesslistOutputs outputs;
  outputs.digests = ctx.digest_queue.get();
  if (ctx.sample_queue) {
    outputs.samples = ctx.sample_queue.get();
    outputs.filters = ctx.filter_chain.chain.get();
  }
  outputs.tags = ctx.tag_queue.get();
  outputs.events = std::make_shared<collectors::EventQueueClient>(*ctx.events_queue);
  ctx.tasks.emplace_back([env = CollectorEnv(ctx), &ctx, options, outputs] {
    collectors::getProcesslistTask(env, checkin::Default(), *ctx.ticker,
                                   ctx.program_features.db_processlist.get(), options, outputs);
  });
  return StepResult::kContinue;
}

}  // namespace

// Leaves one token in each one-slot channel, meaning that task is not running. Both fresh channels
// have room, so the TrySend results are ignored.
Context::Context()
    : send_to_aggr_exited(std::make_shared<aggregator::ExitSignal>(1)),
      handle_samples_exited(std::make_shared<Channel<int>>(1)) {
  (void)send_to_aggr_exited->TrySend(1);
  (void)handle_samples_exited->TrySend(1);
}

// SetTicker and StopTicker are serialised by stop_mu_. If StopTicker ran first (stopping_ set, no
// ticker yet), the ticker installed now is stopped here. If SetTicker runs first, StopTicker finds
// it and stops it.
void Context::SetTicker(std::shared_ptr<runtime::polytick::Ticker> t) {
  std::lock_guard<std::mutex> lk(stop_mu_);
  ticker = std::move(t);
  if (stopping_ && ticker) ticker->Stop();
}

bool Context::Stopping() const {
  std::lock_guard<std::mutex> lk(stop_mu_);
  return stopping_;
}

// The flag and the ticker are read under the lock. request_stop and Stop run outside it. The
// answer is null when no ticker was installed yet.
std::shared_ptr<runtime::polytick::Ticker> Context::StopTicker() {
  std::shared_ptr<runtime::polytick::Ticker> t;
  {
    std::lock_guard<std::mutex> lk(stop_mu_);
    stopping_ = true;
    t = ticker;
  }
  api_stop.request_stop();
  if (t) t->Stop();
  return t;
}

const std::vector<Step>& StartupSteps() {
  // Built once as a function-local static. The order is the start-up's dependency order.
  static const std::vector<Step> steps = {
      {"configuration", Configure},
      {"features", InitFeatures},
      {"sample queue", MakeSampleQueue},
      {"check-in loop", StartCheckinLoop},
      {"aggregator sender", StartAggregatorSender},
      {"event sender", StartEventSender},
      {"sample uploader", StartSampleUploader},
      {"database connection", ConnectToDB},
      {"self-metrics", StartSelfMetrics},
      {"variables uploader", StartVariablesUploader},
      {"CloudWatch", StartCloudWatch},
      {"query tags", StartQueryTags},
      {"digest queue", StartDigestQueue},
      {"query metrics", StartQueryMetrics},
      {"collectors", StartCollectors},
      {"processlist", StartProcesslist},
  };
  return steps;
}

const std::vector<ExitStep>& ExitSteps() {
  static const std::vector<ExitStep> steps = {
      {"ticker",
       [](Context& ctx) {
         auto ticker = ctx.StopTicker();
         // Closing the cancel channel releases a ConnectToDB that is still blocked.
         ctx.cancel_connect_to_db->Close();
         // Every periodic task leaves when its tick queue closes.
         if (ticker) ticker->FinishCh()->Wait();
         if (ctx.digest_queue) ctx.digest_queue->Close();
         if (ctx.sample_queue) ctx.sample_queue->Close();
       }},
      {"handleSamples", [](Context& ctx) { (void)ctx.handle_samples_exited->Recv(); }},
      {"sendToAggrExited",
       [](Context& ctx) {
         ctx.aggregator_queue->Close();  // the sender flushes and ends
         (void)ctx.send_to_aggr_exited->Recv();
       }},
      {"exitedConnectToDB", [](Context& ctx) { ctx.exited_connect_to_db->Wait(); }},
  };
  return steps;
}

bool RunExit(Context& ctx, runtime::ProgressSlot& progress) {
  // Each label is set before its wait, so the progress slot names the step that is running.
  // RunExit always answers true.
  for (const auto& step : ExitSteps()) {
    if (!step.label.empty()) progress.Set(step.label);
    step.run(ctx);
  }
  return true;
}

// Runs on the calling thread. After a park or the last step it returns, and main then waits
// forever.
void RunStartup(Context& ctx, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    // A signal during start-up: the exit is under way, start nothing more
    // and let it find the connection step over.
    if (ctx.Stopping()) {
      // Fires exited_connect_to_db because ConnectToDB may never run, and the exit's last step
      // waits on it.
      ctx.exited_connect_to_db->Fire();
      return;
    }
    log::Debugf("start-up: {}", step.name);
    // A parked step ends start-up; no later step runs.
    if (step.run(ctx) == StepResult::kPark) return;
  }
}

}  // namespace zv::agent

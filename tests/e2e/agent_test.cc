// The agent binary against mssql-sim, api-stub and aggr-sink: start-up, the
// API calls it makes, the metrics it sends every second, its shutdown on
// each signal (also with no server to talk to, and after a server restart),
// its exit statuses, the process lock and the dynamic sample-text signals.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace zv::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Upper bound on how long a signalled agent may take to exit; the undelivered-event case allows
// 500 ms more.
constexpr auto kBound = 5500ms;

// Each test runs in a fresh temporary directory that holds every helper's output, recordings and
// sockets; the helper processes and agents are owned here and released in TearDown, agents first.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "zv-e2e-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place and returns that same buffer, so dir_ is the
    // created directory's path.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    agents_.clear();
    sink_.reset();
    stub_.reset();
    sim_.reset();
    // A failed test keeps its directory, so the logs and recordings it used remain for inspection.
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  // Starts api-stub with an optional scenario; returns its base URI. As a
  // security gateway too, it also answers the gateway's requests.
  std::string StartStub(const std::string& scenario = "", bool security_gateway = false) {
    // Port 0 lets the system pick a free port; the stub writes the one it got to api.port and
    // records each request to api.jsonl.
    std::vector<std::string> argv = {ZV_API_STUB_BINARY, "--listen",          "127.0.0.1:0",
                                     "--record",         dir_ + "/api.jsonl", "--port-file",
                                     dir_ + "/api.port"};
    if (security_gateway) argv.push_back("--security-gateway");
    if (!scenario.empty()) {
      std::ofstream(dir_ + "/scenario.json") << scenario;
      argv.insert(argv.end(), {"--scenario", dir_ + "/scenario.json"});
    }
    stub_ = std::make_unique<Process>(argv, std::vector<std::string>{}, dir_ + "/api.out",
                                      dir_ + "/api.err");
    // The newline marks a completely written port, so a partly written file is not read as the
    // port.
    EXPECT_TRUE(
        WaitFor([&] { return Slurp(dir_ + "/api.port").find('\n') != std::string::npos; }, 10s));
    std::string port = Slurp(dir_ + "/api.port");
    api_uri_ = "http://127.0.0.1:" + port.substr(0, port.find('\n')) + "/api";
    return api_uri_;
  }

  void StartSink() {
    sink_ = std::make_unique<Process>(
        std::vector<std::string>{ZV_AGGR_SINK_BINARY, "--unix", dir_ + "/aggr.sock", "--out",
                                 dir_ + "/sink.jsonl"},
        std::vector<std::string>{}, dir_ + "/sink.out", dir_ + "/sink.err");
    // The sink is ready once its Unix socket file exists.
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_ + "/aggr.sock"); }, 10s));
  }

  // Starts mssql-sim on a free port with the built-in scenario, with the
  // members of the JSON object `patch` in place of its own, and points the
  // credentials file at it.
  void StartSim(const std::string& patch = "") {
    std::vector<std::string> argv = {ZV_MSSQL_SIM_BINARY, "--listen", "127.0.0.1:0"};
    if (!patch.empty()) {
      // With a patch, the simulator prints its own default scenario and each top-level member of
      // the patch replaces the member of that name whole: a "faults" array replaces the default
      // faults rather than being merged into them.
      Process print({ZV_MSSQL_SIM_BINARY, "--print-default-scenario"}, {}, dir_ + "/default.json",
                    dir_ + "/default.err");
      ASSERT_EQ(print.Wait(10s), 0);
      auto scenario = nlohmann::json::parse(Slurp(dir_ + "/default.json"));
      const auto changes = nlohmann::json::parse(patch);
      for (const auto& [key, value] : changes.items()) scenario[key] = value;
      std::ofstream(dir_ + "/sim.json") << scenario.dump();
      argv.insert(argv.end(), {"--scenario", dir_ + "/sim.json"});
    }
    sim_ = std::make_unique<Process>(argv, std::vector<std::string>{}, dir_ + "/sim.out",
                                     dir_ + "/sim.err");
    const std::string prefix = "listening on 127.0.0.1:";
    // The simulator announces its chosen port on its first output line, after the listening
    // prefix.
    ASSERT_TRUE(
        WaitFor([&] { return Slurp(dir_ + "/sim.out").find('\n') != std::string::npos; }, 10s));
    std::string out = Slurp(dir_ + "/sim.out");
    size_t at = out.find(prefix);
    ASSERT_NE(at, std::string::npos) << out;
    std::string port = out.substr(at + prefix.size());
    // The port ends at the first newline after the prefix and goes into the credentials file the
    // agent reads.
    WriteCreds(port.substr(0, port.find('\n')));
  }
  void WriteCreds(const std::string& port) {
    // The port is written as a JSON string; the other connection values are the same for every
    // test.
    std::ofstream(dir_ + "/creds.json")
        << R"({"host": "127.0.0.1", "port": ")" << port << R"(", "user": "zvmon", "pass": "e2e"})";
  }

  // The sink's observations: the names seen in each second.
  std::map<int64_t, std::multiset<std::string>> SinkSeconds() {
    std::map<int64_t, std::multiset<std::string>> out;
    std::istringstream in(Slurp(dir_ + "/sink.jsonl"));
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions turns a half-written last line into a discarded value instead
      // of failing the test.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.contains("ts")) continue;  // a line still being written
      // A multiset keeps duplicates, so a name sent twice in one second is counted twice.
      out[j["ts"].get<int64_t>()].insert(j["name"].get<std::string>());
    }
    return out;
  }

  // The options every agent run gets; `extra` come after them.
  std::vector<std::string> AgentArgs(const std::vector<std::string>& extra,
                                     const std::string& name = "agent") {
    // The defaults come first and `extra` after them, so a case such as "--host-id=0" follows the
    // default "--host-id=7" on the command line; log and output paths include `name`, which keeps
    // several agents of one test apart.
    std::vector<std::string> argv = {ZV_AGENT_BINARY,
                                     "--config-file=",
                                     "--host-id=7",
                                     "--api-token=e2e-token",
                                     "--api-uri=" + api_uri_,
                                     "--aggr-uri=" + dir_ + "/aggr.sock",
                                     "--log-dir=" + dir_ + "/" + name + "-log",
                                     "--lock-dir=" + dir_ + "/lock",
                                     "--credentials-file=" + dir_ + "/creds.json"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  Process& StartAgent(const std::vector<std::string>& extra = {}, std::vector<std::string> env = {},
                      const std::string& name = "agent") {
    // Agents are held behind unique_ptr, so the returned reference stays valid when later agents
    // make the vector grow.
    agents_.push_back(std::make_unique<Process>(AgentArgs(extra, name), std::move(env),
                                                dir_ + "/" + name + ".out",
                                                dir_ + "/" + name + ".err"));
    return *agents_.back();
  }

  std::string Log(const std::string& name = "agent") {
    // The log file name carries the host id 7 given in AgentArgs.
    return Slurp(dir_ + "/" + name + "-log/zv-mssql-metrics_7.log");
  }
  std::string Requests() { return Slurp(dir_ + "/api.jsonl"); }
  // The recorded requests to `path` (and `method`), parsed.
  std::vector<nlohmann::json> RequestsTo(const std::string& method, const std::string& path) {
    std::vector<nlohmann::json> out;
    std::istringstream in(Requests());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      // value() with a default lets lines without a method or path fall through instead of
      // throwing.
      if (j.value("method", "") == method && j.value("path", "") == path) out.push_back(j);
    }
    return out;
  }

  // Whether the agent has finished its start-up as the API sees it.
  bool StartedUp(int count = 1) {
    std::string r = Requests();
    size_t n = 0;
    // Each search starts one past the previous hit, so every occurrence counts; count is raised
    // when two agents share one stub's recording.
    for (size_t p = r.find("Agent Startup"); p != std::string::npos;
         p = r.find("Agent Startup", p + 1)) {
      ++n;
    }
    return n >= static_cast<size_t>(count);
  }

  // Sends `sig` and returns the exit status and how long the exit took.
  std::pair<std::optional<int>, std::chrono::milliseconds> Stop(Process& p, int sig) {
    auto start = std::chrono::steady_clock::now();
    p.Signal(sig);
    // The status is empty when the process has not exited within 15 seconds, which fails any
    // comparison with 0.
    auto status = p.Wait(15s);
    return {status, std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)};
  }

  std::string dir_, api_uri_;
  std::unique_ptr<Process> stub_, sink_, sim_;
  std::vector<std::unique_ptr<Process>> agents_;
};

TEST_F(AgentTest, RunsReportsAndStopsCleanlyOnEachSignal) {
  struct Case {
    int sig;
    const char* description;
  };
  const Case cases[] = {{SIGTERM, "terminated"}, {SIGHUP, "hangup"}, {SIGINT, "interrupt"}};
  // Each signal gets a whole new stack of simulator, stub, sink and agent, and the end of the loop
  // removes the files the readiness checks look at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    StartSim();
    StartStub();
    StartSink();
    Process& agent = StartAgent();
    ASSERT_TRUE(WaitFor([&] { return StartedUp(); }, 15s)) << Log();
    // Every collector's metrics arrive once a second, one sample each.
    const char* per_collector[] = {"mssql.waiting_tasks.count", "mssql.io_pending.count",
                                   "mssql.status.scheduler_count"};
    // True only when the second holds a buffer-descriptor, a database and a performance-counter
    // metric.
    auto families = [](const std::multiset<std::string>& names) {
      bool buffer = false, dbs = false, counters = false;
      for (const auto& n : names) {
        buffer |= n.starts_with("mssql.buffer_descriptors.");
        dbs |= n.starts_with("host.dbs.");
        counters |= n.starts_with("mssql.perf_counters.");
      }
      return buffer && dbs && counters;
    };
    // The counters wait for the first server variables: from the first
    // second that has every collector, each later second has them too.
    auto full_seconds = [&] {
      auto seconds = SinkSeconds();
      // The last recorded second may still be receiving metrics, so it is left out.
      if (!seconds.empty()) seconds.erase(std::prev(seconds.end()));  // may be on its way
      // Leading seconds from before all three families arrived are dropped, so the checks start at
      // the first full second.
      while (!seconds.empty() && !families(seconds.begin()->second)) {
        seconds.erase(seconds.begin());
      }
      return seconds;
    };
    ASSERT_TRUE(WaitFor([&] { return full_seconds().size() >= 4; }, 20s)) << Log();
    {
      // Never two samples of a collector in one second. A loaded machine
      // (sanitizer builds next to other jobs) may make the ticker drop one
      // tick of a busy collector; more than one gap is a fault.
      auto seconds = full_seconds();
      // Starting one before the first second makes the first consecutiveness check hold.
      int64_t previous = seconds.begin()->first - 1;
      int gaps = 0;
      for (const auto& [ts, names] : seconds) {
        SCOPED_TRACE(ts);
        EXPECT_EQ(ts, previous + 1);
        previous = ts;
        // A second counts as a gap if it lacks a family or any per-collector metric; a metric
        // present twice fails at once.
        bool gap = !families(names);
        for (const char* name : per_collector) {
          EXPECT_LE(names.count(name), 1u) << name;
          gap |= names.count(name) == 0;
        }
        gaps += gap ? 1 : 0;
      }
      EXPECT_LE(gaps, 1) << "of " << seconds.size() << " seconds";
    }
    const std::string r = Requests();
    EXPECT_THAT(r,
                HasSubstr("\"GET\",\"path\":\"/api/v2/hosts/7/agents/zv-mssql-metrics/config\""));
    EXPECT_THAT(r, HasSubstr("/api/v2/hosts/7/agents/zv-mssql-metrics/config/current"));
    EXPECT_THAT(r, HasSubstr("/api/v2/hosts/7/agents/zv-mssql-metrics/checkin"));
    EXPECT_THAT(r, HasSubstr(R"("name":"sendEvents")"));
    EXPECT_THAT(r, HasSubstr(R"("name":"connectToDB","status":"ExitedOK")"));

    // Taken before the signal: at 1700000123.4 s the cast truncates to 1700000123, so last_full is
    // 1700000122, a second that was complete before the stop.
    const auto before = std::chrono::system_clock::now();
    auto [status, took] = Stop(agent, c.sig);
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, kBound);
    // The sender flushed on its way out: the second before the signal is
    // at the sink.
    const int64_t last_full =
        std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count() - 1;
    EXPECT_EQ(SinkSeconds()[last_full].count("mssql.waiting_tasks.count"), 1u);
    // The last log line must end with the version, the description of this case's signal and the
    // "[event:sent] [extra:clean]" markers.
    EXPECT_THAT(LastLine(Log()),
                EndsWith(std::string("zv-mssql-metrics version 1.8.284 exiting on ") +
                         c.description + " [event:sent] [extra:clean]"));
    EXPECT_THAT(Requests(), HasSubstr("Agent Shutdown"));
    EXPECT_EQ(Slurp(dir_ + "/agent.err"), "");  // stderr went to the log

    // Releasing the processes and removing the port file, sim.out, the recordings and the log
    // makes the next iteration's waits and counts see only its own run: a leftover api.port would
    // pass the port wait at once.
    agents_.clear();
    sink_.reset();
    stub_.reset();
    sim_.reset();
    std::filesystem::remove(dir_ + "/sim.out");
    std::filesystem::remove(dir_ + "/api.jsonl");
    std::filesystem::remove(dir_ + "/api.port");
    std::filesystem::remove(dir_ + "/sink.jsonl");
    std::filesystem::remove_all(dir_ + "/agent-log");
  }
}

TEST_F(AgentTest, UndeliveredShutdownEventDoesNotHoldTheExit) {
  // The start-up event is answered at once, every later event only after
  // 10 seconds.
  StartStub(R"({"rules": [
      {"path": "/api/v2/events", "status": 200, "times": 1},
      {"path": "/api/v2/events", "delay_ms": 10000}]})");
  StartSink();
  Process& agent = StartAgent();
  ASSERT_TRUE(WaitFor([&] { return StartedUp(); }, 15s)) << Log();
  auto [status, took] = Stop(agent, SIGTERM);
  EXPECT_EQ(status, 0);
  // The exit may take up to 500 ms more than kBound, and the log marks the shutdown event with
  // [event:timeout] instead of [event:sent].
  EXPECT_LT(took, kBound + 500ms);
  EXPECT_THAT(LastLine(Log()), EndsWith("exiting on terminated [event:timeout] [extra:clean]"));
}

TEST_F(AgentTest, StopsCleanlyWithNoServerToTalkTo) {
  // A port nobody listens on: the connection step keeps retrying.
  WriteCreds("1");
  StartStub();
  StartSink();
  Process& agent = StartAgent();
  ASSERT_TRUE(WaitFor([&] { return StartedUp(); }, 15s)) << Log();
  // Stopping only after the agent has reported connectToDB means the signal arrives while the
  // connection step is retrying.
  ASSERT_TRUE(WaitFor([&] { return Requests().find("connectToDB") != std::string::npos; }, 15s));
  auto [status, took] = Stop(agent, SIGTERM);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, kBound);
  EXPECT_THAT(LastLine(Log()), EndsWith("exiting on terminated [event:sent] [extra:clean]"));
}

TEST_F(AgentTest, ServerRestartTakesTheAgentDownInOrder) {
  StartSim(R"({"faults": [{"kind": "restart", "at": 8, "down_for": 1}]})");
  StartStub();
  StartSink();
  Process& agent = StartAgent();
  ASSERT_TRUE(WaitFor([&] { return StartedUp(); }, 15s)) << Log();
  // The test expects the agent to exit on its own within 30 seconds of start-up under the
  // simulator's restart fault, with status 0 and a log that names the exit as on interrupt.
  EXPECT_EQ(agent.Wait(30s), 0) << Log();
  EXPECT_THAT(LastLine(Log()), EndsWith("exiting on interrupt [event:sent] [extra:clean]"));
  EXPECT_THAT(Requests(), HasSubstr("Database Server Restart"));
}

// Decodes standard base64 by collecting 6 bits per alphabet character and emitting a byte whenever
// 8 are held; characters outside the alphabet, such as '=' padding, are skipped. For "TWE=", T
// (19) and W (22) give 12 bits and the byte 0x4D 'M', E (4) brings 10 bits and the byte 0x61 'a',
// so the result is "Ma".
std::string DecodeBase64(const std::string& in) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    size_t v = kAlphabet.find(c);
    if (v == std::string::npos) continue;  // padding
    // acc is unsigned, so bits shifted off its top wrap away; only its low bits are ever read.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

TEST_F(AgentTest, ProcesslistAndSamples) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool gateway;
    enum { kTextAndPlan, kNeither, kGateway } expect;
  };
  // kTextAndPlan expects a base64 text and a ShowPlanXML plan in each query sample, kNeither
  // neither of them, and kGateway a text starting "ZVSG:" with no plan.
  const Case cases[] = {
      {"default", {}, false, Case::kTextAndPlan},
      {"disable-sampling-text", {"--disable-sampling-text=true"}, false, Case::kNeither},
      {"security gateway", {}, true, Case::kGateway},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Per-case names keep each case's agent log and output apart, since the cleanup below does not
    // remove them.
    const std::string name = "plist" + std::to_string(n++);
    StartSim();
    StartStub("", c.gateway);
    StartSink();
    std::vector<std::string> args = c.args;
    if (c.gateway) args.push_back("--security-gateway=" + api_uri_.substr(0, api_uri_.size() - 4));
    Process& agent = StartAgent(args, {}, name);
    auto seconds_with_rows = [&] {
      int rows = 0;
      for (const auto& [ts, names] : SinkSeconds()) {
        rows += names.count("mssql.processlist.rows.total.count") > 0 ? 1 : 0;
      }
      return rows;
    };
    ASSERT_TRUE(WaitFor(
        [&] {
          // The case waits for at least two sample uploads and three seconds with processlist rows
          // before stopping the agent.
          return RequestsTo("POST", "/api/v2/queries/samples").size() >= 2 &&
                 seconds_with_rows() >= 3;
        },
        20s))
        << Log(name);
    EXPECT_EQ(Stop(agent, SIGTERM).first, 0);

    // Processlist rows every second once it runs.
    auto seconds = SinkSeconds();
    int with_rows = 0;
    for (const auto& [ts, names] : seconds) {
      // with_rows sums raw counts, while the check below fails any second that holds the metric
      // twice.
      with_rows += static_cast<int>(names.count("mssql.processlist.rows.total.count"));
      EXPECT_LE(names.count("mssql.processlist.rows.total.count"), 1u) << ts;
    }
    EXPECT_GE(with_rows, 3);

    size_t samples = 0;
    for (const auto& post : RequestsTo("POST", "/api/v2/queries/samples")) {
      for (const auto& sample : post["body"]) {
        ++samples;
        // An absent or non-string key reads as empty, so kNeither passes whether the key is
        // missing, null or an empty string.
        auto text_of = [&sample](const char* key) {
          return sample.contains(key) && sample[key].is_string() ? sample[key].get<std::string>()
                                                                 : std::string();
        };
        // The text arrives base64-encoded and is decoded before the checks; the plan is compared
        // as sent.
        const std::string text = DecodeBase64(text_of("text"));
        const std::string plan = text_of("plan");
        SCOPED_TRACE(text);
        EXPECT_THAT(text, Not(HasSubstr("zvopts")));  // never the agent's own statements
        switch (c.expect) {
          case Case::kTextAndPlan:
            EXPECT_FALSE(text.empty());
            EXPECT_FALSE(text.starts_with("(@"));
            EXPECT_THAT(plan, ::testing::StartsWith("<ShowPlanXML"));
            break;
          case Case::kNeither:
            EXPECT_EQ(text, "");
            EXPECT_EQ(plan, "");
            break;
          case Case::kGateway:
            EXPECT_THAT(text, ::testing::StartsWith("ZVSG:"));
            EXPECT_EQ(plan, "");  // the plan went to the gateway
            break;
        }
      }
    }
    EXPECT_GT(samples, 0u);
    if (c.gateway) {
      // As a gateway the stub also records uploads to the gateway's own samples path.
      EXPECT_FALSE(RequestsTo("POST", "/v1/queries/samples").empty());
    }

    agents_.clear();
    sink_.reset();
    stub_.reset();
    sim_.reset();
    for (const char* f : {"sim.out", "api.jsonl", "api.port", "sink.jsonl"}) {
      std::filesystem::remove(dir_ + "/" + f);
    }
  }
}

// One statement family in the plan cache, executed three times per poll at
// 100 µs each: per-query throughput and time every second after the first,
// under the identifier zv-digest gives its text, whose digest reaches the
// API once.
TEST_F(AgentTest, QueryStatisticsFromThePlanCache) {
  const std::string statement = "SELECT OrderID FROM dbo.Orders WHERE id = @P1";
  // The plan cache holds the statement behind the prefix "(@P1 int))", while the digest tool is
  // given the bare statement.
  StartSim(R"({"plan_cache": [{"text": "(@P1 int))" + statement +
           R"(", "executions_per_poll": 3, "worker_time_us": 100}]})");
  StartStub();
  StartSink();
  Process digest({ZV_DIGEST_BINARY, statement}, {}, dir_ + "/digest.out", dir_ + "/digest.err");
  ASSERT_EQ(digest.Wait(10s), 0);
  const std::string line = Slurp(dir_ + "/digest.out");
  // The identifier is the first 16 characters of the tool's output line.
  const std::string hex_id = line.substr(0, 16);
  // The digest is the text between the first tab found from index 17 on and the tab after it; with
  // a tab right after the 16-character id this is the third tab-separated field.
  const std::string digest_text = line.substr(
      line.find('\t', 17) + 1, line.find('\t', line.find('\t', 17) + 1) - line.find('\t', 17) - 1);
  const std::string prefix = "host.queries.q." + hex_id;

  Process& agent = StartAgent({"--enable-offhost=query-cache"});
  auto totals = [&] {
    std::vector<int64_t> out;
    for (const auto& [ts, names] : SinkSeconds()) {
      if (names.count("host.totals.queries.tput") > 0) out.push_back(ts);
    }
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return totals().size() >= 5; }, 20s)) << Log();
  EXPECT_EQ(Stop(agent, SIGTERM).first, 0);

  // Values by second and name.
  std::map<int64_t, std::map<std::string, double>> values;
  std::istringstream in(Slurp(dir_ + "/sink.jsonl"));
  for (std::string l; std::getline(in, l);) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    // Values that are not numbers, such as the null a non-finite value becomes, are skipped.
    if (j.is_discarded() || !j["value"].is_number()) continue;
    values[j["ts"].get<int64_t>()][j["name"].get<std::string>()] = j["value"].get<double>();
  }
  bool first = true;
  for (int64_t ts : totals()) {
    SCOPED_TRACE(ts);
    auto& v = values[ts];
    if (first) {
      // The first poll only sets the baselines.
      EXPECT_EQ(v["host.totals.queries.tput"], 0);
      // In the first second the per-query metric is absent, not 0.
      EXPECT_EQ(v.count(prefix + ".tput"), 0u);
      first = false;
      continue;
    }
    // 3 executions per poll at 100 µs each give tput 3 and time_us 3 × 100 = 300.
    EXPECT_EQ(v[prefix + ".tput"], 3);
    EXPECT_EQ(v[prefix + ".time_us"], 300);
    for (const auto& [name, value] : v) EXPECT_GE(value, 0) << name;
  }

  // The digest went to the API once, the identifier as a decimal string.
  const std::string decimal_id = std::to_string(std::stoull(hex_id, nullptr, 16));
  int uploads = 0;
  for (const auto& put : RequestsTo("PUT", "/api/v2/queries")) {
    for (const auto& q : put["body"]) {
      // value("id", "") matches only identifiers sent as strings of decimal digits.
      if (q.value("id", "") != decimal_id) continue;
      ++uploads;
      EXPECT_EQ(q.value("digest", ""), digest_text);
    }
  }
  EXPECT_EQ(uploads, 1);
}

// The API refuses PUT /queries for a while as new families keep arriving:
// afterwards every identifier the aggregator saw has had its digest
// uploaded.
TEST_F(AgentTest, DigestsOfEveryFamilyReachTheApiAfterAnOutage) {
  // The stub answers the first kRefused PUTs to /api/v2/queries with status 500.
  constexpr int kRefused = 8;  // one upload a second: about 8 s of outage
  StartSim(R"({"plan_cache_extras": {"adhoc": {"families_per_second": 2, "active_for": 3,
                                               "cached_for": 30}}})");
  StartStub(R"({"rules": [{"path": "/api/v2/queries", "method": "PUT", "status": 500, "times": )" +
            std::to_string(kRefused) + "}]}");
  StartSink();
  Process& agent = StartAgent({"--enable-offhost=query-cache"});
  // The identifiers seen at the aggregator up to a second, and those whose
  // digests an accepted upload carried.
  auto seen_until = [&](int64_t last_ts) {
    std::set<std::string> seen;
    for (const auto& [ts, names] : SinkSeconds()) {
      // SinkSeconds is ordered by second, so the walk stops at the first one past last_ts.
      if (ts > last_ts) break;
      for (const auto& name : names) {
        const std::string prefix = "host.queries.q.";
        // The 16 characters after the prefix are the hex identifier.
        if (name.starts_with(prefix)) seen.insert(name.substr(prefix.size(), 16));
      }
    }
    return seen;
  };
  auto uploaded = [&] {
    std::set<std::string> ids;
    const auto puts = RequestsTo("PUT", "/api/v2/queries");
    // The first kRefused PUTs were refused, so only later ones count as accepted uploads.
    for (size_t i = kRefused; i < puts.size(); ++i) {
      for (const auto& q : puts[i]["body"]) {
        if (q.value("digest", "").empty()) continue;  // a tag upload
        // The decimal id is turned back into 16 lower-case hex digits to match metric names: 255
        // becomes "00000000000000ff".
        ids.insert(fmt::format("{:016x}", std::stoull(q.value("id", "0"))));
      }
    }
    return ids;
  };
  // More than kRefused PUTs means at least one upload was accepted after the outage.
  ASSERT_TRUE(WaitFor([&] { return RequestsTo("PUT", "/api/v2/queries").size() > kRefused; }, 40s))
      << Log();
  // Every family seen up to a few seconds after the outage is uploaded
  // once the batches have grown back.
  const int64_t outage_end = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  size_t missing = 0, seen_count = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto seen = seen_until(outage_end + 5);
        const auto up = uploaded();
        seen_count = seen.size();
        missing = 0;
        for (const auto& id : seen) missing += up.count(id) == 0 ? 1 : 0;
        // Passing needs more than ten families seen, so an empty or tiny set cannot pass, and none
        // of them without an uploaded digest.
        return missing == 0 && seen_count > 10;
      },
      60s))
      << missing << " of " << seen_count << " identifiers without a digest at the API";
  EXPECT_EQ(Stop(agent, SIGTERM).first, 0);
}

TEST_F(AgentTest, StartUpProblemsExitWithTheirStatuses) {
  // Host 8's configuration request fails with 500, which is what the case passing --host-id=8 runs
  // into.
  StartStub(R"({"rules": [
      {"path": "/api/v2/hosts/8/agents/zv-mssql-metrics/config", "status": 500}]})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"missing token", {"--api-token="}, 3, "api-token flag required."},
      {"host id 0", {"--host-id=0"}, 1, "host-id flag required."},
      {"bad proxy", {"--proxy-uri=gopher://127.0.0.1:1"}, 4, "bad proxy:"},
      {"API configuration unavailable", {"--host-id=8"}, 7, "failed to get config from the API:"},
      {"bad log type", {"--log-type=journal"}, 1, "illegal value for --log-type: journal"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "case" + std::to_string(n++);
    // Each case appends its own options to the defaults; no simulator or sink is started for these
    // cases.
    Process& agent = StartAgent(c.args, {}, name);
    EXPECT_EQ(agent.Wait(20s), c.status);
    const std::string err = Slurp(dir_ + "/" + name + ".err");
    // Each start-up problem is reported on stderr with the "[FATAL] pid[" prefix and the case's
    // message, and ends with the case's exit status.
    EXPECT_THAT(err, HasSubstr("[FATAL] pid["));
    EXPECT_THAT(err, HasSubstr(c.message));
  }
}

TEST_F(AgentTest, OneInstancePerHostUnlessSupervised) {
  StartStub();
  StartSink();
  Process& first = StartAgent();
  ASSERT_TRUE(WaitFor([&] { return StartedUp(); }, 15s)) << Log();

  // The second agent shares the lock directory and is refused with status 5; its message goes only
  // to its own stderr, not to the first agent's log.
  Process& second = StartAgent({}, {}, "second");
  EXPECT_EQ(second.Wait(20s), 5);
  EXPECT_EQ(Slurp(dir_ + "/second.err"), "another instance appears to be running\n");
  EXPECT_THAT(Log(), Not(HasSubstr("another instance")));

  // With __ZV_SUPERVISOR=1 in its environment a further agent starts next to the first;
  // StartedUp(2) is needed because both start-ups go to the same recording.
  Process& supervised = StartAgent({}, {"__ZV_SUPERVISOR=1"}, "supervised");
  ASSERT_TRUE(WaitFor([&] { return StartedUp(2); }, 15s)) << Log("supervised");
  EXPECT_TRUE(first.Running());
  EXPECT_TRUE(supervised.Running());
  EXPECT_EQ(Stop(supervised, SIGTERM).first, 0);
  EXPECT_EQ(Stop(first, SIGTERM).first, 0);
}

TEST_F(AgentTest, DynamicSampleTextSignals) {
  StartStub();
  StartSink();
  {
    SCOPED_TRACE("dyn-sample-text on");
    Process& agent = StartAgent({"--dyn-sample-text=true"});
    ASSERT_TRUE(WaitFor([&] { return StartedUp(); }, 15s)) << Log();
    // With --dyn-sample-text on, signal 51 makes the agent log "Enabling dyn sample text" and
    // signal 50 "Resetting dyn sample text".
    agent.Signal(51);
    EXPECT_TRUE(
        WaitFor([&] { return Log().find("Enabling dyn sample text") != std::string::npos; }, 5s));
    agent.Signal(50);
    EXPECT_TRUE(
        WaitFor([&] { return Log().find("Resetting dyn sample text") != std::string::npos; }, 5s));
    EXPECT_EQ(Stop(agent, SIGTERM).first, 0);
  }
  {
    SCOPED_TRACE("dyn-sample-text off");
    Process& agent = StartAgent({}, {}, "off");
    // The first agent's start-up is still in the stub's recording, so this agent's start-up is the
    // second one.
    ASSERT_TRUE(WaitFor([&] { return StartedUp(2); }, 15s)) << Log("off");
    agent.Signal(51);
    agent.Signal(50);
    // Without the option both signals leave the agent running and log nothing about sample text.
    EXPECT_FALSE(agent.Wait(1s).has_value());  // the signals do not kill it
    EXPECT_THAT(Log("off"), Not(HasSubstr("dyn sample text")));
    EXPECT_EQ(Stop(agent, SIGTERM).first, 0);
    EXPECT_THAT(LastLine(Log("off")), EndsWith("[event:sent] [extra:clean]"));
  }
}

}  // namespace
}  // namespace zv::e2e

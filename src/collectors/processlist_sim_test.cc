// The processlist and the sample upload as the agent runs them: through
// db::Pool and the ODBC driver to the SQL Server simulator, and through the
// API client to the API stub (plain, and in its security-gateway mode).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api-stub/stub.h"
#include "api/client.h"
#include "collectors/collectors_testing.h"
#include "collectors/processlist.h"
#include "db/odbc.h"
#include "mssql-sim/server.h"
#include "samples/upload.h"

namespace zv::collectors {
namespace {

using ::testing::HasSubstr;
using testing::kMarker;
namespace sim = ::zv::mssqlsim;

// A fixed start time makes every tick of the manual clock predictable.
const TimePoint kStart = TimePoint(std::chrono::seconds(1'700'000'000));

// Samples everything the chain is asked about.
class SampleAll final : public sampling::Checker {
 public:
  // Ignores the event and always asks for a sample, so every row that reaches the chain is
  // captured.
  sampling::Result Check(TimePoint, const sampling::Event&) override {
    return sampling::Result(sampling::Result::kSample);
  }
};

class ProcesslistSimTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pool_) pool_->Close();
    if (sim_) sim_->Stop();
  }
  // `edit` changes the default scenario before the simulator starts.
  void Start(std::function<void(sim::Scenario&)> edit = nullptr) {
    sim::Scenario s = sim::DefaultScenario();
    if (edit) edit(s);
    sim::ServerOptions o;
    o.clock = &clock_;
    auto srv = sim::Server::Start(o, std::move(s));
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    sim_ = std::move(*srv);
    db::ConnParams p;
    p.host = "127.0.0.1";
    p.port = sim_->port();
    p.user = "zvmon";
    p.password = "secret";
    p.app_name = "zv-mssql-metrics";
    p.login_timeout = std::chrono::seconds(5);
    // The pool connects through the ODBC driver to the simulator's port.
    auto pool = db::OpenPool(p, db::PoolOptions{.max_open = 3, .max_idle = 3});
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pool_ = std::move(*pool);
    env_.db = pool_.get();
    env_.samples = &agg_;
    env_.host_id = 42;
    env_.marker = kMarker;
    env_.clock = &clock_;
    env_.warn = [](const std::string&) {};
  }

  // Polls once a second for `seconds` seconds.
  std::vector<telemetry::Sample> Run(Processlist& p, int seconds) {
    std::vector<telemetry::Sample> out;
    for (int i = 0; i < seconds; ++i) {
      // Advancing before each poll gives every poll a new tick one second later.
      clock_.Advance(std::chrono::seconds(1));
      p.Poll(clock_.Now(), *state_);
      while (auto s = agg_.TryRecv()) out.push_back(std::move(*s));
    }
    return out;
  }

  ManualClock clock_{kStart};
  std::unique_ptr<sim::Server> sim_;
  std::unique_ptr<db::Pool> pool_;
  // Each poll sends at most one telemetry sample.
  SampleQueue agg_{400};
  Env env_;
  checkin::Registry registry_{clock_};
  // A check-in with no timeout; the tests read its state after polling.
  std::shared_ptr<checkin::State> state_ =
      registry_.StartWithTimeout("getProcesslist", Duration(0));
  SampleAll all_;
  samples::QuerySampleQueue queue_{samples::kSampleQueueSize};
};

TEST_F(ProcesslistSimTest, MetricsEverySecondAndSamplesThatDecode) {
  Start([](sim::Scenario& s) {
    // Forty requests, some long-running, long texts, large plans, some null texts and some missing
    // plans, all from a fixed seed.
    s.processlist.requests = 40;
    s.processlist.seed = 7;
    s.processlist.long_running = 0.2;
    s.processlist.long_text_bytes = 70'000;
    s.processlist.plan_bytes = 100'000;
    s.processlist.null_texts = 0.05;
    s.processlist.missing_plans = 0.1;
  });
  ProcesslistOptions o;
  // Period 2 doubles every gauge.
  o.period = 2;
  ProcesslistOutputs out;
  out.samples = &queue_;
  out.filters = &all_;
  Processlist p(env_, o, out);
  auto sent = Run(p, 5);
  // One telemetry sample per poll over five polls.
  ASSERT_EQ(sent.size(), 5u);
  for (const auto& s : sent) {
    auto pts = testing::PointsOf(s);
    // 40 requests and the agent's own, doubled by the period.
    EXPECT_EQ(pts["mssql.processlist.rows.total.count"].first, 82);
    // All 41 rows are running, including the agent's own statement.
    EXPECT_EQ(pts["mssql.processlist.state.running.count"].first, 82);
    EXPECT_GT(pts["mssql.totals.processlist.query.count"].first, 0);
    EXPECT_GT(pts["mssql.totals.processlist.users.time_us"].first, 0);
  }
  EXPECT_EQ(state_->Get(), "OK");

  // The samples go to the API stub.
  apistub::ApiStub stub({});
  ASSERT_TRUE(stub.Start().ok());
  auto client = api::NewClient("tok", api::ClientOptions{.base_uri = stub.BaseURI()});
  samples::Uploader u(samples::PostTo(*client), nullptr, {});
  Channel<TimePoint> ticks(1);
  // The tick channel is closed before the call, so the test relies on the upload returning after
  // sending what is queued.
  ticks.Close();
  u.SendQuerySamplesToAPI(queue_, ticks, *state_);
  size_t samples = 0, plans = 0, long_texts = 0;
  for (const auto& r : stub.Requests()) {
    if (r.path.find("/queries/samples") == std::string::npos) continue;
    ASSERT_TRUE(r.samples.is_array()) << r.body.substr(0, 200);
    for (const auto& s : r.samples) {
      ++samples;
      ASSERT_TRUE(s["text"].is_string()) << s.dump().substr(0, 300);
      std::string text = s["text"];
      // Parameter declarations must have been stripped by the processlist.
      EXPECT_FALSE(text.starts_with("(@")) << text;
      EXPECT_THAT(text, ::testing::Not(HasSubstr("zvopts")));
      // 4096 is the default max_sample_length, so longer texts must have been cut.
      if (text.size() > 4096) ADD_FAILURE() << "not cut: " << text.size();
      if (s.value("truncated", false)) ++long_texts;
      if (s.contains("plan")) {
        ++plans;
        ASSERT_TRUE(s["plan"].is_string());
        EXPECT_THAT(s["plan"].get<std::string>(), ::testing::StartsWith("<ShowPlanXML"));
        // The scenario's plans are about 100,000 bytes; a plan must arrive nearly whole.
        EXPECT_GE(s["plan"].get<std::string>().size(), 90'000u);
        EXPECT_THAT(s["plan"].get<std::string>(), ::testing::EndsWith("</ShowPlanXML>"));
      }
    }
  }
  // Five polls offer up to 200 requests; the agent's own statement is never sampled.
  EXPECT_GT(samples, 50u);
  EXPECT_GT(plans, 0u);
  EXPECT_GT(long_texts, 0u);
  stub.Stop();
}

// With a security gateway, sample texts are stored at the gateway and only references reach the
// API.
TEST_F(ProcesslistSimTest, SecurityGatewayReplacesTexts) {
  Start([](sim::Scenario& s) { s.processlist.requests = 10; });
  ProcesslistOutputs out;
  out.samples = &queue_;
  out.filters = &all_;
  Processlist p(env_, {}, out);
  Run(p, 2);
  apistub::ApiStub api({});
  ASSERT_TRUE(api.Start().ok());
  apistub::ApiStub::Options go;
  go.security_gateway = true;
  apistub::ApiStub gw(go);
  ASSERT_TRUE(gw.Start().ok());
  auto client = api::NewClient("tok", api::ClientOptions{.base_uri = api.BaseURI()});
  auto sg = samples::sg::NewClient("http://127.0.0.1:" + std::to_string(gw.port()), "");
  samples::Uploader u(samples::PostTo(*client), sg.get(), {});
  Channel<TimePoint> ticks(1);
  ticks.Close();
  u.SendQuerySamplesToAPI(queue_, ticks, *state_);
  auto stored = gw.StoredSamples();
  size_t n = 0;
  for (const auto& r : api.Requests()) {
    for (const auto& s : r.samples) {
      ++n;
      std::string text = s["text"];
      // The text is the five-character "ZVSG:" prefix plus a key that the gateway must hold.
      ASSERT_TRUE(text.starts_with("ZVSG:")) << text;
      EXPECT_TRUE(stored.count(text.substr(5))) << text;
      // Samples sent through the gateway carry no plan.
      EXPECT_FALSE(s.contains("plan"));
    }
  }
  EXPECT_GT(n, 0u);
  api.Stop();
  gw.Stop();
}

}  // namespace
}  // namespace zv::collectors

/*
 * Tests the feature registry, its state rules, the publisher's timing, check-in mirroring and the
 * features registered from options. A ManualClock stamps every report, and FakeClient records the
 * second of each publication. TickTo sets the clock and calls Publisher::Tick once per second, so
 * tests can assert exact publication seconds such as 15, 44 or 52. LogLines captures the log so
 * the SendLoop and MirrorCheckin lines can be matched. Table tests build a fresh Registry for each
 * case so reports never carry over between cases.
 */
#include "api/features/features.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "api-stub/stub.h"
#include "base/panic.h"
#include "log/log.h"

namespace zv::features {
namespace {

// The level and pid prefix of a log line at WARN and INFO.
const std::string kWarnLine = fmt::format("[WARN] pid[{}] ", ::getpid());
const std::string kInfoLine = fmt::format("[INFO] pid[{}] ", ::getpid());

using telemetry::Ts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using SS = ServiceState;
using Sev = ServiceStateSeverity;

// Base second for the fixture's clock; tests give times as offsets from it, and Times() subtracts
// it again.
constexpr uint32_t kT0 = 1'700'000'000;

// Captures log output for as long as it lives. The constructor routes every line into text_ under
// a mutex, since the publisher may log from another thread, and the destructor switches back to
// stderr.
class LogLines {
 public:
  LogLines() {
    log::UseCaptureForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      text_ += line;
    });
  }
  ~LogLines() { log::UseStderr(); }
  std::string Text() const {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Records every publication with the second it happened at; fails the
// first `failures` of them.
class FakeClient final : public ApiClient {
 public:
  explicit FakeClient(const Clock& clock) : clock_(clock) {}
  // Records the current clock second, host, agent and the whole list. The error text contains
  // "HTTP Status Code: 500" so the retry test can match the WARN line.
  api::Reply PublishFeatures(uint64_t hostID, std::string_view agentName,
                             const std::vector<api::AgentFeature>& features) override {
    std::lock_guard<std::mutex> lk(mu_);
    calls.push_back({Ts::Now(clock_).seconds(), hostID, std::string(agentName), features});
    api::Reply r;
    // A countdown: failures = 1 fails only the first call, and later ones succeed.
    if (failures > 0) {
      --failures;
      r.error = MakeError("HTTP Status Code: 500 Internal Server Error [sending 90 bytes]");
    }
    return r;
  }
  struct Call {
    uint32_t at;
    uint64_t host;
    std::string agent;
    std::vector<api::AgentFeature> features;
  };
  // Publication seconds as offsets, e.g. a call at kT0 + 15 gives 15.
  std::vector<uint32_t> Times() const {
    std::vector<uint32_t> out;
    for (const auto& c : calls) out.push_back(c.at - kT0);
    return out;
  }

  std::mutex mu_;
  std::vector<Call> calls;
  int failures = 0;

 private:
  const Clock& clock_;
};

// Linear search by name that returns null when absent, so callers assert before dereferencing.
const api::AgentFeature* Find(const std::vector<api::AgentFeature>& list, const std::string& n) {
  for (const auto& f : list) {
    if (f.Name == n) return &f;
  }
  return nullptr;
}

class FeaturesTest : public ::testing::Test {
 protected:
  // An absent feature fails the test but returns an empty snapshot, so the remaining checks still
  // run.
  FeatureSnapshot Snap(const std::string& name) {
    auto s = reg_.Get(name);
    EXPECT_TRUE(s.has_value()) << name;
    return s.value_or(FeatureSnapshot{});
  }
  void At(uint32_t offset) { clock_.Set(TimePoint(std::chrono::seconds(kT0 + offset))); }
  // Ticks every second up to and including kT0 + until, the clock set along.
  void TickTo(uint32_t until) {
    // next_ starts at 1 and is kept between calls, so TickTo(14) then TickTo(15) ticks second 15
    // only and no second is ticked twice. A value below next_ ticks nothing.
    for (; next_ <= until; ++next_) {
      At(next_);
      pub_.Tick(clock_.Now());
    }
  }

  // Starts at kT0, so features registered before any At() call start at Ts(kT0).
  ManualClock clock_{TimePoint(std::chrono::seconds(kT0))};
  Registry reg_{clock_};
  FakeClient client_{clock_};
  // Host 42 and this agent name are checked against each recorded call.
  Publisher pub_{reg_, "zv-mssql-metrics", 42, client_};
  uint32_t next_ = 1;
};

// Values 0, 10 and 255 lie outside the states and print "?" for both text and default severity.
TEST(ServiceStateTest, TextsAndDefaultSeverities) {
  struct Case {
    int value;
    std::string text;
    std::string severity;
  };
  const std::vector<Case> cases = {
      {0, "?", "?"},
      {1, "Uninitialized", "info"},
      {2, "Unsupported", "info"},
      {3, "Disabled", "info"},
      {4, "Initializing", "info"},
      {5, "Cancelled", "info"},
      {6, "Ok", "info"},
      {7, "SetupRequired", "warn"},
      {8, "TemporaryFailure", "warn"},
      {9, "Failed", "error"},
      {10, "?", "?"},
      {255, "?", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto s = static_cast<ServiceState>(c.value);
    EXPECT_EQ(String(s), c.text);
    EXPECT_EQ(String(DefaultSeverity(s)), c.severity);
  }
  EXPECT_EQ(String(Sev::Default), "?");
  EXPECT_EQ(String(Sev::Info), "info");
  EXPECT_EQ(String(Sev::Warn), "warn");
  EXPECT_EQ(String(Sev::Error), "error");
  // Severity 4 is past Error and also prints "?".
  EXPECT_EQ(String(static_cast<Sev>(4)), "?");
}

// Nothing is pending before the first Register, and Register alone marks the registry as changed.
TEST_F(FeaturesTest, RegisterStartsUninitializedAndMarksChanged) {
  EXPECT_FALSE(reg_.Changed());
  reg_.Register("DB Connection", "DB Connection");
  FeatureSnapshot s = Snap("DB Connection");
  EXPECT_EQ(s.state, SS::Uninitialized);
  EXPECT_EQ(s.stateStartingTs, Ts(kT0));
  EXPECT_EQ(s.stateLastTs, Ts(kT0));
  EXPECT_EQ(s.totalReports, 0u);
  EXPECT_TRUE(reg_.Changed());
}

TEST_F(FeaturesTest, StateReports) {
  struct Step {
    SS state;
    Sev severity;
    std::string extra;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;  // one second apart
    SS state;
    std::string severity;
    std::string extra;
    uint32_t starting;  // offset of stateStartingTs
  };
  // In the third case, the second report at second 2 has the same state and a severity equal to
  // the Warn default. So the extra stays "first" and stateStartingTs stays 1, while stateLastTs
  // moves to 2 and totalReports to 2.
  const std::vector<Case> cases = {
      {"default severity of the state",
       {{SS::Failed, Sev::Default, "down"}},
       SS::Failed,
       "error",
       "down",
       1},
      {"explicit severity",
       {{SS::SetupRequired, Sev::Error, "creds"}},
       SS::SetupRequired,
       "error",
       "creds",
       1},
      {"same state and severity keeps the old extra",
       {{SS::TemporaryFailure, Sev::Default, "first"}, {SS::TemporaryFailure, Sev::Warn, "second"}},
       SS::TemporaryFailure,
       "warn",
       "first",
       1},
      {"a new severity alone is a change",
       {{SS::TemporaryFailure, Sev::Default, "first"},
        {SS::TemporaryFailure, Sev::Error, "second"}},
       SS::TemporaryFailure,
       "error",
       "second",
       2},
      {"Ok drops the extra",
       {{SS::Failed, Sev::Default, "x"}, {SS::Ok, Sev::Default, "why"}},
       SS::Ok,
       "info",
       "",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Registry per case. The clock is set to kT0 before Register so the creation second is
    // kT0, and step n is reported at kT0 + n.
    Registry reg(clock_);
    At(0);
    auto f = reg.Register("f", "f");
    uint32_t t = 0;
    for (const Step& s : c.steps) {
      At(++t);
      f->SetStateExtra(s.state, s.severity, s.extra);
    }
    FeatureSnapshot snap = reg.Get("f").value();
    EXPECT_EQ(snap.state, c.state);
    EXPECT_EQ(String(snap.severity), c.severity);
    EXPECT_EQ(snap.extra, c.extra);
    EXPECT_EQ(snap.stateStartingTs, Ts(kT0 + c.starting));
    EXPECT_EQ(snap.stateLastTs, Ts(kT0 + t));  // every report moves it
    EXPECT_EQ(snap.totalReports, c.steps.size());
  }
}

// An override makes later Ok reports store its state, severity and extra instead. With
// Sev::Default the severity comes from the replacement state, so Initializing gives info.
TEST_F(FeaturesTest, OkReplacement) {
  auto f = reg_.Register("Query Samples", "Query samples");
  f->OverrideOkState(SS::Initializing, Sev::Default, "");
  f->SetState(SS::Ok);
  EXPECT_EQ(Snap("Query Samples").state, SS::Initializing);
  EXPECT_EQ(Snap("Query Samples").severity, Sev::Info);

  f->OverrideOkState(SS::TemporaryFailure, Sev::Error, "paused");
  f->SetState(SS::Ok);
  EXPECT_EQ(Snap("Query Samples").state, SS::TemporaryFailure);
  EXPECT_EQ(Snap("Query Samples").severity, Sev::Error);
  EXPECT_EQ(Snap("Query Samples").extra, "paused");

  f->SetState(SS::Failed);  // only Ok is replaced
  EXPECT_EQ(Snap("Query Samples").state, SS::Failed);

  f->OverrideOkState(SS::Uninitialized, Sev::Default, "");  // removes it
  f->SetState(SS::Ok);
  EXPECT_EQ(Snap("Query Samples").state, SS::Ok);
  EXPECT_EQ(Snap("Query Samples").extra, "");
}

// SetStateIf applies only when the current state equals the first argument, and SetStateIfNot only
// when it differs. Ignored calls do not count, so three applied reports give totalReports 3.
TEST_F(FeaturesTest, ConditionalReports) {
  auto f = reg_.Register("f", "f");
  f->SetState(SS::SetupRequired);
  f->SetStateIf(SS::Ok, SS::Failed, Sev::Default, "");  // not Ok: ignored
  EXPECT_EQ(Snap("f").state, SS::SetupRequired);
  EXPECT_EQ(Snap("f").totalReports, 1u);
  f->SetStateIf(SS::SetupRequired, SS::Ok, Sev::Default, "");
  EXPECT_EQ(Snap("f").state, SS::Ok);
  f->SetStateIfNot(SS::Ok, SS::Failed, Sev::Default, "");  // is Ok: ignored
  EXPECT_EQ(Snap("f").state, SS::Ok);
  f->SetStateIfNot(SS::Disabled, SS::TemporaryFailure, Sev::Default, "slow");
  EXPECT_EQ(Snap("f").state, SS::TemporaryFailure);
  EXPECT_EQ(Snap("f").extra, "slow");
  EXPECT_EQ(Snap("f").totalReports, 3u);
}

// Each invalid call must throw Panic with the given text and leave the feature untouched, which
// the checks after the loop confirm.
TEST_F(FeaturesTest, ProgrammingErrorsPanic) {
  auto f = reg_.Register("f", "f");
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string text;
  };
  const auto state = [](int v) { return static_cast<SS>(v); };
  const auto sev = [](int v) { return static_cast<Sev>(v); };
  const std::vector<Case> cases = {
      {"SetState 0", [&] { f->SetState(state(0)); }, "invalid state"},
      {"SetState 1", [&] { f->SetState(SS::Uninitialized); }, "invalid state"},
      {"SetState 10", [&] { f->SetState(state(10)); }, "invalid state"},
      {"severity 4", [&] { f->SetStateExtra(SS::Ok, sev(4), ""); }, "invalid state"},
      {"SetStateIf 0", [&] { f->SetStateIf(SS::Uninitialized, state(0), sev(0), ""); },
       "invalid state"},
      {"SetStateIfNot 10", [&] { f->SetStateIfNot(SS::Ok, state(10), sev(0), ""); },
       "invalid state"},
      {"Override 0", [&] { f->OverrideOkState(state(0), sev(0), ""); }, "invalid state"},
      {"Override 10", [&] { f->OverrideOkState(state(10), sev(0), ""); }, "invalid state"},
      {"Override severity 4", [&] { f->OverrideOkState(SS::Initializing, sev(4), ""); },
       "invalid state"},
      {"blank attribute", [&] { f->SetAttribute("", "x"); }, "blank attributes not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // Reached only if the call returned normally.
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_EQ(std::string(p.what()), c.text);
    }
  }
  EXPECT_EQ(Snap("f").state, SS::Uninitialized);
  EXPECT_EQ(Snap("f").totalReports, 0u);
  EXPECT_TRUE(Snap("f").attributes.empty());
  f->OverrideOkState(SS::Uninitialized, Sev::Default, "");  // valid: no replacement
}

// No publication happens in seconds 1 to 14; the first comes on the tick at second 15 and carries
// every registered feature.
TEST_F(FeaturesTest, FirstPublicationFifteenSecondsAfterStart) {
  LogLines lines;
  auto db = reg_.Register("DB Connection", "DB Connection");
  auto qs = reg_.Register("Query Samples", "Query samples");
  db->SetState(SS::Initializing);
  qs->SetAttribute("sdv", "off");
  TickTo(14);
  EXPECT_TRUE(client_.calls.empty());
  TickTo(15);
  ASSERT_EQ(client_.Times(), std::vector<uint32_t>{15});
  const auto& call = client_.calls[0];
  EXPECT_EQ(call.host, 42u);
  EXPECT_EQ(call.agent, "zv-mssql-metrics");
  ASSERT_EQ(call.features.size(), 2u);
  const api::AgentFeature* f = Find(call.features, "Query Samples");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Description, "Query samples");
  // Setting an attribute is not a state report, so Query Samples is still Uninitialized.
  EXPECT_EQ(f->State, "Uninitialized");
  EXPECT_EQ(f->Severity, "info");
  EXPECT_EQ(f->Attributes, (std::map<std::string, std::string>{{"sdv", "off"}}));
  // Ts is the second the state started (here the registration second), not the publication second.
  EXPECT_EQ(f->Ts, Ts(kT0));
  EXPECT_EQ(Find(call.features, "DB Connection")->State, "Initializing");
  // The INFO line lists the whole set; DB Connection has no attributes and prints them as a nil
  // map.
  EXPECT_THAT(lines.Text(),
              HasSubstr(kInfoLine +
                        "features.SendLoop: []api.AgentFeature{api.AgentFeature{Name:\"DB "
                        "Connection\", Description:\"DB Connection\", State:\"Initializing\", "
                        "Severity:\"info\", StateExtra:\"\", Attributes:map[string]string(nil), "
                        "Ts:0x6553f100}, api.AgentFeature{Name:\"Query Samples\""));
  EXPECT_THAT(lines.Text(), HasSubstr("Attributes:map[string]string{\"sdv\":\"off\"}"));
  // The publication clears Changed, so the ticks up to 60 find nothing to send.
  EXPECT_FALSE(reg_.Changed());
  TickTo(60);  // nothing changed since
  EXPECT_EQ(client_.calls.size(), 1u);
}

// After the quiet periodic check at 30, the change at 41 is seen on tick 41 and makes a
// publication due at 44. The changes at 42 and 43 join that one instead of each publishing.
TEST_F(FeaturesTest, BurstAfterAQuietSpellIsPublishedOnceThreeSecondsLater) {
  LogLines lines;
  auto db = reg_.Register("DB Connection", "DB Connection");
  auto qs = reg_.Register("Query Samples", "Query samples");
  TickTo(15);  // first publication
  TickTo(40);  // quiet since 30
  At(41);
  db->SetState(SS::SetupRequired);
  TickTo(41);  // sees the change: due 44
  At(42);
  db->SetStateExtra(SS::SetupRequired, Sev::Error, "Can't connect to DB; check credentials");
  TickTo(42);
  At(43);
  db->SetAttribute("port", "1433");
  TickTo(43);
  TickTo(80);
  EXPECT_EQ(client_.Times(), (std::vector<uint32_t>{15, 44}));
  const api::AgentFeature* f = Find(client_.calls[1].features, "DB Connection");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->State, "SetupRequired");
  EXPECT_EQ(f->Severity, "error");
  EXPECT_EQ(f->StateExtra, "Can't connect to DB; check credentials");
  EXPECT_EQ(f->Attributes.at("port"), "1433");
  EXPECT_EQ(client_.calls[1].features.size(), 2u);  // always the whole set
  // The log names only what changed.
  std::string text = lines.Text();
  // The "changed:" line names only the features that changed, unlike the first publication's line.
  size_t at = text.find(
      "features.SendLoop changed: []api.AgentFeature{api.AgentFeature{"
      "Name:\"DB Connection\"");
  ASSERT_NE(at, std::string::npos) << text;
  // Cut at the newline so the Not(HasSubstr) check covers this line only.
  std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_THAT(line, HasSubstr("Attributes:map[string]string{\"port\":\"1433\"}"));
  EXPECT_THAT(line, Not(HasSubstr("Query Samples")));
}

// A change at 16, one second after the first publication, is not sent at 19 but on the next check
// at 30.
TEST_F(FeaturesTest, ChangeRightAfterAPublicationWaitsForTheNextCheck) {
  auto db = reg_.Register("DB Connection", "DB Connection");
  TickTo(15);
  At(16);
  db->SetState(SS::Ok);
  TickTo(40);
  EXPECT_EQ(client_.Times(), (std::vector<uint32_t>{15, 30}));
}

// The first publication at 15 fails and is retried 37 seconds later at 52, with nothing sent in
// between.
TEST_F(FeaturesTest, FailedPublicationIsRetriedThirtySevenSecondsLater) {
  LogLines lines;
  client_.failures = 1;
  auto db = reg_.Register("DB Connection", "DB Connection");
  TickTo(20);
  At(21);
  db->SetState(SS::Ok);  // the retry takes a fresh list
  TickTo(51);
  EXPECT_EQ(client_.Times(), std::vector<uint32_t>{15});
  TickTo(52);
  EXPECT_EQ(client_.Times(), (std::vector<uint32_t>{15, 52}));
  EXPECT_EQ(client_.calls[1].features[0].State, "Ok");
  EXPECT_THAT(lines.Text(), HasSubstr(kWarnLine + "SendLoop error: HTTP Status Code: 500"));
  // The retry counts everything as new again: the failed one was never seen.
  EXPECT_THAT(lines.Text(), HasSubstr("features.SendLoop: []api.AgentFeature{api.AgentFeature{"
                                      "Name:\"DB Connection\", Description:\"DB Connection\", "
                                      "State:\"Ok\""));
  // After the retry succeeds nothing changes, so no call follows up to 120.
  TickTo(120);
  EXPECT_EQ(client_.calls.size(), 2u);
}

// Each act at second 20 leaves the feature equal to what was published at 15. So the call count
// stays 1 up to 100, and the extra stays "old extra".
TEST_F(FeaturesTest, ReportsThatChangeNothingPublishNothing) {
  struct Case {
    std::string name;
    std::function<void(Feature&)> act;
  };
  const std::vector<Case> cases = {
      {"same state and severity, new extra",
       [](Feature& f) { f.SetStateExtra(SS::TemporaryFailure, Sev::Warn, "new extra"); }},
      {"attribute set to its current value", [](Feature& f) { f.SetAttribute("dyn", "allowed"); }},
      {"back to the last published state",
       [](Feature& f) {
         // All four reports land in second 20 before its tick, so the publisher only sees the end
         // state, which matches the published one.
         f.SetState(SS::Failed);
         f.SetAttribute("dyn", "enabled");
         f.SetStateExtra(SS::TemporaryFailure, Sev::Default, "old extra");
         f.SetAttribute("dyn", "allowed");
       }},
      {"a condition that does not hold",
       [](Feature& f) { f.SetStateIf(SS::Ok, SS::Failed, Sev::Default, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is set back to kT0 before each case's registry is built, so every case starts from
    // the same second.
    At(0);
    Registry reg(clock_);
    FakeClient client(clock_);
    Publisher pub(reg, "a", 1, client);
    auto f = reg.Register("f", "f");
    f->SetStateExtra(SS::TemporaryFailure, Sev::Default, "old extra");
    f->SetAttribute("dyn", "allowed");
    uint32_t t = 1;
    // Ticks 1 to 15 give exactly the first publication, asserted below.
    for (; t <= 15; ++t) {
      At(t);
      pub.Tick(clock_.Now());
    }
    ASSERT_EQ(client.calls.size(), 1u);
    const FeatureSnapshot before = reg.Get("f").value();
    for (; t <= 100; ++t) {
      At(t);
      if (t == 20) c.act(*f);
      pub.Tick(clock_.Now());
    }
    EXPECT_EQ(client.calls.size(), 1u);
    const FeatureSnapshot after = reg.Get("f").value();
    EXPECT_EQ(after.state, before.state);
    EXPECT_EQ(after.extra, "old extra");
    EXPECT_EQ(after.attributes, before.attributes);
  }
}

// A new extra with the same state and severity keeps extra "a" and the starting second. It moves
// only stateLastTs to 20 and does not set Changed.
TEST_F(FeaturesTest, NewExtraMovesOnlyTheLastReportSecond) {
  auto f = reg_.Register("f", "f");
  f->SetStateExtra(SS::TemporaryFailure, Sev::Default, "a");
  TickTo(15);
  At(20);
  f->SetStateExtra(SS::TemporaryFailure, Sev::Default, "b");
  FeatureSnapshot s = Snap("f");
  EXPECT_EQ(s.extra, "a");
  EXPECT_EQ(s.stateStartingTs, Ts(kT0));
  EXPECT_EQ(s.stateLastTs, Ts(kT0 + 20));
  EXPECT_FALSE(reg_.Changed());
}

// A check-in handle that lets the test deliver any status to the callback.
class FakeCheckin final : public checkin::State {
 public:
  void CondOk(bool) override {}
  void Error(const std::string&) override {}
  void Exit() override {}
  std::string Get() const override { return ""; }
  const std::string& Name() const override { return name_; }
  void Ok() override {}
  // Keeps the callback so the test can deliver any status string to it, including unknown ones.
  void Subscribe(checkin::Callback callback) override { cb = std::move(callback); }
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}
  checkin::Callback cb;

 private:
  std::string name_ = "fake";
};

// Maps check-in outcomes onto the feature: Ok to Ok/info; Warn, Error, timeout and Unfinished to
// TemporaryFailure/warn. Exit gives Cancelled/info unless a Warn or Error came first, in which
// case it gives Failed/error.
TEST_F(FeaturesTest, MirrorCheckinTable) {
  struct Case {
    std::string name;
    std::function<void(checkin::State&, ManualClock&)> reports;
    SS state;
    Sev severity;
    std::string extra;
  };
  const std::vector<Case> cases = {
      {"OK", [](checkin::State& h, ManualClock&) { h.Ok(); }, SS::Ok, Sev::Info, ""},
      {"Warn", [](checkin::State& h, ManualClock&) { h.Warn("slow"); }, SS::TemporaryFailure,
       Sev::Warn, ""},
      {"Error", [](checkin::State& h, ManualClock&) { h.Error("boom"); }, SS::TemporaryFailure,
       Sev::Warn, ""},
      {"Timeout",
       [](checkin::State&, ManualClock& clock) {
         // Waits until one waiter, the watchdog, sleeps on the manual clock, then advances by the
         // 10 second timeout. The second wait makes sure the timeout report has landed before the
         // snapshot is read.
         clock.BlockUntilWaiters(1);
         clock.Advance(std::chrono::seconds(10));
         clock.BlockUntilWaiters(1);  // the watchdog stored it and sleeps again
       },
       SS::TemporaryFailure, Sev::Warn, "timeout"},
      {"Unfinished", [](checkin::State& h, ManualClock&) { h.Unfinished("no creds"); },
       SS::TemporaryFailure, Sev::Warn, "incorrect or missing db credentials"},
      {"ExitedOK after OK",
       [](checkin::State& h, ManualClock&) {
         h.Ok();
         h.Exit();
       },
       SS::Cancelled, Sev::Info, ""},
      {"ExitedOK straight from Started", [](checkin::State& h, ManualClock&) { h.Exit(); },
       SS::Cancelled, Sev::Info, ""},
      {"ExitedWarn after Warn",
       [](checkin::State& h, ManualClock&) {
         h.Warn("w");
         h.Exit();
       },
       SS::Failed, Sev::Error, ""},
      {"Exited after Error",
       [](checkin::State& h, ManualClock&) {
         h.Error("e");
         h.Exit();
       },
       SS::Failed, Sev::Error, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own clock and registries, so the Timeout case's watchdog waits on its own
    // clock.
    ManualClock clock{TimePoint(std::chrono::seconds(kT0))};
    Registry reg(clock);
    checkin::Registry checkins(clock);  // its watchdog reports into reg
    auto f = reg.Register("DB Processlist", "Processlist");
    f->SetState(SS::Disabled);  // anything the mirror must overwrite
    // "Started" is stored when the check-in begins, before anyone can
    // subscribe; MirrorIgnoresUnknownStatuses delivers it by hand.
    auto h = c.name == "Timeout" ? checkins.StartWithTimeout("getProcesslist", Seconds(10))
                                 : checkins.Start("getProcesslist");
    f->MirrorCheckin(*h);
    c.reports(*h, clock);
    FeatureSnapshot s = reg.Get("DB Processlist").value();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.severity, c.severity);
    EXPECT_EQ(s.extra, c.extra);
  }
}

// "Started" maps to Initializing and counts as one report. "Paused" is unknown, so it only logs a
// WARN line and changes nothing.
TEST_F(FeaturesTest, MirrorIgnoresUnknownStatuses) {
  LogLines lines;
  auto f = reg_.Register("f", "f");
  FakeCheckin fake;
  f->MirrorCheckin(fake);
  ASSERT_TRUE(fake.cb);
  fake.cb("Started");
  fake.cb("Paused");
  EXPECT_EQ(Snap("f").state, SS::Initializing);
  EXPECT_EQ(Snap("f").totalReports, 1u);
  EXPECT_THAT(lines.Text(), HasSubstr(kWarnLine + "MirrorCheckin: unknown checkin state Paused\n"));
}

// In these cases the default attribute is disabled when sampling is disabled, metadata when sample
// text is disabled with a comment pattern set, comments with only a pattern, and enabled
// otherwise. dyn is allowed only with dyn_sample_text, and sdv is on only with security_gateway.
TEST_F(FeaturesTest, AgentFeaturesFromOptions) {
  struct Case {
    std::string name;
    AgentFeatureOptions options;
    SS samples;
    std::map<std::string, std::string> attributes;
    SS after_ok;  // Query Samples after an Ok report
  };
  const std::vector<Case> cases = {
      {"defaults",
       {},
       SS::Initializing,
       {{"default", "enabled"}, {"dyn", "forbidden"}, {"sdv", "off"}},
       SS::Ok},
      {"sampling disabled",
       {.disable_sampling = true, .disable_sampling_text = true},
       SS::Disabled,
       {{"default", "disabled"}, {"dyn", "forbidden"}, {"sdv", "off"}},
       SS::Ok},
      {"disabled but dynamic text allowed",
       {.disable_sampling = true, .dyn_sample_text = true, .security_gateway = true},
       SS::Initializing,
       {{"default", "disabled"}, {"dyn", "allowed"}, {"sdv", "on"}},
       SS::Initializing},
      {"metadata only",
       {.disable_sampling_text = true, .query_comment_pattern_set = true},
       SS::Initializing,
       {{"default", "metadata"}, {"dyn", "forbidden"}, {"sdv", "off"}},
       SS::Ok},
      {"comments",
       {.query_comment_pattern_set = true},
       SS::Initializing,
       {{"default", "comments"}, {"dyn", "forbidden"}, {"sdv", "off"}},
       SS::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry reg(clock_);
    AgentFeatures f = RegisterAgentFeatures(reg, c.options);
    FeatureSnapshot db = reg.Get("DB Connection").value();
    EXPECT_EQ(db.description, "DB Connection");
    EXPECT_EQ(db.state, SS::Initializing);
    EXPECT_TRUE(db.attributes.empty());
    FeatureSnapshot qs = reg.Get("Query Samples").value();
    EXPECT_EQ(qs.description, "Query samples");
    EXPECT_EQ(qs.state, c.samples);
    EXPECT_EQ(qs.attributes, c.attributes);
    // Of these cases, only the one with dyn_sample_text keeps Query Samples Initializing after an
    // Ok report; the others let Ok through.
    f.query_samples->SetState(SS::Ok);
    EXPECT_EQ(reg.Get("Query Samples")->state, c.after_ok);
  }
}

// Turning the switch on sets dyn to enabled and lets Ok through. Turning it off sets dyn back to
// allowed, and Ok is again replaced by Initializing.
TEST_F(FeaturesTest, DynamicSampleTextSwitch) {
  AgentFeatures f = RegisterAgentFeatures(reg_, {.dyn_sample_text = true});
  SetDynamicSampleText(*f.query_samples, true);
  f.query_samples->SetState(SS::Ok);
  EXPECT_EQ(Snap("Query Samples").state, SS::Ok);
  EXPECT_EQ(Snap("Query Samples").attributes.at("dyn"), "enabled");
  SetDynamicSampleText(*f.query_samples, false);
  f.query_samples->SetState(SS::Ok);
  EXPECT_EQ(Snap("Query Samples").state, SS::Initializing);
  EXPECT_EQ(Snap("Query Samples").attributes.at("dyn"), "allowed");
}

// Each switch shows the feature as getting ready at once, whatever the
// uploads reported last; the next upload report then decides.
TEST_F(FeaturesTest, DynamicSampleTextSwitchShowsInitializingAtOnce) {
  struct Case {
    const char* name;
    bool enabled_before;  // the switch was already turned on
    SS before;            // reported by the uploads before the switch
    bool enable;
    const char* dyn;
  };
  const Case cases[] = {
      {"enable after a failure", false, SS::TemporaryFailure, true, "enabled"},
      {"enable again while Ok", true, SS::Ok, true, "enabled"},
      {"reset while Ok", true, SS::Ok, false, "allowed"},
      {"reset after a failure", true, SS::TemporaryFailure, false, "allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry reg(clock_);
    At(0);
    AgentFeatures f = RegisterAgentFeatures(reg, {.dyn_sample_text = true});
    if (c.enabled_before) SetDynamicSampleText(*f.query_samples, true);
    // The extra "timeout" set here must be cleared by the switch.
    f.query_samples->SetStateExtra(c.before, Sev::Default, "timeout");
    ASSERT_EQ(reg.Get("Query Samples")->state, c.before);

    At(5);
    SetDynamicSampleText(*f.query_samples, c.enable);
    FeatureSnapshot s = reg.Get("Query Samples").value();
    EXPECT_EQ(s.state, SS::Initializing);
    EXPECT_EQ(s.severity, Sev::Info);
    EXPECT_EQ(s.extra, "");
    // The switch starts a new state at second 5 in every case, even when the switch was already
    // on.
    EXPECT_EQ(s.stateStartingTs, Ts(kT0 + 5));
    EXPECT_EQ(s.attributes.at("dyn"), c.dyn);

    // Only an enabled switch lets the uploads' Ok through.
    f.query_samples->SetState(SS::Ok);
    EXPECT_EQ(reg.Get("Query Samples")->state, c.enable ? SS::Ok : SS::Initializing);
  }
}

// "false" disables Query Metrics and CloudWatch Metrics, while the other shown values leave them
// Initializing. The middle value leaves DB Processlist Initializing at 1 and Disabled at 0 and
// 0.5.
TEST_F(FeaturesTest, ProgramFeaturesFromOptions) {
  struct Case {
    ProgramFeatureOptions options;
    SS metrics, processlist, cloudwatch;
  };
  const std::vector<Case> cases = {
      {{"query-cache", 1, "true"}, SS::Initializing, SS::Initializing, SS::Initializing},
      {{"false", 0, "false"}, SS::Disabled, SS::Disabled, SS::Disabled},
      {{"", 0.5, "auto"}, SS::Initializing, SS::Disabled, SS::Initializing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.enable_offhost + "/" + c.options.enable_cloudwatch);
    Registry reg(clock_);
    ProgramFeatures f = RegisterProgramFeatures(reg, c.options);
    ASSERT_TRUE(f.query_metrics && f.db_processlist && f.cloudwatch_metrics);
    EXPECT_EQ(reg.Get("Query Metrics")->description, "Off-host query metrics");
    EXPECT_EQ(reg.Get("Query Metrics")->state, c.metrics);
    EXPECT_EQ(reg.Get("DB Processlist")->description, "Processlist");
    EXPECT_EQ(reg.Get("DB Processlist")->state, c.processlist);
    EXPECT_EQ(reg.Get("CloudWatch Metrics")->description, "CloudWatch metrics");
    EXPECT_EQ(reg.Get("CloudWatch Metrics")->state, c.cloudwatch);
  }
}

// Publishes through the real API client to a stub server. 30 ticks are queued and the channel
// closed, so SendLoop drains them and returns, with the one publication due at second 15.
TEST_F(FeaturesTest, SendLoopPublishesThroughTheApiClient) {
  apistub::ApiStub stub(apistub::ApiStub::Options{});
  ASSERT_TRUE(stub.Start().ok());
  AgentsClient client(api::NewClient("tok", api::ClientOptions{.base_uri = stub.BaseURI()}));
  RegisterAgentFeatures(reg_, {});
  // Room for all 30 ticks, which are sent before SendLoop starts reading.
  Channel<TimePoint> ticks(40);
  for (uint32_t t = 1; t <= 30; ++t) ticks.Send(TimePoint(std::chrono::seconds(kT0 + t)));
  ticks.Close();
  LogLines lines;
  reg_.SendLoop("zv-mssql-metrics", 42, client, ticks);  // returns when the ticks end
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // Host ID and agent name go into the request path.
  EXPECT_EQ(reqs[0].path, "/api/v2/hosts/42/agents/zv-mssql-metrics/features");
  const nlohmann::json& body = reqs[0].json;
  ASSERT_TRUE(body.is_array());
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0]["name"], "DB Connection");
  EXPECT_EQ(body[0]["state"], "Initializing");
  EXPECT_EQ(body[0]["severity"], "info");
  EXPECT_EQ(body[0]["extra"], "");
  // ts is the state's starting second, the registration second kT0.
  EXPECT_EQ(body[0]["ts"], kT0);
  // A feature without attributes has no attributes key. body[1] is Query Samples, whose default
  // attribute is enabled.
  EXPECT_FALSE(body[0].contains("attributes"));
  EXPECT_EQ(body[1]["attributes"]["default"], "enabled");
  stub.Stop();
}

}  // namespace
}  // namespace zv::features

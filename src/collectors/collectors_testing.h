// Test helpers for the collectors: a fixture with an in-memory database, a
// manual clock, the aggregator queue, a check-in registry and the lines the
// error-state loggers write; errors shaped as the ODBC layer reports them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/checkin/checkin.h"
#include "base/clock.h"
#include "collectors/collector.h"
#include "db/fake_database.h"
#include "log/logerr.h"
#include "runtime/ticker.h"

namespace zv::collectors::testing {

inline constexpr const char* kMarker = "/*zvopts=sampleexplain*/ ";
inline const TimePoint kTick = TimePoint(std::chrono::seconds(1'700'000'000));

// A server error as FreeTDS hands it over: SQLSTATE as the code (42000 for
// most server errors), the server's error number as the native error.
inline Error ServerError(int number, std::string_view text, std::string sqlstate = "42000") {
  return Error("odbc.Error",
               fmt::format("SQLExecDirect: [FreeTDS][SQL Server]{} (SQLSTATE {}, native error {})",
                           text, sqlstate, number),
               std::move(sqlstate))
      .WithNumber(number);
}

inline Error PermissionDenied() {
  return ServerError(300,
                     "VIEW SERVER STATE permission was denied on object 'server', database "
                     "'master'.");
}

// A sample's points as name -> (value, type code).
using Points = std::map<std::string, std::pair<double, char>>;
inline Points PointsOf(const telemetry::Sample& s) {
  Points p;
  for (const auto& [name, sp] : s.Points) {
    EXPECT_EQ(name, sp.Name);
    p[name] = {sp.Value, static_cast<char>(sp.Type)};
  }
  return p;
}

// The digest the error-state loggers key an error by, as its log lines show.
inline std::string LoggedKey(const Error& e) { return log::logerr::DigestorCode(e).text; }

// Waits (polling briefly, real time) until `cond` holds; false after a
// generous bound, so that a broken test fails instead of hanging.
template <typename F>
bool Eventually(F cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// A subscription that records the periods it is given; ticks come from the
// test's own queue.
class FakeSubscriber final : public runtime::polytick::Subscriber {
 public:
  explicit FakeSubscriber(std::string name) : name_(std::move(name)) {}
  std::shared_ptr<runtime::polytick::TickQueue> C() override { return ticks_; }
  const std::string& Name() const override { return name_; }
  void Nuke() override { ticks_->Close(); }
  void NukeOnDroppedRate(int) override {}
  bool NukedByDroppedRate() const override { return false; }
  void SetPeriod(int period, int offset) override {
    std::lock_guard<std::mutex> lk(mu_);
    periods_.emplace_back(period, offset);
  }
  void Unsubscribe() override { ticks_->Close(); }

  std::vector<std::pair<int, int>> Periods() const {
    std::lock_guard<std::mutex> lk(mu_);
    return periods_;
  }
  TickQueue& ticks() { return *ticks_; }

 private:
  std::string name_;
  std::shared_ptr<TickQueue> ticks_ = std::make_shared<TickQueue>(1);
  mutable std::mutex mu_;
  std::vector<std::pair<int, int>> periods_;  // guarded by mu_
};

class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest() {
    env_.db = &db_;
    env_.samples = &samples_;
    env_.host_id = 77;
    env_.marker = kMarker;
    env_.clock = &clock_;
    env_.warn = [this](const std::string& msg) {
      std::lock_guard<std::mutex> lk(mu_);
      warnings_.push_back(msg);
    };
    env_.uptime = [this] {
      return static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - kTick).count() + 1000);
    };
  }

  // Answers `statement` (marker in front) with columns `names` and `rows`.
  void Answer(std::string_view statement, std::vector<std::string> names,
              std::vector<std::vector<db::Value>> rows) {
    db_.Set(std::string(kMarker) + std::string(statement),
            db::FakeResult::Of(std::move(names), std::move(rows)));
  }
  void Fail(std::string_view statement, Error e) {
    db_.Set(std::string(kMarker) + std::string(statement), db::FakeResult::Failing(std::move(e)));
  }

  // Runs `worker` over the given ticks (one second apart from kTick when
  // none are given), as its task would, and returns once the ticks are used.
  template <typename W>
  void RunTicks(W worker, int n, checkin::State& state) {
    TickQueue ticks(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) (void)ticks.TrySend(kTick + std::chrono::seconds(i));
    ticks.Close();
    worker(env_, ticks, state);
  }

  std::vector<telemetry::Sample> Sent() {
    std::vector<telemetry::Sample> out;
    while (auto s = samples_.TryRecv()) out.push_back(std::move(*s));
    return out;
  }
  std::vector<std::string> Warnings() {
    std::lock_guard<std::mutex> lk(mu_);
    return warnings_;
  }
  void ClearWarnings() {
    std::lock_guard<std::mutex> lk(mu_);
    warnings_.clear();
  }
  std::shared_ptr<checkin::State> State(const std::string& name) {
    return registry_.StartWithTimeout(name, Duration(0));
  }
  std::string CheckinStatus(const std::string& name) {
    for (const auto& t : registry_.Tasks()) {
      if (t.Name == name) return t.Status;
    }
    return "";
  }

  ManualClock clock_{kTick};
  db::FakeDatabase db_;
  SampleQueue samples_{400};
  Env env_;
  checkin::Registry registry_{clock_};
  std::mutex mu_;
  std::vector<std::string> warnings_;  // guarded by mu_
};

}  // namespace zv::collectors::testing

/*
 * Tests currentError through a capturing logger and a manual clock. It covers new errors, repeats
 * and the interval, sticky codes, debug-level repeats under a zero interval, how errors are told
 * apart, and silent seeding by Set.
 */
#include "runtime/current_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"

namespace zv::runtime {
namespace {

using std::chrono::minutes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Captures log lines as "[LEVEL] message", without date and pid.
class CurrentErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::kDebug);
    // Keeps the text from the first '[', then drops the " pid[...]" field and the trailing
    // newline, so lines compare as "[LEVEL] message".
    log::UseCaptureForTest([this](std::string_view line) {
      std::string l(line.substr(line.find('[')));
      if (auto p = l.find(" pid["); p != std::string::npos) l.erase(p, l.find(']', p) - p + 1);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines_.push_back(l);
    });
  }
  void TearDown() override {
    log::UseStderr();
    log::SetLevel(log::kInfo);
  }
  // Returns the lines captured so far and empties the list, so each check sees only the lines from
  // the steps since the last check.
  std::vector<std::string> Take() { return std::exchange(lines_, {}); }

  // The logger reads time only from this clock, so the interval tests step it by hand and never
  // sleep.
  ManualClock clock_;
  std::vector<std::string> lines_;
};

// As in the "no code" cases below, these two errors are told apart by their text.
const Error kTimeout = MakeError("dial tcp: i/o timeout");
const Error kRefused = MakeError("connection refused");

TEST_F(CurrentErrorTest, NewSameAndNone) {
  auto e = ErrLogger("ConnectToDB:", minutes(10), false, clock_);
  EXPECT_TRUE(e.Update(kTimeout));
  EXPECT_THAT(Take(), ElementsAre("[WARN] ConnectToDB: dial tcp: i/o timeout"));

  // One tick short of ten minutes after the first warning, the repeat stays quiet. One more tick
  // reaches the interval, and since the comparison is >=, it logs.
  clock_.Advance(minutes(10) - Duration(1));
  EXPECT_FALSE(e.Update(kTimeout));  // same, within the interval: quiet
  EXPECT_THAT(Take(), IsEmpty());
  clock_.Advance(Duration(1));
  EXPECT_FALSE(e.Update(kTimeout));  // the interval has passed: again
  EXPECT_THAT(Take(), ElementsAre("[WARN] ConnectToDB: dial tcp: i/o timeout"));
  // The warning at minute ten restarts the interval, so an immediate repeat is quiet.
  EXPECT_FALSE(e.Update(kTimeout));
  EXPECT_THAT(Take(), IsEmpty());

  EXPECT_TRUE(e.Update(kRefused));  // another error is new at once
  EXPECT_THAT(Take(), ElementsAre("[WARN] ConnectToDB: connection refused"));

  // A success on a non-sticky logger forgets the code, so the same error is then reported as new
  // and logged.
  EXPECT_FALSE(e.Update(Status::Ok()));
  EXPECT_TRUE(e.Update(kRefused));  // after a success it is new again
  EXPECT_THAT(Take(), ElementsAre("[WARN] ConnectToDB: connection refused"));
}

TEST_F(CurrentErrorTest, StickyKeepsTheCodeAcrossSuccesses) {
  // With an empty prefix, lines carry no leading blank.
  auto e = ErrLogger("", minutes(10), true, clock_);
  EXPECT_TRUE(e.Update(kRefused));
  EXPECT_FALSE(e.Update(Status::Ok()));
  clock_.Advance(minutes(1));
  // Sticky means the success kept both the code and its time, so one minute later the same error
  // is a repeat within the interval.
  EXPECT_FALSE(e.Update(kRefused));
  EXPECT_THAT(Take(), ElementsAre("[WARN] connection refused"));  // only the first
  // The interval still runs from the first report.
  clock_.Advance(minutes(9));
  // At minute ten the repeat logs as a warning, because the success in between touched neither the
  // code nor the time.
  EXPECT_FALSE(e.Update(kRefused));
  EXPECT_THAT(Take(), ElementsAre("[WARN] connection refused"));
}

TEST_F(CurrentErrorTest, ZeroIntervalRepeatsAtDebugLevel) {
  // A zero interval never compares times: each repeat becomes a debug line and is returned as not
  // new.
  auto e = ErrLogger("", Duration::zero(), false, clock_);
  EXPECT_TRUE(e.Update(kTimeout));
  EXPECT_FALSE(e.Update(kTimeout));
  EXPECT_FALSE(e.Update(kTimeout));
  EXPECT_THAT(Take(), ElementsAre("[WARN] dial tcp: i/o timeout", "[DEBUG] dial tcp: i/o timeout",
                                  "[DEBUG] dial tcp: i/o timeout"));
}

TEST_F(CurrentErrorTest, ErrorsAreToldApartByNumberElseCodeElseText) {
  struct Case {
    const char* name;
    Error first, second;
    bool second_is_new;
  };
  const Case cases[] = {
      {"same code, other text", Error("aws.Error", "throttled at 10:00", "Throttling"),
       Error("aws.Error", "throttled at 10:01", "Throttling"), false},
      {"other code, same text", Error("aws.Error", "failed", "Throttling"),
       Error("aws.Error", "failed", "AccessDenied"), true},
      {"no code, same text", MakeError("boom"), MakeError("boom"), false},
      {"no code, other text", MakeError("boom"), MakeError("bang"), true},
      // A database error's SQLSTATE is shared by many server errors; its
      // number tells them apart.
      {"same SQLSTATE, other number", Error("odbc.Error", "deadlock", "42000").WithNumber(1205),
       Error("odbc.Error", "deadlock", "42000").WithNumber(229), true},
      {"same number, other text", Error("odbc.Error", "process 53", "40001").WithNumber(1205),
       Error("odbc.Error", "process 54", "40001").WithNumber(1205), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh logger per case makes the first error new, so only the second error's verdict is
    // under test.
    auto e = ErrLogger("", minutes(10), false, clock_);
    EXPECT_TRUE(e.Update(c.first));
    EXPECT_EQ(e.Update(c.second), c.second_is_new);
  }
}

TEST_F(CurrentErrorTest, SetRemembersWithoutLogging) {
  auto e = ErrLogger("", minutes(10), false, clock_);
  // Set records the code and takes now as the last log time, without writing a line.
  e.Set(kTimeout);
  EXPECT_FALSE(e.Update(kTimeout));  // known and just "logged"
  EXPECT_THAT(Take(), IsEmpty());
  // Ten minutes after Set the interval has passed, so the repeat logs just as if Set had logged.
  clock_.Advance(minutes(10));
  EXPECT_FALSE(e.Update(kTimeout));
  EXPECT_THAT(Take(), ElementsAre("[WARN] dial tcp: i/o timeout"));

  // Set with ok clears the code, so the same error is new again.
  e.Set(Status::Ok());
  EXPECT_TRUE(e.Update(kTimeout));
}

}  // namespace
}  // namespace zv::runtime

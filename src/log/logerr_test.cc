/*
 * Exercises both logerr loggers with injected clocks and collecting log functions, so no real time
 * or output is involved. ErrorStateTest gives an errorState a lambda reading now_ and a Warn
 * function that appends to warned_. It then moves now_ between Update calls to check the 60 s
 * window, the choice of digest and the message layout. FormatTraceTest feeds hand-made stacks and
 * demangled names to the internal trace helpers, while one test traces a real call through a
 * non-inlined helper. ExpLoggerTest maps small second offsets onto TimePoints and records each log
 * with the offset at which it happened.
 */
#include "log/logerr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log.h"

namespace zv::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// --- error-state logger ---

class ErrorStateTest : public ::testing::Test {
 protected:
  logerr::LogFunc Warn() {
    return [this](const std::string& m) { warned_.push_back(m); };
  }
  logerr::Option Now() {
    // Read at each Update, so a test moves the clock just by assigning now_. Starting at 1000
    // keeps clear of second 0, which has its own test.
    return logerr::SetUptimeSource([this] { return now_; });
  }

  uint32_t now_ = 1000;
  std::vector<std::string> warned_;
};

TEST_F(ErrorStateTest, PrefixGetsATrailingSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"x", "x "}, {"", ""}, {"y ", "y "}, {"GetQueryMetrics error", "GetQueryMetrics error "}};
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(logerr::New(in, Warn())->prefix(), want);
  }
  // The default is 10 frames. Most tests below pass SetMaxFramesToLog(0) so messages carry no
  // trace.
  EXPECT_EQ(logerr::New("x", Warn())->maxFramesToLog(), 10);
  EXPECT_EQ(logerr::New("x", Warn(), logerr::SetMaxFramesToLog(0))->maxFramesToLog(), 0);
}

TEST_F(ErrorStateTest, Digestors) {
  struct Case {
    const char* name;
    Error err;
    std::string text;
    bool usable;
  };
  const Case cases[] = {
      {"aws code", Error("awserr.Error", "rate exceeded", "Throttling"), "Throttling", true},
      {"sql number", Error("mssql.Error", "deadlock").WithNumber(1205), "1205", true},
      {"negative number", Error("mssql.Error", "odd").WithNumber(-2), "-2", true},
      {"number wins over a shared SQLSTATE", Error("odbc.Error", "m", "42000").WithNumber(229),
       "229", true},
      {"plain", MakeError("boom"), "boom", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const logerr::Digest d = logerr::DigestorCode(c.err);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.usable, c.usable);
    const logerr::Digest p = logerr::digestorPlain(c.err);
    EXPECT_EQ(p.text, c.err.message());
    EXPECT_FALSE(p.usable);
  }
}

TEST_F(ErrorStateTest, LogsEachErrorOncePerMinute) {
  std::vector<std::string> debug;
  auto s = logerr::New("GetQueryMetrics error", Warn(), logerr::SetMaxFramesToLog(0),
                       logerr::SetErrorDigestor(logerr::DigestorCode), Now(),
                       logerr::SetDebugLogger([&](const std::string& m) { debug.push_back(m); }));
  const Error deadlock = Error("mssql.Error", "deadlock victim").WithNumber(1205);
  const Error other = MakeError("connection reset");

  // Timeline from 1000: the deadlock warns and records key "1205". At 1030 the repeat goes to
  // debug, and "connection reset" has another key and warns. At 1059 the same number with other
  // text is still inside the window. At 1060, since 1060 >= 1000 + 60, it warns again.
  s->Update(deadlock);
  now_ += 30;
  s->Update(deadlock);
  s->Update(other);
  now_ += 29;  // 59 s after the first
  s->Update(Error("mssql.Error", "another text, same number").WithNumber(1205));
  now_ += 1;  // 60 s
  s->Update(deadlock);
  // An ok status reaches neither function.
  s->Update(Status::Ok());
  EXPECT_THAT(warned_, ElementsAre("GetQueryMetrics error (1205): deadlock victim",
                                   "GetQueryMetrics error (): connection reset",
                                   "GetQueryMetrics error (1205): deadlock victim"));
  EXPECT_THAT(debug, ElementsAre("GetQueryMetrics error (1205): deadlock victim",
                                 "GetQueryMetrics error (1205): another text, same number"));
}

TEST_F(ErrorStateTest, RepeatsAreSilentWithoutADebugLogger) {
  auto s = logerr::New("p", Warn(), logerr::SetMaxFramesToLog(0), Now());
  s->Update(MakeError("e"));
  // With no debug logger set, the repeat is dropped.
  s->Update(MakeError("e"));
  EXPECT_THAT(warned_, ElementsAre("p (): e"));
}

TEST_F(ErrorStateTest, SecondZeroCountsAsSeen) {
  // The sketch stores second + 1, so a log at second 0 is remembered: repeats at 1 and 59 are
  // suppressed, and 60 is the first due.
  now_ = 0;
  auto s = logerr::New("", Warn(), logerr::SetMaxFramesToLog(0), Now());
  s->Update(MakeError("early"));
  now_ = 1;
  s->Update(MakeError("early"));
  now_ = 59;
  s->Update(MakeError("early"));
  now_ = 60;
  s->Update(MakeError("early"));
  EXPECT_THAT(warned_, ElementsAre("(): early", "(): early"));
}

TEST_F(ErrorStateTest, ExplicitCodeIsTheDigest) {
  auto s = logerr::New("q", Warn(), logerr::SetMaxFramesToLog(0), Now());
  // Only the first code counts, and the rest are ignored. The explicit code shows as "(E42)".
  s->Update(MakeError("first text"), "E42", "ignored");
  s->Update(MakeError("second text"), "E42");
  // Without a code, the plain digestor keys on "second text", a different key, so the message
  // warns with empty parentheses.
  s->Update(MakeError("second text"));
  EXPECT_THAT(warned_, ElementsAre("q (E42): first text", "q (): second text"));
}

TEST_F(ErrorStateTest, LockIsTheSketchMutex) {
  auto s = logerr::New("", Warn(), logerr::SetMaxFramesToLog(0), Now());
  { std::lock_guard<logerr::errorState> lk(*s); }
  s->Update(MakeError("after unlock"));
  EXPECT_EQ(warned_.size(), 1u);
}

// Keeps a frame of this file between the test body and Update.
[[gnu::noinline]] void UpdateFromHelper(logerr::errorState& s, const Error& e) {
  s.Update(e);
  // The empty volatile asm keeps the call from becoming a jump, which would remove this frame.
  asm volatile("");  // not a tail call
}

TEST_F(ErrorStateTest, TraceStartsAtTheCaller) {
  for (int frames : {10, 1}) {
    SCOPED_TRACE(frames);
    warned_.clear();
    auto s = logerr::New("T", Warn(), logerr::SetMaxFramesToLog(frames), Now());
    UpdateFromHelper(*s, MakeError("traced"));
    ASSERT_EQ(warned_.size(), 1u);
    const std::string& m = warned_[0];
    // With prefix "T" the message starts "T [", so the trace body runs from index 3 to the first
    // "] ".
    ASSERT_EQ(m.rfind("T [", 0), 0u) << m;
    const size_t close = m.find("] ");
    ASSERT_NE(close, std::string::npos) << m;
    EXPECT_EQ(m.substr(close), "] (): traced");
    std::vector<std::string> trace;
    std::string body = m.substr(3, close - 3);
    for (size_t at; (at = body.find(" ; ")) != std::string::npos; body.erase(0, at + 3)) {
      trace.push_back(body.substr(0, at));
    }
    trace.push_back(body);
    ASSERT_GE(trace.size(), 1u);
    EXPECT_LE(trace.size(), static_cast<size_t>(frames));
    // Debug information names the function with or without its namespace.
    EXPECT_THAT(trace[0],
                ::testing::MatchesRegex("([a-z]+::)?UpdateFromHelper:logerr_test.cc:[0-9]+"))
        << m;
    if (frames > 1) {
      ASSERT_GE(trace.size(), 2u) << m;
      // With more than one frame, the test body that called the helper comes next.
      EXPECT_THAT(trace[1], HasSubstr("TestBody:logerr_test.cc:")) << m;
    }
    for (const std::string& f : trace) {
      EXPECT_THAT(f, ::testing::Not(HasSubstr(":logerr.cc:"))) << m;
      EXPECT_THAT(f, ::testing::Not(HasSubstr(":logerr.h:"))) << m;
    }
  }
}

// --- trace formatting, on made-up stacks ---

StackFrame Own() {
  return {"zv::log::logerr::errorState::update(zv::Status const&)", "/src/log/logerr.cc", 90};
}
StackFrame OwnHeader() {
  return {"zv::log::logerr::errorState::Update(zv::Status const&)", "/src/log/logerr.h", 70};
}
StackFrame Invoker() {
  // A std::function invoker under /usr/ counts as a runtime frame by its path.
  return {"std::_Function_handler<void ()>::_M_invoke(std::_Any_data const&)",
          "/usr/include/c++/12/bits/std_function.h", 290};
}
StackFrame User(const char* fn, int line) {
  return {fn, "/work/main/src/collectors/rowsloop.cc", line};
}
StackFrame Libc(const char* fn) { return {fn, "", 0}; }

TEST(FormatTraceTest, TrimsOwnAndRuntimeFrames) {
  struct Case {
    const char* name;
    std::vector<StackFrame> frames;
    int max;
    std::string want;
  };
  const Case cases[] = {
      {"typical",
       {Own(), OwnHeader(), User("zv::collectors::rowsLoop(zv::db::Pool&, int)", 10),
        User("zv::collectors::(anonymous namespace)::Run()", 20), Invoker(),
        User("zv::runtime::Robustly(std::function<void ()>)", 30), Invoker(),
        Libc("execute_native_thread_routine"), Libc("start_thread"), Libc("clone3")},
       10,
       "[collectors::rowsLoop:rowsloop.cc:10 ; collectors::Run:rowsloop.cc:20 ; "
       "_Function_handler::_M_invoke:std_function.h:290 ; runtime::Robustly:rowsloop.cc:30] "},
      {"runtime frames at the start are skipped too",
       {Own(), Invoker(), User("main", 5), Libc("__libc_start_call_main"), Libc("_start")},
       10,
       "[main:rowsloop.cc:5] "},
      {"capped",
       {Own(), User("a()", 1), User("b()", 2), User("c()", 3)},
       2,
       "[a:rowsloop.cc:1 ; b:rowsloop.cc:2] "},
      {"nothing left", {Own(), Invoker(), Libc("start_thread")}, 10, ""},
      {"no frames wanted", {User("a()", 1)}, 0, ""},
      {"empty", {}, 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logerr::internal::FormatTrace(c.frames, c.max), c.want);
  }
}

TEST(FormatTraceTest, ShortFunctionNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"zv::collectors::rowsLoop(zv::db::Pool&, int)", "collectors::rowsLoop"},
      {"void zv::Channel<int>::Send<int>(int&&)", "Channel::Send"},
      {"unsigned long zv::Hash<std::pair<int, int> >(std::pair<int, int> const&)", "zv::Hash"},
      {"zv::(anonymous namespace)::Helper()", "zv::Helper"},
      {"main", "main"},
      {"zv::Foo::Bar() const", "Foo::Bar"},
      {"zv::Foo::operator()(int) const", "Foo::operator()"},
      {"zv::A::operator<<(std::ostream&)", "A::operator<<"},
      {"zv::A::operator bool() const", "A::operator bool"},
      {"zv::Cooperator::Run()", "Cooperator::Run"},
      {"Suite_Test_Test::TestBody()::{lambda()#1}::operator()() const",
       "Suite_Test_Test::TestBody"},
      {"?", "?"},
      {"", "?"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(logerr::internal::ShortFunctionName(in), want);
  }
}

// --- back-off logger ---

class ExpLoggerTest : public ::testing::Test {
 protected:
  std::unique_ptr<explogger::ExpLogger> Make(int max) {
    return explogger::New(
        max, "CW/GetLogEvents:", [this](const std::string& prefix, const Error& err) {
          // Secs reads the offset last passed to At, so each entry records when it was logged.
          logged_.push_back(fmt::format("{}@{} {}", Secs(), prefix, err.message()));
        });
  }
  TimePoint At(int64_t s) {
    now_ = s;
    return TimePoint(std::chrono::seconds(1'700'000'000 + s));
  }
  int64_t Secs() const { return now_; }

  int64_t now_ = 0;
  std::vector<std::string> logged_;
};

TEST_F(ExpLoggerTest, LogsAtGrowingIntervals) {
  auto l = Make(10);
  // Due times must be strictly passed: logs at 0 (next due 2), 3 (due 7), 9 (due 17). 17 is not
  // past 17, so 18 logs.
  for (int s : {0, 1, 3, 5, 9, 16, 17, 18}) l->Error(At(s), MakeError("down"));
  EXPECT_THAT(logged_, ElementsAre("0@CW/GetLogEvents: down", "3@CW/GetLogEvents: down",
                                   "9@CW/GetLogEvents: down", "18@CW/GetLogEvents: down"));
}

TEST_F(ExpLoggerTest, IntervalStopsGrowingAtMaxFailCount) {
  auto l = Make(2);
  std::vector<int> at;
  for (int s = 0; s <= 20; ++s) {
    const size_t before = logged_.size();
    l->Error(At(s), MakeError("down"));
    if (logged_.size() > before) at.push_back(s);
  }
  // With maxFailCount 2 the interval stops at 4 s. Because the due time must be passed, after 3
  // the logs come every fifth second: 8, 13, 18.
  EXPECT_THAT(at, ElementsAre(0, 3, 8, 13, 18));
}

TEST_F(ExpLoggerTest, SuccessStartsOver) {
  auto l = Make(10);
  EXPECT_FALSE(l->IsFirstError());
  EXPECT_FALSE(l->VerifySuccess(At(0), false));
  EXPECT_TRUE(l->IsFirstError());
  // At 1 the due time 2 has not passed, so this failure counts but is not logged.
  EXPECT_FALSE(l->VerifyNoError(At(1), MakeError("again")));
  EXPECT_FALSE(l->IsFirstError());
  // The success resets the interval, so the failure at 3 logs at once.
  EXPECT_TRUE(l->VerifySuccess(At(2), true));
  EXPECT_FALSE(l->VerifyNoError(At(3), MakeError("after success")));
  EXPECT_TRUE(l->VerifyNoError(At(4), Status::Ok()));
  EXPECT_FALSE(l->VerifyNoError(At(4), MakeError("at once again")));
  EXPECT_FALSE(l->IsFirstError()) << "the total count is never reset";
  EXPECT_THAT(logged_,
              ElementsAre("0@CW/GetLogEvents: operation failed.",
                          "3@CW/GetLogEvents: after success", "4@CW/GetLogEvents: at once again"));
}

TEST_F(ExpLoggerTest, HugeMaxFailCountDoesNotOverflow) {
  auto l = Make(1000);
  // Steps are 2^27 s. The first 27 failures each log because 2^failCount stays below the step.
  // After that the shift cap of 30 bounds the interval.
  for (int64_t i = 0; i < 40; ++i) l->Error(At(i << 27), MakeError("x"));
  EXPECT_GE(logged_.size(), 27u);
}

TEST(ExpLoggerDefaultTest, WritesWarnings) {
  std::vector<std::string> lines;
  // This test has no fixture, so it installs the capture and restores stderr itself.
  UseCaptureForTest([&](std::string_view line) { lines.emplace_back(line); });
  auto l = explogger::New(10, "CW/GetLogEvents:");
  l->Error(TimePoint(std::chrono::seconds(1'700'000'000)), MakeError("boom"));
  UseStderr();
  ASSERT_EQ(lines.size(), 1u);
  // The default logger writes through Warnln, so the line has the WARN tag and the pid.
  EXPECT_THAT(lines[0], ::testing::EndsWith(
                            fmt::format("[WARN] pid[{}] CW/GetLogEvents: boom\n", ::getpid())));
}

}  // namespace
}  // namespace zv::log

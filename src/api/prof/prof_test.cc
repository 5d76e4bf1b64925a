/*
 * Tests the profiling loop end to end. Option parsing is checked both directly and through
 * Profile. Each profile kind is run against an API stub on a manual clock, with log lines
 * captured. The fixture starts Profile in a thread of its own, ends each interval by advancing the
 * clock once Profile is waiting, and stops it with the shared signal. Uploads are read back from
 * their base64 bodies and decoded. The CPU tests also check that the process-wide profiler is left
 * free.
 */
#include "api/prof/prof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "api-stub/stub.h"
#include "api/prof/cpu_profile.h"
#include "api/prof/cpu_profile_testing.h"
#include "api/prof/pprof_testing.h"
#include "log/log.h"

namespace zv::prof {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr uint64_t kHost = 7;
constexpr const char* kAgent = "zv-mssql-metrics";

TEST(ProfileOptionTest, BadOptionsEndProfileAtOnce) {
  struct Case {
    std::string option;
    std::string error;
  };
  // Parse errors return before any wait or request, so the manual clock is never advanced and the
  // stub sees nothing. Types are matched case-sensitively, as "CPU/30s" shows.
  const Case cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"cpu/abc", "prof: bad duration in option 'cpu/abc': time: invalid duration \"abc\""},
      {"cpu/", "prof: bad duration in option 'cpu/': time: invalid duration \"\""},
      {"heap/0s", "prof: bad duration in option 'heap/0s': the interval must be positive"},
      {"heap/-5s", "prof: bad duration in option 'heap/-5s': the interval must be positive"},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"block/30s", "prof: bad profile type in option 'block/30s'"},
      {"mutex/1s", "prof: bad profile type in option 'mutex/1s'"},
      {"goroutine/1s", "prof: bad profile type in option 'goroutine/1s'"},
      {"CPU/30s", "prof: bad profile type in option 'CPU/30s'"},
      {"/30s", "prof: bad profile type in option '/30s'"},
  };
  apistub::ApiStub stub{apistub::ApiStub::Options{}};
  ASSERT_TRUE(stub.Start().ok());
  auto client = api::NewClient("tok", {.base_uri = stub.BaseURI()});
  ManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Status s = Profile(*client, kHost, kAgent, c.option, clock);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
  }
  EXPECT_EQ(stub.RequestCount(), 0u);
}

TEST(ProfileOptionTest, GoodOptions) {
  struct Case {
    std::string option;
    std::string kind;
    Duration interval;
  };
  // Compound durations add up their parts: "1m30s" is 90 seconds.
  const Case cases[] = {
      {"cpu/30s", "cpu", std::chrono::seconds(30)},
      {"heap/5m", "heap", std::chrono::minutes(5)},
      {"threads/1m30s", "threads", std::chrono::seconds(90)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    auto r = ParseProfileOption(c.option);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->interval, c.interval);
  }
}

// Says it is ready from inside, so that a dump finds it on the stack.
[[gnu::noinline]] void NamedHelperWaits(Signal& ready, Signal& release) {
  // noinline keeps this frame on the helper's stack. ready fires only once the thread is inside
  // this function, so a dump taken after ready finds it by name.
  ready.Fire();
  release.Wait();
  asm volatile("" ::: "memory");  // keeps the wait from becoming a tail call
}

class ProfileUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub_.Start().ok());
    client_ = api::NewClient("tok", {.base_uri = stub_.BaseURI()});
    // Profile logs from its own thread, so the captured lines are guarded by mu_.
    log::UseCaptureForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // Profile watches stop_, not the jthread's stop token. Without the Fire inside Finish, the
    // join in the jthread's destructor would wait forever.
    Finish().IgnoreError();
    log::UseStderr();
  }

  // Starts Profile in a task of its own.
  void Run(const std::string& option) {
    // option is captured by value because the thread outlives the caller's argument.
    task_ = std::jthread(
        [this, option] { result_ = Profile(*client_, kHost, kAgent, option, clock_, stop_); });
  }
  // Ends the interval Profile is waiting in, once `ready` says so, and
  // waits for the upload that follows (the n-th request).
  void EndInterval(Duration interval, size_t n, const std::function<void()>& ready = {}) {
    // Waiting for one clock waiter makes sure Profile has set its deadline before the advance, so
    // the advance is not spent before the wait begins.
    clock_.BlockUntilWaiters(1);
    // ready runs while Profile is waiting, before time moves; for example, it lets CPU samples
    // build up.
    if (ready) ready();
    clock_.Advance(interval);
    ASSERT_TRUE(stub_.WaitForRequests(n, 30'000));
  }
  // Stops Profile and returns what it returned.
  Status Finish() {
    // Only the first call joins. Later calls, such as TearDown after a test already finished,
    // return the stored result.
    if (task_.joinable()) {
      stop_->Fire();
      task_.join();
    }
    return result_;
  }
  // The profile bytes of request `i`, checking its path.
  std::string Uploaded(size_t i, const std::string& kind) {
    auto reqs = stub_.Requests();
    if (i >= reqs.size()) {
      ADD_FAILURE() << "no request " << i;
      return "";
    }
    const auto& r = reqs[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, fmt::format("/api/v2/hosts/{}/agents/{}/profiles/{}", kHost, kAgent, kind));
    // The uploaded body is a JSON string holding the profile bytes in base64.
    if (!r.json.is_string()) {
      ADD_FAILURE() << "body is not a JSON string: " << r.body;
      return "";
    }
    auto bytes = testing::Base64Decode(r.json.get<std::string>());
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  bool Logged(const std::string& text) {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  apistub::ApiStub stub_{apistub::ApiStub::Options{}};
  std::shared_ptr<api::Client> client_;
  ManualClock clock_;
  std::shared_ptr<Signal> stop_ = std::make_shared<Signal>();
  Status result_;
  std::jthread task_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

TEST_F(ProfileUploadTest, CpuProfileNamesTheFunctionThatBurnedCpu) {
  {
    // The burner lives only for this block, so it is gone before Profile is stopped.
    testing::Burner burner;
    Run("cpu/30s");
    // The interval is ended only after 30 samples have been awaited.
    EndInterval(std::chrono::seconds(30), 1, [] { testing::AwaitSamples(30); });
  }
  Status s = Finish();
  EXPECT_TRUE(s.ok()) << s.message();

  std::string gz = Uploaded(0, "cpu");
  ASSERT_GE(gz.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);  // gzip
  auto p = testing::DecodeGzipProfile(gz);
  ASSERT_TRUE(p.has_value());
  // The duration is exactly the 30 s the manual clock was advanced, expressed in nanoseconds.
  EXPECT_EQ(p->duration_nanos, 30'000'000'000);
  EXPECT_EQ(p->period, 10'000'000);
  int64_t burning = 0;
  for (const auto& sample : p->samples) {
    for (const auto& fn : p->Stack(sample)) {
      if (fn.find("SpinForCpuProfileTest") != std::string::npos) {
        // values[0] is the sample count, so this sums the samples whose stack names the burner
        // anywhere.
        burning += sample.values.at(0);
        break;
      }
    }
  }
  // Nearly all CPU went to the burner; demand a clear majority.
  EXPECT_GE(burning, 15) << "samples naming the burner";
  EXPECT_TRUE(Logged("will send cpu profile every 30s"));
  EXPECT_TRUE(Logged("sent cpu profile"));
}

TEST_F(ProfileUploadTest, HeapProfileIsTheAllocatorsXml) {
  Run("heap/1m");
  EndInterval(std::chrono::minutes(1), 1);
  Status s = Finish();
  EXPECT_TRUE(s.ok()) << s.message();
  std::string xml = Uploaded(0, "heap");
  EXPECT_THAT(xml, StartsWith("<malloc version=\""));
  EXPECT_THAT(xml, HasSubstr("<heap nr=\"0\">"));
  EXPECT_THAT(xml, HasSubstr("<system type=\"current\" size=\""));
  EXPECT_THAT(xml, EndsWith("</malloc>\n"));
  // The interval is logged in Go duration form, where one minute prints as 1m0s.
  EXPECT_TRUE(Logged("will send heap profile every 1m0s"));
  EXPECT_TRUE(Logged("sent heap profile"));
}

TEST_F(ProfileUploadTest, ThreadsProfileListsEveryThread) {
  Signal release, named;
  std::jthread helper([&] {
    pthread_setname_np(pthread_self(), "zv-prof-helper");
    NamedHelperWaits(named, release);
  });
  // By this point the helper is named and inside NamedHelperWaits, before profiling starts.
  named.Wait();
  Run("threads/10s");
  EndInterval(std::chrono::seconds(10), 1);
  // The helper is released only after the upload, so it was still waiting when the dump was taken.
  release.Fire();
  Status s = Finish();
  EXPECT_TRUE(s.ok()) << s.message();
  std::string text = Uploaded(0, "threads");
  EXPECT_THAT(text, HasSubstr("[zv-prof-helper]:\n"));
  // The helper waits in a function of this test.
  size_t at = text.find("[zv-prof-helper]:\n");
  ASSERT_NE(at, std::string::npos);
  // The helper's section runs up to the next blank line.
  std::string section = text.substr(at, text.find("\n\n", at) - at);
  EXPECT_THAT(section, HasSubstr("NamedHelperWaits")) << section;
  EXPECT_THAT(section, HasSubstr("prof_test.cc:")) << section;
  // The task that dumps, and the test's main thread, are there too.
  EXPECT_THAT(text, HasSubstr(fmt::format("thread {} [", getpid())));
  // Threads that block the signal are listed as such; every other answers.
  EXPECT_THAT(text, Not(HasSubstr("(no answer)\n"))) << text;
  EXPECT_TRUE(Logged("sent threads profile"));
}

TEST_F(ProfileUploadTest, FailedUploadIsLoggedAndTheNextIntervalSendsAgain) {
  // The stub answers the first heap upload with a 500, once. The second interval's upload
  // succeeds.
  stub_.AddRule({.path = fmt::format("/api/v2/hosts/{}/agents/{}/profiles/heap", kHost, kAgent),
                 .status = 500,
                 .times = 1});
  Run("heap/30s");
  EndInterval(std::chrono::seconds(30), 1);
  EndInterval(std::chrono::seconds(30), 2);
  Status s = Finish();
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_THAT(Uploaded(1, "heap"), StartsWith("<malloc"));
  std::vector<std::string> warn, sent;
  for (const auto& l : Lines()) {
    if (l.find("error sending heap profile: ") != std::string::npos) warn.push_back(l);
    if (l.find("sent heap profile") != std::string::npos) sent.push_back(l);
  }
  // There is exactly one failure and one success: the failed upload is not retried within its
  // interval.
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], HasSubstr("[WARN]"));
  EXPECT_THAT(warn[0],
              HasSubstr("error sending heap profile: HTTP Status Code: 500 Internal Server Error"));
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(ProfileUploadTest, CpuProfileThatCannotStartEndsProfile) {
  // Holding the profiler here makes Profile fail at once, so it is called directly rather than in
  // a thread.
  ASSERT_TRUE(StartCpuProfile().ok());  // someone else holds the profiler
  Status s = Profile(*client_, kHost, kAgent, "cpu/30s", clock_, stop_);
  // The profiler is released before the asserts, so a failure does not leave it held for later
  // tests.
  ASSERT_TRUE(StopCpuProfileData().ok());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "prof: error starting CPU profile: cpu profiling already in use");
  EXPECT_EQ(stub_.RequestCount(), 0u);
}

TEST_F(ProfileUploadTest, StopDuringACpuProfileEndsCleanly) {
  Run("cpu/30s");
  // Profile is inside its first CPU interval when stop fires.
  clock_.BlockUntilWaiters(1);
  Status s = Finish();
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(stub_.RequestCount(), 0u);
  // The profiler was released: a new profile can start.
  ASSERT_TRUE(StartCpuProfile().ok());
  ASSERT_TRUE(StopCpuProfileData().ok());
}

}  // namespace
}  // namespace zv::prof

/*
 * Checks the thread dump against live threads. A helper thread parks inside a noinline function of
 * its own until its destructor releases it, so its stack is known while a dump runs. The tests
 * look for that function and for the dumping thread's own test frame in the text, and check that a
 * thread which blocks the dump signal is reported as blocked. They also check that a handler
 * installed beforehand is back in place afterwards and never ran, and, with a fake symbolizer, the
 * exact text produced for each kind of answer.
 */
#include "api/prof/thread_dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/channel.h"

namespace zv::prof {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A thread with a name that waits inside a function of its own until told
// to end, so that its stack is known.
class ParkedThread {
 public:
  // Returns only after the thread has fired ready_ from inside ParkedForThreadDump, so tid() is
  // already set and that frame is on the stack before any dump can start.
  explicit ParkedThread(const char* name, bool block_dump_signal = false) {
    thread_ = std::jthread([this, name, block_dump_signal] {
      pthread_setname_np(pthread_self(), name);
      // The mask is changed inside the new thread because pthread_sigmask affects only the calling
      // thread; the dumping thread must see this one blocking the signal.
      if (block_dump_signal) {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, ThreadDumpSignal());
        pthread_sigmask(SIG_BLOCK, &s, nullptr);
      }
      // Stored before ready_ fires, and atomic because the test thread reads it through tid().
      tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
      ParkedForThreadDump(ready_, release_);
    });
    ready_.Wait();
  }
  // Firing release_ lets the thread leave its wait; the jthread member then joins it as the object
  // is destroyed.
  ~ParkedThread() { release_.Fire(); }
  pid_t tid() const { return tid_.load(); }

 private:
  // Says it is ready from inside, so that a dump taken at any time after
  // finds this function on the stack.
  [[gnu::noinline]] static void ParkedForThreadDump(Signal& ready, Signal& release) {
    ready.Fire();
    release.Wait();
    asm volatile("" ::: "memory");  // keeps the wait from becoming a tail call
  }

  Signal ready_;
  Signal release_;
  std::atomic<pid_t> tid_{0};
  // Declared last, so it is destroyed, and joined, first, while ready_, release_ and tid_ that the
  // thread uses still exist.
  std::jthread thread_;
};

// Linear search by tid; returns null when the tid is absent from the result.
const ThreadStack* Find(const std::vector<ThreadStack>& ts, pid_t tid) {
  for (const auto& t : ts) {
    if (t.tid == tid) return &t;
  }
  return nullptr;
}

TEST(ThreadDumpTest, EveryThreadAnswersWithItsStack) {
  ParkedThread helper("zv-dump-helper");
  std::string dump = DumpThreads();

  EXPECT_THAT(dump, HasSubstr(fmt::format("thread {} [zv-dump-helper]:\n", helper.tid())));
  // The helper's section names the function it waits in.
  size_t at = dump.find(fmt::format("thread {} [", helper.tid()));
  ASSERT_NE(at, std::string::npos);
  // The section runs from this thread's header up to the blank line that the formatter writes
  // after each thread.
  std::string section = dump.substr(at, dump.find("\n\n", at) - at);
  EXPECT_THAT(section, HasSubstr("ParkedForThreadDump")) << section;
  EXPECT_THAT(section, HasSubstr("thread_dump_test.cc:")) << section;
  EXPECT_THAT(dump, Not(HasSubstr("(no answer)\n"))) << dump;
  // The dumping thread itself is there, with this test in its stack.
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  at = dump.find(fmt::format("thread {} [", self));
  ASSERT_NE(at, std::string::npos) << dump;
  section = dump.substr(at, dump.find("\n\n", at) - at);
  EXPECT_THAT(section, HasSubstr("EveryThreadAnswersWithItsStack")) << section;
}

TEST(ThreadDumpTest, ThreadBlockingTheSignalIsNotAsked) {
  ParkedThread blocking("zv-dump-blocks", /*block_dump_signal=*/true);
  auto threads = CaptureThreadStacks();
  const ThreadStack* t = Find(threads, blocking.tid());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->answer, ThreadStack::Answer::kBlocked);
  EXPECT_EQ(t->name, "zv-dump-blocks");
  // Nothing was left pending on it.
  sigset_t pending;
  // sigpending reports what is pending for the calling thread or for the whole process.
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, ThreadDumpSignal()));
}

std::atomic<int> custom_calls{0};
void CustomHandler(int) { custom_calls.fetch_add(1); }

// A custom handler is installed first; after the dump it must be back in place and never called,
// which shows that the dump's own handler answered the helper.
TEST(ThreadDumpTest, PreviousHandlingOfTheSignalIsRestored) {
  const int sig = ThreadDumpSignal();
  EXPECT_EQ(sig, SIGRTMIN + 18);
  struct sigaction sa {
  }, before{};
  sa.sa_handler = CustomHandler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(sig, &sa, &before), 0);
  ParkedThread helper("zv-dump-restore");
  auto threads = CaptureThreadStacks();
  struct sigaction now {};
  ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, CustomHandler);
  EXPECT_EQ(custom_calls.load(), 0);
  // Puts back the handling from before the test, so later tests start from it.
  ASSERT_EQ(sigaction(sig, &before, nullptr), 0);
  const ThreadStack* t = Find(threads, helper.tid());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->answer, ThreadStack::Answer::kAnswered);
}

TEST(ThreadDumpTest, FormatListsEveryOutcome) {
  // Address 1 expands to two frames and any other address to one frame with an empty file, which
  // the formatter prints as "?".
  auto symbols = [](uintptr_t a) -> std::vector<StackFrame> {
    if (a == 1) return {{"inner", "x.h", 4}, {"Outer", "x.cc", 10}};
    return {{"main", "", 0}};
  };
  std::vector<ThreadStack> ts(3);
  // The aggregate fields are tid, name, answer and addresses, in that order.
  ts[0] = {101, "zv-mssql-metric", ThreadStack::Answer::kAnswered, {1, 2}};
  ts[1] = {102, "stuck", ThreadStack::Answer::kNoAnswer, {}};
  ts[2] = {103, "masked", ThreadStack::Answer::kBlocked, {}};
  EXPECT_EQ(FormatThreadDump(ts, symbols),
            "thread 101 [zv-mssql-metric]:\n"
            "inner\n\tx.h:4\nOuter\n\tx.cc:10\nmain\n\t?:0\n\n"
            "thread 102 [stuck]:\n(no answer)\n\n"
            "thread 103 [masked]:\n" +
                fmt::format("(no answer: it blocks signal {})\n\n", ThreadDumpSignal()));
}

}  // namespace
}  // namespace zv::prof

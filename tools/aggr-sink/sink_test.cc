/*
 * Runs a real Sink end to end. Each test starts it on a Unix socket in a fresh temporary directory
 * or on a loopback UDP port picked by the kernel, and runs Serve on its own thread. The tests feed
 * it hand-built binary frames, plain lines and malformed bytes, wait on its counters, and then
 * check the names in handler order, the Stats and the captured log lines. The handler and the log
 * capture both run off the test thread, so they append under one mutex, and Names and Log return
 * copies.
 */
#include "aggr-sink/sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace zv::aggrsink {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Only an upper bound: the waits return as soon as the counts are reached, so a slow machine does
// not make the tests flaky.
constexpr auto kWait = std::chrono::seconds(10);

// A frame of one observation named `name` (at most 255 bytes).
std::string Frame(const std::string& name, double value = 1.5) {
  // The length field covers the whole frame: 16 header bytes, 8 value bytes, the type byte, the
  // name-length byte and the name. For "first" that is 16 + 10 + 5 = 31. It is written high byte
  // first, so a 255-byte name (281) needs the high byte.
  std::string f;
  const size_t len = 16 + 10 + name.size();
  f.push_back(static_cast<char>(len >> 8));
  f.push_back(static_cast<char>(len));
  f += std::string("\x00\x01", 2);
  f += std::string("\x00\x00\x00\x00\x00\x00\x00\x07", 8);
  f += std::string("\x65\x53\xF1\x00", 4);
  // Copies the double's bit pattern and writes it most significant byte first, eight bytes in all.
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(bits >> (8 * i)));
  f.push_back('g');
  f.push_back(static_cast<char>(name.size()));
  f += name;
  return f;
}

// strncpy with sizeof - 1 leaves the last byte of the zeroed sun_path as the terminator. A failed
// connect is reported, but the fd is still returned.
int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  return fd;
}

// MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE. The
// ASSERT only leaves this helper, not the calling test.
void WriteAll(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in tmpl in place and returns that buffer, so dir_ holds the
    // created directory.
    std::string tmpl = (std::filesystem::temp_directory_path() / "aggr-sink-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/ipc.gob";
    log::UseCaptureForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      log_.emplace_back(line);
    });
  }
  // Stop comes before join because Serve returns only after Stop. The sink is destroyed only after
  // the thread has left Serve.
  void TearDown() override {
    if (sink_) {
      sink_->Stop();
      serve_.join();
      sink_.reset();
    }
    // Restores normal logging so capture does not outlive the fixture that owns log_.
    log::UseStderr();
    std::filesystem::remove_all(dir_);
  }

  // The handler runs on the serve_ thread, hence the lock around names_.
  void Start(Options o) {
    auto sink = Sink::Listen(o, [this](const Observation& obs) {
      std::lock_guard<std::mutex> lk(mu_);
      names_.push_back(obs.Name);
    });
    ASSERT_TRUE(sink.has_value()) << sink.error().message();
    sink_ = std::move(sink).value();
    serve_ = std::thread([this] { sink_->Serve(); });
  }

  void SendUDP(std::string_view bytes) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string addr = sink_->UdpAddr();
    // The port is whatever follows the last ':' in UdpAddr, so port 0 in the options still gives
    // the real bound port.
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    ASSERT_EQ(
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
        static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lk(mu_);
    return names_;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lk(mu_);
    return log_;
  }

  std::string dir_;
  std::string path_;
  std::unique_ptr<Sink> sink_;
  std::thread serve_;
  std::mutex mu_;
  std::vector<std::string> names_;  // guarded by mu_
  std::vector<std::string> log_;    // guarded by mu_
};

// Five datagrams: an empty probe, two frames, one with a length of 5 in 9 bytes, and one carrying
// three lines. The first two lines decode, and the five-field third line is an error, so errors
// come to 2 and lines to 2.
TEST_F(SinkTest, DatagramsOfFramesAndLinesAndGarbage) {
  Start({.udp_address = "127.0.0.1:0"});
  EXPECT_THAT(sink_->UdpAddr(), HasSubstr("127.0.0.1:"));
  SendUDP("");  // a probe
  SendUDP(Frame("first"));
  SendUDP(std::string("\x00\x05garbage", 9));
  SendUDP("7 second 1 g\nthird 2.5us t\nnot a line at all\n");
  SendUDP(Frame("fourth"));
  ASSERT_TRUE(sink_->WaitForObservations(4, kWait));
  ASSERT_TRUE(sink_->WaitForErrors(2, kWait));
  EXPECT_THAT(Names(), ElementsAre("first", "second", "third", "fourth"));
  Stats st = sink_->GetStats();
  EXPECT_EQ(st.datagrams, 5u);
  EXPECT_EQ(st.frames, 2u);
  EXPECT_EQ(st.lines, 2u);
  EXPECT_EQ(st.errors, 2u);
  EXPECT_THAT(Log(), Contains(HasSubstr("malformed input from udp: plain line with 5 fields")));
}

// Feeding the first frame one byte per send checks that frames are reassembled across reads.
TEST_F(SinkTest, StreamFramesAcrossReadsAndBadFrames) {
  Start({.unix_path = path_});
  EXPECT_EQ(sink_->UnixPath(), path_);
  int fd = ConnectUnix(path_);
  const std::string a = Frame("a");
  for (char c : a) WriteAll(fd, std::string_view(&c, 1));  // one byte at a time
  std::string bad = Frame("bad");
  bad[16 + 8] = 'x';  // unknown type: this frame is skipped, the stream goes on
  // The 255-byte name makes a 281-byte frame, so the high length byte is used. Byte 16 + 8 is the
  // type byte, right after the value.
  WriteAll(fd, bad + Frame("b") + Frame(std::string(255, 'c')));
  ASSERT_TRUE(sink_->WaitForObservations(3, kWait));
  EXPECT_THAT(Names(), ElementsAre("a", "b", std::string(255, 'c')));
  EXPECT_EQ(sink_->GetStats().errors, 1u);
  EXPECT_EQ(sink_->GetStats().frames, 3u);

  // A length field below the header size: nothing after it can be framed,
  // so the connection is dropped. The sink keeps serving others.
  WriteAll(fd, std::string("\x00\x03xyz", 5));
  // A length of 3 is below the 16-byte header, so the sink counts an error and closes this
  // connection.
  ASSERT_TRUE(sink_->WaitForErrors(2, kWait));
  char byte;
  // read returning 0 is end of stream, which shows the sink's side is closed.
  EXPECT_EQ(::read(fd, &byte, 1), 0) << "the sink closed the connection";
  ::close(fd);

  // A second connection checks that the sink still accepts after dropping the first. Only 20 of
  // the 29 bytes of the "cut" frame are sent.
  int fd2 = ConnectUnix(path_);
  WriteAll(fd2, Frame("d") + Frame("cut").substr(0, 20));
  ASSERT_TRUE(sink_->WaitForObservations(4, kWait));
  ::close(fd2);  // mid-frame
  ASSERT_TRUE(sink_->WaitForErrors(3, kWait));
  EXPECT_THAT(Log(), Contains(HasSubstr("connection closed 20 bytes into a frame")));
  // Both Unix connections were accepted; the dropped one still counts.
  EXPECT_EQ(sink_->GetStats().connections, 2u);
}

// bind creates the socket file, and closing the fd without unlinking leaves it as a stale socket.
TEST_F(SinkTest, SocketPathHandling) {
  // A socket left behind by a process that died is replaced ...
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);  // the socket file stays
  auto replaced = Sink::Listen({.unix_path = path_}, [](const Observation&) {});
  EXPECT_TRUE(replaced.has_value()) << replaced.error().message();
  // Destroying the sink is expected to unlink the socket it created.
  replaced->reset();
  EXPECT_FALSE(std::filesystem::exists(path_)) << "the sink removes its socket";

  // ... but any other file is left alone.
  std::ofstream(path_) << "precious";
  auto refused = Sink::Listen({.unix_path = path_}, [](const Observation&) {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("exists and is not a socket"));
  std::ifstream in(path_);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");

  // Options with neither a Unix path nor a UDP address make Listen fail.
  auto nothing = Sink::Listen({}, [](const Observation&) {});
  EXPECT_FALSE(nothing.has_value());
}

}  // namespace
}  // namespace zv::aggrsink

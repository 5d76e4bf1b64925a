// The simulator's server over raw TDS from a minimal client written here,
// and through FreeTDS's tsql when it is installed.
#include "mssql-sim/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace zv::mssqlsim {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

constexpr const char* kScenario = R"j({
  "logins": [{"user": "mon", "password": "pw"}],
  "statements": [
    {"name": "one", "text": "SELECT 1 AS one", "columns": [["one", "int"]], "rows": [[1]]},
    {"name": "slow", "text": "SELECT slow", "columns": [["s", "int"]], "rows": [[1]]},
    {"name": "wide", "text": "SELECT wide", "columns": [["w", "nvarchar(max)"]], "rows": []}
  ],
  "faults": [{"kind": "slow", "statement": "slow", "delay": 3600},
             {"kind": "refuse", "at": 100, "until": 200}]
})j";

// A minimal TDS client: enough to drive the server byte by byte.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    error_ = connected_ ? 0 : errno;
    timeval tv{10, 0};  // a broken server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // The errno of a failed connect.
  int error() const { return error_; }

  void SendRaw(const Bytes& b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  void Send(uint8_t type, const Bytes& payload, size_t packet_size = 4096) {
    SendRaw(FramePackets(type, payload, packet_size, 0));
  }

  // Reads one reply message; records the size of each packet. Empty when
  // the server closed the connection.
  std::optional<Bytes> Read(std::vector<size_t>* packet_sizes = nullptr) {
    Bytes out;
    for (;;) {
      uint8_t h[8];
      if (!ReadExact(h, 8)) return std::nullopt;
      size_t len = (h[2] << 8) | h[3];
      if (packet_sizes) packet_sizes->push_back(len);
      Bytes p(len - 8);
      if (!ReadExact(p.data(), p.size())) return std::nullopt;
      out.insert(out.end(), p.begin(), p.end());
      if (h[1] & kStatusEom) return out;
    }
  }

  std::vector<DecodedToken> Tokens(std::vector<size_t>* packet_sizes = nullptr) {
    auto m = Read(packet_sizes);
    if (!m) return {};
    auto d = DecodeTokens(*m);
    EXPECT_TRUE(d.has_value()) << d.error().message();
    return d.value_or(std::vector<DecodedToken>{});
  }

  // PRELOGIN without encryption, then LOGIN7; returns the login reply.
  std::vector<DecodedToken> Login(std::string user, std::string password,
                                  uint32_t packet_size = 4096) {
    Send(kPacketPrelogin, BuildPreloginRequest(kEncryptNotSupported));
    if (!Read()) return {};
    Login7 l;
    l.user_name = std::move(user);
    l.password = std::move(password);
    l.app_name = "raw";
    l.packet_size = packet_size;
    Send(kPacketLogin7, BuildLogin7(l));
    return Tokens();
  }

  bool Closed() {
    uint8_t b;
    return ::recv(fd_, &b, 1, 0) <= 0;
  }

 private:
  bool ReadExact(uint8_t* p, size_t n) {
    size_t off = 0;
    while (off < n) {
      ssize_t r = ::recv(fd_, p + off, n - off, 0);
      if (r <= 0) return false;
      off += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  int error_ = 0;
};

bool HasToken(const std::vector<DecodedToken>& ts, uint8_t token, uint16_t status_bits = 0) {
  for (const auto& t : ts) {
    if (t.token == token && (t.status & status_bits) == status_bits) return true;
  }
  return false;
}

template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions o = ServerOptions(), std::string json = kScenario) {
    o.clock = &clock_;
    auto s = Server::Start(std::move(o), ParseScenario(json).value());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
  }
  ManualClock clock_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, LoginReplyCarriesWhatClientsNeed) {
  Start();
  RawClient c(server_->port());
  auto ts = c.Login("mon", "pw");
  ASSERT_FALSE(ts.empty());
  EXPECT_TRUE(HasToken(ts, 0xAD)) << "LOGINACK";
  std::vector<int> env;
  for (const auto& t : ts) {
    if (t.token == 0xE3) env.push_back(t.env_type);
  }
  EXPECT_EQ(env, (std::vector<int>{1, 7, 2, 4}));
  EXPECT_EQ(ts.back().token, 0xFD);
  EXPECT_EQ(ts.back().status, kDoneFinal);

  RawClient bad(server_->port());
  auto rejected = bad.Login("mon", "nope");
  ASSERT_THAT(rejected, SizeIs(2));
  EXPECT_EQ(rejected[0].message.number, 18456);
  EXPECT_EQ(rejected[1].status, kDoneError);
  EXPECT_TRUE(bad.Closed());
}

TEST_F(ServerTest, AttentionCancelsASlowStatement) {
  Start();
  RawClient c(server_->port());
  ASSERT_FALSE(c.Login("mon", "pw").empty());
  c.Send(kPacketSqlBatch, BuildSqlBatch("SELECT slow"));
  ASSERT_TRUE(Eventually([&] { return server_->ExecutingRequests() == 1; }));
  c.Send(kPacketAttention, {});
  auto ts = c.Tokens();
  ASSERT_THAT(ts, SizeIs(1));
  EXPECT_EQ(ts[0].token, 0xFD);
  EXPECT_EQ(ts[0].status, kDoneAttention);
  // The connection goes on; an attention after a finished request is
  // acknowledged too.
  c.Send(kPacketSqlBatch, BuildSqlBatch("SELECT 1 AS one"));
  auto one = c.Tokens();
  ASSERT_THAT(one, SizeIs(3));
  EXPECT_EQ(one[1].row[0], Value(int64_t{1}));
  c.Send(kPacketAttention, {});
  EXPECT_TRUE(HasToken(c.Tokens(), 0xFD, kDoneAttention));
}

TEST_F(ServerTest, RepliesAreSplitAtTheNegotiatedPacketSize) {
  nlohmann::json sc = nlohmann::json::parse(kScenario);
  std::string big(20000, 'x');
  sc["statements"][2]["rows"] = {{big}, {big}};
  Start(ServerOptions(), sc.dump());
  RawClient c(server_->port());
  ASSERT_FALSE(c.Login("mon", "pw", 512).empty());
  // A request split over several packets is reassembled too.
  c.Send(kPacketSqlBatch, BuildSqlBatch("SELECT wide"), 512);
  std::vector<size_t> sizes;
  auto ts = c.Tokens(&sizes);
  ASSERT_THAT(ts, SizeIs(4));
  EXPECT_EQ(ts[1].row[0], Value(big));
  EXPECT_GT(sizes.size(), 150u);
  for (size_t s : sizes) EXPECT_LE(s, 512u);
}

TEST_F(ServerTest, IgnoredRequestsGetADoneOnly) {
  Start();
  RawClient c(server_->port());
  ASSERT_FALSE(c.Login("mon", "pw").empty());
  Bytes framed = FramePackets(kPacketSqlBatch, BuildSqlBatch("SELECT 1 AS one"), 4096, 0);
  framed[1] = kStatusEom | kStatusIgnore;
  c.SendRaw(framed);
  auto ts = c.Tokens();
  ASSERT_THAT(ts, SizeIs(1));
  EXPECT_EQ(ts[0].status, kDoneFinal);
  c.Send(kPacketSqlBatch, BuildSqlBatch("SELECT 1 AS one"));
  EXPECT_THAT(c.Tokens(), SizeIs(3));
}

TEST_F(ServerTest, GarbageClosesOnlyThatConnection) {
  Start();
  const Bytes garbage[] = {
      {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r',
       '\n'},
      {kPacketSqlBatch, kStatusEom, 0x00, 0x04, 0, 0, 1, 0},  // length below the header
      {kPacketRpc, kStatusEom, 0x00, 0x0C, 0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF},
  };
  for (const Bytes& g : garbage) {
    RawClient c(server_->port());
    ASSERT_FALSE(c.Login("mon", "pw").empty());
    c.SendRaw(g);
    EXPECT_TRUE(c.Closed());
  }
  RawClient before_login(server_->port());
  before_login.SendRaw(garbage[0]);
  EXPECT_TRUE(before_login.Closed());
  RawClient fine(server_->port());
  EXPECT_FALSE(fine.Login("mon", "pw").empty());
}

TEST_F(ServerTest, RefusesConnectionsDuringARefuseWindow) {
  Start();
  clock_.Advance(std::chrono::seconds(150));
  RawClient c(server_->port());
  ASSERT_TRUE(c.connected());
  EXPECT_TRUE(c.Login("mon", "pw").empty());
  clock_.Advance(std::chrono::seconds(100));
  RawClient later(server_->port());
  EXPECT_FALSE(later.Login("mon", "pw").empty());
}

TEST_F(ServerTest, StopsListeningDuringAClosedWindow) {
  Start(ServerOptions(), R"j({
    "logins": [{"user": "mon", "password": "pw"}],
    "statements": [{"name": "one", "text": "SELECT 1 AS one", "columns": [["one", "int"]],
                    "rows": [[1]]}],
    "faults": [{"kind": "closed", "at": 100, "until": 200}]
  })j");
  const uint16_t port = server_->port();
  RawClient open(port);
  ASSERT_FALSE(open.Login("mon", "pw").empty());
  clock_.Advance(std::chrono::seconds(150));
  // The accept loop notices the window within a few milliseconds; from then
  // on nothing listens, which is not the reset of a "refuse" window.
  int refused = 0;
  for (int i = 0; i < 2000 && refused == 0; ++i) {
    RawClient c(port);
    if (!c.connected()) refused = c.error();
    if (refused == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(refused, ECONNREFUSED);
  // A session that was open goes on.
  open.Send(kPacketSqlBatch, BuildSqlBatch("SELECT 1 AS one"));
  EXPECT_TRUE(open.Read().has_value());

  clock_.Advance(std::chrono::seconds(100));
  bool again = false;
  for (int i = 0; i < 2000 && !again; ++i) {
    RawClient c(port);
    again = c.connected() && !c.Login("mon", "pw").empty();
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(again) << "listening again on the same port";
}

TEST_F(ServerTest, RequiredEncryptionTurnsAwayPlaintextClients) {
  ServerOptions o;
  o.encryption = EncryptionMode::kRequired;
  Start(o);
  EXPECT_THAT(server_->CertificatePem(), HasSubstr("BEGIN CERTIFICATE"));
  RawClient c(server_->port());
  c.Send(kPacketPrelogin, BuildPreloginRequest(kEncryptNotSupported));
  auto reply = c.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(ParsePrelogin(*reply)->encryption, kEncryptRequired);
  EXPECT_TRUE(c.Closed());
}

TEST_F(ServerTest, StatementLogIsWrittenWithoutPasswords) {
  char dir[] = "/tmp/mssql-sim-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/statements.jsonl";
  ServerOptions o;
  o.statement_log_path = path;
  Start(o);
  {
    RawClient c(server_->port());
    ASSERT_FALSE(c.Login("mon", "pw").empty());
    c.Send(kPacketSqlBatch, BuildSqlBatch("SELECT 1 AS one"));
    ASSERT_FALSE(c.Tokens().empty());
  }
  server_->Stop();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string log = ss.str();
  EXPECT_THAT(log, HasSubstr(R"("kind":"login")"));
  EXPECT_THAT(log, HasSubstr(R"("text":"SELECT 1 AS one")"));
  EXPECT_THAT(log, Not(HasSubstr("\"pw\"")));
  std::remove(path.c_str());
  ::rmdir(dir);
}

// A whole session from bytes, without a socket: what the fuzz target runs.
TEST(ServeBytesTest, PlaysAScriptedSession) {
  ManualClock clock;
  ServerOptions o;
  o.clock = &clock;
  auto server = Server::Offline(o, ParseScenario(kScenario).value());
  ASSERT_TRUE(server.has_value());
  Bytes in;
  auto add = [&](uint8_t type, const Bytes& payload) {
    Bytes p = FramePackets(type, payload, 4096, 0);
    in.insert(in.end(), p.begin(), p.end());
  };
  add(kPacketPrelogin, BuildPreloginRequest(kEncryptNotSupported));
  Login7 l;
  l.user_name = "mon";
  l.password = "pw";
  add(kPacketLogin7, BuildLogin7(l));
  add(kPacketSqlBatch, BuildSqlBatch("SELECT 1 AS one"));
  add(kPacketRpc, BuildRpc(kProcExecuteSql, {std::string("SELECT 1 AS one"), std::string("")}));
  add(kPacketRpc,
      BuildRpc(kProcPrepExec, {Value(), std::string(""), std::string("SELECT 1 AS one")}));
  add(kPacketRpc, BuildRpc(kProcUnprepare, {int64_t{1}}));
  add(kPacketAttention, {});
  Bytes out = (*server)->ServeBytes(in);

  // Split the replies into messages and decode them.
  std::vector<std::vector<DecodedToken>> replies;
  MessageAssembler a;
  for (size_t off = 0; off < out.size();) {
    auto h = ParsePacketHeader(std::span(out).subspan(off));
    ASSERT_TRUE(h.has_value());
    auto m = a.Add(*h, std::span(out).subspan(off + kHeaderSize, h->length - kHeaderSize));
    ASSERT_TRUE(m.has_value());
    off += h->length;
    if (!m->has_value()) continue;
    if (replies.empty() && (*m)->payload.size() == 35) {
      replies.emplace_back();  // the PRELOGIN answer
      continue;
    }
    auto d = DecodeTokens((*m)->payload);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    replies.push_back(std::move(*d));
  }
  ASSERT_THAT(replies, SizeIs(7));
  EXPECT_TRUE(HasToken(replies[1], 0xAD));
  EXPECT_EQ(replies[2][1].row[0], Value(int64_t{1}));
  // RPC replies: rows, DONEINPROC, RETURNSTATUS[, RETURNVALUE], DONEPROC.
  std::vector<uint8_t> tokens;
  for (const auto& t : replies[4]) tokens.push_back(t.token);
  EXPECT_EQ(tokens, (std::vector<uint8_t>{0x81, 0xD1, 0xFF, 0x79, 0xAC, 0xFE}));
  EXPECT_EQ(replies[4][4].row[0], Value(int64_t{1})) << "the prepared handle";
  EXPECT_EQ(replies[5].back().token, 0xFE);
  EXPECT_EQ(replies[6][0].status, kDoneAttention);
}

// FreeTDS's own command-line client logs in and runs a statement: the
// simulator is a TDS server, not a fixture of our client.
TEST_F(ServerTest, TsqlConnectsAndQueries) {
  if (::access("/usr/bin/tsql", X_OK) != 0) GTEST_SKIP() << "tsql (freetds-bin) not installed";
  Start();
  std::string cmd = fmt::format(
      "printf 'SELECT 1 AS one\\ngo\\nquit\\n' | /usr/bin/tsql -H 127.0.0.1 -p {} -U mon -P pw "
      "2>&1",
      server_->port());
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  ::pclose(p);
  EXPECT_THAT(out, HasSubstr("one"));
  EXPECT_THAT(out, HasSubstr("(1 row affected)"));
  bool seen = false;
  for (const auto& r : server_->Statements()) seen |= r.text == "SELECT 1 AS one\n";
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace zv::mssqlsim

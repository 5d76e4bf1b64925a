/*
 * Serves the scenario over TDS: an accept loop hands each TCP connection to a Session on its own
 * thread, and every session shares one Engine and one Clock. A Session reads whole messages
 * through a Transport, which is plain or TLS on top of a Stream; it may first negotiate encryption
 * in PRELOGIN, must then log in with LOGIN7, and after that answers SQL batches, RPCs, attentions
 * and transaction manager requests. It asks the Engine for results and encodes them as tokens.
 * Each login and statement is recorded under log_mu_, in memory and optionally as JSON lines in a
 * file. Stop ends the accept loop and then every session; ServeBytes runs one session over a
 * memory buffer, with no socket.
 */
#include "mssql-sim/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

namespace zv::mssqlsim {
namespace {

Error IoError(std::string_view what) {
  // Reads errno when called, so it must follow the failing call directly, before anything else can
  // change errno.
  return Error("net.OpError", fmt::format("{}: {}", what, std::strerror(errno)));
}

Error Closed() { return Error("io.EOF", "connection closed"); }

std::string IsoTime(TimePoint t) {
  // A time point as the text FormatDateTime gives for its DateTime, as used in the JSON statement
  // log.
  return FormatDateTime(DateTimeFromUnixNanos(t.time_since_epoch().count()));
}

// The major, minor and build numbers of a version text such as
// "16.0.4135.4"; numbers that cannot be read stay 16, 0 and 0.
struct VersionNumbers {
  unsigned major = 16, minor = 0, build = 0;
};
// sscanf stops at the first field it cannot read and leaves the rest at their defaults: "15.0"
// gives 15, 0, 0, "sixteen" gives 16, 0, 0, and a fourth part such as ".4" is ignored.
VersionNumbers ParseVersion(const std::string& version) {
  VersionNumbers v;
  std::sscanf(version.c_str(), "%u.%u.%u", &v.major, &v.minor, &v.build);
  return v;
}

// Null, integers, doubles and strings map to native JSON values; every other kind becomes the text
// FormatValue gives.
nlohmann::json ValueJson(const Value& v) {
  if (IsNull(v)) return nullptr;
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return FormatValue(v);
}

// The connection's raw bytes: a socket, or (for fuzzing) a buffer.
class Stream {
 public:
  virtual ~Stream() = default;
  // Some bytes (at least one); an error at the end of the stream.
  virtual Result<size_t> ReadSome(uint8_t* buf, size_t n) = 0;
  virtual Status WriteAll(std::span<const uint8_t> data) = 0;
  // Whether bytes can be read within `ms` milliseconds (or the end has come).
  virtual Result<bool> WaitReadable(int ms) = 0;
  // Closes the connection with a reset, as a server that is down would.
  virtual void Abort() = 0;
  // Ends the connection from another thread.
  virtual void Shutdown() = 0;
};

// Owns the descriptor and closes it on destruction; Abort and Shutdown only shut the socket down,
// so the descriptor stays valid until then.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { ::close(fd_); }
  Result<size_t> ReadSome(uint8_t* buf, size_t n) override {
    for (;;) {
      // A read interrupted by a signal is retried; a read of zero bytes means the peer closed and
      // is reported as the Closed error.
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return IoError("read");
      }
      if (r == 0) return Closed();
      return static_cast<size_t>(r);
    }
  }
  Status WriteAll(std::span<const uint8_t> data) override {
    size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL makes a write to a closed peer fail with an error, not raise SIGPIPE; a
      // partial send is continued from where it stopped.
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return IoError("write");
      }
      off += static_cast<size_t>(n);
    }
    return Status::Ok();
  }
  Result<bool> WaitReadable(int ms) override {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    // An interrupted poll yields false, so callers that wait in a loop simply poll again.
    if (r < 0 && errno != EINTR) return IoError("poll");
    return r > 0;
  }
  void Abort() override {
    // A linger of zero makes the eventual close send a reset and not a normal close; the shutdown
    // wakes any thread blocked in recv.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::shutdown(fd_, SHUT_RDWR);
  }
  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

// Replays a fixed client byte span that must outlive the stream and collects everything written
// for TakeOutput.
class MemoryStream final : public Stream {
 public:
  explicit MemoryStream(std::span<const uint8_t> in) : in_(in) {}
  Result<size_t> ReadSome(uint8_t* buf, size_t n) override {
    if (pos_ >= in_.size()) return Closed();
    n = std::min(n, in_.size() - pos_);
    std::memcpy(buf, in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status WriteAll(std::span<const uint8_t> data) override {
    out_.insert(out_.end(), data.begin(), data.end());
    return Status::Ok();
  }
  // Always readable, so Delay never waits on it: it reads the next message, or fails with Closed
  // once the input is used up.
  Result<bool> WaitReadable(int) override { return true; }
  void Abort() override {}
  void Shutdown() override {}
  Bytes TakeOutput() { return std::move(out_); }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  Bytes out_;
};

// TDS bytes to and from the client: the stream itself, or TLS over it.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Status ReadExact(uint8_t* buf, size_t n) = 0;
  virtual Status WriteAll(std::span<const uint8_t> data) = 0;
  // Whether bytes are already buffered above the stream.
  virtual bool Buffered() const = 0;
};

class PlainTransport : public Transport {
 public:
  explicit PlainTransport(Stream& s) : s_(s) {}
  // Loops over ReadSome until exactly n bytes have arrived; the end of the stream ends the read
  // with an error.
  Status ReadExact(uint8_t* buf, size_t n) override {
    size_t off = 0;
    while (off < n) {
      auto r = s_.ReadSome(buf + off, n - off);
      if (!r) return r.error();
      off += *r;
    }
    return Status::Ok();
  }
  Status WriteAll(std::span<const uint8_t> data) override { return s_.WriteAll(data); }
  bool Buffered() const override { return false; }

 private:
  Stream& s_;
};

class TlsTransport : public Transport {
 public:
  TlsTransport(Stream& s, std::unique_ptr<TlsSession> tls) : s_(s), tls_(std::move(tls)) {}
  Status ReadExact(uint8_t* buf, size_t n) override {
    size_t off = 0;
    while (off < n) {
      // Decrypted bytes are used first; only when the session has none buffered is up to 16 KiB of
      // raw bytes read from the stream and fed to it.
      auto r = tls_->Read(buf + off, n - off);
      if (!r) return r.error();
      if (*r > 0) {
        off += *r;
        continue;
      }
      uint8_t raw[16384];
      auto got = s_.ReadSome(raw, sizeof(raw));
      if (!got) return got.error();
      ZV_RETURN_IF_ERROR(tls_->Feed(std::span(raw, *got)));
    }
    return Status::Ok();
  }
  Status WriteAll(std::span<const uint8_t> data) override {
    // The plaintext is encrypted into the session's output, which is then sent in full on the
    // stream.
    ZV_RETURN_IF_ERROR(tls_->Write(data));
    Bytes out = tls_->TakeOutput();
    return s_.WriteAll(out);
  }
  // Bytes held inside the TLS session are invisible to a poll on the socket, so Delay must check
  // this before waiting.
  bool Buffered() const override { return tls_->Pending(); }

 private:
  Stream& s_;
  std::unique_ptr<TlsSession> tls_;
};

}  // namespace

// Login records keep the user name in text and write it as "user"; other records leave out proc,
// text and params when they are empty.
std::string StatementRecordJson(const StatementRecord& r) {
  nlohmann::json j;
  j["time"] = IsoTime(r.time);
  j["spid"] = r.spid;
  j["kind"] = r.kind;
  if (r.kind == "login") {
    j["user"] = r.text;
    j["database"] = r.database;
    j["app"] = r.app;
    j["read_only"] = r.read_only;
    j["encrypted"] = r.encrypted;
  } else {
    if (!r.proc.empty()) j["proc"] = r.proc;
    if (!r.text.empty()) j["text"] = r.text;
    if (!r.params.empty()) {
      auto& p = j["params"] = nlohmann::json::array();
      for (const Value& v : r.params) p.push_back(ValueJson(v));
    }
  }
  // The replace handler substitutes invalid UTF-8 in statement texts so dump does not throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------
// One client connection.

class Server::Session {
 public:
  // connected_at_ is the moment the connection was accepted; a server restart after it makes the
  // next request close the connection.
  Session(Server& server, std::unique_ptr<Stream> stream, uint16_t spid)
      : server_(server),
        stream_(std::move(stream)),
        spid_(spid),
        connected_at_(server.clock_->Now()) {}

  void Run() {
    // The status is not used: any error, including the client closing, just ends the session.
    Status s = Serve();
    (void)s;  // a session ends on any error; the client sees the connection close
    stream_->Shutdown();
    // Set last, after the shutdown, so ReapFinished joins only threads that are about to return.
    done_.store(true);
  }

  // Called from other threads; the shutdown makes the blocked read fail, so Serve returns on its
  // own thread.
  void Kill() { stream_->Shutdown(); }
  bool done() const { return done_.load(); }

 private:
  Status Serve();
  Status Prelogin(const Message& m, bool& login_only_tls);
  Status Login(const Message& m, bool encrypted);
  Status HandleBatch(const Message& m);
  Status HandleRpc(const Message& m);
  Status SendReply(const Bytes& tokens) {
    // Splits the tokens into reply packets of the negotiated packet size.
    Bytes framed = FramePackets(kPacketReply, tokens, packet_size_, spid_);
    return transport_->WriteAll(framed);
  }
  // A reply of one DONE token with `status` and no row count.
  Status SendDone(uint16_t status) {
    TokenWriter w;
    w.Done(status, 0, 0);
    return SendReply(w.bytes());
  }
  // A request to the engine for `text` from this session.
  ExecRequest Request(const std::string& text) const {
    ExecRequest req;
    req.text = text;
    req.spid = spid_;
    req.login = login_;
    req.database = database_;
    req.program = program_;
    return req;
  }
  Result<Message> ReadMessage();
  // Waits out a slow statement's delay; true when ATTENTION cancelled it.
  Result<bool> Delay(Duration d);
  // Runs a statement and appends its results; `in_proc` uses DONEINPROC.
  // Returns false when the connection must be dropped.
  Result<bool> Execute(TokenWriter& w, const std::string& text, const std::vector<Value>& params,
                       bool in_proc, bool& cancelled, bool& failed);
  // Fills in the scenario's server name and the fixed remaining fields for an error raised by this
  // layer.
  ServerMessage Msg(int32_t number, uint8_t severity, std::string text) const {
    return ServerMessage{
        number, 1, severity, std::move(text), server_.engine_->scenario().server.name, "", 1};
  }
  void Record(std::string kind, std::string proc, std::string text, std::vector<Value> params) {
    StatementRecord r;
    r.time = server_.clock_->Now();
    r.spid = spid_;
    r.kind = std::move(kind);
    r.proc = std::move(proc);
    r.text = std::move(text);
    r.params = std::move(params);
    server_.Record(std::move(r));
  }

  // The server owns every session and outlives it: Stop joins all session threads before the
  // Server is destroyed.
  Server& server_;
  std::unique_ptr<Stream> stream_;
  const uint16_t spid_;
  const TimePoint connected_at_;
  std::atomic<bool> done_{false};
  std::unique_ptr<Transport> transport_;
  MessageAssembler assembler_;
  // Stays at the default unless LOGIN7 asks for a size within the allowed range.
  size_t packet_size_ = kDefaultPacketSize;
  std::string login_;
  std::string database_ = "master";
  std::string program_;
  // Statement texts by handle for sp_prepare and sp_prepexec; handles are per session and count up
  // from next_handle_.
  std::map<int64_t, std::string> prepared_;
  int64_t next_handle_ = 1;
};

Result<Message> Server::Session::ReadMessage() {
  for (;;) {
    uint8_t header[kHeaderSize];
    ZV_RETURN_IF_ERROR(transport_->ReadExact(header, sizeof(header)));
    auto h = ParsePacketHeader(header);
    if (!h) return h.error();
    // Unknown packet types fail at once, before the body is read, so a client that does not speak
    // TDS gets a closed connection and not a wait for bytes that never come.
    switch (h->type) {
      case kPacketSqlBatch:
      case kPacketRpc:
      case kPacketAttention:
      case kPacketTransactionManager:
      case kPacketLogin7:
      case kPacketPrelogin:
        break;
      default:  // not TDS (or not a request we serve): do not wait for a body
        return Error("tds.ProtocolError", fmt::format("unexpected packet type 0x{:02X}", h->type));
    }
    Bytes payload(h->length - kHeaderSize);
    ZV_RETURN_IF_ERROR(transport_->ReadExact(payload.data(), payload.size()));
    // The assembler joins multi-packet messages; it returns an empty optional until the last
    // packet of a message arrives, and the loop then reads the next packet.
    auto m = assembler_.Add(*h, payload);
    if (!m) return m.error();
    if (m->has_value()) return std::move(**m);
  }
}

Result<bool> Server::Session::Delay(Duration d) {
  Clock& clock = *server_.clock_;
  // The deadline is on the server clock, so with a manual clock the wait ends only when a test
  // moves the clock past it.
  const TimePoint deadline = clock.Now() + d;
  while (clock.Now() < deadline) {
    if (server_.stopping_.load()) return Closed();
    // When the transport already holds bytes, the message is read at once without polling the
    // socket.
    if (!transport_->Buffered()) {
      // Short real-time slices, so a manual clock in tests is noticed too.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Now());
      // Waits at most 20 ms and at least 1 ms of real time: 2.5 s left gives 20, 0.4 ms left
      // truncates to 0 and is raised to 1.
      int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 1, 20));
      ZV_ASSIGN_OR_RETURN(bool readable, stream_->WaitReadable(ms));
      if (!readable) continue;
    }
    auto m = ReadMessage();
    if (!m) return m.error();
    if (m->type == kPacketAttention) return true;
    // Only ATTENTION may arrive during a delay; any other message ends the session.
    return Error("tds.ProtocolError", "a request arrived while another was running");
  }
  return false;
}

Status Server::Session::Serve() {
  // The session starts in plain text; Prelogin may swap in a TLS transport.
  transport_ = std::make_unique<PlainTransport>(*stream_);
  if (server_.engine_->RefusingConnections()) {
    // While refusing, the connection is reset before a single byte is read, as a server that is
    // down would do.
    stream_->Abort();
    return Closed();
  }
  ZV_ASSIGN_OR_RETURN(Message first, ReadMessage());
  bool login_only_tls = false;
  if (first.type == kPacketPrelogin) {
    ZV_RETURN_IF_ERROR(Prelogin(first, login_only_tls));
    ZV_ASSIGN_OR_RETURN(first, ReadMessage());
  }
  // PRELOGIN is optional, but a LOGIN7 must follow it (or come first).
  if (first.type != kPacketLogin7) {
    return Error("tds.ProtocolError", "expected LOGIN7");
  }
  // True exactly when Prelogin completed a TLS handshake and installed a TlsTransport.
  const bool encrypted = dynamic_cast<TlsTransport*>(transport_.get()) != nullptr;
  // With login-only encryption everything after LOGIN7, the login reply
  // included, travels in plaintext.
  if (login_only_tls) transport_ = std::make_unique<PlainTransport>(*stream_);
  ZV_RETURN_IF_ERROR(Login(first, encrypted));

  for (;;) {
    ZV_ASSIGN_OR_RETURN(Message m, ReadMessage());
    // Checked on each request, after it is read: a restart after this connection began closes it
    // without an answer.
    if (server_.engine_->DroppedSince(connected_at_)) return Closed();
    if (m.type == kPacketAttention) {
      // The request has already been answered in full; acknowledge anyway.
      Record("attention", "", "", {});
      ZV_RETURN_IF_ERROR(SendDone(kDoneAttention));
      continue;
    }
    // A message with the ignore flag set is answered with a final DONE and not run.
    if (m.ignore) {
      ZV_RETURN_IF_ERROR(SendDone(kDoneFinal));
      continue;
    }
    switch (m.type) {
      case kPacketSqlBatch:
        ZV_RETURN_IF_ERROR(HandleBatch(m));
        break;
      case kPacketRpc:
        ZV_RETURN_IF_ERROR(HandleRpc(m));
        break;
      // Transaction manager requests are acknowledged with a final DONE and do nothing else.
      case kPacketTransactionManager:
        ZV_RETURN_IF_ERROR(SendDone(kDoneFinal));
        break;
      default:
        return Error("tds.ProtocolError", fmt::format("unexpected packet type 0x{:02X}", m.type));
    }
  }
}

Status Server::Session::Prelogin(const Message& m, bool& login_only_tls) {
  ZV_ASSIGN_OR_RETURN(PreloginRequest req, ParsePrelogin(m.payload));
  // A client that sends no encryption option is treated as not supporting encryption.
  uint8_t client = req.encryption.value_or(kEncryptNotSupported);
  uint8_t answer = kEncryptNotSupported;
  bool refuse = false;
  switch (server_.options_.encryption) {
    case EncryptionMode::kOff:
      answer = kEncryptNotSupported;
      break;
    case EncryptionMode::kSupported:
      // In supported mode the server mirrors an off or not-supported client and otherwise answers
      // on.
      answer = client == kEncryptOff            ? kEncryptOff
               : client == kEncryptNotSupported ? kEncryptNotSupported
                                                : kEncryptOn;
      break;
    case EncryptionMode::kRequired:
      // In required mode a client without encryption support is told encryption is required and is
      // then disconnected; any other client gets on.
      answer = kEncryptRequired;
      refuse = client == kEncryptNotSupported;
      if (!refuse) answer = kEncryptOn;
      break;
  }
  const VersionNumbers version = ParseVersion(server_.engine_->scenario().server.version);
  // Only the major and build numbers of the scenario's version go into the PRELOGIN reply.
  Bytes reply = BuildPreloginResponse(answer, version.major, version.build);
  ZV_RETURN_IF_ERROR(transport_->WriteAll(FramePackets(kPacketReply, reply, packet_size_, spid_)));
  if (refuse) return Closed();
  // Both answers lead to a TLS handshake; off means only LOGIN7 is encrypted, and Serve drops back
  // to plain text afterwards.
  if (answer == kEncryptOff || answer == kEncryptOn) {
    login_only_tls = answer == kEncryptOff;
    // The handshake travels inside PRELOGIN packets.
    auto tls = std::make_unique<TlsSession>(*server_.options_.tls);
    for (;;) {
      // Each round sends whatever handshake output the session produced, wrapped in PRELOGIN
      // packets, then reads the client's next PRELOGIN packet and feeds its payload in, until the
      // handshake reports done.
      ZV_ASSIGN_OR_RETURN(bool done, tls->Handshake());
      Bytes out = tls->TakeOutput();
      if (!out.empty()) {
        ZV_RETURN_IF_ERROR(
            transport_->WriteAll(FramePackets(kPacketPrelogin, out, packet_size_, spid_)));
      }
      if (done) break;
      ZV_ASSIGN_OR_RETURN(Message hs, ReadMessage());
      if (hs.type != kPacketPrelogin) {
        return Error("tds.ProtocolError", "expected a TLS handshake packet");
      }
      ZV_RETURN_IF_ERROR(tls->Feed(hs.payload));
    }
    transport_ = std::make_unique<TlsTransport>(*stream_, std::move(tls));
  }
  return Status::Ok();
}

Status Server::Session::Login(const Message& m, bool encrypted) {
  ZV_ASSIGN_OR_RETURN(Login7 l, ParseLogin7(m.payload));
  {
    // The login is recorded before the engine decides, so rejected and hanging logins show up in
    // the log as well.
    StatementRecord r;
    r.time = server_.clock_->Now();
    r.spid = spid_;
    r.kind = "login";
    r.text = l.user_name;
    r.database = l.database;
    r.app = l.app_name;
    r.read_only = l.read_only_intent();
    r.encrypted = encrypted;
    server_.Record(std::move(r));
  }
  LoginDecision d = server_.engine_->Login(l);
  if (d.action == LoginDecision::Action::kHang) {
    // Say nothing until the client gives up (or the server stops).
    for (;;) {
      if (server_.stopping_.load()) return Closed();
      ZV_ASSIGN_OR_RETURN(bool readable, stream_->WaitReadable(50));
      if (readable) {
        uint8_t b[512];
        ZV_RETURN_IF_ERROR(stream_->ReadSome(b, sizeof(b)).status());
      }
    }
  }
  TokenWriter w;
  if (d.action == LoginDecision::Action::kReject) {
    // A rejected login gets every error from the decision, then DONE with the error flag, and the
    // connection is closed.
    for (const ServerMessage& e : d.errors) w.Error(e);
    w.Done(kDoneError, 0, 0);
    ZV_RETURN_IF_ERROR(SendReply(w.bytes()));
    return Closed();
  }
  login_ = l.user_name;
  database_ = d.database;
  program_ = l.app_name;
  // An out-of-range packet size is ignored, and the default stays in use and is reported in the
  // packet size change below.
  if (l.packet_size >= kMinPacketSize && l.packet_size <= kMaxPacketSize) {
    packet_size_ = l.packet_size;
  }
  const std::string& server_name = server_.engine_->scenario().server.name;
  // Accepted logins get the database change, the language change and their messages, the
  // collation, the LOGINACK with the scenario's version numbers, the packet size change, and a
  // final DONE, in that order.
  w.EnvChange(1, database_, "master");
  w.Info(ServerMessage{5701, 2, 0, fmt::format("Changed database context to '{}'.", database_),
                       server_name, "", 1});
  w.EnvChangeCollation();
  w.EnvChange(2, "us_english", "");
  w.Info(ServerMessage{5703, 1, 0, "Changed language setting to us_english.", server_name, "", 1});
  const VersionNumbers version = ParseVersion(server_.engine_->scenario().server.version);
  // The casts keep only the low bits of numbers too large for the LOGINACK fields.
  w.LoginAck("Microsoft SQL Server", static_cast<uint8_t>(version.major),
             static_cast<uint8_t>(version.minor), static_cast<uint16_t>(version.build));
  w.EnvChange(4, std::to_string(packet_size_), std::to_string(packet_size_));
  w.Done(kDoneFinal, 0, 0);
  return SendReply(w.bytes());
}

Result<bool> Server::Session::Execute(TokenWriter& w, const std::string& text,
                                      const std::vector<Value>& params, bool in_proc,
                                      bool& cancelled, bool& failed) {
  ExecRequest req = Request(text);
  req.params = params;
  // Counts the statement as running while the engine computes it and while its delay is waited
  // out.
  server_.executing_.fetch_add(1);
  ExecResult r = server_.engine_->Execute(req);
  Result<bool> attention = false;
  if (r.delay > Duration::zero()) attention = Delay(r.delay);
  server_.executing_.fetch_sub(1);
  if (!attention) return attention.error();
  // On cancellation nothing from w reaches the client; callers answer with a lone attention DONE.
  if (*attention) {
    Record("attention", "", "", {});
    cancelled = true;
    return true;
  }
  // A drop fault returns false, and the caller then closes the connection without an answer.
  if (r.kind == ExecResult::Kind::kDrop) return false;
  // Inside an RPC each result set ends with DONEINPROC and the caller closes the call with
  // DONEPROC; in a batch each result set ends with DONE.
  auto done = [&](uint16_t status, uint64_t rows) {
    if (in_proc) {
      w.DoneInProc(status, 0xC1, rows);
    } else {
      w.Done(status, 0xC1, rows);
    }
  };
  if (r.kind == ExecResult::Kind::kError) {
    failed = true;
    w.Error(r.error);
    // Inside an RPC no DONE follows the error: the caller's DONEPROC carries the error flag.
    if (!in_proc) w.Done(kDoneError, 0xC1, 0);
    return true;
  }
  // A USE that succeeded changes the session's database and reports it as an environment change
  // with the old name.
  if (r.new_database) {
    w.EnvChange(1, *r.new_database, database_);
    w.Info(Msg(5701, 0, fmt::format("Changed database context to '{}'.", *r.new_database)));
    database_ = *r.new_database;
  }
  if (r.results.empty()) {
    // A batch with no result set still needs one final DONE; inside an RPC the DONEPROC ends it.
    if (!in_proc) w.Done(kDoneFinal, 0, 0);
    return true;
  }
  for (size_t i = 0; i < r.results.size(); ++i) {
    const ResultSet& rs = r.results[i];
    w.ColMetadata(rs.columns);
    for (const auto& row : rs.rows) {
      Status s = w.Row(rs.columns, row);
      // A row that cannot be encoded ends the statement with an error message and an error DONE;
      // rows already written stay in the reply.
      if (!s.ok()) {
        failed = true;
        w.Error(Msg(50000, 16, "mssql-sim: " + s.message()));
        done(kDoneError, 0);
        return true;
      }
    }
    bool last = i + 1 == r.results.size();
    // The more flag is set on every result set except a batch's last one; DONEINPROC always
    // carries it. Two result sets in a batch give count|more, then count.
    done(static_cast<uint16_t>(kDoneCount | (last && !in_proc ? 0 : kDoneMore)), rs.rows.size());
  }
  return true;
}

Status Server::Session::HandleBatch(const Message& m) {
  ZV_ASSIGN_OR_RETURN(std::string text, ParseSqlBatch(m.payload));
  Record("batch", "", text, {});
  TokenWriter w;
  bool cancelled = false, failed = false;
  // The batch is recorded before it runs, so statements that error, get cancelled or get dropped
  // are recorded too.
  ZV_ASSIGN_OR_RETURN(bool keep, Execute(w, text, {}, false, cancelled, failed));
  if (!keep) return Closed();
  // A cancelled batch sends only the attention DONE, and the tokens gathered so far are discarded.
  if (cancelled) return SendDone(kDoneAttention);
  return SendReply(w.bytes());
}

Status Server::Session::HandleRpc(const Message& m) {
  ZV_ASSIGN_OR_RETURN(std::vector<RpcRequest> calls, ParseRpc(m.payload));
  TokenWriter w;
  auto text_of = [](const RpcParam& p) -> std::string {
    if (auto* s = std::get_if<std::string>(&p.value)) return *s;
    return {};
  };
  // Parameter values from index first on; earlier positions hold the statement text and other
  // arguments that are not passed to the engine.
  auto values_from = [](const std::vector<RpcParam>& ps, size_t first) {
    std::vector<Value> v;
    for (size_t i = first; i < ps.size(); ++i) v.push_back(ps[i].value);
    return v;
  };
  // Records one call; the wire types are taken from the same positions as the values, so both
  // lists line up.
  auto record = [&](const RpcRequest& call, std::string text, std::vector<Value> values,
                    size_t first) {
    StatementRecord r;
    r.time = server_.clock_->Now();
    r.spid = spid_;
    r.kind = "rpc";
    r.proc = call.proc_name;
    r.text = std::move(text);
    r.params = std::move(values);
    for (size_t i = first; i < call.params.size(); ++i)
      r.param_types.push_back(call.params[i].wire_type);
    server_.Record(std::move(r));
  };
  // All calls in the message write into one token stream that is sent once at the end; procedure
  // names are compared in lower case.
  for (size_t c = 0; c < calls.size(); ++c) {
    const RpcRequest& call = calls[c];
    const auto& ps = call.params;
    std::string name = call.proc_name;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char ch) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    });
    bool cancelled = false, failed = false, keep = true;
    std::optional<int64_t> out_handle;
    if (lower == "sp_executesql") {
      // The text is the first parameter; values start at the third, skipping the second.
      std::string text = ps.empty() ? "" : text_of(ps[0]);
      auto values = values_from(ps, 2);
      record(call, text, values, 2);
      if (text.empty()) {
        failed = true;
        w.Error(Msg(214, 16,
                    "Procedure expects parameter '@statement' of type 'ntext/nchar/nvarchar'."));
      } else {
        ZV_ASSIGN_OR_RETURN(keep, Execute(w, text, values, true, cancelled, failed));
      }
    } else if (lower == "sp_prepexec" || lower == "sp_prepare") {
      // The text is the third parameter; sp_prepexec's values start at the fourth, and sp_prepare
      // records no values or types (first is the parameter count).
      std::string text = ps.size() < 3 ? "" : text_of(ps[2]);
      auto values = lower == "sp_prepexec" ? values_from(ps, 3) : std::vector<Value>{};
      record(call, text, values, lower == "sp_prepexec" ? 3 : ps.size());
      if (text.empty()) {
        failed = true;
        w.Error(
            Msg(214, 16, "Procedure expects parameter '@stmt' of type 'ntext/nchar/nvarchar'."));
      } else {
        // A handle is allocated even for sp_prepare and goes back to the client as an output value
        // on the first parameter.
        int64_t handle = next_handle_++;
        prepared_[handle] = text;
        out_handle = handle;
        if (lower == "sp_prepexec") {
          ZV_ASSIGN_OR_RETURN(keep, Execute(w, text, values, true, cancelled, failed));
        } else {
          ExecRequest req = Request(text);
          // sp_prepare only describes the statement: the column metadata is sent if the engine
          // answers, and nothing otherwise.
          req.describe_only = true;
          ExecResult r = server_.engine_->Execute(req);
          if (r.kind == ExecResult::Kind::kOk && !r.results.empty()) {
            w.ColMetadata(r.results[0].columns);
          }
        }
      }
    } else if (lower == "sp_execute") {
      // The handle must be an integer first parameter; anything else counts as unknown, and the
      // message then shows handle 0.
      const int64_t* h = ps.empty() ? nullptr : std::get_if<int64_t>(&ps[0].value);
      auto it = h == nullptr ? prepared_.end() : prepared_.find(*h);
      auto values = values_from(ps, 1);
      record(call, it == prepared_.end() ? "" : it->second, values, 1);
      if (it == prepared_.end()) {
        failed = true;
        w.Error(Msg(8179, 16,
                    fmt::format("Could not find prepared statement with handle {}.",
                                h == nullptr ? 0 : *h)));
      } else {
        ZV_ASSIGN_OR_RETURN(keep, Execute(w, it->second, values, true, cancelled, failed));
      }
    } else if (lower == "sp_unprepare") {
      // Unpreparing a handle that does not exist, or sending none, is not an error.
      const int64_t* h = ps.empty() ? nullptr : std::get_if<int64_t>(&ps[0].value);
      record(call, "", values_from(ps, 0), 0);
      if (h != nullptr) prepared_.erase(*h);
    } else {
      record(call, "", values_from(ps, 0), 0);
      failed = true;
      w.Error(Msg(2812, 16, fmt::format("Could not find stored procedure '{}'.", name)));
    }
    // A drop or cancel in any call ends the whole message; the calls after it never run.
    if (!keep) return Closed();
    if (cancelled) return SendDone(kDoneAttention);
    // Each call closes with a return status, -6 on failure and 0 otherwise, then the new handle if
    // any, then DONEPROC, with the more flag while calls remain.
    w.ReturnStatus(failed ? -6 : 0);
    if (out_handle) {
      SqlType int_type{TypeKind::kInt, 0, 0};
      ZV_RETURN_IF_ERROR(w.ReturnValue(0, ps.empty() ? "" : ps[0].name, int_type, *out_handle));
    }
    uint16_t status = failed ? kDoneError : kDoneFinal;
    if (c + 1 < calls.size()) status |= kDoneMore;
    w.DoneProc(status, 0, 0);
  }
  return SendReply(w.bytes());
}

// ---------------------------------------------------------------------------

Server::Server(ServerOptions options, Scenario scenario)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &Clock::Real()),
      engine_(std::make_unique<Engine>(std::move(scenario), *clock_)) {}

namespace {

// A listening socket on host:port (port 0: an ephemeral one).
Result<int> Listen(const std::string& host, uint16_t port) {
  // AF_UNSPEC with AI_PASSIVE means an empty host listens on the wildcard addresses of each family
  // that resolves.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) return Errorf("cannot resolve listen address {}: {}", host, gai_strerror(gai));
  int fd = -1;
  std::string last_error = "no address";
  // The first address that binds and listens wins; SO_REUSEADDR lets the port be bound again soon
  // after a close, which the accept loop needs when it reopens.
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) break;
    // Only bind or listen failures update the message; if every socket() call fails it stays "no
    // address".
    last_error = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Errorf("cannot listen on {}:{}: {}", host, port, last_error);
  return fd;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options, Scenario scenario) {
  // Any mode but off gets a generated TLS context when none is given, so Prelogin can always start
  // a handshake.
  if (options.encryption != EncryptionMode::kOff && !options.tls) {
    ZV_ASSIGN_OR_RETURN(options.tls, TlsContext::Generate());
  }
  std::unique_ptr<Server> s(new Server(std::move(options), std::move(scenario)));
  if (!s->options_.statement_log_path.empty()) {
    // Opened for append, so earlier runs' records are kept.
    s->log_file_.open(s->options_.statement_log_path, std::ios::app);
    if (!s->log_file_) {
      return Errorf("cannot open the statement log {}", s->options_.statement_log_path);
    }
  }
  ZV_ASSIGN_OR_RETURN(int fd, Listen(s->options_.host, s->options_.port));
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  // Port 0 picks an ephemeral port; the bound port is read back and stored so the accept loop can
  // listen on the same one again.
  s->port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  s->listen_fd_ = fd;
  // The thread uses a raw pointer; the destructor calls Stop, which joins this thread before the
  // Server is freed.
  s->accept_thread_ = std::thread([srv = s.get()] { srv->AcceptLoop(); });
  return s;
}

Result<std::unique_ptr<Server>> Server::Offline(ServerOptions options, Scenario scenario) {
  if (options.encryption != EncryptionMode::kOff && !options.tls) {
    ZV_ASSIGN_OR_RETURN(options.tls, TlsContext::Generate());
  }
  // With no listener and no log, recording keeps nothing: a limit of 0 clears the in-memory log
  // after each record.
  options.statement_log_path.clear();
  options.max_recorded_statements = 0;
  return std::unique_ptr<Server>(new Server(std::move(options), std::move(scenario)));
}

Bytes Server::ServeBytes(std::span<const uint8_t> client_bytes) {
  auto stream = std::make_unique<MemoryStream>(client_bytes);
  MemoryStream* mem = stream.get();
  // The session runs to completion on the calling thread as spid 51; its reply bytes are whatever
  // the memory stream collected.
  Session session(*this, std::move(stream), 51);
  session.Run();
  return mem->TakeOutput();
}

Server::~Server() { Stop(); }

std::string Server::CertificatePem() const {
  return options_.tls ? options_.tls->certificate_pem() : std::string();
}

void Server::AcceptLoop() {
  // The loop owns the listening socket: it closes it while a "closed" fault
  // is active (connects then fail as on a port nobody listens on), listens
  // again on the same port afterwards, and closes it when the server stops.
  // Short polls notice both and a Stop.
  constexpr int kPollMs = 20;
  while (!stopping_.load()) {
    // The loop owns the listening socket: it closes it while a closed fault is active and listens
    // again on the same port once the fault ends.
    const bool closed = engine_->ListenerClosed();
    if (closed && listen_fd_ >= 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
    } else if (!closed && listen_fd_ < 0) {
      auto fd = Listen(options_.host, port_);
      if (fd) listen_fd_ = *fd;  // else the port is taken for now: try again
    }
    if (listen_fd_ < 0) {
      ::usleep(kPollMs * 1000);
      continue;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Stop may come during the poll; a connection accepted then is closed at once and not served.
    if (stopping_.load()) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (fd < 0) {
      // When descriptors run out, the loop sleeps 10 ms before trying again so it does not spin.
      if (errno == EMFILE || errno == ENFILE) ::usleep(10000);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Finished sessions are joined and removed at each new connection.
    ReapFinished();
    uint16_t spid = next_spid_.fetch_add(1);
    // SPIDs count up from next_spid_; past 32000 (or at 0) they wrap to 51 and the counter goes to
    // 52. A counter at 32001 gives 51, then 52.
    if (spid == 0 || spid > 32000) {
      next_spid_.store(52);
      spid = 51;
    }
    auto session = std::make_shared<Session>(*this, std::make_unique<SocketStream>(fd), spid);
    std::lock_guard<std::mutex> lk(sessions_mu_);
    // active_ is raised under the lock before the thread starts, and the loop raises max_active_
    // to it unless another thread already stored a higher value.
    int now = active_.fetch_add(1) + 1;
    int prev = max_active_.load();
    while (now > prev && !max_active_.compare_exchange_weak(prev, now)) {
    }
    sessions_.push_back(Running{session, std::thread([this, session] {
                                  session->Run();
                                  active_.fetch_sub(1);
                                })});
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void Server::ReapFinished() {
  // Threads are collected under the lock and joined after it is released, so a join never holds
  // sessions_mu_.
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lk(sessions_mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->session->done()) {
        finished.push_back(std::move(it->thread));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.join();
}

void Server::DropConnections() {
  std::lock_guard<std::mutex> lk(sessions_mu_);
  // Only shuts the streams down; each session thread then ends on its failing read, and
  // ReapFinished or Stop joins it.
  for (auto& r : sessions_) r.session->Kill();
}

void Server::Stop() {
  stopping_.store(true);
  // The accept thread is joined first so no session can be added while the rest are shut down.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<Running> all;
  {
    std::lock_guard<std::mutex> lk(sessions_mu_);
    for (auto& r : sessions_) r.session->Kill();
    all = std::move(sessions_);
    sessions_.clear();
  }
  // A second call finds the accept thread already joined and no sessions, and does nothing.
  for (auto& r : all) r.thread.join();
}

void Server::Record(StatementRecord r) {
  std::lock_guard<std::mutex> lk(log_mu_);
  if (log_file_.is_open()) {
    // Each record is flushed at once, so the file is complete even when the process is killed.
    log_file_ << StatementRecordJson(r) << '\n';
    log_file_.flush();
  }
  log_.push_back(std::move(r));
  // A limit of 0 keeps nothing in memory; above the limit the older half is dropped. With a limit
  // of 1000, the 1001st record leaves 501.
  if (options_.max_recorded_statements == 0) {
    log_.clear();
  } else if (log_.size() > options_.max_recorded_statements) {
    log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(log_.size() / 2));
  }
}

// Returns a copy taken under the lock, so callers can read it while sessions keep recording.
std::vector<StatementRecord> Server::Statements() const {
  std::lock_guard<std::mutex> lk(log_mu_);
  return log_;
}

void Server::ClearStatements() {
  std::lock_guard<std::mutex> lk(log_mu_);
  log_.clear();
}

}  // namespace zv::mssqlsim

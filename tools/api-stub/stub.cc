/*
 * Serves a small HTTP/1.1 API on one address, plain or TLS with a self-signed certificate made at
 * Start. An accept thread starts one worker thread per connection. The worker reads requests with
 * ReadRequest, passes each one to Handle and writes the reply with Send. Handle records every
 * request, optionally as a JSON line in a file, and answers from the first scenario rule that
 * matches. With no match it answers from the built-in endpoints, or, in security-gateway mode, by
 * storing posted samples. Rules, scenario, recorded requests, stored samples and open sockets live
 * in Impl under one mutex, whose condition variable wakes WaitForRequests and cuts rule delays
 * short. Stop sets a shared flag that every blocking I/O loop polls, then shuts sockets down and
 * joins all threads.
 */
#include "api-stub/stub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <set>

// The stub speaks HTTP/1.1 itself: the agent sends GET requests with a
// body, which general-purpose server libraries tend to leave unread.

namespace zv::apistub {

namespace {

// The head limit guards the search for the blank line. The body limit applies to the raw body and,
// in Gunzip, to the decompressed one.
constexpr size_t kMaxHead = 64 << 10;
constexpr size_t kMaxBody = 64 << 20;
// A connection with nothing to say for this long is closed.
constexpr auto kIdle = std::chrono::seconds(30);

// ASCII case-insensitive equality; different lengths fail at once. Used for header names and for
// values like "chunked" and "gzip".
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces and tabs at both ends; an all-blank input gives "". For example "  x \t" becomes
// "x".
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

// The first 6 digest bytes as 12 lowercase hex digits.
std::string Sha256Prefix(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len && i < 6; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// The recorded form of a header value: tokens are fingerprinted.
std::string RecordedHeaderValue(const std::string& name, const std::string& value) {
  // Only Authorization is rewritten. "Bearer abc" splits into scheme "Bearer" and secret "abc". A
  // value without a space becomes all scheme, and min() clamps the secret to empty.
  if (!EqualFold(name, "Authorization")) return value;
  std::string_view v = value;
  std::string_view scheme = v.substr(0, v.find(' '));
  std::string_view secret = v.substr(std::min(v.size(), scheme.size() + 1));
  return fmt::format("{} <redacted sha256:{}>", scheme, Sha256Prefix(secret));
}

// 16 + MAX_WBITS selects the gzip wrapper. The buffer is deflateBound plus 32 spare bytes for the
// gzip header and trailer, so one Z_FINISH call is meant to finish, and the unused tail is cut
// off.
std::string GzipBytes(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

// Appends to *out rather than replacing it. It succeeds only when the stream ends with no input
// left over, so trailing bytes or truncated input give false. Output past kMaxBody stops it early
// with false.
bool Gunzip(std::string_view in, std::string* out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  bool ok = false;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    out->append(buf, sizeof buf - zs.avail_out);
    if (out->size() > kMaxBody) break;
    if (rc == Z_STREAM_END) {
      ok = zs.avail_in == 0;
      break;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&zs);
  return ok;
}

// '+' becomes a space, and "%" followed by two hex digits becomes that byte, so "a%20b+c" gives "a
// b c". A '%' not followed by two hex digits is kept literally.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Empty segments are dropped, so "/api/hosts//x/" gives api, hosts and x.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Codes not listed still go out with their number, with "Unknown" as the phrase.
const char* Reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

// Multimaps keep repeated query keys and header lines. Header returns the first case-insensitive
// match, and "" both when the header is absent and when it is empty.
struct Request {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;
  std::string raw_body;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, name)) return v;
    }
    return "";
  }
};

// stream_bytes >= 0 makes Send write generated filler of that length instead of body.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  bool compressible = true;   // may be gzipped for clients that accept it
  int64_t stream_bytes = -1;  // >= 0: a streamed body of this many bytes
};

bool RuleMatches(const Rule& r, const Request& req) {
  if (!r.method.empty() && r.method != req.method) return false;
  if (r.path.ends_with('*')) {
    return std::string_view(req.path).starts_with(
        std::string_view(r.path).substr(0, r.path.size() - 1));
  }
  return r.path == req.path;
}

// One accepted connection, plain or TLS, with I/O that gives up when the
// stub stops.
class Connection {
 public:
  // Owns the fd and the SSL object and frees both on destruction. The socket is non-blocking, so
  // each operation below loops, waiting through Poll, until it gets progress.
  Connection(int fd, SSL* ssl, const std::atomic<bool>& stopping)
      : fd_(fd), ssl_(ssl), stopping_(stopping) {}
  ~Connection() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }

  // A plain connection has nothing to negotiate. For TLS, SSL_accept is retried whenever it
  // reports that it wants to read or write.
  bool Handshake() {
    if (ssl_ == nullptr) return true;
    for (;;) {
      int rc = SSL_accept(ssl_);
      if (rc == 1) return true;
      if (!WaitFor(SSL_get_error(ssl_, rc))) return false;
    }
  }

  // Up to n bytes; 0 at the end or on failure.
  size_t Read(char* buf, size_t n) {
    // Returns 0 for end of stream, a socket error, the stub stopping and the idle timeout alike;
    // callers treat every one as end of connection.
    for (;;) {
      if (ssl_ != nullptr) {
        int rc = SSL_read(ssl_, buf, static_cast<int>(n));
        if (rc > 0) return static_cast<size_t>(rc);
        if (!WaitFor(SSL_get_error(ssl_, rc))) return 0;
      } else {
        ssize_t rc = ::recv(fd_, buf, n, 0);
        if (rc > 0) return static_cast<size_t>(rc);
        if (rc == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return 0;
        if (!Poll(POLLIN)) return 0;
      }
    }
  }

  // Partial writes shrink data until all of it is sent. False on a hard error, on stop or on idle
  // timeout.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        int rc = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (rc > 0) {
          data.remove_prefix(static_cast<size_t>(rc));
          continue;
        }
        if (!WaitFor(SSL_get_error(ssl_, rc))) return false;
      } else {
        ssize_t rc = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (rc > 0) {
          data.remove_prefix(static_cast<size_t>(rc));
          continue;
        }
        if (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (!Poll(POLLOUT)) return false;
      }
    }
    return true;
  }

 private:
  // Only want-read and want-write can be waited out; every other SSL error ends the operation.
  bool WaitFor(int ssl_error) {
    if (ssl_error == SSL_ERROR_WANT_READ) return Poll(POLLIN);
    if (ssl_error == SSL_ERROR_WANT_WRITE) return Poll(POLLOUT);
    return false;
  }

  // Waits in 50 ms slices, so a stop is seen within about 50 ms and kIdle bounds the whole wait.
  // EINTR just retries.
  bool Poll(short events) {
    auto until = std::chrono::steady_clock::now() + kIdle;
    while (!stopping_.load()) {
      pollfd p{fd_, events, 0};
      int n = ::poll(&p, 1, 50);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() > until) return false;
    }
    return false;
  }

  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
};

// Reads one request from `conn`, keeping what follows it in `buf`.
// Returns false at the end of the connection or on a bad request
// (`*bad` set for the latter).
bool ReadRequest(Connection& conn, std::string& buf, Request* req, bool* bad) {
  *bad = false;
  // buf may already hold the start of the next request from the previous call, so a pipelined
  // request is not lost.
  char chunk[16384];
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead) {
      *bad = true;
      return false;
    }
    size_t n = conn.Read(chunk, sizeof chunk);
    if (n == 0) return false;
    buf.append(chunk, n);
  }
  std::string head = buf.substr(0, head_end);
  buf.erase(0, head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  // First and last space: "GET /a?x=1 HTTP/1.1" gives method GET and target "/a?x=1". Both spaces
  // must exist and differ, and the version must start with "HTTP/1.".
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1 || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    *bad = true;
    return false;
  }
  req->method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  req->path = PercentDecode(target.substr(0, q));
  if (q != std::string::npos) {
    std::string_view qs = std::string_view(target).substr(q + 1);
    // Pairs split on '&'. Empty pairs are skipped and a key with no '=' gets "", so "a=1&&b"
    // yields (a,1) and (b,"").
    while (!qs.empty()) {
      std::string_view pair = qs.substr(0, qs.find('&'));
      qs.remove_prefix(std::min(qs.size(), pair.size() + 1));
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      req->query.emplace(PercentDecode(pair.substr(0, eq)),
                         eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1)));
    }
  }
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string h = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = h.find(':');
    // Lines without a colon are ignored, not rejected.
    if (colon == std::string::npos) continue;
    req->headers.emplace(Trim(h.substr(0, colon)), Trim(h.substr(colon + 1)));
  }

  // Reads until buf holds at least want bytes; false if the connection ends first.
  auto fill = [&](size_t want) {
    while (buf.size() < want) {
      size_t n = conn.Read(chunk, sizeof chunk);
      if (n == 0) return false;
      buf.append(chunk, n);
    }
    return true;
  };
  // Each chunk size line must appear within 64 bytes. For "5\r\nhello\r\n0\r\n\r\n", crlf is 1, so
  // fill needs 1 + 2 + 5 + 2 = 10 bytes, "hello" is appended and those 10 bytes are erased. The
  // zero chunk ends the loop after its CRLF pair is consumed.
  if (EqualFold(req->Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t crlf;
      while ((crlf = buf.find("\r\n")) == std::string::npos) {
        if (buf.size() > 64 || !fill(buf.size() + 1)) {
          *bad = true;
          return false;
        }
      }
      size_t size = 0;
      try {
        size = std::stoul(buf.substr(0, crlf), nullptr, 16);
      } catch (...) {
        *bad = true;
        return false;
      }
      if (size > kMaxBody || req->raw_body.size() + size > kMaxBody) {
        *bad = true;
        return false;
      }
      // A connection that ends mid-chunk returns false without setting *bad, so no 400 is sent.
      if (!fill(crlf + 2 + size + 2)) return false;
      req->raw_body.append(buf, crlf + 2, size);
      buf.erase(0, crlf + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (std::string cl = req->Header("Content-Length"); !cl.empty()) {
    size_t n = 0;
    try {
      n = std::stoul(cl);
    } catch (...) {
      *bad = true;
      return false;
    }
    if (n > kMaxBody) {
      *bad = true;
      return false;
    }
    if (!fill(n)) return false;
    req->raw_body = buf.substr(0, n);
    buf.erase(0, n);
  }
  return true;
}

// Standard padded base64; false on anything else.
bool DecodeBase64(std::string_view in, std::string* out) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out->clear();
  // Padded input comes in groups of 4. Each symbol adds 6 bits and a byte is emitted once 8 are
  // held, so 4 symbols give 3 bytes. '=' is accepted only in the last two positions, and no symbol
  // may follow it.
  if (in.size() % 4 != 0) return false;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char ch = in[i];
    if (ch == '=') {
      if (i + 2 < in.size()) return false;
      ++pad;
      continue;
    }
    if (pad > 0) return false;
    size_t v = kAlphabet.find(ch);
    if (v == std::string_view::npos) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return pad <= 2;
}

bool IsSamplesPath(std::string_view path) { return path.ends_with("/queries/samples"); }

// The samples of an API post with their texts decoded.
nlohmann::json DecodeSamples(const nlohmann::json& body) {
  if (!body.is_array()) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : body) {
    nlohmann::json d = s;
    if (s.is_object() && s.contains("text") && s["text"].is_string()) {
      std::string text;
      if (DecodeBase64(s["text"].get<std::string>(), &text)) {
        // Kept byte for byte; a text that is not UTF-8 is recorded with
        // replacement characters.
        d["text"] = nlohmann::json::parse(
            nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      } else {
        d["text_error"] = "invalid base64";
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

// Repeated query keys collect into arrays, while a repeated header name keeps only its last value.
nlohmann::json RecordedRequest::ToJSON() const {
  nlohmann::json j;
  j["method"] = method;
  j["path"] = path;
  nlohmann::json q = nlohmann::json::object();
  for (const auto& [k, v] : query) q[k].push_back(v);
  j["query"] = q;
  nlohmann::json h = nlohmann::json::object();
  for (const auto& [k, v] : headers) h[k] = RecordedHeaderValue(k, v);
  j["headers"] = h;
  j["wire_bytes"] = wire_bytes;
  // Handle stores a failed parse as null, so a body that is literally "null" is told apart by its
  // text and still recorded as JSON.
  if (!json.is_null() || body == "null") {
    j["body"] = json;
  } else if (!body.empty()) {
    j["body_text"] = body;
  }
  if (!body_error.empty()) j["body_error"] = body_error;
  if (!samples.is_null()) j["samples"] = samples;
  return j;
}

// Parses without exceptions, so invalid JSON shows up as a discarded value. Wrong field types
// throw and are caught below. Rules are appended to *rules as they parse, so an error midway
// leaves the earlier ones there.
Status ParseScenario(const std::string& text, Scenario* scenario, std::vector<Rule>* rules) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return MakeError("scenario: not a JSON object");
  try {
    if (j.contains("config")) {
      for (const auto& [k, v] : j["config"].items()) scenario->config[k] = v.get<std::string>();
    }
    if (j.contains("credentials")) {
      for (const auto& [type, creds] : j["credentials"].items()) {
        auto& m = scenario->credentials[type];
        for (const auto& [k, v] : creds.items()) m[k] = v.get<std::string>();
      }
    }
    if (j.contains("credential_type")) {
      scenario->credential_type = j["credential_type"].get<std::string>();
    }
    if (j.contains("rules")) {
      for (const auto& r : j["rules"]) {
        Rule rule;
        // at() makes "path" required. Every other field falls back to a default, and huge_bytes
        // keeps Rule's own default.
        rule.path = r.at("path").get<std::string>();
        rule.method = r.value("method", "");
        rule.status = r.value("status", 200);
        if (r.contains("body")) {
          rule.body = r["body"].is_string() ? r["body"].get<std::string>() : r["body"].dump();
        }
        rule.delay_ms = r.value("delay_ms", int64_t{0});
        rule.redirect = r.value("redirect", "");
        rule.plain = r.value("plain", false);
        rule.malformed = r.value("malformed", "");
        rule.huge_bytes = r.value("huge_bytes", rule.huge_bytes);
        // 0 means no limit; Handle only counts uses when times > 0.
        rule.times = r.value("times", 0);
        if (!rule.malformed.empty() && rule.malformed != "truncated-gzip" &&
            rule.malformed != "invalid-json" && rule.malformed != "huge") {
          return MakeError("scenario: unknown malformed kind " + rule.malformed);
        }
        rules->push_back(std::move(rule));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return MakeError(fmt::format("scenario: {}", e.what()));
  }
  return Status::Ok();
}

// All fields marked as guarded change only under mu. The rest are set by the constructor or Start
// before the accept thread exists, or are read and written by Stop.
struct ApiStub::Impl {
  // done is shared between the worker lambda and this entry. The worker sets it when Serve
  // returns, and AcceptLoop joins only entries that have it set.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  int listen_fd = -1;
  SSL_CTX* ssl_ctx = nullptr;
  bool compress = true;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Scenario scenario;                      // guarded by mu
  std::vector<Rule> rules;                // guarded by mu
  // Parallel to rules by index; AddRule and ClearRules keep the two the same length.
  std::vector<int> rule_uses;             // guarded by mu
  std::vector<RecordedRequest> requests;  // guarded by mu
  std::FILE* record = nullptr;            // guarded by mu
  bool record_is_stdout = false;
  std::list<Worker> workers;  // guarded by mu
  std::set<int> open_fds;     // guarded by mu; shut down by Stop
  bool security_gateway = false;
  std::map<std::string, ApiStub::StoredSample> stored;  // guarded by mu
  std::map<std::string, std::string> ids_by_text;       // guarded by mu
  int overload_next = 0;                                // guarded by mu

  // Security-gateway mode: keeps a post's samples and answers their ids.
  bool SaveSamples(const Request& req, const nlohmann::json& body, Response& res);

  void AcceptLoop();
  void Serve(int fd);
  Response Handle(const Request& req, bool* close_after);
  bool Answer(const Request& req, Response& res, const Scenario& answers);
  bool Send(Connection& conn, const Request& req, Response& res, bool keep_alive);
};

// Polls in 50 ms slices to notice stopping. Finished workers are only reaped when a new connection
// arrives, and Stop joins whatever is left.
void ApiStub::Impl::AcceptLoop() {
  while (!stopping.load()) {
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lk(mu);
    // Join the connections that have ended.
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back({std::thread([this, fd, done] {
                         Serve(fd);
                         done->store(true);
                       }),
                       done});
  }
}

void ApiStub::Impl::Serve(int fd) {
  // A client that goes away mid-reply must not end the process: TLS writes
  // cannot ask for MSG_NOSIGNAL, so this thread keeps SIGPIPE blocked.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = nullptr;
  if (ssl_ctx != nullptr) {
    ssl = SSL_new(ssl_ctx);
    SSL_set_fd(ssl, fd);
  }
  Connection conn(fd, ssl, stopping);
  {
    std::lock_guard<std::mutex> lk(mu);
    // Checked under mu, the same lock Stop holds while shutting down open_fds. Either Stop sees
    // this fd or this worker sees the stop; returning here lets conn close the fd.
    if (stopping.load()) return;
    open_fds.insert(fd);
  }
  // Leaves the set before the connection closes the socket.
  struct Forget {
    Impl* impl;
    int fd;
    ~Forget() {
      std::lock_guard<std::mutex> lk(impl->mu);
      impl->open_fds.erase(fd);
    }
  } forget{this, fd};
  if (!conn.Handshake()) return;
  std::string buf;
  for (;;) {
    Request req;
    bool bad = false;
    if (!ReadRequest(conn, buf, &req, &bad)) {
      // A malformed request gets one 400 reply with Connection: close. A plain end of connection
      // gets nothing.
      if (bad) {
        Response res;
        res.status = 400;
        res.body = R"({"error":"bad request"})";
        Send(conn, req, res, false);
      }
      return;
    }
    bool close_after = false;
    Response res = Handle(req, &close_after);
    // The connection stays open unless Handle asked to close or the client sent Connection: close.
    bool keep_alive = !close_after && !EqualFold(req.Header("Connection"), "close");
    if (!Send(conn, req, res, keep_alive) || !keep_alive) return;
  }
}

bool ApiStub::Impl::Send(Connection& conn, const Request& req, Response& res, bool keep_alive) {
  // Gzip only when replies may be compressed, the body is non-empty and Accept-Encoding mentions
  // gzip anywhere. This happens before the header is built, so Content-Length is the compressed
  // size.
  if (compress && res.compressible && !res.body.empty() &&
      req.Header("Accept-Encoding").find("gzip") != std::string::npos) {
    res.body = GzipBytes(res.body);
    res.headers.emplace_back("Content-Encoding", "gzip");
  }
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.status, Reason(res.status));
  for (const auto& [k, v] : res.headers) head += fmt::format("{}: {}\r\n", k, v);
  // 204 and 304 get neither Content-Type nor Content-Length. HEAD still gets the length of the
  // body it would have had, but no bytes.
  const bool no_body = res.status == 204 || res.status == 304 || req.method == "HEAD";
  if (res.status != 204 && res.status != 304) {
    size_t length = res.stream_bytes >= 0 ? static_cast<size_t>(res.stream_bytes) : res.body.size();
    if (length > 0) head += fmt::format("Content-Type: {}\r\n", res.content_type);
    head += fmt::format("Content-Length: {}\r\n", length);
  }
  head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!conn.Write(head)) return false;
  if (no_body) return true;
  if (res.stream_bytes < 0) return conn.Write(res.body);
  // A streamed body is filler written in 64 KiB pieces, with the first space replaced by "[". For
  // 100000 bytes that is "[" plus 65535 spaces, then 34464 spaces, exactly 100000 in all.
  static const std::string block(size_t{1} << 16, ' ');
  for (int64_t left = res.stream_bytes; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    std::string_view piece(block.data(), n);
    if (left == res.stream_bytes && !conn.Write("[")) return false;
    if (left == res.stream_bytes) piece.remove_prefix(1);
    if (!conn.Write(piece)) return false;
    left -= static_cast<int64_t>(n);
  }
  return true;
}

Response ApiStub::Impl::Handle(const Request& req, bool* close_after) {
  // Every request is recorded, including ones that end in 400 or 404, before any rule or answer is
  // chosen.
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.query = req.query;
  rec.headers = req.headers;
  rec.wire_bytes = req.raw_body.size();
  if (EqualFold(req.Header("Content-Encoding"), "gzip")) {
    if (!Gunzip(req.raw_body, &rec.body)) rec.body_error = "invalid gzip body";
  } else {
    rec.body = req.raw_body;
  }
  if (!rec.body.empty()) {
    rec.json = nlohmann::json::parse(rec.body, nullptr, false);
    if (rec.json.is_discarded()) rec.json = nullptr;
  }
  if (!security_gateway && req.method == "POST" && IsSamplesPath(req.path)) {
    rec.samples = DecodeSamples(rec.json);
  }
  const bool body_error = !rec.body_error.empty();

  // Rules are tried in insertion order. The first one that matches and has uses left wins and is
  // copied, along with the scenario, so the reply is built outside the lock from a consistent
  // snapshot.
  std::optional<Rule> rule;
  Scenario current;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (record != nullptr) {
      std::string line = rec.ToJSON().dump() + "\n";
      std::fwrite(line.data(), 1, line.size(), record);
      std::fflush(record);
    }
    requests.push_back(std::move(rec));
    for (size_t i = 0; i < rules.size(); ++i) {
      if (!RuleMatches(rules[i], req)) continue;
      if (rules[i].times > 0 && rule_uses[i] >= rules[i].times) continue;
      ++rule_uses[i];
      rule = rules[i];
      break;
    }
    current = scenario;
  }
  // Wakes WaitForRequests and any delayed reply; a delayed reply re-checks stopping and waits
  // again.
  cv.notify_all();

  Response res;
  if (body_error) {
    res.status = 400;
    res.body = R"({"error":"invalid gzip body"})";
    return res;
  }
  if (!rule) {
    if (security_gateway && req.method == "POST" && IsSamplesPath(req.path)) {
      std::string plain;
      if (EqualFold(req.Header("Content-Encoding"), "gzip")) {
        if (!Gunzip(req.raw_body, &plain)) plain.clear();
      } else {
        plain = req.raw_body;
      }
      nlohmann::json body = nlohmann::json::parse(plain, nullptr, false);
      if (!SaveSamples(req, body, res)) {
        res.status = 400;
        res.body = R"({"error":"expected a list of samples"})";
      }
      return res;
    }
    if (!Answer(req, res, current)) {
      res = Response{};
      res.status = 404;
      res.body = R"({"error":"not found"})";
    }
    return res;
  }
  // The wait ends early only on stop, and then the connection is closed after this reply.
  if (rule->delay_ms > 0) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::milliseconds(rule->delay_ms), [&] { return stopping.load(); });
    if (stopping.load()) *close_after = true;
  }
  res.status = rule->status;
  res.compressible = !rule->plain;
  if (!rule->redirect.empty()) {
    // A redirect status outside 300 to 399 becomes 302.
    if (res.status < 300 || res.status > 399) res.status = 302;
    res.headers.emplace_back("Location", rule->redirect);
    if (rule->body) res.body = *rule->body;
    return res;
  }
  if (rule->malformed == "invalid-json") {
    res.body = R"({"config": [unterminated)";
    res.compressible = false;
  } else if (rule->malformed == "truncated-gzip") {
    // A gzip trailer is 8 bytes, so cutting 12 drops the trailer and the end of the deflate data.
    std::string gz = GzipBytes(R"({"a":"b","c":"d","padding":"0123456789abcdef0123456789abcdef"})");
    gz.resize(gz.size() - 12);
    res.headers.emplace_back("Content-Encoding", "gzip");
    res.body = gz;
    res.compressible = false;
  } else if (rule->malformed == "huge") {
    // The connection is closed after a huge reply.
    res.stream_bytes = rule->huge_bytes;
    res.compressible = false;
    *close_after = true;
  } else if (rule->body) {
    res.body = *rule->body;
  }
  return res;
}

// While overload_next is positive, each post uses up one count and gets back an "overload" equal
// to its sample count, null hashes and nothing stored. Otherwise a new text gets the next 16-digit
// hex id ("0000000000000001" first), while a repeated text reuses its id, replaces the stored
// entry and counts as known. At the first element that is not an object the function returns
// false, and the entries before it stay stored.
bool ApiStub::Impl::SaveSamples(const Request&, const nlohmann::json& body, Response& res) {
  if (!body.is_array()) return false;
  nlohmann::json reply = {
      {"hashes", nlohmann::json::array()}, {"known", 0}, {"queued", 0}, {"overload", 0}};
  std::lock_guard<std::mutex> lk(mu);
  if (overload_next > 0) {
    --overload_next;
    reply["overload"] = body.size();
    reply["hashes"] = nullptr;
    res.body = reply.dump();
    return true;
  }
  for (const auto& s : body) {
    if (!s.is_object()) return false;
    StoredSample st;
    st.text = s.value("text", "");
    if (s.contains("plan")) st.plan = s["plan"];
    st.plan_err_msg = s.value("planErrMsg", "");
    auto known = ids_by_text.find(st.text);
    std::string id;
    if (known != ids_by_text.end()) {
      id = known->second;
      reply["known"] = reply["known"].get<int>() + 1;
    } else {
      id = fmt::format("{:016x}", stored.size() + 1);
      ids_by_text.emplace(st.text, id);
      reply["queued"] = reply["queued"].get<int>() + 1;
    }
    stored[id] = std::move(st);
    reply["hashes"].push_back(id);
  }
  res.body = reply.dump();
  return true;
}

// Finds the first "hosts" segment and looks at what follows "hosts/<id>". For example
// "/api/hosts/h1/agents/a1/config" gives agents, a1 and config, the GET config case. Credentials
// need a "type" query naming a type in the scenario; anything else returns false, which becomes a
// 404.
bool ApiStub::Impl::Answer(const Request& req, Response& res, const Scenario& answers) {
  auto seg = Segments(req.path);
  // The resource after ".../hosts/<id>".
  size_t h = 0;
  while (h < seg.size() && seg[h] != "hosts") ++h;
  std::vector<std::string_view> rest;
  if (h + 2 <= seg.size()) rest.assign(seg.begin() + static_cast<ptrdiff_t>(h + 2), seg.end());
  if (h + 1 < seg.size()) {
    if (req.method == "GET" && rest.size() == 3 && rest[0] == "agents" && rest[2] == "config") {
      nlohmann::json j = nlohmann::json::object();
      for (const auto& [k, v] : answers.config) j[k] = v;
      res.body = j.dump();
      return true;
    }
    if (req.method == "PUT" && rest.size() == 4 && rest[0] == "agents" && rest[2] == "config" &&
        rest[3] == "current") {
      res.body = "{}";
      return true;
    }
    if (req.method == "GET" && rest.size() == 1 && rest[0] == "credentials") {
      auto type = req.query.find("type");
      if (type == req.query.end()) return false;
      auto it = answers.credentials.find(type->second);
      if (it == answers.credentials.end()) return false;
      nlohmann::json j = nlohmann::json::object();
      for (const auto& [k, v] : it->second) j[k] = v;
      res.headers.emplace_back("X-Zv-Meta-Credential-Type", answers.credential_type);
      res.body = j.dump();
      return true;
    }
  }
  // Every other write is accepted without a reply body.
  return req.method == "POST" || req.method == "PUT";
}

ApiStub::ApiStub(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->security_gateway = options_.security_gateway;
}

std::map<std::string, ApiStub::StoredSample> ApiStub::StoredSamples() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->stored;
}

// Sets the count; it does not add to a pending one.
void ApiStub::OverloadNext(int n) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->overload_next = n;
}

// Stop must finish before Impl goes away, because the accept and worker threads hold a raw pointer
// to it.
ApiStub::~ApiStub() { Stop(); }

Status ApiStub::Start() {
  // A non-negative listen_fd means Start already succeeded.
  if (impl_->listen_fd >= 0) return MakeError("api-stub: already started");
  impl_->compress = options_.compress_replies;
  if (options_.tls) {
    auto cert = MakeSelfSigned();
    if (!cert.has_value()) return cert.error();
    cert_pem_ = cert->cert_pem;
    BIO* cb = BIO_new_mem_buf(cert->cert_pem.data(), static_cast<int>(cert->cert_pem.size()));
    BIO* kb = BIO_new_mem_buf(cert->key_pem.data(), static_cast<int>(cert->key_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO_free(kb);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    bool ok = x != nullptr && k != nullptr && ctx != nullptr &&
              SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, k) == 1;
    X509_free(x);
    EVP_PKEY_free(k);
    if (!ok) {
      SSL_CTX_free(ctx);
      return MakeError("api-stub: cannot load the generated certificate");
    }
    impl_->ssl_ctx = ctx;
  }
  if (!options_.record_path.empty()) {
    if (options_.record_path == "-") {
      impl_->record = stdout;
      impl_->record_is_stdout = true;
    } else {
      impl_->record = std::fopen(options_.record_path.c_str(), "a");
      if (impl_->record == nullptr) {
        return MakeError(fmt::format("api-stub: cannot open {}", options_.record_path));
      }
    }
  }

  // inet_pton parses only numeric literals, so "localhost" is mapped by hand. Any other name is
  // refused.
  std::string host = options_.host == "localhost" ? "127.0.0.1" : options_.host;
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(options_.port));
    len = sizeof *sin;
  } else if (inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) == 1) {
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(options_.port));
    len = sizeof *sin6;
  } else {
    return MakeError(fmt::format("api-stub: {} is not an IP address", options_.host));
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    return MakeError(fmt::format("api-stub: cannot listen on {}:{}: {}", options_.host,
                                 options_.port, std::strerror(errno)));
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // getsockname reads back the bound port, which matters when port 0 was requested.
  port_ = ntohs(ss.ss_family == AF_INET ? sin->sin_port : sin6->sin6_port);
  impl_->listen_fd = fd;
  Impl* impl = impl_.get();
  impl_->accept_thread = std::thread([impl] { impl->AcceptLoop(); });
  return Status::Ok();
}

// Does nothing before Start or after an earlier Stop. The order matters: shutting down open
// sockets and notifying cv wake blocked reads and delays, and the accept thread is joined before
// the workers are swapped out so no new worker can be added. ssl_ctx is freed only after every
// connection using it has been joined. Standard output passed as "-" is left open.
void ApiStub::Stop() {
  if (impl_->listen_fd < 0) return;
  impl_->stopping.store(true);
  {
    // Wakes delayed answers and every connection waiting for bytes.
    std::lock_guard<std::mutex> lk(impl_->mu);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  std::list<Impl::Worker> workers;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.thread.join();
  ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
  if (impl_->ssl_ctx != nullptr) SSL_CTX_free(impl_->ssl_ctx);
  impl_->ssl_ctx = nullptr;
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->record != nullptr && !impl_->record_is_stdout) std::fclose(impl_->record);
  impl_->record = nullptr;
}

std::string ApiStub::BaseURI() const {
  std::string host =
      options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return fmt::format("{}://{}:{}/api", options_.tls ? "https" : "http", host, port_);
}

void ApiStub::SetScenario(Scenario s) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->scenario = std::move(s);
}

// A new rule is tried after every earlier one.
void ApiStub::AddRule(Rule r) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->rules.push_back(std::move(r));
  impl_->rule_uses.push_back(0);
}

void ApiStub::ClearRules() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->rules.clear();
  impl_->rule_uses.clear();
}

std::vector<RecordedRequest> ApiStub::Requests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->requests;
}

size_t ApiStub::RequestCount() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->requests.size();
}

// The predicate is re-checked on each notify from Handle; true as soon as n requests have been
// recorded.
bool ApiStub::WaitForRequests(size_t n, int64_t timeout_ms) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                            [&] { return impl_->requests.size() >= n; });
}

Result<SelfSigned> MakeSelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return MakeError("api-stub: key generation failed");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(
      X509_get_serialNumber(x),
      static_cast<long>(std::chrono::system_clock::now().time_since_epoch().count() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("api-stub"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext != nullptr) {
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  SelfSigned out;
  bool ok = X509_sign(x, key, EVP_sha256()) > 0;
  if (ok) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    out.cert_pem.assign(data, static_cast<size_t>(n));
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    n = BIO_get_mem_data(b, &data);
    out.key_pem.assign(data, static_cast<size_t>(n));
    BIO_free(b);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  if (!ok) return MakeError("api-stub: certificate signing failed");
  return out;
}

}  // namespace zv::apistub

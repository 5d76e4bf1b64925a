#include "net/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/gofmt.h"
#include "log/log.h"
#include "net/address.h"
#include "net/curl_internal.h"
#include "net/gzip.h"
#include "net/url.h"

namespace zv::net {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::mutex g_client_mu;
std::shared_ptr<HttpClient> g_client;  // guarded by g_client_mu

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\r' || u == '\n' || u == 0;
  });
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool HasHeader(const HeaderList& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// "Get", "Post", ...: the operation name of request errors.
std::string ErrorOp(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

std::string StripPassword(std::string_view url) {
  auto u = URL::Parse(url);
  if (u.has_value() && u->has_password) return u->Redacted();
  return std::string(url);
}

Error URLError(std::string_view method, std::string_view url, std::string_view why) {
  return Error("url.Error",
               fmt::format("{} {}: {}", ErrorOp(method), Quote(StripPassword(url)), why));
}

int64_t ParseContentLength(std::string_view v) {
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

// State shared with the curl callbacks of one request.
struct Exchange {
  // Dialing.
  const Transport* transport = nullptr;
  std::string dial_target;  // host:port of the first hop
  const std::stop_token* stop = nullptr;
  Status dial_error;

  // Response.
  HttpResponse resp;
  bool in_headers = false;
  bool headers_done = false;  // a final (non-1xx) header block ended
  size_t max_body = 0;
  bool too_large = false;
};

curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* /*address*/) {
  auto* ex = static_cast<Exchange*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const auto& cfg = ex->transport->config();
  Result<Conn> conn =
      cfg.dialer ? cfg.dialer->DialContext(ex->stop, "tcp", ex->dial_target)
                 : Dial(ex->stop, "tcp", ex->dial_target, cfg.dial_timeout, Duration::zero());
  if (!conn.has_value()) {
    ex->dial_error = conn.error();
    return CURL_SOCKET_BAD;
  }
  return conn->Release();
}

int SockOpt(void* /*clientp*/, curl_socket_t /*fd*/, curlsocktype /*purpose*/) {
  // The dialer hands over connected sockets.
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    std::string text = TrimSpace(line);
    size_t sp = text.find(' ');
    ex->resp.proto = text.substr(0, sp);
    ex->resp.status = sp == std::string::npos ? "" : TrimSpace(text.substr(sp + 1));
    ex->resp.status_code = 0;
    for (size_t i = 0; i < ex->resp.status.size() && i < 3; ++i) {
      char c = ex->resp.status[i];
      if (c < '0' || c > '9') break;
      ex->resp.status_code = ex->resp.status_code * 10 + (c - '0');
    }
    ex->resp.headers.clear();
    ex->in_headers = true;
    return size * n;
  }
  if (!ex->in_headers) return size * n;
  std::string text = TrimSpace(line);
  if (text.empty()) {
    ex->in_headers = false;
    if (ex->resp.status_code >= 200 || ex->resp.status_code < 100) ex->headers_done = true;
    return size * n;
  }
  size_t colon = text.find(':');
  if (colon == std::string::npos) return size * n;
  ex->resp.headers.emplace_back(TrimSpace(text.substr(0, colon)),
                                TrimSpace(text.substr(colon + 1)));
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  size_t len = size * n;
  if (ex->resp.body.size() + len > ex->max_body) {
    ex->too_large = true;
    return 0;  // aborts the transfer
  }
  ex->resp.body.append(data, len);
  return len;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) {
  curl_slist* l = curl_slist_append(list.get(), line.c_str());
  if (l != nullptr) {
    list.release();
    list.reset(l);
  }
}

// The proxy text for curl. Proxies from the environment may be SOCKS5;
// their names are resolved by the proxy, as they would be by our dialer.
std::string CurlProxyText(const URL& proxy) {
  URL p = proxy;
  if (p.scheme == "socks5" || p.scheme == "socks") p.scheme = "socks5h";
  return p.String();
}

std::string DefaultPort(const URL& u) {
  if (u.scheme == "https") return "443";
  if (u.scheme == "socks5" || u.scheme == "socks" || u.scheme == "socks5h") return "1080";
  return "80";
}

struct RoundTripResult {
  std::optional<HttpResponse> response;
  Status error;  // the reason only; Do() adds method and URL
};

enum class Cancel : int { kNone = 0, kStop, kClientTimeout, kHeaderTimeout };

RoundTripResult RoundTrip(const Transport& transport, const HttpRequest& req,
                          const std::stop_token& stop,
                          std::optional<SteadyClock::time_point> client_deadline, size_t max_body) {
  auto url = URL::Parse(req.url);
  if (!url.has_value()) return {std::nullopt, url.error()};
  if (url->scheme != "http" && url->scheme != "https") {
    return {std::nullopt,
            MakeError(fmt::format("unsupported protocol scheme {}", Quote(url->scheme)))};
  }
  if (url->host.empty()) return {std::nullopt, MakeError("http: no Host in request URL")};
  if (!IsToken(req.method)) {
    return {std::nullopt, MakeError(fmt::format("net/http: invalid method {}", Quote(req.method)))};
  }
  for (const auto& [k, v] : req.headers) {
    if (!IsToken(k)) {
      return {std::nullopt,
              MakeError(fmt::format("net/http: invalid header field name {}", Quote(k)))};
    }
    if (!ValidHeaderValue(v)) {
      return {std::nullopt,
              MakeError(fmt::format("net/http: invalid header field value for {}", Quote(k)))};
    }
  }

  const auto& cfg = transport.config();
  std::optional<URL> proxy;
  if (cfg.proxy) {
    auto p = cfg.proxy(*url);
    if (!p.has_value()) return {std::nullopt, p.error()};
    proxy = std::move(*p);
  }

  Exchange ex;
  ex.transport = &transport;
  ex.stop = &stop;
  ex.max_body = max_body;
  const URL& hop = proxy ? *proxy : *url;
  std::string hop_host = hop.Hostname();
  std::string hop_port = hop.Port().empty() ? DefaultPort(hop) : hop.Port();
  ex.dial_target = JoinHostPort(hop_host, hop_port);

  auto handles = transport.Acquire();
  if (!handles) return {std::nullopt, MakeError("net/http: cannot create a request handle")};
  CURL* easy = handles->easy;
  CURLM* multi = handles->multi;
  curl_easy_reset(easy);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  // Only the proxy chosen here is used; curl never reads the environment.
  std::string proxy_text = proxy ? CurlProxyText(*proxy) : std::string();
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy_text.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");

  // Every connection comes from our dialer, by name: curl's own resolver
  // is kept out with a placeholder address that the dialer ignores.
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, SockOpt);
  Slist resolve;
  if (!ParseIP(hop_host) && !hop_host.empty()) {
    Append(resolve, fmt::format("{}:{}:127.0.0.1", hop_host, hop_port));
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());
  }
  auto ms = [](Duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  // The dial happens inside the connect phase, the TLS handshake after it.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   ms(cfg.dial_timeout + cfg.tls_handshake_timeout));
  curl_easy_setopt(
      easy, CURLOPT_MAXAGE_CONN,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::seconds>(cfg.idle_conn_timeout).count()));

  if (cfg.insecure_skip_verify) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (cfg.root_cas_pem) {
    curl_blob blob{const_cast<char*>(cfg.root_cas_pem->data()), cfg.root_cas_pem->size(),
                   CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }

  // Method and body.
  const bool head = req.method == "HEAD";
  if (head) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());

  Slist headers;
  for (const auto& [k, v] : req.headers) {
    Append(headers, v.empty() ? k + ";" : k + ": " + v);
  }
  // Keep curl's own defaults out: only the caller's headers go out.
  if (!HasHeader(req.headers, "Accept")) Append(headers, "Accept:");
  if (!HasHeader(req.headers, "Content-Type")) Append(headers, "Content-Type:");
  Append(headers, "Expect:");
  const bool want_gzip =
      !head && !HasHeader(req.headers, "Accept-Encoding") && !HasHeader(req.headers, "Range");
  if (want_gzip) Append(headers, "Accept-Encoding: gzip");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    transport.Release(std::move(handles));
    return {std::nullopt, MakeError("net/http: cannot start the request")};
  }

  std::atomic<bool> stop_seen{false};
  auto on_stop = [&stop_seen, multi] {
    stop_seen.store(true);
    curl_multi_wakeup(multi);
  };
  std::optional<std::stop_callback<decltype(on_stop)>> stop_cb;
  if (stop.stop_possible()) stop_cb.emplace(stop, on_stop);

  std::optional<SteadyClock::time_point> header_deadline;
  const curl_off_t body_size = req.body && !head ? static_cast<curl_off_t>(req.body->size()) : 0;
  Cancel cancel = Cancel::kNone;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      fmt::format_to_n(errbuf, sizeof errbuf - 1, "{}", curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) rc = m->data.result;
      }
      break;
    }
    if (stop_seen.load()) {
      cancel = Cancel::kStop;
      break;
    }
    auto now = SteadyClock::now();
    if (client_deadline && now >= *client_deadline) {
      cancel = Cancel::kClientTimeout;
      break;
    }
    // The response header time-out runs from when the request is written
    // (or the reply begins, if that comes first) until the final header
    // block has ended: a status line alone does not stop it.
    if (!header_deadline && !ex.headers_done && cfg.response_header_timeout > Duration::zero()) {
      curl_off_t pretransfer = 0, uploaded = 0;
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      if (ex.in_headers || (pretransfer > 0 && uploaded >= body_size)) {
        header_deadline =
            now + std::chrono::duration_cast<SteadyClock::duration>(cfg.response_header_timeout);
      }
    }
    if (header_deadline && !ex.headers_done && now >= *header_deadline) {
      cancel = Cancel::kHeaderTimeout;
      break;
    }
    auto wait = std::chrono::milliseconds(1000);
    auto bound = [&](SteadyClock::time_point t) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(t - now);
      if (left < wait) wait = left;
    };
    if (client_deadline) bound(*client_deadline);
    if (header_deadline && !ex.headers_done) bound(*header_deadline);
    // Until the request is written, look again soon to start the header time-out.
    if (cfg.response_header_timeout > Duration::zero() && !header_deadline && !ex.headers_done) {
      wait = std::min(wait, std::chrono::milliseconds(10));
    }
    if (wait.count() < 1) wait = std::chrono::milliseconds(1);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  stop_cb.reset();

  const bool logged_cancel = cancel == Cancel::kStop || cancel == Cancel::kClientTimeout;
  SteadyClock::time_point cancel_start;
  if (logged_cancel) {
    log::Warnf("Cancelling request with uri {}", Quote(StripPassword(req.url)));
    cancel_start = SteadyClock::now();
  }
  curl_multi_remove_handle(multi, easy);
  if (logged_cancel) {
    log::Warnf("Request with uri {} successfully cancelled after {}", Quote(StripPassword(req.url)),
               FormatDuration(SteadyClock::now() - cancel_start));
  }
  transport.Release(std::move(handles));

  // Why the exchange ended early, if it did.
  std::string why;
  switch (cancel) {
    case Cancel::kNone:
      break;
    case Cancel::kStop:
      why = ex.headers_done ? "context canceled" : "net/http: request canceled";
      break;
    case Cancel::kClientTimeout:
      why = ex.headers_done
                ? "context deadline exceeded (Client.Timeout or context cancellation while "
                  "reading body)"
                : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
      break;
    case Cancel::kHeaderTimeout:
      why = "net/http: timeout awaiting response headers";
      break;
  }
  if (cancel == Cancel::kNone && rc != CURLE_OK) {
    if (ex.too_large) {
      why = "http: response body too large";
    } else if (!ex.dial_error.ok()) {
      why = ex.dial_error.message();
    } else if (errbuf[0] != '\0') {
      why = errbuf;
    } else {
      why = curl_easy_strerror(rc);
    }
  }

  if (!ex.headers_done) {
    if (why.empty()) why = "net/http: malformed HTTP response";
    return {std::nullopt, MakeError(why)};
  }

  HttpResponse resp = std::move(ex.resp);
  if (!why.empty()) resp.body_error = MakeError(why);
  // How long the body is, as the server declared it.
  int code = resp.status_code;
  if (head) {
    resp.content_length = ParseContentLength(resp.Header("Content-Length"));
  } else if ((code >= 100 && code < 200) || code == 204 || code == 304) {
    resp.content_length = 0;
  } else if (EqualFold(resp.Header("Transfer-Encoding"), "chunked")) {
    resp.content_length = -1;
  } else {
    resp.content_length = ParseContentLength(resp.Header("Content-Length"));
  }
  if (want_gzip && EqualFold(resp.Header("Content-Encoding"), "gzip") && !resp.body.empty()) {
    std::string plain;
    Status s = Gunzip(resp.body, max_body, &plain);
    resp.body = std::move(plain);
    if (!s.ok() && resp.body_error.ok()) resp.body_error = s;
    resp.content_length = -1;
    std::erase_if(resp.headers, [](const auto& kv) {
      return EqualFold(kv.first, "Content-Encoding") || EqualFold(kv.first, "Content-Length");
    });
  }
  return {std::move(resp), Status::Ok()};
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

Result<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  CURLU* h = curl_url();
  if (h == nullptr) return MakeError("out of memory");
  std::string out;
  Status st;
  if (curl_url_set(h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(h, CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) {
    st = MakeError(fmt::format("failed to parse Location header {}", Quote(ref)));
  } else {
    char* s = nullptr;
    if (curl_url_get(h, CURLUPART_URL, &s, 0) == CURLUE_OK && s != nullptr) {
      out = s;
      curl_free(s);
    } else {
      st = MakeError(fmt::format("failed to parse Location header {}", Quote(ref)));
    }
  }
  curl_url_cleanup(h);
  if (!st.ok()) return st.error();
  return out;
}

// A redirect that is not followed comes back with its body closed, as
// consumed: what it carried is not the reply the caller asked for, and
// reading it gives an error.
void CloseBody(HttpResponse& resp) {
  resp.body.clear();
  resp.body_error = MakeError("http: read on closed response body");
}

// Headers that only go to the host they were meant for.
bool IsSensitiveHeader(std::string_view k) {
  return EqualFold(k, "Authorization") || EqualFold(k, "Www-Authenticate") ||
         EqualFold(k, "Cookie") || EqualFold(k, "Cookie2") || EqualFold(k, "Proxy-Authorization");
}

}  // namespace

std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::string HttpResponse::Header(std::string_view name) const { return HeaderValue(headers, name); }

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    if (!IsTokenChar(static_cast<unsigned char>(c)) || c == ' ') return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : options_(std::move(options)) { EnsureCurlInit(); }

HttpResult HttpClient::Do(const HttpRequest& req, std::stop_token stop) const {
  std::shared_ptr<Transport> transport =
      options_.transport ? options_.transport : DefaultTransport();
  std::optional<SteadyClock::time_point> deadline;
  if (options_.timeout > Duration::zero()) {
    deadline =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(options_.timeout);
  }
  const std::string first_method = req.method;
  HttpRequest current = req;
  for (int redirects = 0;; ++redirects) {
    RoundTripResult rt = RoundTrip(*transport, current, stop, deadline, options_.max_body_bytes);
    if (!rt.error.ok()) {
      return {std::nullopt, URLError(first_method, current.url, rt.error.message())};
    }
    HttpResponse& resp = *rt.response;
    std::string location = resp.Header("Location");
    if (!IsRedirect(resp.status_code) || location.empty()) return {std::move(resp), Status::Ok()};

    auto next_url = ResolveReference(current.url, location);
    if (!next_url.has_value()) {
      CloseBody(resp);
      return {std::move(resp), URLError(first_method, current.url, next_url.error().message())};
    }
    HttpRequest next;
    next.url = *next_url;
    next.method = current.method;
    if (resp.status_code == 307 || resp.status_code == 308) {
      next.body = current.body;
    } else if (current.method != "GET" && current.method != "HEAD") {
      next.method = "GET";
    }
    auto old_host = URL::Parse(current.url);
    auto new_host = URL::Parse(next.url);
    bool same_host = old_host.has_value() && new_host.has_value() &&
                     EqualFold(old_host->Hostname(), new_host->Hostname());
    for (const auto& kv : current.headers) {
      if (!same_host && IsSensitiveHeader(kv.first)) continue;
      if (!next.body &&
          (EqualFold(kv.first, "Content-Type") || EqualFold(kv.first, "Content-Encoding") ||
           EqualFold(kv.first, "Content-Length"))) {
        continue;
      }
      next.headers.push_back(kv);
    }
    Status verdict;
    if (options_.check_redirect) {
      verdict = options_.check_redirect(next, redirects);
    } else if (redirects >= 10) {
      verdict = MakeError("stopped after 10 redirects");
    }
    if (!verdict.ok()) {
      CloseBody(resp);
      return {std::move(resp), URLError(first_method, location, verdict.message())};
    }
    current = std::move(next);
  }
}

std::shared_ptr<HttpClient> DefaultClient() {
  std::lock_guard<std::mutex> lk(g_client_mu);
  if (!g_client) g_client = std::make_shared<HttpClient>();
  return g_client;
}

void SetDefaultClient(std::shared_ptr<HttpClient> c) {
  std::lock_guard<std::mutex> lk(g_client_mu);
  g_client = std::move(c);
}

}  // namespace zv::net

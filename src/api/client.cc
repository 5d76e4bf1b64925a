/*
 * Sends each API request and keeps its traffic figures. makeRequest encodes an optional JSON body
 * (gzip by default), builds the URL from the base URI, API version, path and query, and adds the
 * client's headers. It runs the HTTP call under a CancelTimer tied to the client's stop token and
 * timeout, then turns the result into a Reply, feeds the first JSON value to the caller's decoder,
 * warns about bodies nobody decoded, and adds to the client's StatsBlock. NewClient stores each
 * StatsBlock in a process-wide registry, so the global GetStats still counts clients that have
 * been destroyed.
 */
#include "api/client.h"

#include <fmt/format.h>

#include <thread>

#include "base/gofmt.h"
#include "log/log.h"
#include "net/gzip.h"
#include "net/url.h"

namespace zv::api {

// Held by shared_ptr from both the client and the registry, so it can outlive its Client.
struct Client::StatsBlock {
  std::mutex statsMux;
  std::map<std::string, uint64_t> bytesSent;  // guarded by statsMux
  uint64_t requestCount = 0;                  // guarded by statsMux
};

namespace {

std::mutex g_base_mu;
std::string g_base_uri(kDefaultBaseURI);  // guarded by g_base_mu

// Every client ever built keeps its figures here, so the totals never go
// back when a client goes away.
std::mutex g_registry_mu;
std::vector<std::shared_ptr<Client::StatsBlock>> g_registry;  // guarded by g_registry_mu

class AgentLog final : public WarnLogger {
 public:
  void Warnf(std::string_view message) override { log::Warnf("{}", message); }
};

// The first path segment: the text between the leading "/" and the next
// "/" (or "?", or the end); "_" when there is none.
std::string FirstSegment(std::string_view path) {
  if (!path.starts_with('/')) return "_";
  path.remove_prefix(1);
  // Example: "/hosts/42?x=1" gives "hosts"; "/?a" gives an empty segment and so "_".
  std::string_view seg = path.substr(0, path.find_first_of("/?"));
  if (seg.empty()) return "_";
  return std::string(seg);
}

// Keys come out sorted because QueryValues is a std::map, and each value repeats its key:
// {"a":["1","2"],"b":[]} gives "a=1&a=2". A key with no values adds nothing.
std::string EncodeQuery(const QueryValues& query) {
  std::string out;
  for (const auto& [k, values] : query) {
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out += net::QueryEscape(k);
      out.push_back('=');
      out += net::QueryEscape(v);
    }
  }
  return out;
}

// Up to 50 bytes of a body, every byte outside 32..126 shown as ".".
std::string Sanitize(std::string_view body) {
  std::string out(body.substr(0, 50));
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) c = '.';
  }
  return out;
}

// Requests a stop when the clock reaches the deadline, unless it is
// destroyed first.
class CancelTimer {
 public:
  // Members are built in declaration order, so stop_ exists before outer_ can call it and before
  // thread_ starts. If the outer token is already stopped, the stop_callback runs at once, inside
  // this constructor.
  CancelTimer(Clock& clock, TimePoint deadline, const std::stop_token& outer)
      : outer_(outer, [this] { stop_.request_stop(); }), thread_([this, &clock, deadline] {
          if (!clock.WaitUntil(done_, deadline)) stop_.request_stop();
        }) {}
  // Notify wakes the thread so that join returns at once instead of at the deadline.
  ~CancelTimer() {
    done_.Notify();
    thread_.join();
  }
  CancelTimer(const CancelTimer&) = delete;
  CancelTimer& operator=(const CancelTimer&) = delete;

  std::stop_token token() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
  Waiter done_;
  // Passes a stop of the client's own token on to this request.
  std::stop_callback<std::function<void()>> outer_;
  std::thread thread_;  // last: starts once the members above exist
};

// bytes_sent is not stored; it is summed from the per-segment map under the same lock, so the two
// always agree.
Stats StatsOf(Client::StatsBlock& b) {
  std::lock_guard<std::mutex> lk(b.statsMux);
  Stats s;
  s.requests = b.requestCount;
  s.bytes_by_segment = b.bytesSent;
  for (const auto& [k, v] : b.bytesSent) s.bytes_sent += v;
  return s;
}

}  // namespace

void SetBaseURI(std::string uri) {
  std::lock_guard<std::mutex> lk(g_base_mu);
  g_base_uri = std::move(uri);
}

std::string BaseURI() {
  std::lock_guard<std::mutex> lk(g_base_mu);
  return g_base_uri;
}

std::shared_ptr<WarnLogger> AgentWarnLogger() { return std::make_shared<AgentLog>(); }

std::string ApiResponse::Header(std::string_view name) const {
  return net::HeaderValue(headers, name);
}

ConfigData MaskConfig(const ConfigData& config) {
  ConfigData out;
  for (const auto& [name, elem] : config.Elems) {
    ConfigElem e = elem;
    bool secret = elem.Sensitive || name.starts_with("secret-");
    // A sensitive option with no value, or with an empty value, is copied unchanged.
    if (secret && elem.Value && !elem.Value->empty()) e.Value = "secret";
    out.Elems.emplace(name, std::move(e));
  }
  return out;
}

Client::Client(std::string token, ClientOptions options)
    : token_(std::move(token)),
      options_(std::move(options)),
      http_(net::HttpClient::Options{
          .timeout = options_.timeout,
          .check_redirect = [](const net::HttpRequest&, int) -> Status {
            // Any redirect ends the request with this error.
            return MakeError(std::string(kRedirectRefused));
          },
          .transport = options_.transport,
          .max_body_bytes = options_.max_reply_bytes,
      }),
      stats_(std::make_shared<StatsBlock>()) {
  Headers["Accept"] = "application/json";
  Headers["Cache-Control"] = "no-cache, no-store";
  Headers["Pragma"] = "no-cache";
  Headers["Authorization"] = fmt::format("Bearer {}", token_);
  Headers["User-Agent"] = fmt::format("zelvaro-go-api-client/{}", kClientVersion);
  // The services keep a raw pointer back to this client, which is why Client cannot be copied.
  Agents.client = this;
  Asserts.client = this;
  Events.client = this;
  Hosts.client = this;
  Metrics.client = this;
  Ping.client = this;
  Queries.client = this;
  Tokens.client = this;
}

void Client::SetLog(std::shared_ptr<WarnLogger> log) {
  std::lock_guard<std::mutex> lk(log_mu_);
  log_ = std::move(log);
}

Stats Client::GetStats() const { return StatsOf(*stats_); }

Reply Client::makeRequest(std::string_view method, std::string_view path, const QueryValues& query,
                          const BodyWriter& body, const ResultDecoder& result) {
  Reply reply;
  // A muted write returns a made-up 200 with no error. Nothing is sent and nothing is counted in
  // the stats.
  if (read_only_.load() && method != "GET" && method != "HEAD") {
    reply.response = ApiResponse{"200 OK", 200, {}, 0};
    return reply;
  }

  // A request that is refused here has no response and is not counted.
  if (options_.stop.stop_requested()) {
    reply.error = MakeError("request not sent: the agent is stopping");
    return reply;
  }

  net::HttpRequest req;
  req.method = std::string(method);
  size_t body_len = 0;
  if (body) {
    json::Writer w;
    body(w);
    if (!w.status().ok()) {
      reply.error = w.status();
      return reply;
    }
    if (gzip_enabled_) {
      auto gz = net::Gzip(w.str(), compression_level_);
      if (!gz.has_value()) {
        reply.error = gz.error();
        return reply;
      }
      req.body = std::move(*gz);
    } else {
      req.body = w.Take();
    }
    // Counts the bytes actually sent, which are the compressed bytes when gzip is on.
    body_len = req.body->size();
  }

  std::string base = options_.base_uri.empty() ? BaseURI() : options_.base_uri;
  while (base.ends_with('/')) base.pop_back();
  std::string qs = EncodeQuery(query);
  if (!qs.empty()) qs.insert(0, path.find('?') == std::string_view::npos ? "?" : "&");
  req.url = fmt::format("{}/{}{}{}", base, kAPIVersion, path, qs);

  for (const auto& [k, v] : Headers) req.headers.emplace_back(net::CanonicalHeaderKey(k), v);
  // Content-Type is added even when there is no body. It comes after the entries from Headers, so
  // a Content-Type in Headers is sent twice.
  req.headers.emplace_back("Content-Type", "application/json");
  if (body && gzip_enabled_) req.headers.emplace_back("Content-Encoding", "gzip");

  // Besides the HTTP client's own time-out, a timer cancels the request.
  net::HttpResult res;
  {
    Clock& clock = options_.clock != nullptr ? *options_.clock : Clock::Real();
    // The block ends before the response is examined, so the timer thread is always joined by
    // then.
    CancelTimer timer(clock, clock.Now() + options_.timeout, options_.stop);
    res = http_.Do(req, timer.token());
  }

  // Judge the outcome.
  if (res.response) {
    const net::HttpResponse& r = *res.response;
    reply.response = ApiResponse{r.status, r.status_code, r.headers, r.content_length};
  }
  // With no response and no error, the result becomes an error of its own. A status above 299
  // becomes an error but keeps its response. Any other case passes the HTTP error through
  // unchanged.
  if (!res.response && res.error.ok()) {
    reply.error = MakeError("HTTP nil response");
  } else if (res.response && res.error.ok() && res.response->status_code > 299) {
    reply.error = MakeError(
        fmt::format("HTTP Status Code: {} [sending {} bytes]", res.response->status, body_len));
  } else {
    reply.error = res.error;
  }

  // Decode the reply.
  bool decoded = false;
  // A content_length of -1 (unknown) is still decoded; only an explicit 0 or a HEAD request skips
  // decoding.
  if (res.response && result && res.response->content_length != 0 && method != "HEAD") {
    decoded = true;
    const net::HttpResponse& r = *res.response;
    Status decode_error;
    if (!r.body_error.ok()) {
      decode_error = r.body_error;
    } else {
      auto parsed = json::ParseFirstValue(r.body);
      if (!parsed.has_value()) {
        // Reaching EOF on a body of unknown length counts as an empty reply, not as a failure.
        bool plain_end = parsed.error().message() == "EOF" && r.content_length < 0;
        if (!plain_end) decode_error = parsed.error();
      } else {
        decode_error = result(*parsed);
      }
    }
    // An earlier error, such as a bad status, wins over a decode error.
    if (!decode_error.ok() && reply.error.ok()) reply.error = decode_error;
  }

  // Release the body: report what nobody asked for.
  if (res.response && reply.error.ok() && !decoded) {
    std::shared_ptr<WarnLogger> log;
    {
      std::lock_guard<std::mutex> lk(log_mu_);
      // The logger is copied under the lock so that Warnf runs without holding log_mu_.
      log = log_;
    }
    const std::string& b = res.response->body;
    if (log && !b.empty()) {
      log->Warnf(fmt::format("{} {} unexpected payload[{}] {}", method, path, b.size(),
                             Quote(Sanitize(b))));
    }
  }

  {
    std::lock_guard<std::mutex> lk(stats_->statsMux);
    ++stats_->requestCount;
    // Every request that got as far as the HTTP call is counted, even a failed one. Body bytes are
    // counted only when there was a body.
    if (body_len != 0) stats_->bytesSent[FirstSegment(path)] += body_len;
  }
  return reply;
}

std::shared_ptr<Client> NewClient(std::string token, ClientOptions options) {
  auto c = std::make_shared<Client>(std::move(token), std::move(options));
  std::lock_guard<std::mutex> lk(g_registry_mu);
  // The registry only grows; a block stays in it after its client is destroyed.
  g_registry.push_back(c->stats_);
  return c;
}

Stats GetStats() {
  std::lock_guard<std::mutex> lk(g_registry_mu);
  Stats total;
  // Holds g_registry_mu while each block's statsMux is taken in turn, always in that order.
  for (const auto& block : g_registry) {
    Stats s = StatsOf(*block);
    total.requests += s.requests;
    total.bytes_sent += s.bytes_sent;
    for (const auto& [k, v] : s.bytes_by_segment) total.bytes_by_segment[k] += v;
  }
  return total;
}

}  // namespace zv::api

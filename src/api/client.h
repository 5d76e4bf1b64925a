// The Zelvaro API client: every request of the agent to the API goes
// through one Client. It adds the standard headers and the bearer token,
// sends bodies as gzip-compressed JSON, refuses redirects, cancels a request
// that takes longer than 60 seconds, mutes writes in read-only mode, judges
// the outcome, decodes the JSON reply, reports unexpected reply bodies, and
// counts requests and body bytes (per client and summed over all clients).
// The resources on top of it are the service groups (`Agents`, `Asserts`,
// `Events`, `Hosts`, `Queries`).
//
// Thread-safety: a Client is shared by every task. `Headers` and the
// settings are written during start-up only; makeRequest may run in many
// threads at once; the statistics are guarded by their own mutex and the
// registry of clients by another.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "api/payloads.h"
#include "base/clock.h"
#include "base/status.h"
#include "net/http_client.h"
#include "net/transport.h"

namespace zv::api {

inline constexpr std::string_view kAPIVersion = "v2";
inline constexpr std::string_view kClientVersion = "v0.2.4";
inline constexpr std::string_view kDefaultBaseURI = "https://api.zelvaro.com/api";
inline constexpr std::string_view kRedirectRefused = "api-client does not follow HTTP redirects";
// The reply header that names where host credentials came from.
inline constexpr std::string_view kCredentialTypeHeader = "X-Zv-Meta-Credential-Type";

// The process-wide API base URI (set from `api-uri` during start-up).
void SetBaseURI(std::string uri);
std::string BaseURI();

// What a request returned besides its error.
struct ApiResponse {
  std::string status;  // "200 OK"
  int status_code = 0;
  net::HeaderList headers;
  int64_t content_length = -1;

  // The first value of a header (any letter case), or "".
  std::string Header(std::string_view name) const;
};

// The outcome of one request: a response (none when nothing came back) and
// an error; a failing status comes back with both.
struct Reply {
  std::optional<ApiResponse> response;
  Status error;

  bool ok() const { return error.ok(); }
  // The response's status code, or 0 without a response.
  int StatusCode() const { return response ? response->status_code : 0; }
};

template <typename T>
struct ReplyWith : Reply {
  T value{};
};

// Where unexpected reply bodies are reported.
class WarnLogger {
 public:
  virtual ~WarnLogger() = default;
  virtual void Warnf(std::string_view message) = 0;
};
// Reports through the agent's logger at warning level.
std::shared_ptr<WarnLogger> AgentWarnLogger();

// Query parameters; sent sorted by key.
using QueryValues = std::map<std::string, std::vector<std::string>>;
// Writes a request body; empty means no body.
using BodyWriter = std::function<void(json::Writer&)>;
// Takes the decoded reply; empty means the reply is not decoded.
using ResultDecoder = std::function<Status(const nlohmann::json&)>;

// A body of any encodable value (kept by reference until the request ends).
template <typename T>
BodyWriter BodyOf(const T& v) {
  return [&v](json::Writer& w) { EncodeJSON(w, v); };
}
// A result decoded into `*out`.
template <typename T>
ResultDecoder Into(T* out) {
  return [out](const nlohmann::json& j) { return json::DecodeJSON(j, out); };
}

struct ClientOptions {
  // Empty: the process-wide base URI at the time of each request.
  std::string base_uri;
  // Runs the cancellation timer; null means the real clock.
  Clock* clock = nullptr;
  // Null: the process-wide transport at the time of each request.
  std::shared_ptr<net::Transport> transport;
  Duration timeout = std::chrono::seconds(60);
  // Replies larger than this are refused while reading.
  size_t max_reply_bytes = size_t{32} << 20;
  // Once stopped, a request in flight is abandoned and new ones fail at
  // once, so that a shutdown never waits for a slow API.
  std::stop_token stop;
};

// Traffic figures: requests made, request body bytes sent (compressed), and
// the bytes by the first segment of the request path.
struct Stats {
  uint64_t requests = 0;
  uint64_t bytes_sent = 0;
  std::map<std::string, uint64_t> bytes_by_segment;
};

class Client;

struct AgentsService {
  Client* client = nullptr;
  Reply CheckIn(uint64_t host, std::string_view agentName, int64_t pid, std::string_view version,
                telemetry::Ts started, std::string_view sha, telemetry::Ts ts,
                const std::vector<AgentTaskStatus>& tasks);
  Reply PublishFeatures(uint64_t host, std::string_view agentName,
                        const std::vector<AgentFeature>& features);
  // The configuration the API holds for this agent (empty without a body).
  ReplyWith<std::map<std::string, std::string>> GetConfig(uint64_t host,
                                                          std::string_view agentName);
  // Sends `config` with sensitive values masked (see MaskConfig).
  Reply ReportConfig(uint64_t host, std::string_view agentName, const ConfigData& config);
  Reply SendProfile(uint64_t host, std::string_view agentName, std::string_view kind,
                    std::string_view data);
};

struct AssertsService {
  Client* client = nullptr;
  Reply Create(const std::vector<Assert>& asserts);
};

struct EventsService {
  Client* client = nullptr;
  // An event without group is sent (and left) with the group "system".
  Reply Create(Event& event);
};

struct HostsService {
  Client* client = nullptr;
  // The credentials of `type` ("empty host type" for an empty type); the
  // response carries the credential-type header.
  ReplyWith<std::map<std::string, std::string>> GetCredentials(uint64_t host,
                                                               std::string_view type);
  Reply SetCredentials(uint64_t host, std::string_view type,
                       const std::map<std::string, std::string>& credentials);
  Reply ReportVariables(uint64_t host, const std::map<std::string, std::string>& variables);
  Reply ModifyTags(uint64_t host, const std::vector<Tag>& additions,
                   const std::vector<std::string>& removals);
};

struct QueriesService {
  Client* client = nullptr;
  Reply BulkCreate(const std::vector<Query>& queries);
  Reply AddSamples(const std::vector<QuerySample>& samples);
};

// Groups without operations of their own.
struct MetricsService {
  Client* client = nullptr;
};
struct PingService {
  Client* client = nullptr;
};
struct TokensService {
  Client* client = nullptr;
};

// The copy of `config` that is sent: the value of every option that is
// marked sensitive or whose name begins with "secret-" becomes "secret"
// when it is present and not empty.
ConfigData MaskConfig(const ConfigData& config);

class Client {
 public:
  // Use NewClient, which also registers the client.
  Client(std::string token, ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Mutes every request that is neither GET nor HEAD.
  void SetReadOnly(bool flag) { read_only_.store(flag); }
  bool ReadOnly() const { return read_only_.load(); }
  // Where unexpected reply bodies go; null turns the reports off.
  void SetLog(std::shared_ptr<WarnLogger> log);

  // Makes one request: `path` begins with "/" and may hold a query string;
  // `body` (when set) is sent as gzip-compressed JSON; `result` (when set)
  // receives the decoded reply.
  Reply makeRequest(std::string_view method, std::string_view path, const QueryValues& query,
                    const BodyWriter& body, const ResultDecoder& result);

  // This client's traffic.
  Stats GetStats() const;

  // Headers put on every request.
  std::map<std::string, std::string> Headers;

  AgentsService Agents;
  AssertsService Asserts;
  EventsService Events;
  HostsService Hosts;
  MetricsService Metrics;
  PingService Ping;
  QueriesService Queries;
  TokensService Tokens;

  struct StatsBlock;

 private:
  friend std::shared_ptr<Client> NewClient(std::string token, ClientOptions options);

  std::string token_;
  ClientOptions options_;
  net::HttpClient http_;
  bool gzip_enabled_ = true;
  int compression_level_ = -1;
  std::atomic<bool> read_only_{false};
  mutable std::mutex log_mu_;
  std::shared_ptr<WarnLogger> log_;  // guarded by log_mu_
  std::shared_ptr<StatsBlock> stats_;
};

// Builds a client for `token` and adds it to the registry.
std::shared_ptr<Client> NewClient(std::string token, ClientOptions options = {});

// The traffic of every client ever built, summed.
Stats GetStats();

}  // namespace zv::api

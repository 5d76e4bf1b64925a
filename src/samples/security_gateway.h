// The security-gateway client: sample texts and plans go to the customer's
// own gateway, which keeps them and answers one identifier per sample; the
// API then receives "ZVSG:<id>" in place of each text.
//
// Thread-safety: a Client is immutable after NewClient and may be used from
// several threads; the upload task is its only user in the agent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "base/clock.h"
#include "base/status.h"
#include "net/http_client.h"

namespace zv::samples::sg {

inline constexpr std::string_view kClientVersion = "v0.1";
inline constexpr std::string_view kAPIVersion = "v1";
inline constexpr std::string_view kRedirectRefused = "sg-client does not follow HTTP redirects";

// A JSON text written verbatim; the empty text is written as null. Read
// back, a JSON null is the text "null".
struct RawJsonString {
  std::string text;
};

struct Sample {
  std::string Text;        // "text"
  RawJsonString Plan;      // "plan"
  std::string PlanErrMsg;  // "planErrMsg"
  std::string ZvSgID;      // "zvsgId", left out when empty
};

struct SaveSamplesResponse {
  std::vector<std::string> SampleIds;  // "hashes"
  int64_t Known = 0;                   // "known"
  int64_t Queued = 0;                  // "queued"
  int64_t Overload = 0;                // "overload"
};

void EncodeJSON(api::json::Writer& w, const Sample& s);
Status DecodeJSON(const nlohmann::json& j, SaveSamplesResponse* out);

// Where samples are kept instead of the API.
class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual Result<SaveSamplesResponse> SaveSamples(const std::vector<Sample>& samples) = 0;
};

struct ClientOptions {
  Duration timeout = std::chrono::seconds(60);
  // Null: the process-wide transport at the time of each request.
  std::shared_ptr<net::Transport> transport;
  // Abandons a request in flight once stopped (the agent's shutdown).
  std::stop_token stop;
};

class Client final : public Gateway {
 public:
  Client(std::string uri, std::string token, ClientOptions options);

  Result<SaveSamplesResponse> SaveSamples(const std::vector<Sample>& samples) override;

  // One request to "<uri>/v1<path>[?query]": `body` (when set) as JSON,
  // gzipped when gzip is on; the reply decoded into `result` when one is
  // wanted and it has a body. A status above 299 is the error
  // "HTTP Status Code: <status line>".
  Status makeRequest(std::string_view method, std::string_view path,
                     const std::map<std::string, std::string>& query,
                     const std::optional<std::string>& body, nlohmann::json* result);

  void SetReadOnly(bool v) { read_only_ = v; }
  const std::map<std::string, std::string>& Headers() const { return headers_; }

 private:
  std::string uri_;
  std::map<std::string, std::string> headers_;
  ClientOptions options_;
  net::HttpClient http_;
  bool gzip_ = true;
  int compression_level_ = -1;
  bool read_only_ = false;
};

// The client of the gateway at `uri` (without a trailing "/v1").
std::unique_ptr<Client> NewClient(std::string uri, std::string token, ClientOptions options = {});

}  // namespace zv::samples::sg

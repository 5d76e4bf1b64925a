/*
 * Builds and sends sample uploads to the security gateway. EncodeJSON writes one sample object and
 * DecodeJSON reads the gateway's reply. Client fixes the headers and the redirect policy once, at
 * construction. SaveSamples encodes the batch, posts it through makeRequest and decodes the JSON
 * reply into a SaveSamplesResponse. makeRequest assembles the URL, the form-encoded query and an
 * optionally gzipped body, then turns transport failures, non-2xx statuses and unparsable replies
 * into one Status.
 */
#include "samples/security_gateway.h"

#include <fmt/format.h>

#include <utility>

#include "net/gzip.h"

namespace zv::samples::sg {

void EncodeJSON(api::json::Writer& w, const Sample& s) {
  w.BeginObject();
  w.Key("text");
  w.String(s.Text);
  w.Key("plan");
  // Plan text is written raw, so it must already be a complete JSON value, such as a quoted
  // string. An empty text becomes null.
  if (s.Plan.text.empty()) {
    w.Null();
  } else {
    w.Raw(s.Plan.text);
  }
  w.Key("planErrMsg");
  w.String(s.PlanErrMsg);
  if (!s.ZvSgID.empty()) {
    w.Key("zvsgId");
    w.String(s.ZvSgID);
  }
  w.EndObject();
}

Status DecodeJSON(const nlohmann::json& j, SaveSamplesResponse* out) {
  if (!j.is_object())
    return Errorf("json: cannot unmarshal {} into SaveSamplesResponse", j.type_name());
  *out = SaveSamplesResponse{};
  if (auto it = j.find("hashes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Errorf("json: cannot unmarshal {} into hashes", it->type_name());
    for (const auto& e : *it) {
      if (!e.is_string())
        return Errorf("json: cannot unmarshal {} into a sample id", e.type_name());
      out->SampleIds.push_back(e.get<std::string>());
    }
  }
  // Each key is paired with the field it fills. A float such as 1.5 fails is_number_integer and
  // becomes an error.
  for (auto [key, field] : {std::pair{"known", &out->Known}, std::pair{"queued", &out->Queued},
                            std::pair{"overload", &out->Overload}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_number_integer())
      return Errorf("json: cannot unmarshal {} into {}", it->type_name(), key);
    *field = it->get<int64_t>();
  }
  return Status::Ok();
}

Client::Client(std::string uri, std::string token, ClientOptions options)
    : uri_(std::move(uri)),
      options_(std::move(options)),
      http_(net::HttpClient::Options{
          .timeout = options_.timeout,
          .check_redirect = [](const net::HttpRequest&, int) -> Status {
            // Any redirect ends the request with this error, so the bearer token is only sent to
            // the configured host.
            return MakeError(std::string(kRedirectRefused));
          },
          .transport = options_.transport,
      }) {
  while (!uri_.empty() && uri_.back() == '/') uri_.pop_back();
  headers_ = {{"Accept", "application/json"},
              {"Cache-Control", "no-cache, no-store"},
              {"Pragma", "no-cache"},
              {"Authorization", fmt::format("Bearer {}", token)},
              {"User-Agent", fmt::format("zelvaro-go-sg-client/{}", kClientVersion)}};
}

std::unique_ptr<Client> NewClient(std::string uri, std::string token, ClientOptions options) {
  return std::make_unique<Client>(std::move(uri), std::move(token), std::move(options));
}

namespace {

// Percent-encodes each byte except the unreserved ones, with space as '+'. For example, "a b&c"
// becomes "a+b%26c".
std::string FormEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

Status Client::makeRequest(std::string_view method, std::string_view path,
                           const std::map<std::string, std::string>& query,
                           const std::optional<std::string>& body, nlohmann::json* result) {
  // In read-only mode, writing methods return Ok without any request, and result is left
  // untouched.
  if (read_only_ && method != "GET" && method != "HEAD") return Status::Ok();
  net::HttpRequest req;
  req.method = std::string(method);
  std::string qs;
  for (const auto& [k, v] : query) {
    // std::map iterates in key order, so the query string is ordered by key.
    qs += qs.empty() ? "?" : "&";
    qs += FormEncode(k) + "=" + FormEncode(v);
  }
  req.url = fmt::format("{}/{}{}{}", uri_, kAPIVersion, path, qs);
  for (const auto& [k, v] : headers_) req.headers.emplace_back(k, v);
  if (body) {
    if (gzip_) {
      auto gz = net::Gzip(*body, compression_level_);
      // A compression failure is returned before anything is sent.
      if (!gz) return gz.error();
      req.body = std::move(*gz);
      req.headers.emplace_back("Content-Encoding", "gzip");
    } else {
      req.body = *body;
    }
    req.headers.emplace_back("Content-Type", "application/json");
  }
  net::HttpResult res = http_.Do(req, options_.stop);
  // Guards the dereferences below: with no response there must be an error to return.
  if (!res.response && res.error.ok()) return MakeError("HTTP nil response");
  Status err = res.error;
  if (err.ok() && res.response->status_code > 299) {
    err = MakeError("HTTP Status Code: " + res.response->status);
  }
  // The body is parsed even on an error status, so result can carry the gateway's error reply. A
  // parse failure is reported only when there is no earlier error.
  if (result != nullptr && res.response && method != "HEAD" && !res.response->body.empty()) {
    auto parsed = nlohmann::json::parse(res.response->body, nullptr, false);
    if (parsed.is_discarded()) {
      if (err.ok()) err = MakeError("invalid character in the security gateway's reply");
    } else {
      *result = std::move(parsed);
    }
  } else if (err.ok() && res.response && !res.response->body_error.ok()) {
    err = res.response->body_error;
  }
  return err;
}

Result<SaveSamplesResponse> Client::SaveSamples(const std::vector<Sample>& samples) {
  api::json::Writer w;
  EncodeJSON(w, samples);
  if (!w.status().ok()) return w.status().error();
  nlohmann::json reply;
  Status s = makeRequest("POST", "/queries/samples", {}, w.Take(), &reply);
  if (!s.ok()) return s.error();
  SaveSamplesResponse out;
  // An empty reply body leaves reply null, which yields a default response with all counts zero.
  if (!reply.is_null()) {
    Status d = DecodeJSON(reply, &out);
    if (!d.ok()) return d.error();
  }
  return out;
}

}  // namespace zv::samples::sg

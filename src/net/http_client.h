// HttpClient: makes one HTTP/1.1 request at a time per call over a
// Transport, with libcurl as the engine and our own dialer underneath.
//
// Do() returns the response (headers and the whole body, held in memory up
// to a limit) and/or an error, the way the agent's callers expect: a
// transport failure is an error without a response; a refused redirect (or
// one with an unusable Location) is an error together with the redirect
// response, whose body is closed: empty, with `body_error` set; a failure
// while reading the body (connection lost, truncated gzip, too large) leaves
// the response with `body_error` set. Errors read `<Method> "<url>":
// <reason>`. Responses compressed with gzip are decompressed when the client
// asked for gzip itself. The transport's response header time-out runs from
// when the request is written until the final header block has ended. The
// request is abandoned when the client time-out passes or the caller's stop
// token fires; both log the two cancellation warnings.
//
// An HttpClient is immutable and safe to use from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "net/settings.h"
#include "net/transport.h"

namespace zv::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` in `headers` (any letter case), or "".
std::string HeaderValue(const HeaderList& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;  // none: a request without body
};

struct HttpResponse {
  std::string proto;   // "HTTP/1.1"
  std::string status;  // "200 OK"
  int status_code = 0;
  HeaderList headers;
  int64_t content_length = -1;  // -1 when unknown
  std::string body;
  // Reading the body failed; `body` holds what arrived before.
  Status body_error;

  // The first value of a header (any letter case), or "".
  std::string Header(std::string_view name) const;
};

struct HttpResult {
  std::optional<HttpResponse> response;
  Status error;
};

class HttpClient {
 public:
  // Decides about one redirect: an error refuses it. `next` is the request
  // the redirect asks for; `count` the redirects followed so far.
  using RedirectPolicy = std::function<Status(const HttpRequest& next, int count)>;

  struct Options {
    // Overall time-out of one call, redirects included; zero means none.
    Duration timeout = kClientTimeout;
    // Null: follow up to 10 redirects.
    RedirectPolicy check_redirect;
    // Null: the process-wide transport at the time of each request.
    std::shared_ptr<Transport> transport;
    // Larger response bodies (after decompression) end with a body error.
    size_t max_body_bytes = size_t{64} << 20;
  };

  HttpClient();
  explicit HttpClient(Options options);

  // Sends `req` and reads the whole response.
  HttpResult Do(const HttpRequest& req, std::stop_token stop = {}) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

// The canonical form of a header name ("content-type" -> "Content-Type").
std::string CanonicalHeaderKey(std::string_view name);

// The process-wide default client (60 s time-out, follows redirects).
std::shared_ptr<HttpClient> DefaultClient();
void SetDefaultClient(std::shared_ptr<HttpClient> c);

}  // namespace zv::net

// ApiStub: a stand-in for the Zelvaro API on loopback, over HTTP or (with a
// generated self-signed certificate) HTTPS.
//
// It records every request (method, path, query, headers and the JSON body,
// decompressed) in memory and, when asked, as JSON lines in a file; answers
// the configuration and credential reads from a small scenario; accepts the
// writes with an empty 200; and can be told, per path, to answer with a
// given status and body, after a delay, with a redirect (with or without a
// body), uncompressed, or with a malformed body (truncated gzip, invalid
// JSON, a huge body). JSON replies are gzipped for clients that accept it
// unless a rule asks for a plain reply. The recorded
// Authorization header shows a fingerprint of the token, never the token.
//
// Thread-safe: every connection is served by a thread of its own; rules,
// scenario and records are guarded by one mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"

namespace zv::apistub {

// What the stub answers to its resources.
struct Scenario {
  // GET .../hosts/<id>/agents/<name>/config
  std::map<std::string, std::string> config;
  // GET .../hosts/<id>/credentials?type=<type>, by type.
  std::map<std::string, std::map<std::string, std::string>> credentials;
  // The X-Zv-Meta-Credential-Type header sent with credentials.
  std::string credential_type = "api";
};

// A special answer for the requests matching `path` (exact, or a prefix
// when it ends with "*") and, when set, `method`.
struct Rule {
  std::string path;
  std::string method;  // empty: any
  int status = 200;
  std::optional<std::string> body;  // sent as application/json, redirects too
  int64_t delay_ms = 0;             // before answering (ends early on Stop)
  std::string redirect;             // Location of a 302 (status 302 unless set)
  bool plain = false;               // never gzipped: the body as is, with its length
  std::string malformed;            // "truncated-gzip", "invalid-json" or "huge"
  int64_t huge_bytes = int64_t{80} << 20;
  int times = 0;  // how often it applies; 0: always
};

// Parses a scenario file: {"config": {...}, "credentials": {"mssql": {...}},
// "credential_type": "...", "rules": [{"path": ..., "status": ...}, ...]};
// a rule's keys are those of Rule.
Status ParseScenario(const std::string& text, Scenario* scenario, std::vector<Rule>* rules);

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // as received
  size_t wire_bytes = 0;                            // body bytes as sent
  std::string body;                                 // decompressed
  std::string body_error;                           // the body could not be read
  nlohmann::json json;                              // the body parsed, or null
  // For posts of query samples: the samples with each "text" decoded from
  // base64 (null stays null; undecodable text is recorded as
  // "text_error") and the plan as it was sent.
  nlohmann::json samples;
  // The JSON line written for it (token fingerprinted).
  nlohmann::json ToJSON() const;
};

class ApiStub {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: an ephemeral port
    bool tls = false;
    std::string record_path;  // JSON lines; "-" for standard output; empty: none
    // Compress JSON replies for clients that accept gzip.
    bool compress_replies = true;
    // Play a security gateway instead: POST .../v1/queries/samples keeps the
    // texts and plans and answers one identifier per sample ("hashes") with
    // the counts "known", "queued" and "overload".
    bool security_gateway = false;
  };

  explicit ApiStub(Options options);
  ~ApiStub();
  ApiStub(const ApiStub&) = delete;
  ApiStub& operator=(const ApiStub&) = delete;

  // Binds and starts serving.
  Status Start();
  // Stops serving; delayed answers end at once.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/api" (or https): the API base URI to use.
  std::string BaseURI() const;
  // The certificate (PEM) of the HTTPS stub, to trust in clients.
  const std::string& CertificatePEM() const { return cert_pem_; }

  void SetScenario(Scenario s);
  void AddRule(Rule r);
  void ClearRules();

  std::vector<RecordedRequest> Requests() const;
  // Security-gateway mode: what the gateway keeps, by identifier.
  struct StoredSample {
    std::string text;
    nlohmann::json plan;
    std::string plan_err_msg;
  };
  std::map<std::string, StoredSample> StoredSamples() const;
  // Security-gateway mode: answer "overload" for the next n posts (no
  // identifiers).
  void OverloadNext(int n);
  size_t RequestCount() const;
  // Waits (real time, up to `timeout_ms`) until at least n requests arrived.
  bool WaitForRequests(size_t n, int64_t timeout_ms) const;

  struct Impl;

 private:
  Options options_;
  int port_ = 0;
  std::string cert_pem_;
  std::unique_ptr<Impl> impl_;
};

// A self-signed certificate for 127.0.0.1, ::1 and localhost, with its key.
struct SelfSigned {
  std::string cert_pem;
  std::string key_pem;
};
Result<SelfSigned> MakeSelfSigned();

}  // namespace zv::apistub

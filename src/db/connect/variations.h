// Endpoint and credential variations: the agent is often handed connection
// parameters that are almost right (a host written "localhost" while the
// server listens on the IPv4 loopback only, a port that differs from the
// one the server is bound to, a wildcard host copied from a grant). From
// the given parameters and the server's listening addresses (the `binding`
// text, entries "address:port" separated by commas) this builds a bounded,
// ranked list of candidates, removes candidates that a failure has shown to
// be hopeless, and writes the log lines of each attempt with the password
// masked.
//
// Pure functions of their inputs except the logging. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "db/connect/creds.h"

namespace zv::connect {

// A new map: every entry of `base`, then every entry of `overrides` on top.
Creds Variation(const Creds& base, const Creds& overrides);

// The host texts to try for one host: wildcards ("0.0.0.0", "%", "[::]",
// ...) become the loopback addresses, a loopback name comes first followed
// by the other loopback names, any other host stays alone.
std::vector<std::string> hostVariations(std::string_view host);

struct hostport {
  std::string host;
  std::string port;  // decimal digits, never empty
  bool operator==(const hostport&) const = default;
};

// The entries of a binding text that look like "address:port" (the last
// colon followed by digits), in order; others are skipped.
std::vector<hostport> parseBindings(std::string_view bindings);

// Credential maps that vary host and port, the given map first when it has
// both a host and a port.
std::vector<Creds> EndpointVariations(const Creds& creds, std::string_view bindings);

// Credential maps that vary user and password over the given alternatives
// (users outer, passwords inner). Parameters with neither user nor password
// and no alternatives give none.
std::vector<Creds> credentialVariations(const Creds& creds, const std::vector<std::string>& users,
                                        const std::vector<std::string>& passwords);

// How closely `cand` keeps to the parameters `orig` it came from (at most
// 305): the host weighs most, then user and password, then the port.
uint32_t endpointScoreAPI(const Creds& orig, const Creds& cand);

struct BindingMatch {
  bool host = false;      // the host matches an entry's address
  bool port = false;      // the port is valid and matches an entry's port
  bool combined = false;  // the port is valid and one entry matches both
  bool operator==(const BindingMatch&) const = default;
};
// Compares a host and port with the entries of a binding text; loopback
// names and wildcard addresses all count as 127.0.0.1.
BindingMatch hostPortMatchesBinding(std::string_view bindings, std::string_view host,
                                    std::string_view port);

// How well `cand` matches the server's listening addresses (at most 49).
uint32_t endpointScoreBinding(std::string_view bindings, const Creds& cand);

// The candidates to try, likeliest first. Binding scores count only for
// credentials whose source is "environment"; alternative users and
// passwords are ignored for credentials from a file.
std::vector<Creds> PrioritizedEndpointVariations(const Creds& creds, std::string_view bindings,
                                                 const std::vector<std::string>& users = {},
                                                 const std::vector<std::string>& passwords = {});

// Error types and the code that the pruning below recognises: a failed
// network operation ("net.OpError"), caused by a failed name lookup when its
// code is kDNSErrorCode, and the wrapper of the URL layer ("url.Error").
inline constexpr std::string_view kOpErrorType = "net.OpError";
inline constexpr std::string_view kURLErrorType = "url.Error";
inline constexpr std::string_view kDNSErrorCode = "net.DNSError";

// A failed name lookup of `host` while dialling.
Error DNSError(std::string_view host, std::string_view detail);
// A dial of `address` ("host:port") that the peer refused.
Error RefusedError(std::string_view address);

// After the candidate at `index` failed with `err`, empties the later
// candidates that must fail the same way: the same host after a failed name
// lookup, the same host and port after a refused connection. Emptied slots
// stay in the list as empty maps, which callers skip.
void PruneEndpoints(std::vector<Creds>& list, size_t index, const Error& err);

// A copy with the value of "pass" replaced by "****" (or "***" when it was
// empty); a map without "pass" is copied unchanged.
Creds MaskPass(const Creds& creds);

// "user:pass@host:port/db"; with `mask` the password shows as "****" (or
// "***" when empty). Only the masked form may be logged.
std::string LoggingDSN(const Creds& creds, bool mask);

// The info line of a successful attempt; `variation` is the candidate's
// position, `origDB` the database originally asked for.
void LogConnSuccess(const Creds& creds, size_t variation, std::string_view origDB,
                    std::string_view extra);
// The warning line of a failed attempt.
void LogConnFailure(std::string_view prefix, std::string_view suffix, const Creds& creds,
                    const Error& err);

}  // namespace zv::connect

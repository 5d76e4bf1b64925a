// URL: the parts of an absolute or relative URL, parsed the way the rest of
// the agent's suite parses proxy and API addresses (scheme lower-cased,
// user information percent-decoded, the port kept inside `host`).
//
// Error texts never show a password: the URL in them is redacted. A plain
// value; thread-safe to share once built.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace zv::net {

struct URL {
  std::string scheme;  // lower case, without ":"
  std::string opaque;  // "scheme:opaque" forms without "//"
  bool has_user = false;
  std::string username;
  bool has_password = false;
  std::string password;
  std::string host;  // "name", "name:port", "[v6]:port"
  std::string path;
  std::string raw_query;  // without "?"
  std::string fragment;

  // Parses `raw`. Errors read `parse "<url>": <reason>` with the password
  // replaced by "xxxxx".
  static Result<URL> Parse(std::string_view raw);

  // The host without port and brackets.
  std::string Hostname() const;
  // The port of `host`, or "".
  std::string Port() const;
  // The URL text again (user information escaped).
  std::string String() const;
  // String() with the password replaced by "xxxxx".
  std::string Redacted() const;
};

// `raw` with anything that looks like the password of a URL's user
// information replaced by "xxxxx" (for error texts about unparsable URLs).
std::string RedactURLText(std::string_view raw);

// Percent-encodes a query component (space as "+"), as form encoding does.
std::string QueryEscape(std::string_view s);

}  // namespace zv::net

// The credential map: text keys ("host", "port", "user", "pass", "db",
// "sslEnabled", "sslMode", "sslCA", "root", "source", "source_db", ...) to
// text values. A missing key reads as the empty text; a key is "present"
// when its value is not empty. A plain value, safe to copy between threads.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace zv::connect {

using Creds = std::map<std::string, std::string>;

// The value of `key`, or "" when it is missing.
inline const std::string& Get(const Creds& c, std::string_view key) {
  static const std::string kEmpty;
  auto it = c.find(std::string(key));
  return it == c.end() ? kEmpty : it->second;
}

}  // namespace zv::connect

// libFuzzer target for the decoding of API replies. The first byte chooses
// whether the rest is a gzip-compressed reply (inflated first, as the HTTP
// client does) or the reply body itself. The body then goes through what the
// client does with it (first JSON value, decoding into the string map of
// GetConfig and GetCredentials) and through the encoder (the pass-through of
// raw JSON, strings, generic values), whose output must always be valid JSON
// that reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/json.h"
#include "net/gzip.h"

namespace {

using zv::api::json::Writer;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Body(std::string_view body) {
  auto first = zv::api::json::ParseFirstValue(body);
  if (first.has_value()) {
    std::map<std::string, std::string> m;
    (void)zv::api::json::DecodeJSON(*first, &m);
    auto again = zv::api::json::Marshal(*first);
    if (again.has_value()) {
      Check(nlohmann::json::parse(*again) == *first);
    } else {
      // Only numbers too large for a double ("1e400") cannot be written back.
      Check(again.error().message().rfind("json: unsupported value: ", 0) == 0);
    }
  }

  Writer raw;
  raw.Raw(body);
  if (raw.status().ok()) {
    Check(nlohmann::json::accept(raw.str()));
    Check(nlohmann::json::parse(raw.str()) == nlohmann::json::parse(body));
  }

  std::string quoted = zv::api::json::QuoteString(body);
  Check(nlohmann::json::accept(quoted));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    std::string plain;
    (void)zv::net::Gunzip(in, size_t{1} << 20, &plain);
    Check(plain.size() <= (size_t{1} << 20));
    Body(plain);
  } else {
    Body(in);
  }
  return 0;
}

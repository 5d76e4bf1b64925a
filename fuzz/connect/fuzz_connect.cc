// Fuzzes what the connection step reads from outside: a credentials file's
// contents and the `binding` text. The credentials go through the ranked
// variations with the bindings, and every candidate's connection URL is
// read back into pool parameters, which must carry the candidate's host,
// user, password and database unchanged whenever they are accepted.
//
// Input: the credentials file, a NUL byte, the binding text. The length of
// the file part also chooses the credentials' source ("environment" when
// odd, which turns the binding scores on).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/conn_params.h"
#include "db/connect/loop.h"
#include "db/connect/sqlserver.h"
#include "db/connect/variations.h"
#include "sys/bindings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view file = in.substr(0, nul);
  std::string_view binding =
      nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  std::string normalized = zv::sys::NormalizeBindingText(binding);
  auto parsed = zv::sys::ParseBindings(binding);
  if (parsed && !zv::sys::Equal(parsed, zv::sys::ParseBindings(zv::sys::String(parsed)))) {
    __builtin_trap();  // printing and parsing again must give the same bindings
  }

  auto creds = zv::connect::ParseJsonCreds(file);
  if (!creds) return 0;
  (*creds)["source"] = (file.size() & 1) ? "environment" : "file";
  for (std::string_view bindings : {binding, std::string_view(normalized)}) {
    auto list = zv::connect::PrioritizedEndpointVariations(*creds, bindings, {"alt"}, {"pw2"});
    if (list.size() > 64) list.resize(64);
    for (size_t i = 0; i < list.size(); ++i) {
      const zv::connect::Creds& c = list[i];
      (void)zv::connect::LoggingDSN(c, true);
      auto p = zv::db::ConnParamsFromUrl(zv::connect::ConnectionURL(c, (i & 1) != 0));
      if (!p) continue;
      if (p->host != zv::connect::Get(c, "host") || p->user != zv::connect::Get(c, "user") ||
          p->password != zv::connect::Get(c, "pass") || p->database != zv::connect::Get(c, "db")) {
        __builtin_trap();
      }
    }
    if (!list.empty()) {
      zv::connect::PruneEndpoints(list, 0, zv::connect::RefusedError("x:1"));
      zv::connect::PruneEndpoints(list, 0,
                                  zv::connect::DNSError(zv::connect::Get(list[0], "host"), "x"));
    }
  }
  return 0;
}

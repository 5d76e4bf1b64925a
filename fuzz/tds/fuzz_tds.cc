// Fuzz target: a client that sends arbitrary bytes never crashes the
// simulator. The first byte picks the server's encryption mode; the rest is
// what the client sends, played through a whole session in memory. The
// parsers are also fed the bytes directly.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/clock.h"
#include "mssql-sim/scenario.h"
#include "mssql-sim/server.h"
#include "mssql-sim/tds_codec.h"

namespace {

using zv::mssqlsim::EncryptionMode;
using zv::mssqlsim::Server;
using zv::mssqlsim::ServerOptions;

Server* MakeServer(EncryptionMode mode) {
  static zv::ManualClock clock;  // fixed time: runs are reproducible
  ServerOptions o;
  o.encryption = mode;
  o.clock = &clock;
  auto s = Server::Offline(o, zv::mssqlsim::DefaultScenario());
  if (!s) __builtin_trap();
  return s->release();  // lives for the whole fuzzing run
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* plain = MakeServer(EncryptionMode::kOff);
  static Server* tls = MakeServer(EncryptionMode::kSupported);
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  (data[0] & 1 ? tls : plain)->ServeBytes(in);

  (void)zv::mssqlsim::ParsePacketHeader(in);
  (void)zv::mssqlsim::ParsePrelogin(in);
  (void)zv::mssqlsim::ParseLogin7(in);
  (void)zv::mssqlsim::ParseSqlBatch(in);
  (void)zv::mssqlsim::ParseRpc(in);
  (void)zv::mssqlsim::DecodeTokens(in);
  return 0;
}

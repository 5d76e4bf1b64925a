/*
 * Fills 16 bytes from getrandom, retrying on short reads and EINTR, falls back to RAND_bytes when
 * the kernel does not supply them all, and spells the bytes as 32 lower-case hex digits.
 */
#include "api/random_id.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zv::api {

std::string NewEventUUID() {
  uint8_t bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof bytes && RAND_bytes(bytes, sizeof bytes) != 1) {
    // Both sources failed: the event still goes out, with a blank id.
    std::memset(bytes, 0, sizeof bytes);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < sizeof bytes; ++i) {
    // High nibble first: the byte 0xA7 gives the digits "a7".
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

}  // namespace zv::api

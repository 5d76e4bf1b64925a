/*
 * Computes MD5 with its own compression function and derives 64-bit ids from it. Md5 feeds each
 * full 64-byte block to Block, then pads the tail with a 0x80 marker, zeros and the bit length
 * into one or two more blocks. IDFromBytes reads the first eight digest bytes big-endian, and
 * IDHex prints an id as 16 hex digits.
 */
#include "base/ident.h"

#include <fmt/format.h>

#include <cstring>

namespace zv {
namespace {

// MD5 after RFC 1321. Our own so that the hot path (one identifier per
// statement) needs no allocation and no library context.
constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};


// Each shift the rounds pass lies between 4 and 23, so neither shift here is by 32.
inline uint32_t Rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// The 64 rounds unrolled: a loop with a branch per round costs about half of
// the identifier's time on short statements.
#define ZV_MD5_STEP(f, a, b, c, d, k, s, i) a = b + Rotl(a + f(b, c, d) + m[k] + kK[i], s)
// F and G are bitwise selects: each bit of F takes y where x is 1 and z where x is 0, and G does
// the same with z choosing between x and y.
#define ZV_MD5_F(x, y, z) (z ^ (x & (y ^ z)))
#define ZV_MD5_G(x, y, z) (y ^ (z & (x ^ y)))
#define ZV_MD5_H(x, y, z) (x ^ y ^ z)
#define ZV_MD5_I(x, y, z) (y ^ (x | ~z))

// h holds the four state words and is updated in place. p must point at 64 readable bytes.
void Block(uint32_t h[4], const uint8_t* p) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Words are assembled from single bytes, little-endian as MD5 requires, so host byte order and
    // alignment do not matter.
    m[i] = static_cast<uint32_t>(p[i * 4]) | static_cast<uint32_t>(p[i * 4 + 1]) << 8 |
           static_cast<uint32_t>(p[i * 4 + 2]) << 16 | static_cast<uint32_t>(p[i * 4 + 3]) << 24;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (int r = 0; r < 16; r += 4) {
    ZV_MD5_STEP(ZV_MD5_F, a, b, c, d, r, 7, r);
    ZV_MD5_STEP(ZV_MD5_F, d, a, b, c, r + 1, 12, r + 1);
    ZV_MD5_STEP(ZV_MD5_F, c, d, a, b, r + 2, 17, r + 2);
    ZV_MD5_STEP(ZV_MD5_F, b, c, d, a, r + 3, 22, r + 3);
  }
  // The message word for each round follows a fixed rule. Round 2 uses (5r+1) mod 16, round 3
  // (3r+5) mod 16 and round 4 7r mod 16: round 16 reads word 1, round 32 word 5 and round 48 word
  // 0.
  for (int r = 16; r < 32; r += 4) {
    ZV_MD5_STEP(ZV_MD5_G, a, b, c, d, (5 * r + 1) & 15, 5, r);
    ZV_MD5_STEP(ZV_MD5_G, d, a, b, c, (5 * (r + 1) + 1) & 15, 9, r + 1);
    ZV_MD5_STEP(ZV_MD5_G, c, d, a, b, (5 * (r + 2) + 1) & 15, 14, r + 2);
    ZV_MD5_STEP(ZV_MD5_G, b, c, d, a, (5 * (r + 3) + 1) & 15, 20, r + 3);
  }
  for (int r = 32; r < 48; r += 4) {
    ZV_MD5_STEP(ZV_MD5_H, a, b, c, d, (3 * r + 5) & 15, 4, r);
    ZV_MD5_STEP(ZV_MD5_H, d, a, b, c, (3 * (r + 1) + 5) & 15, 11, r + 1);
    ZV_MD5_STEP(ZV_MD5_H, c, d, a, b, (3 * (r + 2) + 5) & 15, 16, r + 2);
    ZV_MD5_STEP(ZV_MD5_H, b, c, d, a, (3 * (r + 3) + 5) & 15, 23, r + 3);
  }
  for (int r = 48; r < 64; r += 4) {
    ZV_MD5_STEP(ZV_MD5_I, a, b, c, d, (7 * r) & 15, 6, r);
    ZV_MD5_STEP(ZV_MD5_I, d, a, b, c, (7 * (r + 1)) & 15, 10, r + 1);
    ZV_MD5_STEP(ZV_MD5_I, c, d, a, b, (7 * (r + 2)) & 15, 15, r + 2);
    ZV_MD5_STEP(ZV_MD5_I, b, c, d, a, (7 * (r + 3)) & 15, 21, r + 3);
  }
  // Adding the block's starting state back in chains the blocks.
  h[0] += a, h[1] += b, h[2] += c, h[3] += d;
}

#undef ZV_MD5_STEP
#undef ZV_MD5_F
#undef ZV_MD5_G
#undef ZV_MD5_H
#undef ZV_MD5_I

}  // namespace

std::array<uint8_t, 16> Md5(std::string_view data) {
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  size_t full = n / 64;
  for (size_t i = 0; i < full; ++i) Block(h, p + i * 64);
  // Room for two blocks. Zero-initialising supplies the padding zeros.
  uint8_t tail[128] = {};
  size_t rest = n - full * 64;
  if (rest > 0) std::memcpy(tail, p + full * 64, rest);
  tail[rest] = 0x80;
  // The marker byte plus the 8-byte length fit in one block only when rest is below 56. For n = 60
  // the marker is at 60 and the length at bytes 120 to 127.
  size_t tail_len = rest < 56 ? 64 : 128;
  // The length in bits, modulo 2^64, stored little-endian.
  uint64_t bits = static_cast<uint64_t>(n) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  Block(h, tail);
  if (tail_len == 128) Block(h, tail + 64);
  std::array<uint8_t, 16> out;
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<uint8_t>(h[i] >> (8 * k));
  }
  return out;
}

uint64_t IDFromBytes(std::string_view data) {
  auto d = Md5(data);
  uint64_t id = 0;
  // d[0] becomes the most significant byte, so "" gives 0xd41d8cd98f00b204.
  for (int i = 0; i < 8; ++i) id = id << 8 | d[i];
  return id;
}

std::string IDHex(uint64_t id) { return fmt::format("{:016x}", id); }

}  // namespace zv

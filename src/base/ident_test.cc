/*
 * Checks Md5 against OpenSSL's EVP digest over random inputs of every length from 0 to 299,
 * crossing the 56-byte and 64-byte padding edges several times, and pins the id byte order with
 * two known digests.
 */
#include "base/ident.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

namespace zv {
namespace {

std::array<uint8_t, 16> OpenSslMd5(std::string_view s) {
  std::array<uint8_t, 16> out{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

TEST(IdentTest, Md5MatchesOpenSslAtEveryPaddingBoundary) {
  // A fixed seed keeps the inputs the same on every run.
  std::mt19937 rng(7);
  for (size_t len = 0; len < 300; ++len) {
    std::string s(len, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    SCOPED_TRACE(len);
    EXPECT_EQ(Md5(s), OpenSslMd5(s));
  }
}

TEST(IdentTest, IdentifierIsFirstEightBytesBigEndian) {
  // md5("") = d41d8cd98f00b204e9800998ecf8427e
  EXPECT_EQ(IDFromBytes(""), 0xd41d8cd98f00b204ULL);
  // md5("abc") = 900150983cd24fb0d6963f7d28e17f72
  EXPECT_EQ(IDFromString("abc"), 0x900150983cd24fb0ULL);
  EXPECT_EQ(IDHex(0x900150983cd24fb0ULL), "900150983cd24fb0");
  EXPECT_EQ(IDHex(1), "0000000000000001");
}

}  // namespace
}  // namespace zv

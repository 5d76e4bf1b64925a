#include "net/url.h"

#include <gtest/gtest.h>

namespace zv::net {
namespace {

TEST(URLTest, Parts) {
  auto u = URL::Parse("SOCKS5://us%40er:p%3Ass@proxy.local:1080/x?y=1#f");
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->scheme, "socks5");
  EXPECT_EQ(u->username, "us@er");
  EXPECT_TRUE(u->has_password);
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->host, "proxy.local:1080");
  EXPECT_EQ(u->Hostname(), "proxy.local");
  EXPECT_EQ(u->Port(), "1080");
  EXPECT_EQ(u->path, "/x");
  EXPECT_EQ(u->raw_query, "y=1");
  EXPECT_EQ(u->fragment, "f");
  EXPECT_EQ(u->Redacted(), "socks5://us%40er:xxxxx@proxy.local:1080/x?y=1#f");

  auto v6 = URL::Parse("http://[::1]:8080/api");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "8080");

  auto opaque = URL::Parse("localhost:3128");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_EQ(opaque->host, "");
}

TEST(URLTest, ErrorsNeverShowThePassword) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"http://u:secret@h:x", R"(parse "http://u:xxxxx@h:x": invalid port ":x" after host)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"127.0.0.1:3128",
       R"(parse "127.0.0.1:3128": first path segment in URL cannot contain colon)"},
      {"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
      {"http://a b@h", R"(parse "http://a b@h": net/url: invalid userinfo)"},
      {"http://u:p%zz@h", R"(parse "http://u:xxxxx@h": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = URL::Parse(c.in);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().message(), c.err);
  }
}

TEST(URLTest, QueryEscape) { EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9"); }

}  // namespace
}  // namespace zv::net

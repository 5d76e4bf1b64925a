/*
 * Table-driven tests that fix the address helpers' behaviour: IP text forms and canonical IPv6
 * output, CIDR membership, the lenient getters that give "" or 0 on failure, host and port
 * splitting, bind strings with resolution, and the exact messages of the strict splitter. Each
 * case runs under SCOPED_TRACE, so a failure names its input. The resolver test relies on the
 * system resolving localhost and refusing a name under the reserved .invalid domain.
 */
#include "net/address.h"

#include <gtest/gtest.h>

namespace zv::net {
namespace {

TEST(IPTest, TextForms) {
  // The cases pin down the canonical IPv6 rule. In "1:0:0:2:0:0:3:4" there are two zero runs of
  // length two, and only the first becomes "::". A single zero group is never shortened. Leading
  // zeros in a dotted quad, a zone suffix and the empty string must all fail.
  struct Case {
    const char* in;
    const char* want;  // "" when it must not parse
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"::ffff:10.0.0.1", "10.0.0.1"},  // IPv4-mapped becomes IPv4
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"fe80:0:0:1:0:0:0:1", "fe80:0:0:1::1"},  // the longest zero run
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},      // the first of two equal runs
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"::", "::"},
      {"::1", "::1"},
      {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},  // single zero groups stay
      {"01.2.3.4", ""},
      {"1.2.3", ""},
      {"256.1.1.1", ""},
      {"fe80::1%eth0", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIP(c.in);
    // An empty want marks a case that must fail to parse.
    if (*c.want == '\0') {
      EXPECT_FALSE(ip.has_value());
    } else {
      ASSERT_TRUE(ip.has_value());
      EXPECT_EQ(ip->String(), c.want);
    }
  }
  // The sizes show that an IPv4-mapped text is stored as a 4-byte address. This matters because
  // operator== compares lengths before bytes.
  EXPECT_EQ(ParseIP("::ffff:10.0.0.1")->size(), 4u);
  EXPECT_EQ(ParseIP("::1")->size(), 16u);
}

TEST(IPTest, CIDRContains) {
  struct Case {
    const char* net;
    const char* ip;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.200.0.1", true},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "::1", false},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.net) + " " + c.ip);
    auto n = ParseCIDR(c.net);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->Contains(*ParseIP(c.ip)), c.in);
  }
  // These are rejected: an IPv4 prefix over 32, an empty prefix, a missing slash, a host that is
  // not an address, an IPv6 prefix over 128 and a negative prefix.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0", "x/8", "::/129", "1.2.3.4/-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseCIDR(bad).has_value());
  }
}

TEST(AddressTest, GetIPAndGetIPStr) {
  EXPECT_EQ(GetIPStr("[::1]"), "::1");
  EXPECT_EQ(GetIPStr("[::1"), "");
  EXPECT_EQ(GetIPStr("10.0.0.1"), "10.0.0.1");
  // Inputs shorter than two characters, unbalanced brackets and empty brackets all give "".
  EXPECT_EQ(GetIPStr("1"), "");  // shorter than two characters
  EXPECT_EQ(GetIPStr("[]"), "");
  EXPECT_EQ(GetIPStr("db.example"), "");
  EXPECT_EQ(GetIP("[::ffff:1.2.3.4]")->size(), 4u);
}

TEST(AddressTest, IPAndPortAndBindings) {
  // Only the last colon separates the port, so "::1:5432" gives the host "::1". The host "0" fails
  // GetIPandPortStr, but GetBindStr maps it to "[::]". An empty port reads as 0. Ports over 65535,
  // ports too long to fit and negative ports are rejected by both functions.
  struct Case {
    const char* in;
    const char* ip;  // GetIPandPortStr
    int port;
    const char* bind;  // GetBindStr (host 0 allowed)
  } cases[] = {
      {"127.0.0.1:1433", "127.0.0.1", 1433, "127.0.0.1:1433"},
      {"[::1]:1433", "::1", 1433, "[::1]:1433"},
      {"::1:5432", "::1", 5432, "[::1]:5432"},
      {"0:1433", "", 0, "[::]:1433"},
      {"0:1", "", 0, "[::]:1"},  // three characters are enough for the host 0
      {"localhost:1433", "", 0, ""},
      {"10.0.0.1:65535", "10.0.0.1", 65535, "10.0.0.1:65535"},
      {"10.0.0.1:65536", "", 0, ""},
      {"10.0.0.1:99999999999", "", 0, ""},
      {"10.0.0.1:-1", "", 0, ""},
      {"10.0.0.1:", "10.0.0.1", 0, "10.0.0.1:0"},
      {"1.2.3:80", "", 0, ""},  // the host is too short to be an address
      {"[::ffff:1.2.3.4]:80", "1.2.3.4", 80, "1.2.3.4:80"},
      {"[:]:80", "", 0, ""},
      {"[::1]", "", 0, ""},
      {"[::1]:x", "", 0, ""},
      {"[::1]:1:2", "", 0, ""},
      {"fe80::1:x", "", 0, ""},
      {"abc", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [ip, port] = GetIPandPortStr(c.in);
    EXPECT_EQ(ip, c.ip);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(GetBindStr(c.in), c.bind);
  }
}

TEST(AddressTest, SplitHostAndPort) {
  // Host names containing a comma, a space, '@' or '!' are rejected. So are an empty host, an
  // empty port, stray brackets, an out-of-range port and a port with trailing letters.
  struct Case {
    const char* in;
    const char* host;
    int port;
  } cases[] = {
      {"db.example:1433", "db.example", 1433},
      {"[::1]:1433", "::1", 1433},
      {"[db]:1", "db", 1},
      {"a,b:1", "", 0},
      {"a b:1", "", 0},
      {"user@db:1", "", 0},
      {"db!:1", "", 0},
      {":1433", "", 0},
      {"db:", "", 0},
      {"db", "", 0},
      {"[]:1", "", 0},
      {"[a]b]:1", "", 0},
      {"a[b:1", "", 0},
      {"db:65536", "", 0},
      {"db:1x", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [host, port] = SplitHostAndPort(c.in);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(AddressTest, GetOrResolveBindStr) {
  EXPECT_EQ(GetOrResolveBindStr("0:1433"), std::vector<std::string>{"[::]:1433"});
  auto local = GetOrResolveBindStr("localhost:1433");
  ASSERT_FALSE(local.empty());
  for (const auto& s : local) {
    SCOPED_TRACE(s);
    // localhost may resolve to one or both loopback addresses, so each entry is checked on its own
    // rather than the whole list.
    EXPECT_TRUE(s == "127.0.0.1:1433" || s == "[::1]:1433");
  }
  EXPECT_TRUE(GetOrResolveBindStr("a,b:1").empty());
  EXPECT_TRUE(GetOrResolveBindStr("no-such-host.invalid:1").empty());
}

TEST(AddressTest, SplitHostPortStrictErrors) {
  // ":80" is accepted with an empty host. Every error message starts with "address <input>:". A
  // bare IPv6 address with a port fails on its colons because it has no brackets.
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"h:80", "h", "80", ""},
      {"[::1]:80", "::1", "80", ""},
      {":80", "", "80", ""},
      {"h", "", "", "address h: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:1", "", "", "address [::1]:80:1: too many colons in address"},
      {"[h:80", "", "", "address [h:80: missing ']' in address"},
      {"h]:80", "", "", "address h]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPortStrict(c.in);
    // An empty err means the split must succeed.
    if (*c.err == '\0') {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace zv::net

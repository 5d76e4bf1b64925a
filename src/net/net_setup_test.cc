#include "net/net_setup.h"

#include <gtest/gtest.h>

#include <map>

#include "net/http_client.h"
#include "net/transport.h"

namespace zv::net {
namespace {

proxy::Getenv Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

class NetSetupTest : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_TRUE(NetSetupUsing({}, Env({})).ok()); }
};

TEST_F(NetSetupTest, BadProxies) {
  struct Case {
    const char* uri;
    const char* err;
  } cases[] = {
      {"ftp://proxy:21", "unknown scheme ftp"},
      {"socks5://proxy:0", "proxy: invalid port in proxy:0"},
      {"http://u:pw@proxy:x", R"(parse "http://u:xxxxx@proxy:x": invalid port ":x" after host)"},
      {"localhost:3128", "unknown scheme localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Status s = NetSetupUsing({.proxy_uri = c.uri}, Env({}));
    EXPECT_EQ(s.message(), c.err);
  }
}

TEST_F(NetSetupTest, ProxyChoices) {
  ASSERT_TRUE(NetSetupUsing({}, Env({{"HTTPS_PROXY", "http://p:1"}})).ok());
  EXPECT_FALSE(DefaultTransport()->config().proxy);  // no proxy, whatever the environment
  EXPECT_FALSE(DefaultTransport()->config().dialer);

  ASSERT_TRUE(NetSetupUsing({.proxy_uri = "http://web:3128"}, Env({})).ok());
  auto proxy = DefaultTransport()->config().proxy;
  ASSERT_TRUE(proxy);
  EXPECT_EQ((*proxy(*URL::Parse("https://api.example/x")))->String(), "http://web:3128");
  EXPECT_FALSE(*proxy(*URL::Parse("http://169.254.169.254/")));

  ASSERT_TRUE(NetSetupUsing({.proxy_uri = "socks5://s:1"}, Env({})).ok());
  auto* s = dynamic_cast<proxy::socks5*>(DefaultTransport()->config().dialer.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "s:1");

  ASSERT_TRUE(NetSetupUsing({.proxy_uri = "auto"}, Env({{"SOCKS_SERVER", "proxy.local"}})).ok());
  s = dynamic_cast<proxy::socks5*>(DefaultTransport()->config().dialer.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "proxy.local:1080");
  EXPECT_FALSE(DefaultTransport()->config().proxy);

  ASSERT_TRUE(NetSetupUsing({.proxy_uri = "auto"}, Env({{"HTTPS_PROXY", "http://p:1"}})).ok());
  EXPECT_FALSE(DefaultTransport()->config().dialer);
  proxy = DefaultTransport()->config().proxy;
  ASSERT_TRUE(proxy);
  EXPECT_EQ((*proxy(*URL::Parse("https://api.example/x")))->String(), "http://p:1");
}

TEST_F(NetSetupTest, CertificateSettings) {
  ASSERT_TRUE(NetSetupUsing({}, Env({})).ok());
  EXPECT_FALSE(DefaultTransport()->config().insecure_skip_verify);
  EXPECT_FALSE(DefaultTransport()->config().root_cas_pem);

  ASSERT_TRUE(NetSetupUsing({.override_os_certs = true, .skip_certs = true}, Env({})).ok());
  const auto& cfg = DefaultTransport()->config();
  EXPECT_TRUE(cfg.insecure_skip_verify);
  ASSERT_TRUE(cfg.root_cas_pem);
  EXPECT_EQ(*cfg.root_cas_pem, BuiltinRootCAs());
  EXPECT_EQ(DefaultClient()->options().timeout, kClientTimeout);
}

TEST(BuiltinRootsTest, IsAFullBundle) {
  EXPECT_GT(CountPEMCertificates(BuiltinRootCAs()), 100);
  EXPECT_EQ(CountPEMCertificates("not a certificate"), 0);
}

}  // namespace
}  // namespace zv::net

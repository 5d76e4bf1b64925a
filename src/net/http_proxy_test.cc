#include "net/http_proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace zv::net {
namespace {

proxy::Getenv Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

std::string ProxyFor(const ProxyFunc& f, const char* url) {
  auto r = f(*URL::Parse(url));
  if (!r.has_value()) return "error: " + r.error().message();
  return *r ? (*r)->String() : "direct";
}

TEST(FixedProxyTest, LinkLocalGoesDirect) {
  auto f = FixedProxy(*URL::Parse("http://proxy.example:3128"));
  EXPECT_EQ(ProxyFor(f, "https://api.zelvaro.com/api/v2/events"), "http://proxy.example:3128");
  EXPECT_EQ(ProxyFor(f, "http://127.0.0.1:8080/x"), "http://proxy.example:3128");
  EXPECT_EQ(ProxyFor(f, "http://169.254.169.254/latest/meta-data/"), "direct");
  EXPECT_EQ(ProxyFor(f, "http://169.2540.1.1/"), "http://proxy.example:3128");
}

TEST(EnvProxyTest, Choice) {
  EnvProxy env(Env({{"HTTP_PROXY", "web:3128"},
                    {"https_proxy", "https://secure:443"},
                    {"NO_PROXY", "*.corp.example, .internal, db1:1433, 10.0.0.0/8, 192.168.1.9"}}));
  auto f = env.Func();
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://example.com/", "http://web:3128"},
      {"https://example.com/", "https://secure:443"},
      {"https://a.corp.example/", "direct"},
      {"https://corp.example/", "https://secure:443"},  // "*." entries cover subdomains only
      {"https://x.internal/", "direct"},
      {"https://internal/", "https://secure:443"},  // ".internal" only covers subdomains
      {"http://db1:1433/", "direct"},
      {"http://db1:80/", "http://web:3128"},
      {"http://10.2.3.4/", "direct"},
      {"http://192.168.1.9/", "direct"},
      {"http://192.168.1.10/", "http://web:3128"},
      {"http://localhost:8080/", "direct"},
      {"http://127.0.0.1:8080/", "direct"},
      {"http://[::1]:8080/", "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ProxyFor(f, c.url), c.want);
  }
}

TEST(EnvProxyTest, Special) {
  EXPECT_EQ(ProxyFor(EnvProxy(Env({})).Func(), "https://example.com/"), "direct");
  EXPECT_EQ(ProxyFor(EnvProxy(Env({{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "*"}})).Func(),
                     "https://example.com/"),
            "direct");
  EXPECT_EQ(
      ProxyFor(EnvProxy(Env({{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}})).Func(),
               "http://example.com/"),
      "error: refusing to use HTTP_PROXY value in CGI environment; see "
      "golang.org/s/cgihttpproxy");
}

}  // namespace
}  // namespace zv::net

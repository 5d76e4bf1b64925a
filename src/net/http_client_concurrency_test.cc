// Many threads sharing one transport: handles are lent and returned safely.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api-stub/stub.h"
#include "net/http_client.h"

namespace zv::net {
namespace {

TEST(HttpClientConcurrencyTest, SharedTransport) {
  apistub::ApiStub stub({});
  ASSERT_TRUE(stub.Start().ok());
  HttpClient::Options o;
  o.transport = std::make_shared<Transport>(Transport::Config{});
  HttpClient client(o);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = client.Do({"POST",
                            fmt::format("http://127.0.0.1:{}/api/v2/events", stub.port()),
                            {},
                            fmt::format(R"({{"t":{},"i":{}}})", t, i)});
        if (r.error.ok() && r.response && r.response->status_code == 200) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(stub.RequestCount(), 20u);
}

}  // namespace
}  // namespace zv::net

/*
 * Checks ReadParameters against FakeParameterStore: each test scripts pages keyed by path and
 * token, runs a read, then inspects both the returned map and the recorded requests. Unscripted
 * requests get an empty last page from the fake, so a stray request shows up in the request log
 * rather than as an error.
 */
#include "config/parameter_store.h"

#include <gtest/gtest.h>

#include "config/fake_parameter_store.h"

namespace zv::config {
namespace {

using Values = std::map<std::string, std::string>;

TEST(ReadParametersTest, AppendsSlashAndAsksForDecryptedFlatPages) {
  FakeParameterStore store;
  // Page with no next token is a last page, so exactly one request is expected.
  store.AddPage("/zv/agent/", "", Page({{"/zv/agent/log-level", "5"}}));
  auto got = ReadParameters(store, "/zv/agent");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (Values{{"log-level", "5"}}));
  ASSERT_EQ(store.requests.size(), 1u);
  EXPECT_EQ(store.requests[0].path, "/zv/agent/");
  EXPECT_TRUE(store.requests[0].with_decryption);
  EXPECT_FALSE(store.requests[0].recursive);
  EXPECT_EQ(store.requests[0].next_token, "");
}

TEST(ReadParametersTest, FollowsPagesUntilTheTokenIsEmptyOrRepeats) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::string>> pages;  // token, param, next
    std::vector<std::string> want_tokens;
  };
  // Each page stores its own request token as the parameter value; the repeat cases stop after a
  // token already asked for comes back, so the looped page is never fetched again.
  const Case cases[] = {
      {"ends on empty token",
       {{"", "a", "t1"}, {"t1", "b", "t2"}, {"t2", "c", ""}},
       {"", "t1", "t2"}},
      {"ends when the same token comes back", {{"", "a", "t1"}, {"t1", "b", "t1"}}, {"", "t1"}},
      {"ends when an earlier token comes back",
       {{"", "a", "t1"}, {"t1", "b", "t2"}, {"t2", "c", "t1"}},
       {"", "t1", "t2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeParameterStore store;
    for (const auto& [token, param, next] : c.pages) {
      store.AddPage("/p/", token, Page({{"/p/" + param, token}}, next));
    }
    auto got = ReadParameters(store, "/p/");
    ASSERT_TRUE(got.ok());
    std::vector<std::string> tokens;
    for (const auto& r : store.requests) tokens.push_back(r.next_token);
    EXPECT_EQ(tokens, c.want_tokens);
    // Every page adds a distinct name, so the map holds one entry per request.
    EXPECT_EQ(got->size(), c.want_tokens.size());
  }
}

TEST(ReadParametersTest, FirstValueWinsAndNamesOutsideThePrefixStayWhole) {
  FakeParameterStore store;
  // "/a/" is no longer than the prefix and is dropped; "/elsewhere/y" is longer but does not start
  // with it, so it keeps its full name.
  store.AddPage("/a/", "",
                Page({{"/a/x", "a1"}, {"/a/", "too short"}, {"/elsewhere/y", "e"}}, "n"));
  // The second "/a/x" arrives after "a1" and is ignored; "/b/x" is ignored too because prefixes
  // are read in order.
  store.AddPage("/a/", "n", Page({{"/a/x", "a2"}, {"/a/z", "a3"}}));
  store.AddPage("/b/", "", Page({{"/b/x", "b1"}, {"/b/w", "b2"}, {"/b", "short"}}));
  auto got = ReadParameters(store, "/a,/b/");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (Values{{"x", "a1"}, {"z", "a3"}, {"w", "b2"}, {"/elsewhere/y", "e"}}));
}

TEST(ReadParametersTest, SkipsEmptyPrefixes) {
  FakeParameterStore store;
  auto got = ReadParameters(store, ",/a,,");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(store.requests.size(), 1u);
  EXPECT_EQ(store.requests[0].path, "/a/");
}

TEST(ReadParametersTest, ReturnsServiceErrorsAndMissingResponses) {
  FakeParameterStore store;
  store.AddPage("/a/", "", Page({{"/a/x", "1"}}, "n"));
  // An error on the second page discards the values already read from the first.
  store.AddPage("/a/", "n", Error("awserr.Error", "AccessDeniedException: no", "AccessDenied"));
  auto got = ReadParameters(store, "/a");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), "AccessDenied");

  FakeParameterStore empty;
  // A scripted nullopt is a missing response, reported by message rather than by a service code.
  empty.AddPage("/a/", "", std::optional<GetParametersByPathResponse>());
  auto eof = ReadParameters(empty, "/a");
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().message(), "unexpected EOF");
}

}  // namespace
}  // namespace zv::config

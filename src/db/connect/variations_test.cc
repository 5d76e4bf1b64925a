#include "db/connect/variations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/connect/log_capture_testing.h"

namespace zv::connect {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Strings = std::vector<std::string>;

// "host:port" of every candidate, "-" for an emptied slot.
Strings Endpoints(const std::vector<Creds>& list) {
  Strings out;
  for (const auto& c : list) {
    out.push_back(c.empty() ? "-" : Get(c, "host") + ":" + Get(c, "port"));
  }
  return out;
}

const Creds kMonitor = {{"user", "mon"}, {"pass", "pw"}, {"db", "master"}};

Creds With(const Creds& base, const Creds& extra) { return Variation(base, extra); }

TEST(VariationTest, OverridesOnTopAndInputUntouched) {
  Creds base{{"host", "a"}, {"port", "1"}};
  Creds v = Variation(base, {{"host", "b"}, {"db", "x"}});
  EXPECT_EQ(v, (Creds{{"host", "b"}, {"port", "1"}, {"db", "x"}}));
  EXPECT_EQ(base, (Creds{{"host", "a"}, {"port", "1"}}));
}

TEST(HostVariationsTest, Table) {
  const Strings loopback = {"127.0.0.1", "::1", "localhost"};
  struct Case {
    std::string host;
    Strings want;
  } cases[] = {
      {"0.0.0.0", loopback},
      {"%", loopback},
      {"[::]", loopback},
      {"'%'", loopback},
      {"::", loopback},
      {"0", loopback},
      {"[::1]", loopback},
      {"localhost", {"localhost", "127.0.0.1", "::1"}},
      {"127.0.0.1", {"127.0.0.1", "::1", "localhost"}},
      {"::1", {"::1", "127.0.0.1", "localhost"}},
      {"db1", {"db1"}},
      {"10.0.0.5", {"10.0.0.5"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(hostVariations(c.host), c.want);
  }
}

TEST(ParseBindingsTest, Table) {
  struct Case {
    std::string bindings;
    std::vector<hostport> want;
  } cases[] = {
      {"0.0.0.0:1433", {{"0.0.0.0", "1433"}}},
      {"[::]:1433", {{"[::]", "1433"}}},  // greedy first group
      {"10.0.0.5:1500,127.0.0.1:1433", {{"10.0.0.5", "1500"}, {"127.0.0.1", "1433"}}},
      {"a:b, 1.2.3.4:x", {}},  // no digits after the colon
      {"db1:1433, 10.0.0.5:1500", {{"db1", "1433"}, {" 10.0.0.5", "1500"}}},  // not trimmed
      {"nocolon,,:15", {{"", "15"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bindings);
    EXPECT_EQ(parseBindings(c.bindings), c.want);
  }
}

TEST(EndpointVariationsTest, Table) {
  struct Case {
    std::string name;
    Creds creds;
    std::string bindings;
    Strings want;
  } cases[] = {
      {"localhost and a wildcard binding on the same port",
       With(kMonitor, {{"host", "localhost"}, {"port", "1433"}}),
       "0.0.0.0:1433",
       {"localhost:1433", "127.0.0.1:1433", "::1:1433"}},
      {"named host and a binding elsewhere",
       With(kMonitor, {{"host", "db1"}, {"port", "1433"}}),
       "10.0.0.5:1500",
       {"db1:1433", "db1:1500", "10.0.0.5:1433", "10.0.0.5:1500"}},
      {"4567 among several bindings is skipped",
       With(kMonitor, {{"host", "db1"}, {"port", "1433"}}),
       "10.0.0.5:4567,10.0.0.6:1433",
       {"db1:1433", "10.0.0.6:1433"}},
      {"4567 alone is used",
       With(kMonitor, {{"host", "db1"}, {"port", "1433"}}),
       "10.0.0.5:4567",
       {"db1:1433", "db1:4567", "10.0.0.5:1433", "10.0.0.5:4567"}},
      {"hosts are not repeated for a second binding's port",
       With(kMonitor, {{"host", "127.0.0.1"}, {"port", "1"}}),
       "0.0.0.0:1433,[::]:1500",
       {"127.0.0.1:1", "::1:1", "::1:1433", "localhost:1", "localhost:1433", "127.0.0.1:1433",
        "127.0.0.1:1500"}},
      {"no port: only the bindings' ports",
       With(kMonitor, {{"host", "db1"}}),
       "0.0.0.0:1433",
       {"db1:1433", "db1:1433", "127.0.0.1:1433", "::1:1433", "localhost:1433"}},
      {"no bindings", With(kMonitor, {{"host", "db1"}, {"port", "1433"}}), "", {"db1:1433"}},
      {"no host and no bindings", With(kMonitor, {{"port", "1433"}}), "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Endpoints(EndpointVariations(c.creds, c.bindings)), c.want);
  }
}

TEST(EndpointVariationsTest, GivenMapComesFirstUnchanged) {
  Creds given = With(kMonitor, {{"host", "localhost"}, {"port", "1433"}, {"root", "x"}});
  auto list = EndpointVariations(given, "0.0.0.0:1433");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], given);
  EXPECT_EQ(list[1], With(given, {{"host", "127.0.0.1"}}));
}

TEST(CredentialVariationsTest, Table) {
  struct Case {
    std::string name;
    Creds creds;
    Strings users, passwords;
    Strings want;  // user/pass
  } cases[] = {
      {"given only", {{"user", "u"}, {"pass", "p"}}, {}, {}, {"u/p"}},
      {"alternatives after the given, users outer",
       {{"user", "u"}, {"pass", "p"}},
       {"u", "v"},
       {"p", "q"},
       {"u/p", "u/q", "v/p", "v/q"}},
      {"user without password", {{"user", "u"}}, {}, {}, {"u/"}},
      {"nothing given, alternatives only", {}, {"v"}, {"q", ""}, {"v/q", "v/"}},
      {"nothing given, no alternatives", {{"host", "h"}}, {}, {}, {}},
      {"users without passwords", {}, {"v"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Strings got;
    for (const auto& v : credentialVariations(c.creds, c.users, c.passwords)) {
      got.push_back(Get(v, "user") + "/" + Get(v, "pass"));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ScoreTest, ParameterScoreTable) {
  const Creds local = With(kMonitor, {{"host", "localhost"}, {"port", "1433"}});
  const Creds remote = With(kMonitor, {{"host", "db1.example.com"}, {"port", "1433"}});
  struct Case {
    std::string name;
    Creds orig;
    Creds over;
    uint32_t want;
  } cases[] = {
      {"local: the given host", local, {}, 1 + 8 + 48},
      {"local: a dotted host", local, {{"host", "127.0.0.1"}}, 1 + 2 + 48},
      {"local: a host with a colon", local, {{"host", "::1"}}, 1 + 0 + 48},
      {"local: a bare name", local, {{"host", "db1"}}, 1 + 6 + 48},
      {"remote: the given host", remote, {}, 1 + 256 + 48},
      {"remote: a dotted host", remote, {{"host", "10.0.0.5"}}, 1 + 64 + 48},
      {"remote: a bare name", remote, {{"host", "db1"}}, 1 + 192 + 48},
      {"other port", remote, {{"port", "1500"}}, 0 + 256 + 48},
      {"same user, other password", remote, {{"pass", "x"}}, 1 + 256 + 32},
      {"other user, no password", remote, {{"user", "x"}, {"pass", ""}}, 1 + 256 + 16},
      {"other user and password", remote, {{"user", "x"}, {"pass", "y"}}, 1 + 256 + 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endpointScoreAPI(c.orig, With(c.orig, c.over)), c.want);
  }
}

TEST(ScoreTest, BindingMatchTable) {
  struct Case {
    std::string bindings, host, port;
    BindingMatch want;
  } cases[] = {
      {"0.0.0.0:1433", "127.0.0.1", "1433", {true, true, true}},
      {"0.0.0.0:1433", "localhost", "1433", {true, true, true}},
      {"[::]:1433", "::1", "1433", {true, true, true}},
      {" [::1]:1433 ", "127.0.0.1", "1433", {true, true, true}},
      {"10.0.0.5:1500, 127.0.0.1:1433", "10.0.0.5", "1433", {true, true, false}},
      {"10.0.0.5:1500", "10.0.0.5", "1500", {true, true, true}},
      {"10.0.0.5:1500", "10.0.0.6", "1500", {false, true, false}},
      {"db1:1433", "db1", "1433", {false, false, false}},              // names do not parse
      {"127.0.0.1:1433", "127.0.0.1", "66969", {true, false, false}},  // 16 bits, but invalid
      {"127.0.0.1:1433", "127.0.0.1", "x", {true, false, false}},
      {",,", "127.0.0.1", "1433", {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bindings + " " + c.host + ":" + c.port);
    EXPECT_EQ(hostPortMatchesBinding(c.bindings, c.host, c.port), c.want);
  }
}

TEST(ScoreTest, BindingScoreTable) {
  struct Case {
    std::string host, port;
    uint32_t want;
  } cases[] = {
      {"127.0.0.1", "1433", 1 + 16 + 32}, {"::1", "1433", 1 + 8 + 32},
      {"localhost", "1433", 1 + 4 + 32},  {"10.0.0.5", "1433", 1},  // port only
      {"127.0.0.1", "1500", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + c.port);
    EXPECT_EQ(endpointScoreBinding("0.0.0.0:1433", {{"host", c.host}, {"port", c.port}}), c.want);
  }
  EXPECT_EQ(endpointScoreBinding("10.0.0.5:1433", {{"host", "10.0.0.5"}, {"port", "1433"}}),
            1u + 2 + 32);
}

TEST(PrioritizedTest, BindingScoreOutranksParameterScore) {
  // "localhost" is the given host, so its parameter score (57) beats
  // "127.0.0.1" (51); the binding scores (37 against 49) decide instead.
  const Creds env =
      With(kMonitor, {{"host", "localhost"}, {"port", "1433"}, {"source", "environment"}});
  EXPECT_THAT(Endpoints(PrioritizedEndpointVariations(env, "0.0.0.0:1433")),
              ElementsAre("127.0.0.1:1433", "::1:1433", "localhost:1433"));
  // Other sources, or no bindings, rank by the parameters alone.
  for (std::string source : {"file", "api", ""}) {
    SCOPED_TRACE(source);
    EXPECT_THAT(
        Endpoints(PrioritizedEndpointVariations(With(env, {{"source", source}}), "0.0.0.0:1433")),
        ElementsAre("localhost:1433", "127.0.0.1:1433", "::1:1433"));
  }
  EXPECT_THAT(Endpoints(PrioritizedEndpointVariations(env, "")), ElementsAre("localhost:1433"));
}

TEST(PrioritizedTest, ClosedPortWithABindingTriesTheGivenHostOnTheBoundPortSecond) {
  const Creds file = With(kMonitor, {{"host", "127.0.0.1"}, {"port", "1"}, {"source", "file"}});
  EXPECT_THAT(Endpoints(PrioritizedEndpointVariations(file, "127.0.0.1:1433")),
              ElementsAre("127.0.0.1:1", "127.0.0.1:1433", "localhost:1", "localhost:1433", "::1:1",
                          "::1:1433"));
}

TEST(PrioritizedTest, EqualScoresKeepTheirOrder) {
  const Creds c = With(kMonitor, {{"host", "db1"}, {"port", "1433"}});
  // 10.0.0.5 and 10.0.0.6 on port 1500 score alike and stay in binding order.
  EXPECT_THAT(Endpoints(PrioritizedEndpointVariations(c, "10.0.0.5:1500,10.0.0.6:1500")),
              ElementsAre("db1:1433", "db1:1500", "db1:1500", "10.0.0.5:1433", "10.0.0.6:1433",
                          "10.0.0.5:1500", "10.0.0.6:1500"));
}

TEST(PrioritizedTest, NoUserAndNoPasswordGiveNothing) {
  for (std::string bindings : {"", "0.0.0.0:1433", "10.0.0.5:1500,127.0.0.1:1433"}) {
    for (std::string host : {"", "localhost", "db1"}) {
      SCOPED_TRACE(host + " " + bindings);
      EXPECT_THAT(PrioritizedEndpointVariations({{"host", host}, {"port", "1433"}}, bindings),
                  IsEmpty());
    }
  }
}

TEST(PrioritizedTest, AlternativesAreIgnoredForFileCredentials) {
  const Creds c = With(kMonitor, {{"host", "db1"}, {"port", "1433"}});
  EXPECT_EQ(PrioritizedEndpointVariations(c, "", {"other"}, {"pw2"}).size(), 4u);
  EXPECT_EQ(
      PrioritizedEndpointVariations(With(c, {{"source", "file"}}), "", {"other"}, {"pw2"}).size(),
      1u);
}

TEST(PrioritizedTest, OrderOfGenerationWithoutParameters) {
  // Without host, port, user and password there is nothing to rank by: the
  // empty user would score 32 against 0 for "b", yet "b" stays first.
  auto list = PrioritizedEndpointVariations({{"db", "x"}}, "10.0.0.5:1500", {"b", ""}, {"p"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Get(list[0], "user"), "b");
  EXPECT_EQ(Get(list[1], "user"), "");
  EXPECT_EQ(Endpoints(list), (Strings{"10.0.0.5:1500", "10.0.0.5:1500"}));
}

TEST(PruneTest, Table) {
  const Creds base = kMonitor;
  auto at = [&](std::string h, std::string p) { return With(base, {{"host", h}, {"port", p}}); };
  const std::vector<Creds> list = {at("a", "1"), at("b", "1"), at("a", "1"),
                                   at("a", "2"), at("b", "2"), at("a", "1")};
  struct Case {
    std::string name;
    size_t index;
    Error err;
    Strings want;
    std::string log;
  } cases[] = {
      {"DNS error: the same host, any port",
       0,
       DNSError("a", "Name or service not known"),
       {"a:1", "b:1", "-", "-", "b:2", "-"},
       "[DEBUG] DNS error trying to connect to a"},
      {"refused: the same host and port",
       0,
       RefusedError("a:1"),
       {"a:1", "b:1", "-", "a:2", "b:2", "-"},
       "[DEBUG] Connection refused trying to connect to a:1"},
      {"refused inside a URL error",
       1,
       Error("url.Error", "Get \"http://b:1\": dial tcp b:1: connect: connection refused"),
       {"a:1", "b:1", "a:1", "a:2", "b:2", "a:1"},
       "[DEBUG] Connection refused trying to connect to b:1"},
      {"earlier candidates are kept",
       3,
       DNSError("a", "x"),
       {"a:1", "b:1", "a:1", "a:2", "b:2", "-"},
       "[DEBUG] DNS error trying to connect to a"},
      {"a driver error changes nothing",
       0,
       Error("odbc.Error", "connection refused", "08S01"),
       {"a:1", "b:1", "a:1", "a:2", "b:2", "a:1"},
       ""},
      {"a network error of another cause changes nothing",
       0,
       Error("net.OpError", "dial tcp a:1: i/o timeout"),
       {"a:1", "b:1", "a:1", "a:2", "b:2", "a:1"},
       ""},
      {"a wrapper without a cause changes nothing",
       0,
       Error("url.Error", ""),
       {"a:1", "b:1", "a:1", "a:2", "b:2", "a:1"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto l = list;
    PruneEndpoints(l, c.index, c.err);
    EXPECT_EQ(Endpoints(l), c.want);
    if (c.log.empty()) {
      EXPECT_THAT(logs.Lines(), IsEmpty());
    } else {
      EXPECT_THAT(logs.Lines(), ElementsAre(c.log));
    }
  }
}

TEST(PruneTest, EmptiedSlotsAreNotCandidatesForLaterPruning) {
  std::vector<Creds> l = {{{"host", "a"}, {"port", "1"}}, {}, {{"host", "a"}, {"port", "1"}}};
  PruneEndpoints(l, 1, DNSError("", "x"));  // an emptied slot has no host
  EXPECT_EQ(Endpoints(l), (Strings{"a:1", "-", "a:1"}));
  PruneEndpoints(l, 7, RefusedError("a:1"));  // out of range
  EXPECT_EQ(Endpoints(l), (Strings{"a:1", "-", "a:1"}));
}

TEST(MaskTest, Table) {
  struct Case {
    std::string name;
    Creds creds;
    Creds masked;
    std::string dsn;
  } cases[] = {
      {"password",
       {{"user", "u"}, {"pass", "s3cret"}, {"host", "h"}, {"port", "1"}, {"db", "d"}},
       {{"user", "u"}, {"pass", "****"}, {"host", "h"}, {"port", "1"}, {"db", "d"}},
       "u:****@h:1/d"},
      {"empty password",
       {{"user", "u"}, {"pass", ""}, {"host", "h"}, {"port", "1"}},
       {{"user", "u"}, {"pass", "***"}, {"host", "h"}, {"port", "1"}},
       "u:***@h:1/"},
      {"no password entry: an equal copy, the DSN still masks",
       {{"user", "u"}, {"host", "h"}, {"port", "1"}, {"db", "d"}},
       {{"user", "u"}, {"host", "h"}, {"port", "1"}, {"db", "d"}},
       "u:***@h:1/d"},
      {"empty map", {}, {}, ":***@:/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskPass(c.creds), c.masked);
    EXPECT_EQ(LoggingDSN(c.creds, true), c.dsn);
  }
  EXPECT_EQ(LoggingDSN({{"user", "u"}, {"pass", "p@:/"}, {"host", "h"}, {"port", "1"}}, false),
            "u:p@:/@h:1/");
}

TEST(LogLinesTest, SuccessAndFailure) {
  const Creds c = {{"user", "mon"},
                   {"pass", "s3cret"},
                   {"host", "127.0.0.1"},
                   {"port", "1433"},
                   {"db", "master"}};
  LogCapture logs;
  LogConnSuccess(c, 0, "master", "");
  LogConnSuccess(c, 2, "master", "");
  LogConnSuccess(c, 1, "", " extra");
  LogConnSuccess(c, 0, "Sales", "");
  LogConnFailure("connection failed for ", "; will try up to 5 variations", c,
                 RefusedError("127.0.0.1:1433"));
  EXPECT_THAT(
      logs.Lines(),
      ElementsAre(
          "[INFO] authenticated with creds mon:****@127.0.0.1:1433/master",
          "[INFO] (variation 2) authenticated with creds mon:****@127.0.0.1:1433/master",
          "[INFO] (variation 1) authenticated with creds mon:****@127.0.0.1:1433/master "
          "(original db was <empty>) extra",
          "[INFO] authenticated with creds mon:****@127.0.0.1:1433/master (original db was Sales)",
          "[WARN] connection failed for mon:****@127.0.0.1:1433/master with net.OpError: dial tcp "
          "127.0.0.1:1433: connect: connection refused; will try up to 5 variations"));
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

}  // namespace
}  // namespace zv::connect

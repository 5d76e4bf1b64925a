/*
 * Table tests for the binding helpers: parsing and printing with canonical rewriting of addresses,
 * the order- and namespace-sensitive Contains, Equal on printed forms, and the normalised option
 * text.
 */
#include "sys/bindings.h"

#include <gtest/gtest.h>

namespace zv::sys {
namespace {

TEST(ParseBindingsTest, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // String() of the result; nullopt: none
    std::string ns;
    size_t addresses = 0;
  } cases[] = {
      {"db1@(127.0.0.1:1433)", "db1@(127.0.0.1:1433)", "db1", 1},
      {"127.0.0.1:1433,[::1]:1433", "127.0.0.1:1433,[::1]:1433", "", 2},
      {"HN=0123456789ab@(0:1433,::1:1500)", "HN=0123456789ab@([::]:1433,[::1]:1500)",
       "HN=0123456789ab", 2},
      {"[::]:1433", "[::]:1433", "", 1},
      {"@(127.0.0.1:1433)", std::nullopt},
      {"db1@127.0.0.1:1433", std::nullopt},
      {"db1@(127.0.0.1:1433", std::nullopt},
      {"db1@(x,127.0.0.1:1433)", std::nullopt},
      {"db1@()", std::nullopt},
      {"a@(b@(127.0.0.1:1433))", std::nullopt},
      {"127.0.0.1:1433,", std::nullopt},
      {"db1:1433", std::nullopt},  // a name is not an address
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto b = ParseBindings(c.text);
    // ASSERT returns from the whole test on a presence mismatch, which skips the remaining cases,
    // and prints what was parsed.
    ASSERT_EQ(b.has_value(), c.want.has_value()) << String(b);
    // A failed parse prints as "", which value_or("") matches for the nullopt cases.
    EXPECT_EQ(String(b), c.want.value_or(""));
    if (b) {
      EXPECT_EQ(b->ns, c.ns);
      EXPECT_EQ(b->bind.size(), c.addresses);
    }
  }
}

// Contains needs the same namespace, and with equal counts it also needs the same order, as the
// other-order case shows.
TEST(BindingsTest, ContainsTable) {
  auto p = [](std::string_view t) { return ParseBindings(t); };
  // Most cases test requests against this two-address, namespaced process.
  const auto process = p("HN=0123456789ab@(127.0.0.1:1433,[::]:1433)");
  struct Case {
    std::string name;
    std::optional<Bindings> a, b;
    bool want;
  } cases[] = {
      {"one of the process's addresses", process, p("HN=0123456789ab@([::]:1433)"), true},
      {"another container", process, p("HN=ba9876543210@([::]:1433)"), false},
      {"no container asked for", process, p("[::]:1433"), false},
      {"an address the process lacks", process, p("HN=0123456789ab@(127.0.0.1:1500)"), false},
      {"all of them, same order", process, p("HN=0123456789ab@(127.0.0.1:1433,0:1433)"), true},
      {"all of them, other order", process, p("HN=0123456789ab@([::]:1433,127.0.0.1:1433)"), false},
      {"more than the process has", p("HN=0123456789ab@([::]:1433)"), process, false},
      {"both none", std::nullopt, std::nullopt, true},
      {"only one none", process, std::nullopt, false},
      {"only the other none", std::nullopt, process, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Contains(c.a, c.b), c.want);
  }
  // 0:1433 canonicalises to [::]:1433, so the two print and compare the same; in the next pair the
  // namespace alone makes them differ.
  EXPECT_TRUE(Equal(p("0:1433"), p("[::]:1433")));
  EXPECT_FALSE(Equal(p("db1@(0:1433)"), p("[::]:1433")));
}

TEST(BindingsTest, NormalizedText) {
  EXPECT_EQ(NormalizeBindingText("db1@(0:1433,127.0.0.1:1500)"), "[::]:1433,127.0.0.1:1500");
  EXPECT_EQ(NormalizeBindingText("0.0.0.0:1433"), "0.0.0.0:1433");
  EXPECT_EQ(NormalizeBindingText("db1:1433"), "db1:1433");  // kept as given
  EXPECT_EQ(NormalizeBindingText(""), "");
}

}  // namespace
}  // namespace zv::sys

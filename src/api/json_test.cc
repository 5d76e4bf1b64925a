/*
 * Checks the encoder and reader against exact expected texts: float formatting, HTML-safe string
 * escaping, container ordering and null rules, base64, first-value parsing and its error texts,
 * and decoding into a string map. Each table-driven test wraps its cases in SCOPED_TRACE, so a
 * failure names the case that broke.
 */
#include "api/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zv::api::json {
namespace {

TEST(JSONWriterTest, FloatsAsGoWritesThem) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {100, "100"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.2345e-7, "1.2345e-7"},
      {1e-10, "1e-10"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatJSONFloat(c.v), c.want);
  }
  // NaN and infinity go through Marshal rather than FormatJSONFloat, because Writer::Float is what
  // rejects them; only the message prefix is compared.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto r = Marshal(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind("json: unsupported value: ", 0), 0u);
  }
}

TEST(JSONWriterTest, StringsAreHTMLSafe) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)"
                                           "\x7f\""},
      {"\b\f", R"("\b\f")"},
      {"é€😀", "\"é€😀\""},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(QuoteString(c.in), c.want);
  }
}

TEST(JSONWriterTest, Containers) {
  // Keys come out in byte order: "B" (0x42) sorts before "a", and "é" sorts last because its first
  // byte is 0xC3.
  std::map<std::string, std::string> m = {{"b", "2"}, {"a", "1"}, {"B", "3"}, {"\xc3\xa9", "4"}};
  EXPECT_EQ(*Marshal(m), R"({"B":"3","a":"1","b":"2","é":"4"})");
  EXPECT_EQ(*Marshal(std::map<std::string, std::string>{}), "null");
  EXPECT_EQ(*Marshal(std::vector<int>{}), "null");
  EXPECT_EQ(*Marshal(std::vector<int>{1, -2}), "[1,-2]");
  EXPECT_EQ(*Marshal(std::optional<std::string>()), "null");
  // An empty nlohmann object stays {} while empty std containers become null, and the parsed
  // object's keys come out sorted.
  EXPECT_EQ(*Marshal(nlohmann::json::object()), "{}");
  EXPECT_EQ(*Marshal(nlohmann::json::parse(R"({"z":[1,2.5,"<"],"a":null,"m":{}})")),
            R"({"a":null,"m":{},"z":[1,2.5,"\u003c"]})");
  EXPECT_EQ(*Marshal(uint64_t{18446744073709551615u}), "18446744073709551615");

  Writer w;
  w.BeginObject();
  w.Key("id");
  w.UintText(18446744073709551615u);
  w.Key("b");
  w.Bytes("abc");
  w.Key("raw");
  // The raw text loses its white space outside strings but keeps 1.50 as written, and the <&>
  // inside its string is escaped.
  w.Raw(" { \"k\" : [ 1 , \"<&>\" ] ,\n \"x\": 1.50 } ");
  w.EndObject();
  ASSERT_TRUE(w.status().ok());
  EXPECT_EQ(
      w.str(),
      R"({"id":"18446744073709551615","b":"YWJj","raw":{"k":[1,"\u003c\u0026\u003e"],"x":1.50}})");

  Writer bad;
  bad.Raw("{not json");
  EXPECT_FALSE(bad.status().ok());
}

TEST(JSONWriterTest, Base64) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("a"), "YQ==");
  EXPECT_EQ(Base64("ab"), "YWI=");
  EXPECT_EQ(Base64("abc"), "YWJj");
  EXPECT_EQ(Base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

// Each case is matched as a prefix, so a syntax-error case needs only the "invalid JSON: " lead
// and not the library's position text.
TEST(JSONReaderTest, FirstValue) {
  struct Case {
    std::string body;
    const char* want;  // dump of the value, or "error: ..." prefix
  } cases[] = {
      {R"({"a":"b"})", R"({"a":"b"})"},
      {"  [1,2] trailing junk", "[1,2]"},
      {R"({"a":"}"} {"b":1})", R"({"a":"}"})"},
      {"true", "true"},
      {"12", "12"},
      {"", "error: EOF"},
      {" \n\t ", "error: EOF"},
      {R"({"a":)", "error: unexpected EOF"},
      {R"({"a":"b\"})", "error: unexpected EOF"},
      {"tru", "error: unexpected EOF"},
      {"-", "error: unexpected EOF"},
      {"{not json}", "error: invalid JSON: "},
      {"nul!", "error: invalid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = ParseFirstValue(c.body);
    std::string got = r.has_value() ? r->dump() : "error: " + r.error().message();
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
  }
}

// A null input leaves the map untouched. A later decode merges into it, keeping "keep" and turning
// the null "n" into an empty string.
TEST(JSONReaderTest, DecodeStringMap) {
  std::map<std::string, std::string> m = {{"keep", "1"}};
  EXPECT_TRUE(DecodeJSON(nlohmann::json(nullptr), &m).ok());
  EXPECT_EQ(m.size(), 1u);
  EXPECT_TRUE(DecodeJSON(nlohmann::json::parse(R"({"a":"x","n":null})"), &m).ok());
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "x"}, {"keep", "1"}, {"n", ""}}));
  // The map-level type error and the per-value type error use different wording, and both texts
  // are compared in full.
  EXPECT_EQ(DecodeJSON(nlohmann::json::parse("[1]"), &m).message(),
            "json: cannot unmarshal array into Go value of type map[string]string");
  EXPECT_EQ(DecodeJSON(nlohmann::json::parse(R"({"a":1})"), &m).message(),
            "json: cannot unmarshal number into Go value of type string");
}

}  // namespace
}  // namespace zv::api::json

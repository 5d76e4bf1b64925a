/*
 * Checks the exact text of JsonLine, including escaping, non-finite values and invalid UTF-8. It
 * also covers MetricPrefix edge cases and a Summary over two reporting periods.
 */
#include "aggr-sink/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace zv::aggrsink {
namespace {

using ::testing::HasSubstr;

// All observations share one timestamp, so every expected line has "ts":1700000000; type defaults
// to 'g' and host to 7.
Observation Obs(std::string name, double value, char type = 'g', uint64_t host = 7) {
  return Observation{.Host = host,
                     .Name = std::move(name),
                     .Value = value,
                     .Type = static_cast<uint8_t>(type),
                     .Timestamp = telemetry::Ts(1'700'000'000)};
}

TEST(JsonLineTest, Fields) {
  struct Case {
    Observation obs;
    std::string want;
  };
  // Whole values such as 1500 are written with a trailing .0, and the byte 0xFF in a name becomes
  // U+FFFD encoded as EF BF BD.
  const Case cases[] = {
      {Obs("mssql.x", 12.25),
       R"({"host":7,"name":"mssql.x","ts":1700000000,"type":"g","value":12.25})"},
      {Obs("t", 1500, 't', 0),
       R"({"host":0,"name":"t","ts":1700000000,"type":"t","value":1500.0})"},
      {Obs("n", std::nan("")), R"({"host":7,"name":"n","ts":1700000000,"type":"g","value":"NaN"})"},
      {Obs("i", -INFINITY, 'd'),
       R"({"host":7,"name":"i","ts":1700000000,"type":"d","value":"-Inf"})"},
      {Obs("q\"<\n", 1), R"({"host":7,"name":"q\"<\n","ts":1700000000,"type":"g","value":1.0})"},
      {Obs("bad\xff", 1),
       "{\"host\":7,\"name\":\"bad\xEF\xBF\xBD\",\"ts\":1700000000,\"type\":\"g\",\"value\":1.0}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JsonLine(c.obs), c.want);
  }
}

TEST(MetricPrefixTest, FirstTwoComponents) {
  EXPECT_EQ(MetricPrefix("mssql.waits.x"), "mssql.waits");
  EXPECT_EQ(MetricPrefix("mssql.waits"), "mssql.waits");
  EXPECT_EQ(MetricPrefix("single"), "single");
  // The second dot follows the first directly, so the second component is empty and the prefix is
  // "a.".
  EXPECT_EQ(MetricPrefix("a..b"), "a.");
}

TEST(SummaryTest, CountsPerPrefixAndLatestWatched) {
  Summary s({"mssql.waits.x", "never.seen"});
  s.Add(Obs("mssql.waits.x", 1));
  s.Add(Obs("mssql.waits.x", 2));
  s.Add(Obs("mssql.io.y", 3));
  std::string first = s.Take();
  EXPECT_THAT(first, HasSubstr("3 observations in the last second\n"));
  // Prefixes are quoted and sorted, so mssql.io comes before mssql.waits.
  EXPECT_THAT(first, HasSubstr("  \"mssql.io\" 1\n  \"mssql.waits\" 2\n"));
  EXPECT_THAT(first, HasSubstr("  mssql.waits.x = 2 (g, host 7, ts 1700000000)\n"));
  EXPECT_THAT(first, HasSubstr("  never.seen = (none yet)\n"));

  // Take resets the total and the per-prefix counts, so the next report starts from zero.
  std::string second = s.Take();
  EXPECT_THAT(second, HasSubstr("0 observations in the last second\n"));
  EXPECT_THAT(second, ::testing::Not(HasSubstr("mssql.io")));
  EXPECT_THAT(second, HasSubstr("mssql.waits.x = 2 ")) << "latest values are kept";
}

}  // namespace
}  // namespace zv::aggrsink

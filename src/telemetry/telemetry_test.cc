/*
 * Checks the scrubbing table, replace-by-name and flattening in Sample, the type codes and the
 * JSON wire form of an Observation.
 */
#include "telemetry/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace zv::telemetry {
namespace {

using ::testing::UnorderedElementsAre;

TEST(ScrubMetricNameComponentTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Foo.Bar", "foo_bar"},
      {"a - b", "a_b"},
      {"..x", "x"},
      {"Total%", "total_"},
      {"a__b", "a_b"},
      {"Q?1", "q?1"},
      {"._- %", ""},
      {"", ""},
      {"MSSQL$INST:Buffer Manager", "mssql_inst_buffer_manager"},
      {"caf\xC3\xA9 cr\xC3\xA8me", "caf_cr_me"},  // each multi-byte run is one '_'
      {std::string("a\0b", 3), "a_b"},
      {"\xFF\xFEZ9", "z9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The table covers leading, repeated and trailing separators, multi-byte UTF-8, an embedded
    // NUL byte (built with an explicit length of 3 so the NUL is kept) and empty input.
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want);
  }
}

TEST(SampleTest, AddReplacesByName) {
  Sample s = NewSample(7, Ts(1700000000));
  EXPECT_EQ(s.GetNumMetrics(), 0u);
  s.Add({"mssql.a", 1, TypeGauge});
  s.Add({"mssql.b", 2, TypeCount});
  // The second Add of mssql.a replaces both value and type, so the count stays at 2.
  s.Add({"mssql.a", 3, TypeDerive});
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_EQ(s.Points.at("mssql.a"), (Specimen{"mssql.a", 3, TypeDerive}));
  EXPECT_EQ(s.Points.at("mssql.b"), (Specimen{"mssql.b", 2, TypeCount}));
}

TEST(SampleTest, GetObservations) {
  EXPECT_TRUE(NewSample(7, Ts(1)).GetObservations().empty());

  Sample s = NewSample(7, Ts(1700000000));
  s.Add({"x.count", 4, TypeCount});
  s.Add({"x.time", 1.5e9, TypeTimer});
  EXPECT_THAT(s.GetObservations(),
              UnorderedElementsAre(Observation{7, "x.count", 4, TypeCount, Ts(1700000000), 0},
                                   Observation{7, "x.time", 1.5e9, TypeTimer, Ts(1700000000), 0}));
}

TEST(MetricTypeTest, Codes) {
  // The codes are the ASCII values of 'c', 'd', 'g' and 't'; upper-case 'C' is not a code.
  EXPECT_EQ(TypeCount, 99);
  EXPECT_EQ(TypeDerive, 100);
  EXPECT_EQ(TypeGauge, 103);
  EXPECT_EQ(TypeTimer, 116);
  EXPECT_TRUE(IsMetricType('t'));
  EXPECT_FALSE(IsMetricType(0));
  EXPECT_FALSE(IsMetricType('C'));
}

TEST(ObservationTest, JSONHasOnlyTheWireKeys) {
  Observation o{42, "mssql.x", 2.5, TypeGauge, Ts(1700000000), 9};
  nlohmann::json j = o;
  // The Type and the Rate of 9 do not appear in the JSON.
  EXPECT_EQ(j,
            nlohmann::json::parse(R"({"host":42,"name":"mssql.x","value":2.5,"ts":1700000000})"));
  // Full 64-bit host ids survive.
  o.Host = 0xFFFFFFFFFFFFFFFF;
  // 2^64 − 1 read back as uint64_t shows that no bit of the host id is lost.
  EXPECT_EQ(nlohmann::json(o)["host"].get<uint64_t>(), 0xFFFFFFFFFFFFFFFFu);

  o.Name = "bad\xFF";
  // The invalid byte 0xFF comes back as EF BF BD, the UTF-8 bytes of U+FFFD.
  EXPECT_EQ(nlohmann::json::parse(ToJSON(o))["name"], "bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zv::telemetry

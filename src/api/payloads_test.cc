/*
 * Checks the exact JSON that json::Marshal writes for the API payload types: field order, which
 * fields are left out when empty or false, which empty collections become null, how 64-bit ids and
 * digests are written, and how raw JSON members pass through. Whole strings are compared, so any
 * reordered or renamed field fails.
 */
#include "api/payloads.h"

#include <gtest/gtest.h>

#include "api/client.h"

namespace zv::api {
namespace {

using telemetry::Ts;

template <typename T>
std::string M(const T& v) {
  auto r = json::Marshal(v);
  // On a marshalling failure the error is reported here and an empty string returned, so the
  // caller's EXPECT_EQ also fails rather than dereferencing an empty result.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.has_value() ? *r : "";
}

TEST(PayloadsTest, AgentStatusAndTasks) {
  AgentStatus s{
      123,
      "1.8.284",
      Ts(1700000000),
      "abc123",
      Ts(1700000060),
      {{"getVars", "ok", "", Ts(1700000059)}, {"getProcesslist", "error", "boom", Ts(7)}}};
  EXPECT_EQ(M(s),
            R"({"pid":123,"version":"1.8.284","started":1700000000,"sha":"abc123","ts":1700000060,)"
            R"("tasks":[{"name":"getVars","status":"ok","event":"","ts":1700000059},)"
            R"({"name":"getProcesslist","status":"error","event":"boom","ts":7}]})");
  // A default AgentStatus still writes every field, with zeros, empty strings and null for the
  // empty task list.
  EXPECT_EQ(M(AgentStatus{}), R"({"pid":0,"version":"","started":0,"sha":"","ts":0,"tasks":null})");
}

TEST(PayloadsTest, FeatureAttributesOmittedWhenEmpty) {
  AgentFeature f{"Query Samples", "desc", "Ok", "info", "", {}, Ts(5)};
  EXPECT_EQ(M(f), R"({"name":"Query Samples","description":"desc","state":"Ok","severity":"info",)"
                  R"("extra":"","ts":5})");
  f.Attributes = {{"dyn", "enabled"}, {"a", "<b>"}};
  f.StateExtra = "x";
  EXPECT_EQ(M(f), R"({"name":"Query Samples","description":"desc","state":"Ok","severity":"info",)"
                  R"("extra":"x","attributes":{"a":"\u003cb\u003e","dyn":"enabled"},"ts":5})");
}

TEST(PayloadsTest, ConfigDataAndMasking) {
  ConfigData c;
  c.Elems["api-token"] = {"tok", "cli", true};
  c.Elems["secret-key"] = {"hunter2", "env", false};
  c.Elems["secret-empty"] = {"", "", false};
  c.Elems["secretkey"] = {"visible", "", false};
  c.Elems["unset"] = {std::nullopt, "", false};
  c.Elems["sensitive-unset"] = {std::nullopt, "", true};
  // Both api-token (flagged sensitive) and secret-key (not flagged) come back as "secret", while
  // secretkey stays visible and empty or unset values are kept; empty sources and false flags are
  // left out.
  ConfigData masked = MaskConfig(c);
  EXPECT_EQ(M(masked),
            R"({"Elems":{"api-token":{"value":"secret","source":"cli","sensitive":true},)"
            R"("secret-empty":{"value":""},"secret-key":{"value":"secret","source":"env"},)"
            R"("secretkey":{"value":"visible"},"sensitive-unset":{"value":null,"sensitive":true},)"
            R"("unset":{"value":null}}})");
  // The caller's configuration is left alone.
  EXPECT_EQ(c.Elems["api-token"].Value, "tok");
  EXPECT_EQ(c.Elems["secret-key"].Value, "hunter2");
}

TEST(PayloadsTest, EventOmissionsAndTextDigest) {
  Event e;
  e.Start = Ts(10);
  e.UUID = "u-1";
  e.Host = 42;
  e.Type = "startup";
  e.Group = "system";
  e.Metric = "m";
  e.Duration = 1.5;
  e.Level = "info";
  e.Score = 0;
  // The largest uint64_t digest is written as a quoted decimal string, not a JSON number; a score
  // of zero is still written.
  e.Digest = 18446744073709551615u;
  e.Message = "started";
  e.Meta = "{}";
  EXPECT_EQ(M(e),
            R"({"start":10,"uuid":"u-1","host":42,"type":"startup","group":"system","metric":"m",)"
            R"("duration":1.5,"level":"info","score":0,"digest":"18446744073709551615",)"
            R"("message":"started","meta":"{}"})");
  // These five fields are absent while unset; once set, category sits between type and group and
  // the rest follow meta.
  e.Category = "cat";
  e.Action = "act";
  e.Alert = 7;
  e.Internal = true;
  e.Resolved = true;
  EXPECT_EQ(M(e),
            R"({"start":10,"uuid":"u-1","host":42,"type":"startup","category":"cat",)"
            R"("group":"system","metric":"m","duration":1.5,"level":"info","score":0,)"
            R"("digest":"18446744073709551615","message":"started","meta":"{}","action":"act",)"
            R"("alert":7,"internal":true,"resolved":true})");
}

TEST(PayloadsTest, AssertObjectsPassThrough) {
  Assert a{1, 2, 3, Ts(4), Ts(5), true, 6, 7, "cond", "msg", "high", 0, {}};
  EXPECT_EQ(M(std::vector<Assert>{a}),
            R"([{"id":1,"host":2,"assertType":3,"checkTs":4,"lastSeen":5,"passed":true,)"
            R"("suppressed":6,"userSuppressed":7,"condition":"cond","message":"msg",)"
            R"("severity":"high"}])");
  a.ObjectsID = 9;
  // Objects holds raw JSON bytes: outer and inner whitespace is dropped and < and > are escaped;
  // objectsID and objects are left out while zero and empty, as in the vector case above.
  a.Objects.bytes = R"( [ {"db" : "<master>"} ] )";
  EXPECT_EQ(M(a), R"({"id":1,"host":2,"assertType":3,"checkTs":4,"lastSeen":5,"passed":true,)"
                  R"("suppressed":6,"userSuppressed":7,"condition":"cond","message":"msg",)"
                  R"("severity":"high","objectsID":9,"objects":[{"db":"\u003cmaster\u003e"}]})");
  a.Objects.bytes = "{broken";
  // Bytes that are not valid JSON make the whole Marshal call fail.
  EXPECT_FALSE(json::Marshal(a).has_value());
}

TEST(PayloadsTest, TagsPayloadNulls) {
  EXPECT_EQ(M(TagsPayload{{{"env", "prod"}}, {}}),
            R"({"additions":[{"key":"env","value":"prod"}],"removals":null})");
  EXPECT_EQ(M(TagsPayload{{}, {"old"}}), R"({"additions":null,"removals":["old"]})");
}

TEST(PayloadsTest, QueryIdIsText) {
  // The id is a quoted decimal string even for 0, and an empty tag list inside tags becomes null.
  Query q{18446744073709551615u, Ts(99), "mssql", "SELECT ?", {{"app", {"a", "b"}}, {"empty", {}}}};
  EXPECT_EQ(M(std::vector<Query>{q}),
            R"([{"id":"18446744073709551615","created":99,"type":"mssql","digest":"SELECT ?",)"
            R"("tags":{"app":["a","b"],"empty":null}}])");
  EXPECT_EQ(M(Query{}), R"({"id":"0","created":0,"type":"","digest":"","tags":null})");
}

TEST(PayloadsTest, QuerySample) {
  QuerySample s;
  s.Query = 1234;
  s.Database = "db1";
  s.User = "sa";
  s.Origin = "10.0.0.1";
  s.ApplicationName = "app";
  s.Host = 42;
  s.Ts = Ts(100);
  s.Latency = 0.25;
  s.Text = "abc";
  // Internal never appears below; text "abc" is written base64-encoded, and an empty FailedRules
  // is written as null.
  s.Internal = {{"plan", "never sent"}};
  EXPECT_EQ(
      M(s),
      R"({"query":"1234","db":"db1","user":"sa","origin":"10.0.0.1","applicationName":"app",)"
      R"("host":42,"ts":100,"latency":0.25,"text":"YWJj","truncated":false,"FailedRules":null})");
  // With Text reset it becomes null; the optional fields set next, absent above, now appear, and a
  // rule's message is left out when empty.
  s.Text.reset();
  s.Truncated = true;
  s.SampleError = "e";
  s.SampleWarnings = 2;
  s.Plan.bytes = R"({"ShowPlanXML":"<x/>"})";
  s.FailedRules = {{"r1", ""}, {"r2", "too long"}};
  s.ExplainError = ExplainError{8, "E8", "no plan"};
  s.ConnectionId = "c-1";
  s.TextEmptyReason = "stripped";
  EXPECT_EQ(M(s),
            R"({"query":"1234","db":"db1","user":"sa","origin":"10.0.0.1","applicationName":"app",)"
            R"("host":42,"ts":100,"latency":0.25,"text":null,"truncated":true,"sampleerror":"e",)"
            R"("samplewarnings":2,"plan":{"ShowPlanXML":"\u003cx/\u003e"},)"
            R"("FailedRules":[{"id":"r1"},{"id":"r2","message":"too long"}],)"
            R"("explainError":{"code":8,"codeStr":"E8","message":"no plan"},"connectionId":"c-1",)"
            R"("textEmptyReason":"stripped"})");
}

}  // namespace
}  // namespace zv::api

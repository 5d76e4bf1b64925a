// The payload records of the Zelvaro API, with their exact JSON keys and
// omission rules, and their encoders.
//
// Conventions: fields marked "omitted when empty" are left out when empty,
// zero or false; ids "sent as text" travel as strings of decimal digits;
// empty lists and maps that are not omitted travel as null; `Ts` fields are
// Unix seconds. Plain values; thread-safe to share once built.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/json.h"
#include "telemetry/ts.h"

namespace zv::api {

using json::RawJSON;

// One check-in entry.
struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  telemetry::Ts Ts;
};

// The body of a check-in.
struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  telemetry::Ts Started;
  std::string Sha;
  telemetry::Ts Ts;
  std::vector<AgentTaskStatus> Tasks;
};

// One feature state.
struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;                         // "extra"
  std::map<std::string, std::string> Attributes;  // omitted when empty
  telemetry::Ts Ts;
};

struct ConfigElem {
  std::optional<std::string> Value;  // null when the option has no value
  std::string Source;                // omitted when empty
  bool Sensitive = false;            // omitted when false
};

// The body of a configuration report.
struct ConfigData {
  std::map<std::string, ConfigElem> Elems;
};

struct Event {
  telemetry::Ts Start;
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;  // omitted when empty
  std::string Group;
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;  // sent as text
  std::string Message;
  std::string Meta;
  std::string Action;  // omitted when empty
  uint32_t Alert = 0;  // omitted when zero
  bool Internal = false;
  bool Resolved = false;
};

struct Assert {
  uint64_t ID = 0;
  uint64_t Host = 0;
  uint32_t AssertType = 0;
  telemetry::Ts CheckTs;
  telemetry::Ts LastSeen;
  bool Passed = false;
  uint8_t Suppressed = 0;
  uint32_t UserSuppressed = 0;
  std::string Condition;
  std::string Message;
  std::string Severity;
  uint64_t ObjectsID = 0;  // omitted when zero
  RawJSON Objects;         // passed through; omitted when empty
};

struct Tag {
  std::string Key;
  std::string Value;
};

struct TagsPayload {
  std::vector<Tag> Additions;         // null when empty
  std::vector<std::string> Removals;  // null when empty
};

// A query digest.
struct Query {
  uint64_t Id = 0;  // sent as text
  telemetry::Ts Created;
  std::string Type;
  std::string Digest;
  std::map<std::string, std::vector<std::string>> Tags;
};

struct RuleResult {
  std::string Id;
  std::string Message;  // omitted when empty
};

struct ExplainError {
  int64_t Code = 0;
  std::string CodeStr;
  std::string Message;
};

struct QuerySample {
  uint64_t Query = 0;    // sent as text
  std::string Database;  // "db"
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  uint64_t Host = 0;
  telemetry::Ts Ts;
  double Latency = 0;
  std::optional<std::string> Text;  // bytes, as base64; null when absent
  bool Truncated = false;
  std::string SampleError;                        // omitted when empty
  uint32_t SampleWarnings = 0;                    // omitted when zero
  RawJSON Plan;                                   // omitted when absent
  std::vector<RuleResult> FailedRules;            // "FailedRules"; null when empty
  std::optional<api::ExplainError> ExplainError;  // omitted when absent
  std::string ConnectionId;                       // omitted when empty
  std::map<std::string, std::string> Internal;    // never sent
  std::string TextEmptyReason;                    // omitted when empty
};

void EncodeJSON(json::Writer& w, const telemetry::Ts& ts);
void EncodeJSON(json::Writer& w, const AgentTaskStatus& v);
void EncodeJSON(json::Writer& w, const AgentStatus& v);
void EncodeJSON(json::Writer& w, const AgentFeature& v);
void EncodeJSON(json::Writer& w, const ConfigElem& v);
void EncodeJSON(json::Writer& w, const ConfigData& v);
void EncodeJSON(json::Writer& w, const Event& v);
void EncodeJSON(json::Writer& w, const Assert& v);
void EncodeJSON(json::Writer& w, const Tag& v);
void EncodeJSON(json::Writer& w, const TagsPayload& v);
void EncodeJSON(json::Writer& w, const Query& v);
void EncodeJSON(json::Writer& w, const RuleResult& v);
void EncodeJSON(json::Writer& w, const ExplainError& v);
void EncodeJSON(json::Writer& w, const QuerySample& v);

// The generic encoders, found by ordinary lookup from this namespace too.
using json::EncodeJSON;
using json::Marshal;

}  // namespace zv::api

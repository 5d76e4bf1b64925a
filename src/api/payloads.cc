/*
 * Writes each API payload record as a JSON object whose keys appear in the order of the calls
 * here. Optional fields are written only when non-empty, non-zero or true. Timestamps become
 * unsigned Unix seconds, and nested lists, maps and optionals go through the generic json
 * encoders, which turn empty lists and maps into null. Each encoder expects the Writer to be
 * positioned where a value may go.
 */
#include "api/payloads.h"

namespace zv::api {

// A timestamp becomes its whole seconds as an unsigned number.
void EncodeJSON(json::Writer& w, const telemetry::Ts& ts) { w.Uint(ts.seconds()); }

void EncodeJSON(json::Writer& w, const AgentTaskStatus& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  w.Key("status");
  w.String(v.Status);
  w.Key("event");
  w.String(v.Event);
  w.Key("ts");
  EncodeJSON(w, v.Ts);
  w.EndObject();
}

void EncodeJSON(json::Writer& w, const AgentStatus& v) {
  w.BeginObject();
  w.Key("pid");
  w.Int(v.Pid);
  w.Key("version");
  w.String(v.Version);
  w.Key("started");
  EncodeJSON(w, v.Started);
  w.Key("sha");
  w.String(v.Sha);
  w.Key("ts");
  EncodeJSON(w, v.Ts);
  w.Key("tasks");
  EncodeJSON(w, v.Tasks);
  w.EndObject();
}

void EncodeJSON(json::Writer& w, const AgentFeature& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  w.Key("description");
  w.String(v.Description);
  w.Key("state");
  w.String(v.State);
  w.Key("severity");
  w.String(v.Severity);
  w.Key("extra");
  w.String(v.StateExtra);
  // Both the key and the value are skipped for an empty map; a non-empty one is written with its
  // keys in byte order.
  if (!v.Attributes.empty()) {
    w.Key("attributes");
    EncodeJSON(w, v.Attributes);
  }
  w.Key("ts");
  EncodeJSON(w, v.Ts);
  w.EndObject();
}

void EncodeJSON(json::Writer& w, const ConfigElem& v) {
  w.BeginObject();
  w.Key("value");
  EncodeJSON(w, v.Value);
  if (!v.Source.empty()) {
    w.Key("source");
    w.String(v.Source);
  }
  if (v.Sensitive) {
    w.Key("sensitive");
    w.Bool(true);
  }
  w.EndObject();
}

// The map encoder sorts the element names, and an empty map is written as "Elems":null.
void EncodeJSON(json::Writer& w, const ConfigData& v) {
  w.BeginObject();
  w.Key("Elems");
  EncodeJSON(w, v.Elems);
  w.EndObject();
}

void EncodeJSON(json::Writer& w, const Event& v) {
  w.BeginObject();
  w.Key("start");
  EncodeJSON(w, v.Start);
  w.Key("uuid");
  w.String(v.UUID);
  w.Key("host");
  w.Uint(v.Host);
  w.Key("type");
  w.String(v.Type);
  if (!v.Category.empty()) {
    w.Key("category");
    w.String(v.Category);
  }
  w.Key("group");
  w.String(v.Group);
  w.Key("metric");
  w.String(v.Metric);
  w.Key("duration");
  w.Float(v.Duration);
  w.Key("level");
  w.String(v.Level);
  w.Key("score");
  w.Float(v.Score);
  w.Key("digest");
  // Event.Digest travels as quoted decimal digits, while Query.Digest below is already a string.
  w.UintText(v.Digest);
  w.Key("message");
  w.String(v.Message);
  w.Key("meta");
  w.String(v.Meta);
  if (!v.Action.empty()) {
    w.Key("action");
    w.String(v.Action);
  }
  if (v.Alert != 0) {
    w.Key("alert");
    w.Uint(v.Alert);
  }
  if (v.Internal) {
    w.Key("internal");
    w.Bool(true);
  }
  if (v.Resolved) {
    w.Key("resolved");
    w.Bool(true);
  }
  w.EndObject();
}

void EncodeJSON(json::Writer& w, const Assert& v) {
  w.BeginObject();
  w.Key("id");
  w.Uint(v.ID);
  w.Key("host");
  w.Uint(v.Host);
  w.Key("assertType");
  w.Uint(v.AssertType);
  w.Key("checkTs");
  EncodeJSON(w, v.CheckTs);
  w.Key("lastSeen");
  EncodeJSON(w, v.LastSeen);
  w.Key("passed");
  w.Bool(v.Passed);
  w.Key("suppressed");
  w.Uint(v.Suppressed);
  w.Key("userSuppressed");
  w.Uint(v.UserSuppressed);
  w.Key("condition");
  w.String(v.Condition);
  w.Key("message");
  w.String(v.Message);
  w.Key("severity");
  w.String(v.Severity);
  if (v.ObjectsID != 0) {
    w.Key("objectsID");
    w.Uint(v.ObjectsID);
  }
  // The raw text is checked for emptiness first, so an absent plan or object list omits its key
  // instead of writing null.
  if (!v.Objects.empty()) {
    w.Key("objects");
    w.Raw(v.Objects.bytes);
  }
  w.EndObject();
}

void EncodeJSON(json::Writer& w, const Tag& v) {
  w.BeginObject();
  w.Key("key");
  w.String(v.Key);
  w.Key("value");
  w.String(v.Value);
  w.EndObject();
}

void EncodeJSON(json::Writer& w, const TagsPayload& v) {
  w.BeginObject();
  w.Key("additions");
  EncodeJSON(w, v.Additions);
  w.Key("removals");
  EncodeJSON(w, v.Removals);
  w.EndObject();
}

void EncodeJSON(json::Writer& w, const Query& v) {
  w.BeginObject();
  w.Key("id");
  w.UintText(v.Id);
  w.Key("created");
  EncodeJSON(w, v.Created);
  w.Key("type");
  w.String(v.Type);
  w.Key("digest");
  w.String(v.Digest);
  w.Key("tags");
  // Each tag key maps to a list, and an empty list inside the map is written as null.
  EncodeJSON(w, v.Tags);
  w.EndObject();
}

void EncodeJSON(json::Writer& w, const RuleResult& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.Id);
  if (!v.Message.empty()) {
    w.Key("message");
    w.String(v.Message);
  }
  w.EndObject();
}

void EncodeJSON(json::Writer& w, const ExplainError& v) {
  w.BeginObject();
  w.Key("code");
  w.Int(v.Code);
  w.Key("codeStr");
  w.String(v.CodeStr);
  w.Key("message");
  w.String(v.Message);
  w.EndObject();
}

void EncodeJSON(json::Writer& w, const QuerySample& v) {
  w.BeginObject();
  w.Key("query");
  w.UintText(v.Query);
  w.Key("db");
  w.String(v.Database);
  w.Key("user");
  w.String(v.User);
  w.Key("origin");
  w.String(v.Origin);
  w.Key("applicationName");
  w.String(v.ApplicationName);
  w.Key("host");
  w.Uint(v.Host);
  w.Key("ts");
  EncodeJSON(w, v.Ts);
  w.Key("latency");
  w.Float(v.Latency);
  // The key is always written: text present becomes a base64 string and absent text becomes null.
  w.Key("text");
  if (v.Text) {
    w.Bytes(*v.Text);
  } else {
    w.Null();
  }
  w.Key("truncated");
  w.Bool(v.Truncated);
  if (!v.SampleError.empty()) {
    w.Key("sampleerror");
    w.String(v.SampleError);
  }
  if (v.SampleWarnings != 0) {
    w.Key("samplewarnings");
    w.Uint(v.SampleWarnings);
  }
  if (!v.Plan.empty()) {
    w.Key("plan");
    w.Raw(v.Plan.bytes);
  }
  // The capitalised key is written as is, and an empty rule list is written as null.
  w.Key("FailedRules");
  EncodeJSON(w, v.FailedRules);
  if (v.ExplainError) {
    w.Key("explainError");
    EncodeJSON(w, *v.ExplainError);
  }
  if (!v.ConnectionId.empty()) {
    w.Key("connectionId");
    w.String(v.ConnectionId);
  }
  if (!v.TextEmptyReason.empty()) {
    w.Key("textEmptyReason");
    w.String(v.TextEmptyReason);
  }
  // The Internal map is never written to the output.
  w.EndObject();
}

}  // namespace zv::api

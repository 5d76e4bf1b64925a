// The JSON encoder of every API payload, and the reader of API replies.
//
// Writer produces the bytes the Zelvaro API has always received from the
// agent's suite: struct fields in declaration order, map keys sorted by
// bytes, "<", ">" and "&" escaped as \u003c, \u003e and \u0026 (also U+2028
// and U+2029), invalid UTF-8 as \ufffd, byte sequences as padded base64,
// 64-bit ids "sent as text" as strings of decimal digits, floats in their
// shortest form (exponent form below 1e-6 and from 1e21 on), empty lists and
// maps as null, and no trailing newline. Payload types provide
// `void EncodeJSON(Writer&, const T&)`; Marshal() drives it.
//
// The reader takes the first JSON value of a reply (what follows it is not
// looked at), reports an empty reply as "EOF" and a cut-off one as
// "unexpected EOF", and decodes into the few result types the API returns.
//
// A Writer is used by one thread; the functions are thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/status.h"

namespace zv::api::json {

// A JSON text passed through as it is (compacted and HTML-escaped on the
// way out). Empty means absent.
struct RawJSON {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  bool operator==(const RawJSON&) const = default;
};

class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // An object key; the value follows with the next call.
  void Key(std::string_view key);

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // NaN and infinities are not JSON: they fail the encoding.
  void Float(double v);
  void String(std::string_view s);
  // A 64-bit number sent as text: "1234".
  void UintText(uint64_t v);
  // Bytes as a base64 string.
  void Bytes(std::string_view data);
  // A JSON text, validated and compacted; invalid text fails the encoding.
  void Raw(std::string_view json_text);

  // The first failure of the encoding, if any.
  const Status& status() const { return status_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Fail(std::string message);

  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
  Status status_;
};

// Go's float text for JSON ("1e+21", "1e-7", "0.5", "100").
std::string FormatJSONFloat(double v);
// Standard padded base64.
std::string Base64(std::string_view data);
// A JSON string literal with the escapes described above.
std::string QuoteString(std::string_view s);

// Scalars, texts, maps (keys sorted; empty is null), lists (empty is null),
// optionals (absent is null), raw texts and generic nlohmann values.
inline void EncodeJSON(Writer& w, bool v) { w.Bool(v); }
inline void EncodeJSON(Writer& w, double v) { w.Float(v); }
inline void EncodeJSON(Writer& w, std::string_view v) { w.String(v); }
inline void EncodeJSON(Writer& w, const std::string& v) { w.String(v); }
inline void EncodeJSON(Writer& w, const char* v) { w.String(v); }
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void EncodeJSON(Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else {
    w.Uint(static_cast<uint64_t>(v));
  }
}
inline void EncodeJSON(Writer& w, const RawJSON& v) {
  if (v.empty()) {
    w.Null();
  } else {
    w.Raw(v.bytes);
  }
}
void EncodeJSON(Writer& w, const nlohmann::json& v);

template <typename T>
void EncodeJSON(Writer& w, const std::optional<T>& v) {
  if (!v) {
    w.Null();
  } else {
    EncodeJSON(w, *v);
  }
}

template <typename T>
void EncodeJSON(Writer& w, const std::vector<T>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& e : v) EncodeJSON(w, e);
  w.EndArray();
}

template <typename T, typename Cmp>
void EncodeJSON(Writer& w, const std::map<std::string, T, Cmp>& m) {
  if (m.empty()) {
    w.Null();
    return;
  }
  // Byte order, whatever the map's own order.
  std::vector<const typename std::map<std::string, T, Cmp>::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& kv : m) entries.push_back(&kv);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  w.BeginObject();
  for (const auto* kv : entries) {
    w.Key(kv->first);
    EncodeJSON(w, kv->second);
  }
  w.EndObject();
}

// The JSON text of `v`, or the encoding's error.
template <typename T>
Result<std::string> Marshal(const T& v) {
  Writer w;
  EncodeJSON(w, v);
  if (!w.status().ok()) return w.status().error();
  return w.Take();
}

// The first JSON value of `body`. Errors: "EOF" for a body without any
// value, "unexpected EOF" for one that ends inside it, otherwise a syntax
// error naming the position.
Result<nlohmann::json> ParseFirstValue(std::string_view body);

// Decoding into the result types of the API. A JSON null leaves the result
// as it is; a value of the wrong kind fails with a text such as
// "json: cannot unmarshal number into Go value of type string".
Status DecodeJSON(const nlohmann::json& j, std::map<std::string, std::string>* out);
Status DecodeJSON(const nlohmann::json& j, nlohmann::json* out);

}  // namespace zv::api::json

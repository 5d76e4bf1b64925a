/*
 * Turns values into compact JSON text and reads the first JSON value of a reply. A Writer appends
 * to one buffer and uses a stack of first-element flags to place commas. On failure it records
 * only the first error but still writes null, so the text stays well-formed. AppendQuoted builds
 * every string literal and CompactJSON handles raw passthrough text, and both escape <, >, & and
 * U+2028/9. On the reading side, ScanValueEnd decides where the first value ends, and its outcome
 * leads to "EOF", "unexpected EOF" or a slice that nlohmann parses.
 */
#include "api/json.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "base/gofmt.h"
#include "base/utf8.h"

namespace zv::api::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII other than quote, backslash and the three HTML characters is copied as it is, so
// 0x7f passes through. Other multi-byte input goes through DecodeRune, and a valid sequence of
// length n is copied verbatim.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        out.push_back(static_cast<char>(c));
        ++i;
        continue;
      }
      switch (c) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = DecodeRune(s, i, &rune);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// Compacts a valid JSON text, escaping <, >, & and U+2028/9 inside strings.
std::string CompactJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool in_string = false;
  // The input must already be valid JSON, which Writer::Raw checks first. White space is dropped
  // only outside strings. Inside a string, a backslash and the byte after it are copied together,
  // so an escaped quote never ends the string.
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    if (c == '\\' && i + 1 < in.size()) {
      out.push_back(c);
      out.push_back(in[++i]);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
      continue;
    }
    // Among multi-byte characters only U+2028 and U+2029 are rewritten; their UTF-8 forms differ
    // only in the third byte, which picks the escape.
    if (in.substr(i, 3) == "\xE2\x80\xA8" || in.substr(i, 3) == "\xE2\x80\xA9") {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// How a scan for the end of a JSON value ended.
struct ScanResult {
  // kCutOff means the text ends inside a string, literal or number, so parsing cannot succeed.
  // kUnclosed means a container never closes; that text is still parsed, so an earlier syntax
  // error can surface.
  enum Kind { kComplete, kCutOff, kUnclosed } kind;
  size_t end = 0;  // for kComplete
};

// Finds the end of the JSON value starting at `i` (after white space) by
// bracket and string structure only.
ScanResult ScanValueEnd(std::string_view s, size_t i) {
  // Requires i < s.size() at a non-space byte. Braces and brackets share one depth counter without
  // being matched by kind, so a mismatch is left for the parser to report.
  char c = s[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (in_string) {
        if (d == '\\') {
          ++i;
        } else if (d == '"') {
          in_string = false;
        }
        continue;
      }
      if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return {ScanResult::kComplete, i + 1};
      }
    }
    return {ScanResult::kUnclosed};
  }
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return {ScanResult::kComplete, i + 1};
      }
    }
    return {ScanResult::kCutOff};
  }
  // A literal or a number ends at white space or a delimiter.
  size_t j = i;
  while (j < s.size() && !IsSpace(s[j]) && s[j] != ',' && s[j] != '}' && s[j] != ']' &&
         s[j] != '{' && s[j] != '[' && s[j] != '"' && s[j] != ':') {
    ++j;
  }
  // Only a word that reaches the end of the text can be cut off. "tru" and "-" return kCutOff,
  // while "nul!" is neither a literal prefix nor a number, so it counts as complete and the parser
  // rejects it.
  if (j == s.size()) {
    // "tru" at the very end is cut off; "true" is complete.
    std::string_view word = s.substr(i);
    for (std::string_view lit : {"true", "false", "null"}) {
      if (word.size() < lit.size() && lit.substr(0, word.size()) == word) {
        return {ScanResult::kCutOff};
      }
    }
    bool number =
        !word.empty() && (word.front() == '-' || (word.front() >= '0' && word.front() <= '9'));
    if (number && (word.back() == '-' || word.back() == '.' || word.back() == 'e' ||
                   word.back() == 'E' || word.back() == '+')) {
      return {ScanResult::kCutOff};
    }
  }
  // A value that starts with a delimiter such as '}' has j == i. The one-byte slice then lets the
  // parser report a syntax error instead of receiving empty text.
  return {ScanResult::kComplete, j == i ? i + 1 : j};
}

Error SyntaxError(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  // Drops a leading bracketed tag ending in "] " from the library message, so only its description
  // follows "invalid JSON: ".
  if (size_t p = what.find("] "); p != std::string_view::npos && what.front() == '[') {
    what.remove_prefix(p + 2);
  }
  return Error("json.SyntaxError", fmt::format("invalid JSON: {}", what));
}

std::string KindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

}  // namespace

// The value is read as 0.d1d2… × 10^point: 100 is digits "1" with point 3, and 0.5 is "5" with
// point 0. Zero returns early to keep its sign; otherwise the sign is written first and the rest
// works on the magnitude.
std::string FormatJSONFloat(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string out;
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  ShortestDecimal d = ShortestDigits(v);
  const std::string& digits = d.digits;
  const int n = static_cast<int>(digits.size());
  // For 1.5e300 the digits are "15" with point 301, which gives "1.5" and exponent 300, written
  // "1.5e+300".
  if (v < 1e-6 || v >= 1e21) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    int exp = d.point - 1;
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    // Negative exponents lose their leading zero ("1e-7"); positive keep
    // two digits ("1e+21").
    if (a < 10 && exp >= 0) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  // 0.000001 has point -5, giving "0." + "00000" + "1". 100 pads "1" with two zeros. 2.25 has
  // digits "225" with point 1 and splits into "2.25".
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += digits;
  } else if (d.point >= n) {
    out += digits;
    out.append(static_cast<size_t>(d.point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(d.point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(d.point), std::string::npos);
  }
  return out;
}

std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // A one-byte tail yields two characters plus "==", and a two-byte tail yields three plus "=",
  // e.g. "a" gives "YQ==" and "ab" gives "YWI=".
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t n = byte(i) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string QuoteString(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

void Writer::Fail(std::string message) {
  if (status_.ok()) status_ = Error("json.UnsupportedValueError", std::move(message));
}

// Runs before every key and value. A value right after its key needs no separator. Otherwise a
// comma goes before every element but the first of the innermost open container, and nothing is
// written at top level, where the stack is empty.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::EndObject() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void Writer::Float(double v) {
  BeforeValue();
  // The error is recorded but null is still written, so the buffer stays well-formed; Marshal
  // returns the error instead of the text.
  if (std::isnan(v) || std::isinf(v)) {
    Fail(fmt::format("json: unsupported value: {}", zv::FormatFloat(v)));
    out_ += "null";
    return;
  }
  out_ += FormatJSONFloat(v);
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Writer::UintText(uint64_t v) {
  BeforeValue();
  out_.push_back('"');
  out_ += std::to_string(v);
  out_.push_back('"');
}

void Writer::Bytes(std::string_view data) {
  BeforeValue();
  out_.push_back('"');
  out_ += Base64(data);
  out_.push_back('"');
}

void Writer::Raw(std::string_view json_text) {
  BeforeValue();
  // Text that nlohmann rejects fails the encoding and writes null; accepted text is compacted and
  // escaped by CompactJSON.
  if (!nlohmann::json::accept(json_text)) {
    Fail("json: error calling MarshalJSON for type json.RawMessage: invalid JSON");
    out_ += "null";
    return;
  }
  out_ += CompactJSON(json_text);
}

void EncodeJSON(Writer& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      w.Null();
      return;
    case T::boolean:
      w.Bool(v.get<bool>());
      return;
    case T::number_integer:
      w.Int(v.get<int64_t>());
      return;
    case T::number_unsigned:
      w.Uint(v.get<uint64_t>());
      return;
    case T::number_float:
      w.Float(v.get<double>());
      return;
    case T::string:
      w.String(v.get_ref<const std::string&>());
      return;
    case T::binary: {
      const auto& bin = v.get_binary();
      w.Bytes(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      return;
    }
    // Unlike the vector and map overloads, an empty nlohmann array or object is written as [] or
    // {}, not null.
    case T::array:
      w.BeginArray();
      for (const auto& e : v) EncodeJSON(w, e);
      w.EndArray();
      return;
    case T::object:
      // nlohmann keeps object keys in byte order already.
      w.BeginObject();
      for (const auto& [k, e] : v.items()) {
        w.Key(k);
        EncodeJSON(w, e);
      }
      w.EndObject();
      return;
  }
}

// After leading white space, an empty body gives "EOF" and a cut-off scan fails before parsing. A
// complete value parses only its slice, so trailing bytes are ignored; an unclosed one parses the
// rest of the body.
Result<nlohmann::json> ParseFirstValue(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && IsSpace(body[i])) ++i;
  if (i == body.size()) return MakeError("EOF");
  ScanResult scan = ScanValueEnd(body, i);
  if (scan.kind == ScanResult::kCutOff) return MakeError("unexpected EOF");
  std::string_view text =
      scan.kind == ScanResult::kComplete ? body.substr(i, scan.end - i) : body.substr(i);
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // An unclosed value may still hold a syntax error before its end.
    std::string_view what = e.what();
    // Message text decides the outcome: an end-of-input or missing-quote message, as with {"a":,
    // becomes "unexpected EOF", and anything else becomes a syntax error.
    if (what.find("unexpected end of input") != std::string_view::npos ||
        what.find("missing closing quote") != std::string_view::npos) {
      return MakeError("unexpected EOF");
    }
    return SyntaxError(e);
  } catch (const nlohmann::json::exception& e) {
    return SyntaxError(e);
  }
}

// Merges into *out, keeping existing keys. A string overwrites its key, while null adds the key
// with an empty string only if it is absent. A wrong-kind value does not stop the loop: the first
// such error is returned, and the other entries are still written.
Status DecodeJSON(const nlohmann::json& j, std::map<std::string, std::string>* out) {
  if (j.is_null()) return Status::Ok();
  if (!j.is_object()) {
    return Error("json.UnmarshalTypeError",
                 fmt::format("json: cannot unmarshal {} into Go value of type map[string]string",
                             KindName(j)));
  }
  Status first;
  for (const auto& [k, v] : j.items()) {
    if (v.is_string()) {
      (*out)[k] = v.get<std::string>();
    } else if (v.is_null()) {
      (*out)[k];
    } else if (first.ok()) {
      first =
          Error("json.UnmarshalTypeError",
                fmt::format("json: cannot unmarshal {} into Go value of type string", KindName(v)));
    }
  }
  return first;
}

Status DecodeJSON(const nlohmann::json& j, nlohmann::json* out) {
  *out = j;
  return Status::Ok();
}

}  // namespace zv::api::json

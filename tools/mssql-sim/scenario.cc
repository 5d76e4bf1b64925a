/*
 * Turns a JSON scenario into a Scenario, with errors that name the path of the bad value, and
 * plays it back for a simulated server. Parser checks each section, coerces literal cells to their
 * column types and compiles patterns. Engine answers logins and statements from that Scenario and
 * the clock. Execute normalises the text, picks a statement by exact text, then by pattern, then
 * from a few built-in answers; it applies per-statement faults, counts the execution and runs the
 * statement's generator. Server-wide faults (refuse, closed, restart, drop) depend only on elapsed
 * time. The mutex mu_ guards the per-statement execution counts and the plan-cache poll
 * bookkeeping that change between calls.
 */
#include "mssql-sim/scenario.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>

#include "base/gofmt.h"

namespace zv::mssqlsim {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Small helpers.

uint64_t SplitMix(uint64_t x) {
  // Deterministic mixing: the same input always gives the same 64-bit output. Every simulated
  // random choice therefore repeats for the same seed and time.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Hashes the bytes of s starting from seed. HashBytes passes a different seed for each kind of
// handle, so one text yields unrelated sql_handle, plan_handle and query_hash values.
uint64_t Fnv1a(std::string_view s, uint64_t seed = 0xCBF29CE484222325ull) {
  uint64_t h = seed;
  for (char c : s) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001B3ull;
  }
  return h;
}

// Keeps the top 53 bits and scales them, giving a double in [0, 1) that represents every such
// value exactly. For example, h with all bits set gives 1 - 2^-53.
double Unit(uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }

std::string Lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Compares after lowering each byte. Used for user, database and counter names that the simulated
// server matches without regard to case.
bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// Strips only spaces, the padding of nchar values. Tabs and other blanks are kept.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Characters that can continue a T-SQL name, including @, # and $. Used to tell a literal from the
// tail of a name, as in t1 or @P1.
bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' ||
         c == '$';
}

// A negative s moves back in time. Fractions finer than Duration are truncated by duration_cast.
TimePoint AddSeconds(TimePoint t, double s) {
  return t + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

DateTime ToDateTime(TimePoint t) { return DateTimeFromUnixNanos(t.time_since_epoch().count()); }

// The value a datetime column reads back as (1/300 s steps).
DateTime RoundToDatetime(DateTime t) {
  // The day stays whole and the time of day is rounded to the nearest 1/300 s, then converted back
  // to ticks with rounding. For example, 0.005 s is 1.5 steps, rounds to 2, and reads back as
  // 0.00667 s.
  int64_t days = t.ticks / kTicksPerDay;
  int64_t rest = t.ticks % kTicksPerDay;
  int64_t th = (rest * 300 + kTicksPerSecond / 2) / kTicksPerSecond;
  return DateTime{days * kTicksPerDay + (th * kTicksPerSecond + 150) / 300};
}

// Starts with prefix, then appends eight bytes per SplitMix round of the salted text hash until
// the result is n bytes long. A prefix already n bytes or longer is returned as it is.
Bytes HashBytes(std::string_view text, uint64_t salt, size_t n,
                std::initializer_list<uint8_t> prefix) {
  Bytes b(prefix);
  uint64_t h = Fnv1a(text, 0xCBF29CE484222325ull ^ salt);
  while (b.size() < n) {
    h = SplitMix(h);
    for (int i = 0; i < 8 && b.size() < n; ++i) b.push_back(static_cast<uint8_t>(h >> (8 * i)));
  }
  return b;
}

// The statement's shape as the server hashes it: literals (numbers, quoted
// strings) do not count, so literal variants share one query_hash.
std::string StripLiterals(std::string_view text) {
  std::string o;
  o.reserve(text.size());
  // A quoted string, or N'...' when the N does not end a name, becomes one ?. A doubled '' inside
  // it is skipped over, and an unterminated string runs to the end. A number not glued to a name
  // becomes one ?, together with its letters and dots. For example, "id = 42 AND n = N'O''B'"
  // becomes "id = ? AND n = ?".
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    // Looks at what has already been written, so the 1 in t1 or @P1 stays a name character and is
    // not taken as a literal.
    const bool after_ident = !o.empty() && IsIdentChar(o.back());
    if (c == '\'' ||
        ((c == 'N' || c == 'n') && i + 1 < text.size() && text[i + 1] == '\'' && !after_ident)) {
      i += c == '\'' ? 1 : 2;
      while (i < text.size()) {
        if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
          i += 2;
        } else if (text[i++] == '\'') {
          break;
        }
      }
      o += '?';
    } else if (std::isdigit(static_cast<unsigned char>(c)) && !after_ident) {
      while (i < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '.')) {
        ++i;
      }
      o += '?';
    } else {
      o += c;
      ++i;
    }
  }
  return o;
}

// The different salts and lengths keep the three hashes of one text apart. Each handle starts with
// its own fixed bytes before the hash bytes.
Bytes SqlHandle(std::string_view text) { return HashBytes(text, 1, 20, {0x02, 0x00, 0x00, 0x00}); }
Bytes PlanHandle(std::string_view text) { return HashBytes(text, 2, 24, {0x06, 0x00, 0x05, 0x00}); }
Bytes QueryHash(std::string_view text) { return HashBytes(text, 3, 8, {}); }

// The UTF-16 code units of a UTF-8 text (characters beyond the BMP take two).
int64_t Utf16Units(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s) {
    // Counts lead bytes only, skipping continuation bytes of the form 10xxxxxx. A lead byte of
    // 0xF0 or above starts a four-byte character and counts as two units, so a two-letter ASCII
    // text with one such character counts 4.
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// A text of about `long_text_bytes` bytes starting with `text`: a long IN
// list, as ORMs write them.
std::string LongText(const ProcesslistDef& p, const std::string& text) {
  std::string out = text + " /* ids */ AND id IN (";
  // Appends ids 100000, 100001, and so on until the text reaches long_text_bytes, so the result
  // ends up slightly over that length. If the prefix is already that long, no ids are added and
  // the text ends in "IN ()".
  for (int64_t i = 0; static_cast<int64_t>(out.size()) < p.long_text_bytes; ++i) {
    out += (i == 0 ? "" : ",") + std::to_string(100000 + i);
  }
  return out + ")";
}

// Escapes what would break a double-quoted XML attribute. Newline and carriage return become
// character references so that attribute-value normalisation does not turn them into spaces.
std::string XmlEscape(std::string_view s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '&':
        o += "&amp;";
        break;
      case '"':
        o += "&quot;";
        break;
      case '\n':
        o += "&#xA;";
        break;
      case '\r':
        o += "&#xD;";
        break;
      default:
        o += c;
    }
  }
  return o;
}

Column Col(std::string name, SqlType t, bool nullable = true) {
  return Column{std::move(name), t, nullable};
}
SqlType T(TypeKind k, int32_t len = 0) { return SqlType{k, len, 7}; }

// The fixed result shapes of generators that build their own rows. kRows, kServerProperties and
// kPerformanceCounters get none here: their columns come from the scenario or are built on each
// call. with_database adds a trailing name column to the processlist, and Processlist adds the
// matching value to each row under the same flag.
std::vector<Column> GeneratorColumns(Generator g, bool with_database) {
  switch (g) {
    case Generator::kPlanCache:
      return {Col("sql_handle", T(TypeKind::kVarBinary, 64)),
              Col("statement_start_offset", T(TypeKind::kInt)),
              Col("statement_end_offset", T(TypeKind::kInt)),
              Col("query_hash", T(TypeKind::kVarBinary, 8)),
              Col("creation_time", T(TypeKind::kDateTime)),
              Col("last_execution_time", T(TypeKind::kDateTime)),
              Col("execution_count", T(TypeKind::kBigInt)),
              Col("total_worker_time", T(TypeKind::kBigInt))};
    case Generator::kPlanCacheMax:
      return {Col("", T(TypeKind::kDateTime))};
    case Generator::kSqlText:
      return {Col("text", T(TypeKind::kNVarChar, SqlType::kMaxLength))};
    case Generator::kQueryPlan:
      return {Col("query_plan", T(TypeKind::kNVarChar, SqlType::kMaxLength))};
    case Generator::kProcesslist: {
      std::vector<Column> c = {Col("", T(TypeKind::kDateTime)),
                               Col("session_id", T(TypeKind::kSmallInt)),
                               Col("client_net_address", T(TypeKind::kVarChar, 48)),
                               Col("login_name", T(TypeKind::kNVarChar, 128)),
                               Col("program_name", T(TypeKind::kNVarChar, 128)),
                               Col("status", T(TypeKind::kNVarChar, 30)),
                               Col("start_time", T(TypeKind::kDateTime)),
                               Col("plan_handle", T(TypeKind::kVarBinary, 64)),
                               Col("statement_start_offset", T(TypeKind::kInt)),
                               Col("statement_end_offset", T(TypeKind::kInt)),
                               Col("status_start_time", T(TypeKind::kDateTime)),
                               Col("query_text", T(TypeKind::kNVarChar, SqlType::kMaxLength))};
      if (with_database) c.push_back(Col("name", T(TypeKind::kNVarChar, 128)));
      return c;
    }
    default:
      return {};
  }
}

// ---------------------------------------------------------------------------
// JSON reading with errors that say where.

class Parser {
 public:
  // Reads the sections in a fixed order; an absent section keeps the Scenario default. The first
  // problem stops parsing with an error that names its path, such as "scenario:
  // logins[2].password: must be a string".
  Result<Scenario> Parse(const json& doc) {
    if (!doc.is_object()) return Err("", "a scenario is a JSON object");
    // Unknown keys are errors, so a misspelled option cannot be silently ignored. "comment" is
    // allowed and never read.
    ZV_RETURN_IF_ERROR(
        Keys(doc, "",
             {"server", "logins", "properties", "plan_cache", "plan_cache_extras", "processlist",
              "performance_counters", "statements", "faults", "comment"}));
    Scenario s;
    if (auto it = doc.find("server"); it != doc.end())
      ZV_RETURN_IF_ERROR(ParseServer(*it, s.server));
    if (auto it = doc.find("logins"); it != doc.end()) {
      ZV_RETURN_IF_ERROR(Array(*it, "logins"));
      for (size_t i = 0; i < it->size(); ++i) {
        LoginDef l;
        ZV_RETURN_IF_ERROR(ParseLogin((*it)[i], fmt::format("logins[{}]", i), l));
        s.logins.push_back(std::move(l));
      }
    }
    if (auto it = doc.find("properties"); it != doc.end()) {
      if (!it->is_object()) return Err("properties", "must be an object");
      for (auto& [k, v] : it->items()) {
        auto lit = PropertyValue(v, "properties." + k);
        if (!lit) return lit.error();
        s.properties[k] = std::move(*lit);
      }
    }
    if (auto it = doc.find("plan_cache"); it != doc.end()) {
      ZV_RETURN_IF_ERROR(Array(*it, "plan_cache"));
      for (size_t i = 0; i < it->size(); ++i) {
        PlanCacheQuery q;
        ZV_RETURN_IF_ERROR(ParsePlanQuery((*it)[i], fmt::format("plan_cache[{}]", i), q));
        s.plan_cache.push_back(std::move(q));
      }
    }
    if (auto it = doc.find("plan_cache_extras"); it != doc.end()) {
      ZV_RETURN_IF_ERROR(ParsePlanExtras(*it, s.plan_cache_extras));
    }
    if (auto it = doc.find("processlist"); it != doc.end()) {
      ZV_RETURN_IF_ERROR(ParseProcesslist(*it, s.processlist));
    }
    if (auto it = doc.find("performance_counters"); it != doc.end()) {
      ZV_RETURN_IF_ERROR(Array(*it, "performance_counters"));
      for (size_t i = 0; i < it->size(); ++i) {
        PerfCounterDef c;
        ZV_RETURN_IF_ERROR(
            ParsePerfCounter((*it)[i], fmt::format("performance_counters[{}]", i), c));
        s.performance_counters.push_back(std::move(c));
      }
    }
    if (auto it = doc.find("statements"); it != doc.end()) {
      ZV_RETURN_IF_ERROR(Array(*it, "statements"));
      for (size_t i = 0; i < it->size(); ++i) {
        StatementDef st;
        ZV_RETURN_IF_ERROR(ParseStatement((*it)[i], i, st));
        s.statements.push_back(std::move(st));
      }
    }
    if (auto it = doc.find("faults"); it != doc.end()) {
      ZV_RETURN_IF_ERROR(Array(*it, "faults"));
      for (size_t i = 0; i < it->size(); ++i) {
        FaultDef f;
        ZV_RETURN_IF_ERROR(ParseFault((*it)[i], fmt::format("faults[{}]", i), f));
        s.faults.push_back(std::move(f));
      }
    }
    return s;
  }

 private:
  static Error Err(std::string_view where, std::string_view what) {
    if (where.empty()) return Errorf("scenario: {}", what);
    return Errorf("scenario: {}: {}", where, what);
  }

  // Only rejects keys outside allowed; it never requires any key to be present.
  static Status Keys(const json& obj, std::string_view where,
                     std::initializer_list<std::string_view> allowed) {
    for (auto& [k, v] : obj.items()) {
      if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) {
        return Err(where, fmt::format("unknown key {}", Quote(k)));
      }
    }
    return Status::Ok();
  }

  static Status Array(const json& v, std::string_view where) {
    if (!v.is_array()) return Err(where, "must be an array");
    return Status::Ok();
  }

  // A missing key or JSON null gives def; any other non-string value is an error.
  static Result<std::string> Str(const json& obj, const char* key, std::string_view where,
                                 std::string def = {}) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return def;
    if (!it->is_string()) return Err(fmt::format("{}.{}", where, key), "must be a string");
    return it->get<std::string>();
  }

  // Unlike Str, null counts as a value here and fails the number check. JSON integers are read as
  // double.
  static Result<double> Num(const json& obj, const char* key, std::string_view where, double def) {
    auto it = obj.find(key);
    if (it == obj.end()) return def;
    if (!it->is_number()) return Err(fmt::format("{}.{}", where, key), "must be a number");
    double d = it->get<double>();
    if (!std::isfinite(d)) return Err(fmt::format("{}.{}", where, key), "must be finite");
    return d;
  }

  static Result<bool> Bool(const json& obj, const char* key, std::string_view where, bool def) {
    auto it = obj.find(key);
    if (it == obj.end()) return def;
    if (!it->is_boolean()) return Err(fmt::format("{}.{}", where, key), "must be true or false");
    return it->get<bool>();
  }

  // A missing key gives an empty list. A single non-string element fails the whole list.
  static Result<std::vector<std::string>> Strings(const json& obj, const char* key,
                                                  std::string_view where) {
    std::vector<std::string> out;
    auto it = obj.find(key);
    if (it == obj.end()) return out;
    std::string w = fmt::format("{}.{}", where, key);
    if (!it->is_array()) return Err(w, "must be an array of strings");
    for (const auto& e : *it) {
      if (!e.is_string()) return Err(w, "must be an array of strings");
      out.push_back(e.get<std::string>());
    }
    return out;
  }

  // Booleans become 0 or 1. Unsigned integers above the int64 maximum are rejected rather than
  // wrapped. Arrays and objects are errors.
  static Result<Value> Literal(const json& v, std::string_view where) {
    switch (v.type()) {
      case json::value_t::null:
        return Value();
      case json::value_t::boolean:
        return Value(static_cast<int64_t>(v.get<bool>()));
      case json::value_t::number_integer:
        return Value(v.get<int64_t>());
      case json::value_t::number_unsigned: {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return Err(where, "integer out of range");
        }
        return Value(static_cast<int64_t>(u));
      }
      case json::value_t::number_float:
        return Value(v.get<double>());
      case json::value_t::string:
        return Value(v.get<std::string>());
      default:
        return Err(where, "must be null, a boolean, a number or a string");
    }
  }

  // A property is a literal, or {"datetime": "..."} / {"binary": "0x..."}
  // for the sql_variant base types JSON has no literal for.
  static Result<Value> PropertyValue(const json& v, const std::string& where) {
    if (!v.is_object()) return Literal(v, where);
    // The datetime and binary forms must be the object's only key and must hold a string. Anything
    // else, such as {"datetime": 5}, falls through to the error below.
    if (v.size() == 1 && v.contains("datetime") && v["datetime"].is_string()) {
      auto t = ParseDateTime(v["datetime"].get<std::string>());
      if (!t) return Err(where, t.error().message());
      return Value(*t);
    }
    if (v.size() == 1 && v.contains("binary") && v["binary"].is_string()) {
      // The binary text is coerced exactly as a varbinary(8000) cell would be, so CoerceValue
      // decides what text is accepted.
      auto b = CoerceValue(Value(v["binary"].get<std::string>()),
                           SqlType{TypeKind::kVarBinary, 8000, 7});
      if (!b) return Err(where, b.error().message());
      return *b;
    }
    return Err(where, "must be a literal, {\"datetime\": ...} or {\"binary\": ...}");
  }

  // Keys that are not given keep ServerDef's defaults. The version check below runs on the final
  // value, so a default version is checked too.
  Status ParseServer(const json& v, ServerDef& s) {
    if (!v.is_object()) return Err("server", "must be an object");
    ZV_RETURN_IF_ERROR(Keys(
        v, "server",
        {"name", "version", "databases", "host_uptime_at_start", "utc_offset", "clock_steps"}));
    ZV_ASSIGN_OR_RETURN(s.utc_offset, Num(v, "utc_offset", "server", 0));
    // utc_offset is in seconds, added to UTC by ServerLocal, and may be at most 14 hours either
    // way.
    if (std::abs(s.utc_offset) > 14 * 3600) {
      return Err("server.utc_offset", "must be within 14 hours");
    }
    if (auto it = v.find("clock_steps"); it != v.end()) {
      ZV_RETURN_IF_ERROR(Array(*it, "server.clock_steps"));
      for (size_t i = 0; i < it->size(); ++i) {
        const std::string w = fmt::format("server.clock_steps[{}]", i);
        const json& e = (*it)[i];
        if (!e.is_object()) return Err(w, "must be an object");
        ZV_RETURN_IF_ERROR(Keys(e, w, {"at", "by"}));
        ClockStep step;
        ZV_ASSIGN_OR_RETURN(step.at, Num(e, "at", w, 0));
        ZV_ASSIGN_OR_RETURN(step.by, Num(e, "by", w, 0));
        if (step.at < 0 || std::abs(step.by) > 366 * 86400.0) {
          return Err(w, "at cannot be negative; steps are within a year");
        }
        // Each step shifts server-local time by "by" seconds from "at" seconds after the engine
        // started. ServerLocal adds up every step already reached, so the steps accumulate.
        s.clock_steps.push_back(step);
      }
    }
    ZV_ASSIGN_OR_RETURN(s.name, Str(v, "name", "server", s.name));
    ZV_ASSIGN_OR_RETURN(s.version, Str(v, "version", "server", s.version));
    if (v.contains("databases")) {
      ZV_ASSIGN_OR_RETURN(s.databases, Strings(v, "databases", "server"));
    }
    ZV_ASSIGN_OR_RETURN(s.host_uptime_at_start,
                        Num(v, "host_uptime_at_start", "server", s.host_uptime_at_start));
    int a, b, c, d;
    // Needs four integers separated by dots, with the first two in 0..255 and the third in
    // 0..65535.
    if (std::sscanf(s.version.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d) != 4 || a < 0 || a > 255 ||
        b < 0 || b > 255 || c < 0 || c > 65535) {
      return Err("server.version", "must look like 16.0.4135.4");
    }
    return Status::Ok();
  }

  // A user of "*" matches everyone. An absent or null password lets any password through, because
  // Login compares only a password that is set. view_server_state defaults to true.
  Status ParseLogin(const json& v, const std::string& where, LoginDef& l) {
    if (!v.is_object()) return Err(where, "must be an object");
    ZV_RETURN_IF_ERROR(
        Keys(v, where,
             {"user", "password", "database", "fail", "hang", "message", "view_server_state"}));
    ZV_ASSIGN_OR_RETURN(l.user, Str(v, "user", where));
    if (l.user.empty()) return Err(where, "needs a user (\"*\" for any)");
    if (auto it = v.find("password"); it != v.end() && !it->is_null()) {
      if (!it->is_string()) return Err(where + ".password", "must be a string");
      l.password = it->get<std::string>();
    }
    ZV_ASSIGN_OR_RETURN(l.database, Str(v, "database", where));
    ZV_ASSIGN_OR_RETURN(l.fail, Bool(v, "fail", where, false));
    ZV_ASSIGN_OR_RETURN(l.hang, Bool(v, "hang", where, false));
    ZV_ASSIGN_OR_RETURN(l.message, Str(v, "message", where));
    ZV_ASSIGN_OR_RETURN(l.view_server_state, Bool(v, "view_server_state", where, true));
    return Status::Ok();
  }

  // [object_name, counter_name, instance_name, cntr_value, cntr_type]
  Status ParsePerfCounter(const json& v, const std::string& where, PerfCounterDef& c) {
    // The value at index 3 is a cell checked as bigint, so it can be a literal or a moving value
    // such as a counter. cntr_type must be a JSON integer.
    if (!v.is_array() || v.size() != 5 || !v[0].is_string() || !v[1].is_string() ||
        !v[2].is_string() || !v[4].is_number_integer()) {
      return Err(where,
                 "a counter is [object_name, counter_name, instance_name, value, cntr_type]");
    }
    c.object = v[0].get<std::string>();
    c.counter = v[1].get<std::string>();
    c.instance = v[2].get<std::string>();
    ZV_ASSIGN_OR_RETURN(c.value, ParseCell(v[3], where + "[3]", SqlType{TypeKind::kBigInt, 0, 7}));
    c.type = v[4].get<int64_t>();
    // Each name must coerce to nchar(128), the column type PerformanceCounters gives them. The
    // coerced value is discarded here.
    for (const std::string* t : {&c.object, &c.counter, &c.instance}) {
      if (!CoerceValue(Value(*t), SqlType{TypeKind::kNChar, 128, 7})) {
        return Err(where, "names are nchar(128)");
      }
    }
    return Status::Ok();
  }

  Status ParsePlanQuery(const json& v, const std::string& where, PlanCacheQuery& q) {
    if (!v.is_object()) return Err(where, "must be an object");
    ZV_RETURN_IF_ERROR(Keys(
        v, where,
        {"text", "statements", "executions_per_second", "executions_per_poll", "worker_time_us",
         "appears_after", "execution_seconds", "recompile_every", "evict_every", "evicted_for"}));
    ZV_ASSIGN_OR_RETURN(q.text, Str(v, "text", where));
    ZV_ASSIGN_OR_RETURN(q.statements, Strings(v, "statements", where));
    // With only statements given, the text is those statements joined by newlines.
    if (q.text.empty() && !q.statements.empty()) {
      for (const std::string& st : q.statements) q.text += (q.text.empty() ? "" : "\n") + st;
    }
    if (q.text.empty()) return Err(where, "needs a text");
    {
      size_t from = 0;
      // Each statement must appear in the text after the end of the one before it, so list order
      // is text order. The Engine constructor repeats this search to find the offsets, relying on
      // this check.
      for (const std::string& st : q.statements) {
        size_t at = st.empty() ? std::string::npos : q.text.find(st, from);
        if (at == std::string::npos) {
          return Err(where + ".statements", fmt::format("{} is not in the text after the "
                                                        "statements before it",
                                                        Quote(st)));
        }
        from = at + st.size();
      }
    }
    ZV_ASSIGN_OR_RETURN(q.execution_seconds, Num(v, "execution_seconds", where, 0));
    ZV_ASSIGN_OR_RETURN(q.recompile_every, Num(v, "recompile_every", where, 0));
    ZV_ASSIGN_OR_RETURN(q.evict_every, Num(v, "evict_every", where, 0));
    ZV_ASSIGN_OR_RETURN(q.evicted_for, Num(v, "evicted_for", where, 0));
    // A plan is cached for evict_every - evicted_for seconds of each evict_every cycle, so
    // evicted_for cannot exceed the cycle. Recompiling and evicting both set the cycle length, so
    // only one of them may be used.
    if (q.execution_seconds < 0 || q.recompile_every < 0 || q.evict_every < 0 ||
        q.evicted_for < 0 || q.evicted_for > q.evict_every) {
      return Err(where, "times cannot be negative; evicted_for is within evict_every");
    }
    if (q.recompile_every > 0 && q.evict_every > 0) {
      return Err(where, "recompile_every and evict_every exclude each other");
    }
    ZV_ASSIGN_OR_RETURN(q.executions_per_second, Num(v, "executions_per_second", where, 0));
    ZV_ASSIGN_OR_RETURN(q.executions_per_poll, Num(v, "executions_per_poll", where, 0));
    ZV_ASSIGN_OR_RETURN(q.worker_time_us, Num(v, "worker_time_us", where, q.worker_time_us));
    ZV_ASSIGN_OR_RETURN(q.appears_after, Num(v, "appears_after", where, 0));
    if (q.executions_per_second < 0 || q.executions_per_poll < 0 || q.worker_time_us < 0 ||
        q.appears_after < 0) {
      return Err(where, "rates, times and delays cannot be negative");
    }
    return Status::Ok();
  }

  Status ParsePlanExtras(const json& v, PlanCacheExtras& x) {
    const std::string where = "plan_cache_extras";
    if (!v.is_object()) return Err(where, "must be an object");
    ZV_RETURN_IF_ERROR(Keys(v, where, {"own_statements", "invalid_rows", "adhoc"}));
    ZV_ASSIGN_OR_RETURN(x.own_statements, Bool(v, "own_statements", where, false));
    ZV_ASSIGN_OR_RETURN(double n, Num(v, "invalid_rows", where, 0));
    if (n < 0 || n > 1000) return Err(where + ".invalid_rows", "must be between 0 and 1000");
    // Truncated, so 2.9 gives two invalid rows.
    x.invalid_rows = static_cast<int>(n);
    if (auto it = v.find("adhoc"); it != v.end()) {
      const std::string w = where + ".adhoc";
      const json& a = *it;
      if (!a.is_object()) return Err(w, "must be an object");
      ZV_RETURN_IF_ERROR(Keys(a, w,
                              {"families_per_second", "executions_per_second", "worker_time_us",
                               "active_for", "cached_for", "text"}));
      AdhocDef& d = x.adhoc;
      ZV_ASSIGN_OR_RETURN(d.families_per_second, Num(a, "families_per_second", w, 0));
      ZV_ASSIGN_OR_RETURN(d.executions_per_second,
                          Num(a, "executions_per_second", w, d.executions_per_second));
      ZV_ASSIGN_OR_RETURN(d.worker_time_us, Num(a, "worker_time_us", w, d.worker_time_us));
      ZV_ASSIGN_OR_RETURN(d.active_for, Num(a, "active_for", w, d.active_for));
      ZV_ASSIGN_OR_RETURN(d.cached_for, Num(a, "cached_for", w, d.cached_for));
      ZV_ASSIGN_OR_RETURN(d.text, Str(a, "text", w, d.text));
      // About (active_for + cached_for) * families_per_second families are in the cache at once,
      // capped at a million. For example, 10 per second with 60 s active and 600 s cached keeps
      // 6600.
      if (d.families_per_second < 0 || d.families_per_second > 10000 ||
          d.executions_per_second <= 0 || d.worker_time_us < 0 || d.active_for < 0 ||
          d.cached_for < 0 || (d.active_for + d.cached_for) * d.families_per_second > 1e6) {
        return Err(w, "rates and times must be positive, with at most a million families cached");
      }
      // AdhocText puts each family's own letters in place of {family}; without it every family
      // would share one text and one query_hash.
      if (d.text.find("{family}") == std::string::npos) {
        return Err(w + ".text", "needs {family}, so that the families differ");
      }
    }
    return Status::Ok();
  }

  Status ParseProcesslist(const json& v, ProcesslistDef& p) {
    const std::string where = "processlist";
    if (!v.is_object()) return Err(where, "must be an object");
    ZV_RETURN_IF_ERROR(Keys(v, where,
                            {"requests", "texts", "logins", "programs", "addresses", "databases",
                             "statuses", "include_self", "seed", "long_running", "null_texts",
                             "long_text_bytes", "plan_bytes", "null_plans", "missing_plans"}));
    ZV_ASSIGN_OR_RETURN(double n, Num(v, "requests", where, 0));
    // Truncated to a whole count after the range check.
    if (n < 0 || n > 10000) return Err(where + ".requests", "must be between 0 and 10000");
    p.requests = static_cast<int>(n);
    ZV_ASSIGN_OR_RETURN(p.texts, Strings(v, "texts", where));
    ZV_ASSIGN_OR_RETURN(p.logins, Strings(v, "logins", where));
    ZV_ASSIGN_OR_RETURN(p.programs, Strings(v, "programs", where));
    ZV_ASSIGN_OR_RETURN(p.databases, Strings(v, "databases", where));
    ZV_ASSIGN_OR_RETURN(p.statuses, Strings(v, "statuses", where));
    if (auto it = v.find("addresses"); it != v.end()) {
      if (!it->is_array()) return Err(where + ".addresses", "must be an array");
      for (const auto& e : *it) {
        if (e.is_null()) {
          // A null entry is stored as an empty optional, which Processlist turns into a NULL
          // client address.
          p.addresses.emplace_back();
        } else if (e.is_string()) {
          p.addresses.emplace_back(e.get<std::string>());
        } else {
          return Err(where + ".addresses", "holds strings or nulls");
        }
      }
    }
    ZV_ASSIGN_OR_RETURN(p.include_self, Bool(v, "include_self", where, true));
    ZV_ASSIGN_OR_RETURN(double seed, Num(v, "seed", where, 0));
    if (seed < 0) return Err(where + ".seed", "cannot be negative");
    // Truncated, so a fractional seed acts as its integer part.
    p.seed = static_cast<uint64_t>(seed);
    // These four are probabilities in [0, 1], each compared with a Unit draw in Processlist or in
    // the query-plan generator.
    for (auto [key, out] :
         {std::pair{"long_running", &p.long_running}, std::pair{"null_texts", &p.null_texts},
          std::pair{"null_plans", &p.null_plans}, std::pair{"missing_plans", &p.missing_plans}}) {
      ZV_ASSIGN_OR_RETURN(*out, Num(v, key, where, 0));
      if (*out < 0 || *out > 1) return Err(where + "." + key, "must be between 0 and 1");
    }
    ZV_ASSIGN_OR_RETURN(double long_text, Num(v, "long_text_bytes", where, 0));
    ZV_ASSIGN_OR_RETURN(double plan_bytes, Num(v, "plan_bytes", where, 0));
    if (long_text < 0 || long_text > 64e6 || plan_bytes < 0 || plan_bytes > 64e6) {
      return Err(where, "long_text_bytes and plan_bytes must be between 0 and 64000000");
    }
    p.long_text_bytes = static_cast<int64_t>(long_text);
    p.plan_bytes = static_cast<int64_t>(plan_bytes);
    // Every simulated request picks one of the texts, so requests cannot be built without them.
    if (p.requests > 0 && p.texts.empty()) return Err(where, "requests need texts");
    return Status::Ok();
  }

  // The seed is a hash of the cell's path, such as "statements[0] (x).rows[1][2]". Gauges in
  // different cells therefore move independently, yet the same scenario always moves the same way.
  // A non-object is a literal coerced to the column type now, so type errors show at load time. An
  // object is a moving value with exactly one key.
  Result<CellDef> ParseCell(const json& v, const std::string& where, const SqlType& type) {
    CellDef c;
    c.seed = Fnv1a(where);
    if (!v.is_object()) {
      ZV_ASSIGN_OR_RETURN(c.literal, Literal(v, where));
      auto coerced = CoerceValue(c.literal, type);
      if (!coerced) return Err(where, coerced.error().message());
      c.literal = std::move(*coerced);
      return c;
    }
    if (v.size() != 1) return Err(where, "a moving value is an object with one key");
    const std::string key = v.begin().key();
    const json& arg = v.begin().value();
    if (!arg.is_object()) return Err(where + "." + key, "must be an object");
    std::string w = where + "." + key;
    // EvalCell computes a counter as start + rate * seconds since its origin + step * executions.
    if (key == "counter") {
      ZV_RETURN_IF_ERROR(Keys(arg, w, {"start", "rate", "step"}));
      c.kind = CellDef::Kind::kCounter;
      ZV_ASSIGN_OR_RETURN(c.start, Num(arg, "start", w, 0));
      ZV_ASSIGN_OR_RETURN(c.rate, Num(arg, "rate", w, 0));
      ZV_ASSIGN_OR_RETURN(c.step, Num(arg, "step", w, 0));
    } else if (key == "gauge") {
      ZV_RETURN_IF_ERROR(Keys(arg, w, {"min", "max", "period"}));
      c.kind = CellDef::Kind::kGauge;
      ZV_ASSIGN_OR_RETURN(c.min, Num(arg, "min", w, 0));
      ZV_ASSIGN_OR_RETURN(c.max, Num(arg, "max", w, 0));
      // period is in seconds of engine time; the gauge is smooth noise between min and max with
      // one new point per period.
      ZV_ASSIGN_OR_RETURN(c.period, Num(arg, "period", w, 60));
      if (c.max < c.min || c.period <= 0) return Err(w, "needs min <= max and period > 0");
    } else if (key == "change") {
      // A value that changes once: "from" until "at" seconds after the
      // simulator started, "to" from then on.
      ZV_RETURN_IF_ERROR(Keys(arg, w, {"from", "to", "at"}));
      if (!arg.contains("from") || !arg.contains("to")) return Err(w, "needs from and to");
      c.kind = CellDef::Kind::kChange;
      ZV_ASSIGN_OR_RETURN(c.at, Num(arg, "at", w, 0));
      // from and to are literals coerced like plain cells. The kind check below is skipped for
      // them, because their values already fit the column.
      for (auto [k, out] : {std::pair{"from", &c.literal}, std::pair{"to", &c.after}}) {
        ZV_ASSIGN_OR_RETURN(Value lit, Literal(arg[k], w + "." + k));
        auto coerced = CoerceValue(lit, type);
        if (!coerced) return Err(w + "." + k, coerced.error().message());
        *out = std::move(*coerced);
      }
      return c;
    } else if (key == "now" || key == "start_time" || key == "ms_ticks" || key == "start_ticks") {
      ZV_RETURN_IF_ERROR(Keys(arg, w, {"offset"}));
      ZV_ASSIGN_OR_RETURN(c.offset, Num(arg, "offset", w, 0));
      c.kind = key == "now"          ? CellDef::Kind::kNow
               : key == "start_time" ? CellDef::Kind::kStartTime
               : key == "ms_ticks"   ? CellDef::Kind::kMsTicks
                                     : CellDef::Kind::kStartTicks;
    } else {
      return Err(where, fmt::format("unknown moving value {}", Quote(key)));
    }
    // now and start_time need a datetime, datetime2 or sql_variant column. The number-producing
    // kinds (counter, gauge, the tick counts) fit any column except varbinary and the two datetime
    // types.
    bool time_cell = c.kind == CellDef::Kind::kNow || c.kind == CellDef::Kind::kStartTime;
    bool time_col = type.kind == TypeKind::kDateTime || type.kind == TypeKind::kDateTime2 ||
                    type.kind == TypeKind::kSqlVariant;
    bool numeric_col = type.kind != TypeKind::kVarBinary && type.kind != TypeKind::kDateTime &&
                       type.kind != TypeKind::kDateTime2;
    if (time_cell ? !time_col : !numeric_col) {
      return Err(where, fmt::format("{} does not fit a {} column", key, FormatSqlType(type)));
    }
    return c;
  }

  // A column is either [name, type] or an object with an optional nullable flag. The type text
  // goes through ParseSqlType. The column count is checked only after every column has parsed.
  Result<std::vector<Column>> ParseColumns(const json& v, const std::string& where) {
    ZV_RETURN_IF_ERROR(Array(v, where));
    std::vector<Column> cols;
    for (size_t i = 0; i < v.size(); ++i) {
      std::string w = fmt::format("{}[{}]", where, i);
      const json& c = v[i];
      Column col;
      std::string type;
      if (c.is_array() && c.size() == 2 && c[0].is_string() && c[1].is_string()) {
        col.name = c[0].get<std::string>();
        type = c[1].get<std::string>();
      } else if (c.is_object()) {
        ZV_RETURN_IF_ERROR(Keys(c, w, {"name", "type", "nullable"}));
        ZV_ASSIGN_OR_RETURN(col.name, Str(c, "name", w));
        ZV_ASSIGN_OR_RETURN(type, Str(c, "type", w));
        ZV_ASSIGN_OR_RETURN(col.nullable, Bool(c, "nullable", w, true));
      } else {
        return Err(w, "a column is [name, type] or {\"name\": ..., \"type\": ...}");
      }
      auto t = ParseSqlType(type);
      if (!t) return Err(w, t.error().message());
      col.type = *t;
      cols.push_back(std::move(col));
    }
    if (cols.size() > 4096) return Err(where, "too many columns");
    return cols;
  }

  Status ParseStatement(const json& v, size_t index, StatementDef& s) {
    std::string where = fmt::format("statements[{}]", index);
    if (!v.is_object()) return Err(where, "must be an object");
    ZV_RETURN_IF_ERROR(
        Keys(v, where,
             {"name", "text", "pattern", "generator", "columns", "rows", "with_database",
              "no_results", "error", "comment", "requires_view_server_state", "object_prefix"}));
    // The name, "statement N" by default, is part of every error path from here on.
    ZV_ASSIGN_OR_RETURN(s.name, Str(v, "name", where, fmt::format("statement {}", index)));
    where = fmt::format("statements[{}] ({})", index, s.name);
    ZV_ASSIGN_OR_RETURN(std::string text, Str(v, "text", where));
    ZV_ASSIGN_OR_RETURN(s.pattern, Str(v, "pattern", where));
    // Exactly one of text and pattern is required. A text is stored normalised, so it compares
    // equal to requests passed through NormalizeStatement in Execute.
    if (text.empty() == s.pattern.empty()) return Err(where, "needs either a text or a pattern");
    if (!text.empty()) s.text = NormalizeStatement(text);
    if (!s.pattern.empty()) {
      // Execute uses FullMatch on the normalised text, so a pattern must cover the whole
      // statement. dot_nl lets . match across the lines of multi-line statements.
      RE2::Options opts;
      opts.set_log_errors(false);
      opts.set_dot_nl(true);
      auto re = std::make_shared<RE2>(s.pattern, opts);
      if (!re->ok()) return Err(where + ".pattern", re->error());
      s.regex = std::move(re);
    }
    ZV_ASSIGN_OR_RETURN(std::string gen, Str(v, "generator", where, "rows"));
    static const std::pair<const char*, Generator> kGenerators[] = {
        {"rows", Generator::kRows},
        {"server_properties", Generator::kServerProperties},
        {"plan_cache", Generator::kPlanCache},
        {"plan_cache_max", Generator::kPlanCacheMax},
        {"sql_text", Generator::kSqlText},
        {"query_plan", Generator::kQueryPlan},
        {"processlist", Generator::kProcesslist},
        {"performance_counters", Generator::kPerformanceCounters}};
    bool found = false;
    for (auto [n, g] : kGenerators) {
      if (gen == n) {
        s.generator = g;
        found = true;
      }
    }
    if (!found) return Err(where + ".generator", fmt::format("unknown generator {}", Quote(gen)));
    ZV_ASSIGN_OR_RETURN(s.with_database, Bool(v, "with_database", where, false));
    ZV_ASSIGN_OR_RETURN(s.no_results, Bool(v, "no_results", where, false));
    ZV_ASSIGN_OR_RETURN(s.requires_view_server_state,
                        Bool(v, "requires_view_server_state", where, false));
    ZV_ASSIGN_OR_RETURN(s.object_prefix, Str(v, "object_prefix", where, s.object_prefix));
    if (auto it = v.find("error"); it != v.end()) {
      ServerMessage m;
      ZV_RETURN_IF_ERROR(ParseMessage(*it, where + ".error", m));
      s.error = m;
    }
    // Other generators build fixed columns, or none here, and make their own rows. Columns and
    // rows given in the scenario would be ignored, so they are refused.
    if (s.generator != Generator::kRows) {
      if (v.contains("columns") || v.contains("rows")) {
        return Err(where, "a generator makes its own columns and rows");
      }
      s.columns = GeneratorColumns(s.generator, s.with_database);
      return Status::Ok();
    }
    if (auto it = v.find("columns"); it != v.end()) {
      ZV_ASSIGN_OR_RETURN(s.columns, ParseColumns(*it, where + ".columns"));
    }
    if (auto it = v.find("rows"); it != v.end()) {
      ZV_RETURN_IF_ERROR(Array(*it, where + ".rows"));
      for (size_t r = 0; r < it->size(); ++r) {
        std::string rw = fmt::format("{}.rows[{}]", where, r);
        const json& row = (*it)[r];
        // A row needs exactly one value per column, and each cell is parsed against its own
        // column's type.
        if (!row.is_array() || row.size() != s.columns.size()) {
          return Err(rw, fmt::format("must be an array of {} values", s.columns.size()));
        }
        std::vector<CellDef> cells;
        for (size_t c = 0; c < row.size(); ++c) {
          auto cell = ParseCell(row[c], fmt::format("{}[{}]", rw, c), s.columns[c].type);
          if (!cell) return cell.error();
          cells.push_back(std::move(*cell));
        }
        s.rows.push_back(std::move(cells));
      }
    }
    // A rows statement with no columns must be declared to return nothing or to fail.
    if (s.columns.empty() && !s.no_results && !s.error) {
      return Err(where, "needs columns (or no_results, or an error)");
    }
    return Status::Ok();
  }

  Status ParseMessage(const json& v, const std::string& where, ServerMessage& m) {
    if (!v.is_object()) return Err(where, "must be an object");
    ZV_RETURN_IF_ERROR(Keys(v, where, {"number", "message", "severity", "state"}));
    // Missing fields default to error 50000, severity 16, state 1. Fractions are truncated on
    // assignment, so a severity of 16.7 becomes 16.
    ZV_ASSIGN_OR_RETURN(double number, Num(v, "number", where, 50000));
    ZV_ASSIGN_OR_RETURN(m.text, Str(v, "message", where, "simulated error"));
    ZV_ASSIGN_OR_RETURN(double severity, Num(v, "severity", where, 16));
    ZV_ASSIGN_OR_RETURN(double state, Num(v, "state", where, 1));
    if (number < 1 || number > 2147483647 || severity < 0 || severity > 25 || state < 0 ||
        state > 255) {
      return Err(where, "number, severity (0..25) or state (0..255) out of range");
    }
    m.number = static_cast<int32_t>(number);
    m.severity = static_cast<uint8_t>(severity);
    m.state = static_cast<uint8_t>(state);
    return Status::Ok();
  }

  // Per-statement kinds (error, slow, reset) need a statement name or "*". Server-wide kinds
  // (refuse, closed, restart) must not have one. drop may be either: with a statement it fails
  // that statement's execution, without one it cuts connections through DroppedSince.
  Status ParseFault(const json& v, const std::string& where, FaultDef& f) {
    if (!v.is_object()) return Err(where, "must be an object");
    ZV_RETURN_IF_ERROR(Keys(v, where,
                            {"kind", "statement", "at", "until", "duration", "every", "delay",
                             "down_for", "number", "message", "severity", "state", "comment"}));
    ZV_ASSIGN_OR_RETURN(std::string kind, Str(v, "kind", where));
    static const std::pair<const char*, FaultDef::Kind> kKinds[] = {
        {"error", FaultDef::Kind::kError},   {"slow", FaultDef::Kind::kSlow},
        {"drop", FaultDef::Kind::kDrop},     {"refuse", FaultDef::Kind::kRefuse},
        {"closed", FaultDef::Kind::kClosed}, {"restart", FaultDef::Kind::kRestart},
        {"reset", FaultDef::Kind::kReset}};
    bool found = false;
    for (auto [n, k] : kKinds) {
      if (kind == n) {
        f.kind = k;
        found = true;
      }
    }
    if (!found) {
      return Err(where + ".kind", "must be error, slow, drop, refuse, closed, restart or reset");
    }
    ZV_ASSIGN_OR_RETURN(f.statement, Str(v, "statement", where));
    ZV_ASSIGN_OR_RETURN(f.at, Num(v, "at", where, 0));
    // A negative until or duration means no end. every 0 means the fault does not repeat.
    ZV_ASSIGN_OR_RETURN(f.until, Num(v, "until", where, -1));
    ZV_ASSIGN_OR_RETURN(f.duration, Num(v, "duration", where, -1));
    ZV_ASSIGN_OR_RETURN(f.every, Num(v, "every", where, 0));
    ZV_ASSIGN_OR_RETURN(f.delay, Num(v, "delay", where, 0));
    ZV_ASSIGN_OR_RETURN(f.down_for, Num(v, "down_for", where, 0));
    if (f.at < 0 || f.every < 0 || f.delay < 0 || f.down_for < 0 ||
        (f.until >= 0 && f.until < f.at)) {
      return Err(where, "times cannot be negative, and until cannot come before at");
    }
    if ((f.kind == FaultDef::Kind::kError || f.kind == FaultDef::Kind::kSlow ||
         f.kind == FaultDef::Kind::kReset) &&
        f.statement.empty()) {
      return Err(where, "needs a statement (a name, or \"*\" for all)");
    }
    if ((f.kind == FaultDef::Kind::kRefuse || f.kind == FaultDef::Kind::kClosed ||
         f.kind == FaultDef::Kind::kRestart) &&
        !f.statement.empty()) {
      return Err(where, "refuse, closed and restart apply to the whole server, not to a statement");
    }
    if (f.kind == FaultDef::Kind::kSlow && f.delay <= 0) return Err(where, "needs a delay");
    if (f.kind == FaultDef::Kind::kError) {
      // The message fields sit on the fault object itself. They are copied into a separate object
      // so that ParseMessage applies its defaults and ranges without the other fault keys.
      json msg = json::object();
      for (const char* k : {"number", "message", "severity", "state"}) {
        if (v.contains(k)) msg[k] = v[k];
      }
      ZV_RETURN_IF_ERROR(ParseMessage(msg, where, f.error));
    }
    return Status::Ok();
  }
};

// ---------------------------------------------------------------------------
// Fault timelines.

// Whether a windowed fault is active at t (seconds since the engine started).
bool Active(const FaultDef& f, double t) {
  // With at 10, every 60 and duration 5, the fault is active during 10..15, 70..75 and so on.
  // Without a duration it stays active for the whole period once started. Without every it lasts
  // duration seconds from at, or forever. until cuts all of these off.
  if (t < f.at) return false;
  if (f.until >= 0 && t >= f.until) return false;
  if (f.every > 0) {
    double len = f.duration >= 0 ? f.duration : f.every;
    return std::fmod(t - f.at, f.every) < len;
  }
  if (f.duration >= 0) return t < f.at + f.duration;
  return true;
}

// The latest instant of an event fault at or before t, if any.
std::optional<double> LastEvent(const FaultDef& f, double t) {
  // With at 10, every 60 and t 130, events fall at 10, 70 and 130, so the result is 130. If until
  // is 100, floor(90/60) gives 70. If until is 70, 70 is not before until, so the step back gives
  // 10. A single event at or after until gives none.
  if (t < f.at) return std::nullopt;
  double e = f.at;
  if (f.every > 0) e = f.at + std::floor((t - f.at) / f.every) * f.every;
  if (f.until >= 0 && e >= f.until) {
    if (f.every <= 0) return std::nullopt;
    e = f.at + std::floor((f.until - f.at) / f.every) * f.every;
    if (e >= f.until) e -= f.every;
    if (e < f.at) return std::nullopt;
  }
  return e;
}

// Gives a hashed value in [0, 1) at each whole x and blends neighbours along a cosine curve. The
// output is continuous, stays in [0, 1), and repeats for the same seed and x. At x = 3.5 the
// weight is 0.5, the mean of the values at 3 and 4.
double SmoothNoise(uint64_t seed, double x) {
  double i = std::floor(x);
  double f = x - i;
  auto at = [&](double k) {
    return Unit(SplitMix(seed ^ static_cast<uint64_t>(static_cast<int64_t>(k))));
  };
  double a = at(i), b = at(i + 1);
  double w = (1 - std::cos(f * std::numbers::pi)) / 2;
  return a * (1 - w) + b * w;
}

}  // namespace

// ---------------------------------------------------------------------------

Result<Scenario> ParseScenario(std::string_view json_text) {
  // Comments in the JSON are allowed. A parse failure comes back as a discarded value rather than
  // an exception. JSON access exceptions thrown during Parse become errors below.
  json doc = json::parse(json_text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
  if (doc.is_discarded()) return Errorf("scenario: not valid JSON");
  try {
    return Parser().Parse(doc);
  } catch (const json::exception& e) {
    return Errorf("scenario: {}", e.what());
  }
}

Result<Scenario> LoadScenarioFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("cannot read scenario file {}", Quote(path));
  std::stringstream ss;
  ss << in.rdbuf();
  auto s = ParseScenario(ss.str());
  // Errors from parsing are wrapped with the file's path. A file that cannot be opened gets the
  // message above instead.
  if (!s) return s.error().Wrap(path);
  return s;
}

std::string NormalizeStatement(std::string_view text) {
  std::string_view s = Trim(text);
  if (s.starts_with("/*zvopts")) {
    size_t end = s.find("sampleexplain*/");
    if (end != std::string_view::npos && end <= 8 + 4) {
      s.remove_prefix(end + std::string_view("sampleexplain*/").size());
    }
  }
  s = Trim(s);
  std::string out(s);
  // @P followed by a digit becomes @p, so client parameter names @P1 and @p1 match one scenario
  // text. @P is left alone inside a longer name such as x@P1.
  for (size_t i = 0; i + 2 < out.size(); ++i) {
    if (out[i] == '@' && out[i + 1] == 'P' &&
        std::isdigit(static_cast<unsigned char>(out[i + 2])) &&
        (i == 0 || !IsIdentChar(out[i - 1]))) {
      out[i + 1] = 'p';
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Engine.

struct Engine::Context {
  // One clock reading per Execute, so every cell of one result sees the same instant.
  TimePoint now;
  // The engine start moved forward to the latest restart event.
  TimePoint server_start;
  double since_start = 0;  // seconds since the server (re)started
  // Host uptime in milliseconds at now: the scenario's uptime at start plus the engine's elapsed
  // time. Restarts do not reset it.
  double ms_ticks = 0;
  // The same uptime measure taken at the last server start.
  double start_ticks = 0;
  // Counters count from here: the server's (re)start or a later reset of
  // the statement; only the very first life starts from their start value.
  double counter_elapsed = 0;
  bool counter_from_start_value = true;
};

Engine::Engine(Scenario scenario, Clock& clock)
    : scenario_(std::move(scenario)), clock_(clock), started_(clock.Now()) {
  // Splits each plan-cache query into parts once. A query without statements is one part covering
  // the whole text, with end -1. Otherwise there is one part per statement, each with its offsets
  // and the query_hash of its own literal-free text.
  for (const PlanCacheQuery& q : scenario_.plan_cache) {
    std::vector<PlanPart> parts;
    if (q.statements.empty()) {
      parts.push_back(PlanPart{0, -1, QueryHash(StripLiterals(q.text))});
    }
    size_t from = 0;
    for (const std::string& st : q.statements) {
      size_t at = q.text.find(st, from);
      if (at == std::string::npos) break;  // the parser made sure it is there
      from = at + st.size();
      // The server counts offsets in bytes of UTF-16 text.
      parts.push_back(PlanPart{static_cast<int64_t>(2 * at), static_cast<int64_t>(2 * from),
                               QueryHash(StripLiterals(st))});
    }
    plan_parts_.push_back(std::move(parts));
  }
  // One PlanSeen slot per plan-cache query, with the same index as plan_parts_.
  plan_seen_.resize(scenario_.plan_cache.size());
}

// Adds utc_offset plus every clock step whose "at" has passed by t. For example, offset 3600 with
// a step {at: 60, by: -30} gives t + 3600 before 60 s and t + 3570 from then on.
TimePoint Engine::ServerLocal(TimePoint t) const {
  double shift = scenario_.server.utc_offset;
  const double at = Elapsed(t);
  for (const ClockStep& step : scenario_.server.clock_steps) {
    if (step.at <= at) shift += step.by;
  }
  return AddSeconds(t, shift);
}

double Engine::Elapsed(TimePoint now) const {
  return std::chrono::duration<double>(now - started_).count();
}

// The engine start plus the latest restart event so far, or the engine start if there is none.
// down_for does not move it.
TimePoint Engine::ServerStartTime() const {
  double t = Elapsed(clock_.Now());
  double last = 0;
  for (const FaultDef& f : scenario_.faults) {
    if (f.kind != FaultDef::Kind::kRestart) continue;
    if (auto e = LastEvent(f, t)) last = std::max(last, *e);
  }
  return AddSeconds(started_, last);
}

// A restart also refuses connections for down_for seconds after each of its events.
bool Engine::RefusingConnections() const {
  double t = Elapsed(clock_.Now());
  for (const FaultDef& f : scenario_.faults) {
    if (f.kind == FaultDef::Kind::kRefuse && Active(f, t)) return true;
    if (f.kind == FaultDef::Kind::kRestart) {
      if (auto e = LastEvent(f, t); e && t < *e + f.down_for) return true;
    }
  }
  return false;
}

bool Engine::ListenerClosed() const {
  double t = Elapsed(clock_.Now());
  for (const FaultDef& f : scenario_.faults) {
    if (f.kind == FaultDef::Kind::kClosed && Active(f, t)) return true;
  }
  return false;
}

// True when a restart or a statement-less drop event fell after since and by now, so a connection
// opened at since is treated as cut. An event exactly at since does not count.
bool Engine::DroppedSince(TimePoint since) const {
  double t = Elapsed(clock_.Now());
  double from = Elapsed(since);
  for (const FaultDef& f : scenario_.faults) {
    bool event = f.kind == FaultDef::Kind::kRestart ||
                 (f.kind == FaultDef::Kind::kDrop && f.statement.empty());
    if (!event) continue;
    if (auto e = LastEvent(f, t); e && *e > from) return true;
  }
  return false;
}

// Integrated logins are refused first. After that, the first login entry whose user is "*" or
// equal ignoring case decides, so entry order in the scenario matters. hang wins over fail, and
// fail over a password check.
LoginDecision Engine::Login(const Login7& l) const {
  LoginDecision d;
  auto reject = [&](ServerMessage m) {
    d.action = LoginDecision::Action::kReject;
    m.server_name = scenario_.server.name;
    m.proc_name = "";
    d.errors.push_back(std::move(m));
    return d;
  };
  auto failed = [&](std::string text) {
    if (text.empty()) text = fmt::format("Login failed for user '{}'.", l.user_name);
    return reject(ServerMessage{18456, 1, 14, std::move(text), "", "", 1});
  };
  if (l.integrated_security()) {
    return reject(ServerMessage{18452, 1, 14,
                                "Login failed. The login is from an untrusted domain and cannot "
                                "be used with Integrated authentication.",
                                "", "", 1});
  }
  const LoginDef* entry = nullptr;
  for (const LoginDef& s : scenario_.logins) {
    if (s.user == "*" || EqualFold(s.user, l.user_name)) {
      entry = &s;
      break;
    }
  }
  if (entry == nullptr) return failed("");
  if (entry->hang) {
    d.action = LoginDecision::Action::kHang;
    return d;
  }
  if (entry->fail) return failed(entry->message);
  if (entry->password && *entry->password != l.password) return failed("");
  // The client's database, else the entry's, else master. It must be one of the server's
  // databases, ignoring case.
  std::string db = !l.database.empty()        ? l.database
                   : !entry->database.empty() ? entry->database
                                              : "master";
  bool known = std::any_of(scenario_.server.databases.begin(), scenario_.server.databases.end(),
                           [&](const std::string& n) { return EqualFold(n, db); });
  if (!known) {
    // Adds error 4060 to d, then failed adds the usual 18456, so the client gets both. The value
    // reject returns is not needed here.
    reject(ServerMessage{4060, 1, 11,
                         fmt::format("Cannot open database \"{}\" requested by the login. The "
                                     "login failed.",
                                     db),
                         "", "", 1});
    return failed("");
  }
  d.database = db;
  return d;
}

// A counter with start 100, rate 2 and step 1, after 10 s and 3 executions, gives 100 + 20 + 3 =
// 123. After a restart or reset the start value is left out, giving 23. change and gauge use time
// since the engine started, not since a restart. The tick kinds add offset seconds as
// milliseconds.
Value Engine::EvalCell(const CellDef& c, const Context& ctx, int64_t executions) const {
  switch (c.kind) {
    case CellDef::Kind::kLiteral:
      return c.literal;
    case CellDef::Kind::kCounter:
      return Value((ctx.counter_from_start_value ? c.start : 0) + c.rate * ctx.counter_elapsed +
                   c.step * static_cast<double>(executions));
    case CellDef::Kind::kChange:
      return Elapsed(ctx.now) < c.at ? c.literal : c.after;
    case CellDef::Kind::kGauge: {
      double x = Elapsed(ctx.now) / c.period;
      return Value(c.min + (c.max - c.min) * SmoothNoise(c.seed, x));
    }
    case CellDef::Kind::kNow:
      return Value(ToDateTime(AddSeconds(ServerLocal(ctx.now), c.offset)));
    case CellDef::Kind::kStartTime:
      return Value(ToDateTime(AddSeconds(ServerLocal(ctx.server_start), c.offset)));
    case CellDef::Kind::kMsTicks:
      return Value(static_cast<int64_t>(ctx.ms_ticks + c.offset * 1000));
    case CellDef::Kind::kStartTicks:
      return Value(static_cast<int64_t>(ctx.start_ticks + c.offset * 1000));
  }
  return Value();
}

namespace {

// A plan's current compilation: when it was cached (seconds after the
// server start), how long ago, and which compilation it is; none while the
// plan is out of the cache.
struct PlanLife {
  double created = 0;
  double age = 0;
  int64_t cycle = 0;
};

// With appears_after 30, evict_every 100 and evicted_for 20, at 175 s: total 145, cycle 1, age 45,
// cached because 45 < 80, created at 130. At 215 s the age is 85, which is not below 80, so the
// plan is out of the cache. Without recompile or evict, cycle stays 0 and age is the time since
// the plan appeared.
std::optional<PlanLife> LifeOf(const PlanCacheQuery& q, double since_start) {
  const double total = since_start - q.appears_after;
  if (total < 0) return std::nullopt;
  const double every = q.recompile_every > 0 ? q.recompile_every : q.evict_every;
  PlanLife l;
  if (every > 0) l.cycle = static_cast<int64_t>(std::floor(total / every));
  l.age = total - static_cast<double>(l.cycle) * every;
  if (q.evict_every > 0 && l.age >= q.evict_every - q.evicted_for) return std::nullopt;
  l.created = q.appears_after + static_cast<double>(l.cycle) * every;
  return l;
}

// Ad-hoc family handles carry the family number, so their texts can be
// found again.
constexpr uint8_t kAdhocTag[] = {0x02, 0x00, 0x00, 0x00, 'A', 'D'};

// The tag, then the family as 8 big-endian bytes, then zeros up to 20 bytes, the length of a
// SqlHandle. AdhocFamily reads the family back from bytes 6 to 13.
Bytes AdhocHandle(int64_t family) {
  Bytes b(std::begin(kAdhocTag), std::end(kAdhocTag));
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(family >> (8 * i)));
  b.resize(20, 0);
  return b;
}

std::optional<int64_t> AdhocFamily(const Bytes& h) {
  // Any other length or prefix is not an ad-hoc handle.
  if (h.size() != 20 || !std::equal(std::begin(kAdhocTag), std::end(kAdhocTag), h.begin())) {
    return std::nullopt;
  }
  int64_t f = 0;
  for (size_t i = 6; i < 14; ++i) f = (f << 8) | h[i];
  return f;
}

// The family number in letters (a, b, ..., z, ba, bb, ...): digests put ?
// for the digits of a name, and every family must have a digest of its own.
std::string FamilyLetters(int64_t family) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('a' + family % 26));
    family /= 26;
  } while (family > 0);
  return s;
}

std::string AdhocText(const AdhocDef& a, int64_t family) {
  std::string t = a.text;
  const std::string n = FamilyLetters(family);
  // Replaces every {family}, resuming after the inserted letters so they are never scanned again.
  for (size_t at = t.find("{family}"); at != std::string::npos; at = t.find("{family}", at)) {
    t.replace(at, 8, n);
    at += n.size();
  }
  return t;
}

// The range of ad-hoc families cached at `since_start`.
std::pair<int64_t, int64_t> AdhocCached(const AdhocDef& a, double since_start) {
  if (a.families_per_second <= 0) return {0, -1};
  const double n = a.families_per_second;
  auto lo = static_cast<int64_t>(std::ceil((since_start - a.active_for - a.cached_for) * n));
  auto hi = static_cast<int64_t>(std::floor(since_start * n));
  return {std::max<int64_t>(lo, 0), hi};
}

}  // namespace

// Rows for each cached plan part, ad-hoc family, own executed statement (when enabled) and invalid
// row, in server-local time. An optional datetime first parameter keeps only rows whose last
// execution, rounded like a datetime column, is later than it. poll counts this call toward
// executions_per_poll; describe-only calls and plan_cache_max pass false.
ResultSet Engine::PlanCacheRows(const ExecRequest& req, const Context& ctx, bool poll) const {
  ResultSet rs;
  rs.columns = GeneratorColumns(Generator::kPlanCache, false);
  const DateTime* since = nullptr;
  if (!req.params.empty()) since = std::get_if<DateTime>(&req.params[0]);
  const TimePoint start = ctx.server_start;
  auto emit = [&](const Bytes& handle, int64_t from, int64_t to, const Bytes& hash,
                  TimePoint created, TimePoint last, int64_t count, int64_t time) {
    DateTime created_dt = RoundToDatetime(ToDateTime(ServerLocal(created)));
    DateTime last_dt = RoundToDatetime(ToDateTime(ServerLocal(last)));
    if (since != nullptr && !(last_dt > *since)) return;
    rs.rows.push_back({handle, from, to, hash, created_dt, last_dt, count, time});
  };

  std::vector<int64_t> polls_before(scenario_.plan_cache.size());
  {
    // plan_seen_ remembers which compilation of each query was last read and how many polls came
    // before its first read. A new server start or cycle resets that count. If poll is set, this
    // call is not counted as before: a first read in poll 5 stores 4, so this very read already
    // shows one poll's executions.
    std::lock_guard<std::mutex> lk(mu_);
    if (poll) ++plan_polls_;
    for (size_t i = 0; i < scenario_.plan_cache.size(); ++i) {
      auto life = LifeOf(scenario_.plan_cache[i], ctx.since_start);
      if (!life) continue;
      PlanSeen& seen = plan_seen_[i];
      if (seen.server_start != start || seen.cycle != life->cycle) {
        // First read of this compilation: it ran in the current poll's
        // interval at most.
        seen = PlanSeen{start, life->cycle, std::max<int64_t>(0, plan_polls_ - (poll ? 1 : 0))};
      }
      polls_before[i] = seen.polls_before;
    }
  }
  for (size_t i = 0; i < scenario_.plan_cache.size(); ++i) {
    const PlanCacheQuery& q = scenario_.plan_cache[i];
    auto life = LifeOf(q, ctx.since_start);
    if (!life) continue;
    const TimePoint created = AddSeconds(start, life->created);
    // Executions are one at creation, plus whole executions by rate over the plan's age, plus
    // those added by polls. At 0.5 per second, age 9 s and no polls, that is 1 + 4 = 5, with the
    // last at created + 8 s.
    double by_rate = std::floor(q.executions_per_second * life->age);
    int64_t polls;
    {
      std::lock_guard<std::mutex> lk(mu_);
      polls = plan_polls_;
    }
    double by_poll =
        std::floor(q.executions_per_poll * static_cast<double>(polls - polls_before[i]));
    TimePoint last = created;
    double completed = 1 + by_rate + by_poll;
    if (by_poll > 0) {
      last = ctx.now;
    } else if (by_rate > 0) {
      last = AddSeconds(created, by_rate / q.executions_per_second);
    }
    // With execution_seconds 3, rate 0.5 and age 9, done is floor(0.5 * 6) = 3, so 4 have
    // completed. Before age 3 the row is not shown at all.
    if (q.execution_seconds > 0 && by_poll == 0) {
      // Executions still running have not added their counters yet.
      if (life->age < q.execution_seconds) continue;
      double done = q.executions_per_second > 0
                        ? std::floor(q.executions_per_second * (life->age - q.execution_seconds))
                        : 0;
      completed = 1 + std::min(by_rate, done);
    }
    const auto count = static_cast<int64_t>(completed);
    const auto time = static_cast<int64_t>(completed * q.worker_time_us);
    // All parts of one query share its sql_handle, times and counts; each part keeps its own
    // offsets and query_hash.
    const Bytes handle = SqlHandle(q.text);
    for (const PlanPart& part : plan_parts_[i]) {
      emit(handle, part.start, part.end, part.query_hash, created, last, count, time);
    }
  }

  const AdhocDef& a = scenario_.plan_cache_extras.adhoc;
  auto [lo, hi] = AdhocCached(a, ctx.since_start);
  // A family runs for at most active_for seconds from when it appeared. Appearing 10 s ago at 2
  // per second gives 1 + 20 = 21 executions, the last at appearance + 10 s.
  for (int64_t f = lo; f <= hi; ++f) {
    const double appeared = static_cast<double>(f) / a.families_per_second;
    const double ran = std::min(ctx.since_start - appeared, a.active_for);
    const double n = 1 + std::floor(a.executions_per_second * ran);
    emit(AdhocHandle(f), 0, -1, QueryHash(StripLiterals(AdhocText(a, f))),
         AddSeconds(start, appeared),
         AddSeconds(start, appeared + (n - 1) / a.executions_per_second), static_cast<int64_t>(n),
         static_cast<int64_t>(n * a.worker_time_us));
  }

  // Statements this engine answered since the current server start, at a fixed 50 microseconds of
  // worker time per execution.
  if (scenario_.plan_cache_extras.own_statements) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [name, e] : executions_) {
      if (e.n == 0 || e.since != start) continue;
      emit(SqlHandle(e.text), 0, -1, QueryHash(StripLiterals(e.text)), e.first, e.last, e.n,
           e.n * 50);
    }
  }

  // Inconsistent rows, one of three kinds in turn chosen by i % 3.
  for (int i = 0; i < scenario_.plan_cache_extras.invalid_rows; ++i) {
    const std::string key = fmt::format("invalid row {}", i);
    switch (i % 3) {
      case 0:  // cached after its last execution
        emit(SqlHandle(key), 0, -1, QueryHash(key), AddSeconds(ctx.now, 10), ctx.now, 5, 500);
        break;
      case 1:  // no executions
        emit(SqlHandle(key), 0, -1, QueryHash(key), start, ctx.now, 0, 500);
        break;
      default:  // no worker time
        emit(SqlHandle(key), 0, -1, QueryHash(key), start, ctx.now, 5, 0);
        break;
    }
  }
  return rs;
}

// Finds the text behind an sql_handle only while that plan or ad-hoc family is cached. An own
// statement is found whenever it has run at least once, whatever the server start.
std::optional<std::string> Engine::PlanText(const Bytes& handle, const Context& ctx) const {
  for (const PlanCacheQuery& q : scenario_.plan_cache) {
    if (SqlHandle(q.text) == handle && LifeOf(q, ctx.since_start)) return q.text;
  }
  if (auto f = AdhocFamily(handle)) {
    const AdhocDef& a = scenario_.plan_cache_extras.adhoc;
    auto [lo, hi] = AdhocCached(a, ctx.since_start);
    if (*f >= lo && *f <= hi) return AdhocText(a, *f);
    return std::nullopt;
  }
  if (scenario_.plan_cache_extras.own_statements) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [name, e] : executions_) {
      if (e.n > 0 && SqlHandle(e.text) == handle) return e.text;
    }
  }
  return std::nullopt;
}

// Rows for the caller's own request when include_self is set and, when whole_server, for
// p.requests simulated slots. Each slot hashes its index and the seed, and draws a new request at
// each period boundary: 2 to 6 s, or 60 to 599 s for long-running slots. Polls within one period
// see the same request with the same start time.
ResultSet Engine::Processlist(const StatementDef& s, const ExecRequest& req, const Context& ctx,
                              bool whole_server) const {
  ResultSet rs;
  rs.columns = GeneratorColumns(Generator::kProcesslist, s.with_database);
  const ProcesslistDef& p = scenario_.processlist;
  DateTime now = ToDateTime(ctx.now);
  auto row = [&](int64_t session, Value address, std::string login, std::string program,
                 std::string status, DateTime start, DateTime status_start, const std::string& text,
                 std::string db) {
    std::vector<Value> r = {now,
                            session,
                            std::move(address),
                            std::move(login),
                            std::move(program),
                            std::move(status),
                            start,
                            PlanHandle(text),
                            int64_t{0},
                            int64_t{-1},
                            status_start,
                            text};
    if (s.with_database) r.push_back(std::move(db));
    rs.rows.push_back(std::move(r));
  };
  if (p.include_self) {
    // The caller's own row uses the request's own text, so the processlist query itself shows up,
    // at a fixed loopback address.
    row(req.spid, std::string("127.0.0.1"), req.login, req.program, "running", now, now, req.text,
        req.database);
  }
  double t = Elapsed(ctx.now);
  // Without VIEW SERVER STATE a login sees its own session only.
  const int others = whole_server ? p.requests : 0;
  for (int i = 0; i < others; ++i) {
    // Each slot shows a new request every few seconds; a long-running one
    // stays for minutes.
    uint64_t slot = SplitMix(static_cast<uint64_t>(i) * 7919 + 17 + p.seed * 0x9E3779B97F4A7C15ULL);
    const bool long_running = Unit(SplitMix(slot + 11)) < p.long_running;
    double period = long_running ? 60 + static_cast<double>(slot % 540) : 2 + i % 5;
    auto bucket = static_cast<uint64_t>(std::floor(t / period));
    uint64_t h = SplitMix(slot ^ bucket);
    // Each field passes a different salt, so login, program and the others are chosen
    // independently from one bucket hash.
    auto pick = [&](const auto& list, int salt) -> size_t {
      return static_cast<size_t>(SplitMix(h + static_cast<uint64_t>(salt)) % list.size());
    };
    std::string text = p.texts[pick(p.texts, 1)];
    // The handle is taken before the text may be lengthened, so long variants share the plan of
    // their short text.
    Bytes handle = PlanHandle(text);
    // When long_text_bytes is set, about one request in ten gets the long text.
    if (p.long_text_bytes > 0 && SplitMix(h + 9) % 10 == 0) text = LongText(p, text);
    std::string login = p.logins.empty() ? "app" : p.logins[pick(p.logins, 2)];
    std::string program = p.programs.empty() ? "" : p.programs[pick(p.programs, 3)];
    Value address;
    if (!p.addresses.empty()) {
      const auto& a = p.addresses[pick(p.addresses, 4)];
      // A null address entry leaves the column NULL. Without any addresses every row gets one
      // fixed address.
      if (a) address = *a;
    } else {
      address = std::string("10.0.0.10");
    }
    std::string request_status = p.statuses.empty() ? "running" : p.statuses[pick(p.statuses, 5)];
    std::string db = p.databases.empty() ? "master" : p.databases[pick(p.databases, 6)];
    // Time since the period began plus up to half a second of fixed jitter, so the start time
    // stays put within one period.
    double age = std::fmod(t, period) + Unit(SplitMix(h + 7)) * 0.5;
    // A suspended request has been waiting behind another one for a while.
    if (request_status == "suspended") age += 30 * Unit(SplitMix(h + 8));
    DateTime start = ToDateTime(AddSeconds(ctx.now, -age));
    // The session of an active request is "running" (the request keeps its
    // own status), and for a running request the server reports the
    // request's start as the status start.
    Value text_value = text;
    int64_t start_offset = 0;
    if (Unit(SplitMix(h + 10)) < p.null_texts) {
      text_value = Value{};
    } else if (auto semi = text.find("; "); semi != std::string::npos) {
      // A batch of several statements: the request runs the second one.
      std::string slice = text.substr(semi + 2);
      start_offset = 2 * Utf16Units(std::string_view(text).substr(0, semi + 2));
      text_value = slice;
    }
    std::vector<Value> r = {now,
                            int64_t{60 + i},
                            std::move(address),
                            std::move(login),
                            std::move(program),
                            std::string("running"),
                            start,
                            std::move(handle),
                            start_offset,
                            int64_t{-1},
                            start,
                            std::move(text_value)};
    if (s.with_database) r.push_back(std::move(db));
    rs.rows.push_back(std::move(r));
  }
  return rs;
}

// Accepts SERVERPROPERTY selects joined by UNION ALL, each with an optional string literal before
// the property. The first select decides whether a name column exists and gives the column
// aliases; every other select must agree about the literal. Properties absent from the scenario
// give NULL.
Result<ResultSet> Engine::ServerProperties(std::string_view text) const {
  static const RE2 kSelect(R"((?is)\s*SELECT\s+(?:N?'([^']*)'(?:\s+AS\s+\[?(\w+)\]?)?\s*,\s*)?)"
                           R"(SERVERPROPERTY\s*\(\s*N?'([^']*)'\s*\)(?:\s+AS\s+\[?(\w+)\]?)?\s*)");
  static const RE2 kUnion(R"((?i)\s+UNION\s+ALL\s+)");
  std::string rest(text);
  std::vector<std::string> parts;
  {
    re2::StringPiece input(rest);
    re2::StringPiece match;
    size_t start = 0;
    while (kUnion.Match(input, start, input.size(), RE2::UNANCHORED, &match, 1)) {
      size_t at = static_cast<size_t>(match.data() - input.data());
      parts.emplace_back(input.substr(start, at - start));
      start = at + match.size();
    }
    parts.emplace_back(input.substr(start));
  }
  ResultSet rs;
  bool with_name = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    re2::StringPiece literal;
    std::string name_alias, property, value_alias;
    if (!RE2::FullMatch(parts[i], kSelect, &literal, &name_alias, &property, &value_alias)) {
      return Errorf("not a SERVERPROPERTY select");
    }
    // An unmatched optional group leaves the piece null, which tells "no literal" apart from an
    // empty literal ''.
    const bool has_literal = literal.data() != nullptr;
    if (i == 0) {
      with_name = has_literal;
      if (with_name) rs.columns.push_back(Col(name_alias, T(TypeKind::kVarChar, 128), false));
      rs.columns.push_back(Col(value_alias, T(TypeKind::kSqlVariant)));
    } else if (has_literal != with_name) {
      return Errorf("UNION of selects with different columns");
    }
    Value v;
    if (auto it = scenario_.properties.find(property); it != scenario_.properties.end()) {
      v = it->second;
    }
    std::vector<Value> row;
    if (with_name) row.emplace_back(std::string(literal));
    row.push_back(std::move(v));
    rs.rows.push_back(std::move(row));
  }
  return rs;
}

// Answers session chatter that no scenario needs to list: SET, transaction statements, USE,
// integer selects and a few system functions. All are compared in lower case with trailing
// semicolons removed. Returns nullopt when nothing matches, and also when a SERVERPROPERTY text
// does not parse.
std::optional<ExecResult> Engine::BuiltIn(const ExecRequest& req, std::string_view text) const {
  std::string lower = Lower(text);
  while (!lower.empty() && lower.back() == ';') lower.pop_back();
  ExecResult r;
  auto one = [&](std::string name, SqlType type, Value v) {
    ResultSet rs;
    rs.columns.push_back(Col(std::move(name), type));
    rs.rows.push_back({std::move(v)});
    r.results.push_back(std::move(rs));
    return r;
  };
  // These succeed with no result sets.
  if (lower.starts_with("set ") || lower == "begin transaction" || lower == "commit" ||
      lower == "commit transaction" || lower == "if @@trancount > 0 rollback") {
    return r;
  }
  if (lower.starts_with("use ")) {
    // The name comes from the original text, so the new database keeps its spelling. Brackets are
    // removed, and the name must be one of the server's databases, ignoring case.
    std::string db(Trim(std::string_view(text).substr(4)));
    if (db.size() >= 2 && db.front() == '[' && db.back() == ']') db = db.substr(1, db.size() - 2);
    bool known = std::any_of(scenario_.server.databases.begin(), scenario_.server.databases.end(),
                             [&](const std::string& n) { return EqualFold(n, db); });
    if (!known) {
      r.kind = ExecResult::Kind::kError;
      r.error = ServerMessage{911,
                              1,
                              16,
                              fmt::format("Database '{}' does not exist. Make sure that the name "
                                          "is entered correctly.",
                                          db),
                              "",
                              "",
                              1};
      return r;
    }
    r.new_database = db;
    return r;
  }
  int64_t n;
  // At most 18 digits keeps the value within int64. Values outside the int32 range are typed
  // bigint, as for select 3000000000.
  if (RE2::FullMatch(lower, R"(select\s+(-?\d{1,18}))", &n)) {
    bool fits =
        n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max();
    return one("", T(fits ? TypeKind::kInt : TypeKind::kBigInt), Value(n));
  }
  if (lower == "select @@version") {
    return one("", T(TypeKind::kNVarChar, 300),
               Value(fmt::format("Microsoft SQL Server ({}) - mssql-sim, a simulator for tests "
                                 "and demonstrations",
                                 scenario_.server.version)));
  }
  if (lower == "select getdate()" || lower == "select sysdatetime()") {
    const DateTime now = ToDateTime(ServerLocal(clock_.Now()));
    if (lower == "select getdate()") return one("", T(TypeKind::kDateTime), RoundToDatetime(now));
    return one("", T(TypeKind::kDateTime2), now);
  }
  if (lower == "select @@spid") return one("", T(TypeKind::kSmallInt), Value(int64_t{req.spid}));
  if (lower == "select @@servername") {
    return one("", T(TypeKind::kNVarChar, 128), Value(scenario_.server.name));
  }
  if (lower == "select db_name()") {
    return one("", T(TypeKind::kNVarChar, 128), Value(req.database));
  }
  if (lower.find("serverproperty") != std::string::npos) {
    auto rs = ServerProperties(text);
    if (rs) {
      r.results.push_back(std::move(*rs));
      return r;
    }
  }
  return std::nullopt;
}

Result<ResultSet> Engine::RunGenerator(const StatementDef& s, const ExecRequest& req,
                                       const Context& ctx, int64_t executions) {
  switch (s.generator) {
    // Each cell is evaluated for this call and coerced again, because moving values produce
    // doubles and datetimes rather than the column type.
    case Generator::kRows: {
      ResultSet rs;
      rs.columns = s.columns;
      for (const auto& cells : s.rows) {
        std::vector<Value> row;
        for (size_t i = 0; i < cells.size(); ++i) {
          auto v = CoerceValue(EvalCell(cells[i], ctx, executions), s.columns[i].type);
          if (!v) return v.error();
          row.push_back(std::move(*v));
        }
        rs.rows.push_back(std::move(row));
      }
      return rs;
    }
    case Generator::kServerProperties:
      return ServerProperties(NormalizeStatement(req.text));
    case Generator::kPlanCache:
      return PlanCacheRows(req, ctx, !req.describe_only);
    case Generator::kPlanCacheMax: {
      // Reads every plan row without counting a poll and ignores the parameter. It returns the
      // latest last_execution_time (column 5), or the current server-local time when nothing is
      // cached.
      ExecRequest all = req;
      all.params.clear();
      ResultSet rows = PlanCacheRows(all, ctx, false);
      DateTime latest = RoundToDatetime(ToDateTime(ServerLocal(ctx.now)));
      if (!rows.rows.empty()) {
        latest = std::get<DateTime>(rows.rows[0][5]);
        for (const auto& r : rows.rows) latest = std::max(latest, std::get<DateTime>(r[5]));
      }
      ResultSet rs;
      rs.columns = s.columns;
      rs.rows.push_back({latest});
      return rs;
    }
    case Generator::kSqlText: {
      ResultSet rs;
      rs.columns = s.columns;
      // A missing first parameter, or one that is not binary, gives an empty result.
      const Bytes* handle = req.params.empty() ? nullptr : std::get_if<Bytes>(&req.params[0]);
      if (handle == nullptr) return rs;
      // A plan that left the cache has no text any more.
      if (auto text = PlanText(*handle, ctx)) rs.rows.push_back({std::move(*text)});
      return rs;
    }
    case Generator::kQueryPlan: {
      ResultSet rs;
      rs.columns = s.columns;
      const Bytes* handle = req.params.empty() ? nullptr : std::get_if<Bytes>(&req.params[0]);
      if (handle == nullptr) return rs;
      // Looks the handle up among processlist texts and plan-cache texts by PlanHandle. The draws
      // below use the text, the seed and the whole second, so every fetch within one second gets
      // the same answer.
      std::vector<std::string> texts = scenario_.processlist.texts;
      for (const auto& q : scenario_.plan_cache) texts.push_back(q.text);
      const ProcesslistDef& pl = scenario_.processlist;
      for (const std::string& text : texts) {
        if (PlanHandle(text) != *handle) continue;
        // Plans leave the cache at any time, also between the processlist and
        // the fetch; some cannot be shown (NULL).
        uint64_t h =
            SplitMix(Fnv1a(text) ^ pl.seed ^ static_cast<uint64_t>(std::floor(Elapsed(ctx.now))));
        if (Unit(h) < pl.missing_plans) break;
        if (Unit(SplitMix(h + 1)) < pl.null_plans) {
          rs.rows.push_back({Value{}});
          break;
        }
        std::string params;
        // Lists each distinct @Pn once, with a fixed compiled value that contains a double quote,
        // a backslash and a newline, so it relies on the escaping.
        for (size_t at = text.find("@P"); at != std::string::npos; at = text.find("@P", at + 2)) {
          size_t end = at + 2;
          while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0)
            ++end;
          if (end == at + 2 || params.find(text.substr(at, end - at) + "\"") != std::string::npos) {
            continue;
          }
          params += fmt::format(R"(<ColumnReference Column="{}" ParameterCompiledValue="{}"/>)",
                                text.substr(at, end - at), XmlEscape("N'a\"b\\c\n'"));
        }
        std::string ops;
        // Adds filler operators until their total is within 900 bytes of plan_bytes, so plan_bytes
        // roughly sets the size of the plan XML.
        for (int node = 1; static_cast<int64_t>(ops.size()) + 900 < pl.plan_bytes; ++node) {
          ops +=
              fmt::format(R"(<RelOp NodeId="{}" PhysicalOp="Nested Loops" LogicalOp="Inner Join" )"
                          R"(EstimateRows="{}" EstimatedTotalSubtreeCost="0.0{}"><OutputList>)"
                          R"(<ColumnReference Database="[Sales]" Schema="[dbo]" Table="[Orders]" )"
                          R"(Column="OrderID"/></OutputList></RelOp>)",
                          node, node * 3, node);
        }
        rs.rows.push_back({fmt::format(
            R"(<ShowPlanXML xmlns="http://schemas.microsoft.com/sqlserver/2004/07/showplan" )"
            R"(Version="1.564" Build="{}"><BatchSequence><Batch><Statements>)"
            R"(<StmtSimple StatementText="{}" StatementId="1" StatementCompId="1" )"
            R"(StatementType="SELECT" StatementSubTreeCost="0.0328" StatementEstRows="42">)"
            R"(<QueryPlan CachedPlanSize="24" CompileTime="1" CompileCPU="1" CompileMemory="216">)"
            R"(<RelOp NodeId="0" PhysicalOp="Clustered Index Seek" LogicalOp="Clustered Index Seek" )"
            R"(EstimateRows="42" EstimatedTotalSubtreeCost="0.0328"/>{})"
            R"(<ParameterList>{}</ParameterList></QueryPlan></StmtSimple>)"
            R"(</Statements></Batch></BatchSequence></ShowPlanXML>)",
            scenario_.server.version, XmlEscape(text), ops, params)});
        break;
      }
      return rs;
    }
    case Generator::kProcesslist: {
      // A user with no login entry sees the whole server.
      const LoginDef* login = FindLogin(req.login);
      return Processlist(s, req, ctx, login == nullptr || login->view_server_state);
    }
    case Generator::kPerformanceCounters:
      return PerformanceCounters(s, ctx, executions);
  }
  return Errorf("unknown generator");
}

// The same first-match rule as Login, so both agree on which entry applies to a user.
const LoginDef* Engine::FindLogin(std::string_view user) const {
  for (const LoginDef& l : scenario_.logins) {
    if (l.user == "*" || EqualFold(l.user, user)) return &l;
  }
  return nullptr;
}

// A statement's counters start over at the later of the server start and its latest reset event
// after that start; a reset applies when it names the statement or is "*".
TimePoint Engine::CounterOrigin(const std::string& name, TimePoint server_start) const {
  double t = Elapsed(clock_.Now());
  double origin = Elapsed(server_start);
  for (const FaultDef& f : scenario_.faults) {
    if (f.kind != FaultDef::Kind::kReset || (f.statement != "*" && f.statement != name)) continue;
    if (auto e = LastEvent(f, t); e && *e > origin) origin = *e;
  }
  return AddSeconds(started_, origin);
}

// What the agent's counter statement makes of sys.dm_os_performance_counters:
// the six objects under the entry's prefix, the four counter types, values
// other than 0, every instance but _Total, and under Wait Statistics only
// the waits started; values summed per object, counter and type.
Result<ResultSet> Engine::PerformanceCounters(const StatementDef& s, const Context& ctx,
                                              int64_t executions) const {
  static constexpr std::string_view kObjects[] = {
      "Databases",   "General Statistics", "Memory Broker Clerks",
      "Memory Node", "Transactions",       "Wait Statistics"};
  static constexpr int64_t kTypes[] = {65536, 65792, 272696320, 272696576};
  const SqlType nchar{TypeKind::kNChar, 128, 7};
  ResultSet rs;
  rs.columns = {Col("object_name", nchar, false), Col("counter_name", nchar, false),
                Col("v", T(TypeKind::kBigInt)), Col("cntr_type", T(TypeKind::kInt), false)};
  struct Group {
    std::string object, counter;
    int64_t type;
    int64_t sum = 0;
  };
  std::vector<Group> groups;
  for (const PerfCounterDef& c : scenario_.performance_counters) {
    // Comparisons ignore trailing blanks, as the server's do.
    const std::string_view object = TrimRight(c.object);
    const size_t colon = object.find(':');
    const std::string_view suffix =
        colon == std::string_view::npos ? object : object.substr(colon + 1);
    // An object name may carry a prefix before a colon; only the part after the first colon must
    // be one of the six.
    if (std::find(std::begin(kObjects), std::end(kObjects), suffix) == std::end(kObjects)) {
      continue;
    }
    // Ignores case and compares from the start of the whole object name, prefix included.
    if (!Lower(object).starts_with(Lower(s.object_prefix))) continue;
    if (std::find(std::begin(kTypes), std::end(kTypes), c.type) == std::end(kTypes)) continue;
    const std::string_view instance = TrimRight(c.instance);
    if (EqualFold(instance, "_Total")) continue;
    if (EqualFold(suffix, "Wait Statistics") && !EqualFold(instance, "Waits started per second")) {
      continue;
    }
    auto v = CoerceValue(EvalCell(c.value, ctx, executions), T(TypeKind::kBigInt));
    if (!v) return v.error();
    const int64_t value = std::get<int64_t>(*v);
    // Zero values are skipped before grouping.
    if (value == 0) continue;
    // Groups merge by object, counter and type, ignoring case and trailing blanks. The first row's
    // spelling is the one shown.
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) {
      return EqualFold(TrimRight(x.object), object) &&
             EqualFold(TrimRight(x.counter), TrimRight(c.counter)) && x.type == c.type;
    });
    if (g == groups.end()) {
      groups.push_back(Group{c.object, c.counter, c.type, 0});
      g = groups.end() - 1;
    }
    g->sum += value;
  }
  for (const Group& g : groups) {
    ZV_ASSIGN_OR_RETURN(Value object, CoerceValue(Value(g.object), nchar));
    ZV_ASSIGN_OR_RETURN(Value counter, CoerceValue(Value(g.counter), nchar));
    rs.rows.push_back({std::move(object), std::move(counter), Value(g.sum), Value(g.type)});
  }
  return rs;
}

// Exact text matches are tried first, then patterns in scenario order, then built-ins, so a
// scenario can replace a built-in answer. Faults are applied before counting, so a dropped
// execution is not counted. A describe_only call neither counts nor triggers drop or error faults,
// and gets columns without rows.
ExecResult Engine::Execute(const ExecRequest& req) {
  const std::string text = NormalizeStatement(req.text);
  Context ctx;
  ctx.now = clock_.Now();
  ctx.server_start = ServerStartTime();
  ctx.since_start =
      std::max(0.0, std::chrono::duration<double>(ctx.now - ctx.server_start).count());
  ctx.ms_ticks = (scenario_.server.host_uptime_at_start + Elapsed(ctx.now)) * 1000;
  ctx.start_ticks = (scenario_.server.host_uptime_at_start + Elapsed(ctx.server_start)) * 1000;

  const StatementDef* entry = nullptr;
  for (const StatementDef& s : scenario_.statements) {
    if (!s.text.empty() && s.text == text) {
      entry = &s;
      break;
    }
  }
  if (entry == nullptr) {
    for (const StatementDef& s : scenario_.statements) {
      if (s.regex && RE2::FullMatch(text, *s.regex)) {
        entry = &s;
        break;
      }
    }
  }
  ExecResult r;
  if (entry == nullptr) {
    if (auto b = BuiltIn(req, text)) return std::move(*b);
    r.kind = ExecResult::Kind::kError;
    // Texts over 200 characters are cut in the message.
    std::string shown = text.size() > 200 ? text.substr(0, 200) + "..." : text;
    r.error = ServerMessage{
        50000, 1, 16, fmt::format("mssql-sim: no scenario statement matches {}", shown), "", "", 1};
    r.error.server_name = scenario_.server.name;
    return r;
  }
  r.statement_name = entry->name;

  double t = Elapsed(ctx.now);
  for (const FaultDef& f : scenario_.faults) {
    // Faults naming no statement are server-wide and skipped here; "*" matches every statement.
    // Active slow faults add up their delays. The first active error fault wins, and a drop
    // overrides an earlier error.
    if (f.statement.empty() || (f.statement != "*" && f.statement != entry->name)) continue;
    if (!Active(f, t)) continue;
    switch (f.kind) {
      case FaultDef::Kind::kSlow:
        r.delay += std::chrono::duration_cast<Duration>(std::chrono::duration<double>(f.delay));
        break;
      case FaultDef::Kind::kDrop:
        if (!req.describe_only) r.kind = ExecResult::Kind::kDrop;
        break;
      case FaultDef::Kind::kError:
        if (r.kind == ExecResult::Kind::kOk && !req.describe_only) {
          r.kind = ExecResult::Kind::kError;
          r.error = f.error;
        }
        break;
      default:
        break;
    }
  }
  if (r.kind == ExecResult::Kind::kDrop) return r;

  const TimePoint origin = CounterOrigin(entry->name, ctx.server_start);
  ctx.counter_elapsed = std::max(0.0, std::chrono::duration<double>(ctx.now - origin).count());
  ctx.counter_from_start_value = origin == started_;
  int64_t executions;
  {
    std::lock_guard<std::mutex> lk(mu_);
    Executions& e = executions_[entry->name];
    // A new origin, from a restart or a reset, starts the count and the first and last times over.
    if (e.since != origin) e = Executions{origin, 0};  // a restart or a reset
    executions = req.describe_only ? e.n : ++e.n;
    if (!req.describe_only) {
      if (e.n == 1) {
        e.first = ctx.now;
        // The raw request text is kept, not the normalised one, for PlanCacheRows and PlanText to
        // show.
        e.text = req.text;
      }
      e.last = ctx.now;
    }
  }
  if (r.kind == ExecResult::Kind::kOk && entry->requires_view_server_state) {
    const LoginDef* login = FindLogin(req.login);
    // A user with no login entry passes the permission check.
    if (login != nullptr && !login->view_server_state) {
      r.kind = ExecResult::Kind::kError;
      r.error = ServerMessage{300,
                              1,
                              14,
                              "VIEW SERVER STATE permission was denied on object 'server', "
                              "database 'master'.",
                              "",
                              "",
                              1};
    }
  }
  if (r.kind == ExecResult::Kind::kOk && entry->error) {
    r.kind = ExecResult::Kind::kError;
    r.error = *entry->error;
  }
  if (r.kind == ExecResult::Kind::kError) {
    r.error.server_name = scenario_.server.name;
    return r;
  }
  if (entry->no_results) return r;
  auto rs = RunGenerator(*entry, req, ctx, executions);
  if (!rs) {
    r.kind = ExecResult::Kind::kError;
    r.error = ServerMessage{
        50000, 1, 16, "mssql-sim: " + rs.error().message(), scenario_.server.name, "", 1};
    return r;
  }
  // Rows are cleared only after the generator has run, so a describe-only call still runs it and
  // can still fail.
  if (req.describe_only) rs->rows.clear();
  r.results.push_back(std::move(*rs));
  return r;
}

}  // namespace zv::mssqlsim

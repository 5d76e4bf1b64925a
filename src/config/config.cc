/*
 * Collects named options, each backed by a Value that parses text into a caller's variable, and
 * fills them from several sources in a fixed order. ParseArgs first runs Init to register the
 * built-in options, then applies command-line flags, then prefixed environment variables, then the
 * JSON configuration files, then a parameter store. Each later source only fills options that are
 * still unset. actual_ records which options hold a set value and sources_ records where each came
 * from. Usage, UsageJSON, MarshalJSON and CurrentConfig report options and values, masking those
 * marked sensitive, and exits go through RequestExit and the replaceable exit_ callback.
 */
#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/panic.h"
#include "base/utf8.h"

extern char** environ;  // NOLINT: the process environment

namespace zv::config {
namespace {

using Json = nlohmann::json;

// Prefix of the error SetOption returns for a name absent from options_; SetIfUnset passes this
// error on without recording it as a problem.
constexpr std::string_view kNoSuchFlag = "no such flag -";

// A JSON string as the agent's JSON encoder writes it: invalid UTF-8 becomes
// U+FFFD, U+2028/U+2029 are escaped, and <, >, & only when `escape_html`.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // ASCII bytes and undecodable bytes advance by one; a decoded multi-byte rune advances by its
  // length n.
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == '"' || b == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else if (b < 0x20 || (escape_html && (b == '<' || b == '>' || b == '&'))) {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      } else {
        out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    uint32_t r = 0;
    const size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string JSONString(std::string_view s, bool escape_html) {
  std::string out;
  AppendJSONString(out, s, escape_html);
  return out;
}

// Integers up to 2^53 in plain digits; everything else in the compact float
// form, so an integer too large to hold exactly reads as 1.2e+19 and an
// integer option refuses it instead of taking a rounded value.
std::string NumberText(const Json& v) {
  // Beyond 2^53 a double cannot hold every integer, so this is the cut-off for plain digits.
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(kExact)) return std::to_string(u);
    return FormatFloat(static_cast<double>(u));
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i <= static_cast<int64_t>(kExact) && i >= -static_cast<int64_t>(kExact)) {
      return std::to_string(i);
    }
    return FormatFloat(static_cast<double>(i));
  }
  double d = v.get<double>();
  // A whole double in range prints as an integer, e.g. 3.0 gives "3"; the isfinite test keeps NaN
  // and infinity away from the int64_t cast.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= kExact) {
    return std::to_string(static_cast<int64_t>(d));
  }
  return FormatFloat(d);
}

// The text a file value is parsed from: strings as they are, numbers in
// their shortest form, booleans as words, lists as "[a b]" and objects as
// "map[k:v]". For a list option, a JSON list gives one element per entry.
std::string JSONValueText(const Json& v, bool list_target) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return NumberText(v);
    case Json::value_t::array: {
      // For a list option, a top-level array is joined with commas and no brackets, e.g. ["a","b"]
      // gives "a,b"; nested arrays recurse with false and so keep the "[a b]" form.
      std::string out = list_target ? "" : "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += list_target ? "," : " ";
        first = false;
        out += JSONValueText(e, false);
      }
      if (!list_target) out += "]";
      return out;
    }
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // keys are kept sorted
        if (!first) out += " ";
        first = false;
        out += k + ":" + JSONValueText(e, false);
      }
      return out + "]";
    }
    default:
      // null, and any other kind not handled above, gives "<nil>".
      return "<nil>";
  }
}

// Names the JSON kind for the error about a root that is not an object; every number kind falls to
// "number".
const char* JSONKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// The parser's message without its internal prefix and without the text it
// last read (which may hold binary bytes or a secret).
std::string CleanJSONError(const char* what) {
  std::string m = what;
  // Drops a "[json.exception.<id>] " prefix, e.g. "[json.exception.parse_error.101] parse error…"
  // keeps just "parse error…".
  if (m.rfind("[json.exception.", 0) == 0) {
    size_t close = m.find("] ");
    if (close != std::string::npos) m.erase(0, close + 2);
  }
  size_t last = m.find("; last read");
  if (last != std::string::npos) m.erase(last);
  size_t at = m.find(" parsing '");  // number overflow messages quote the number
  if (at != std::string::npos) m.erase(at);
  return m;
}

// Thrown from the parser callback to abandon a too-deep document; SetFromJSON catches it apart
// from the library's own exceptions.
struct TooDeep {};

}  // namespace

Config::Config() : out_(&std::cout) {
  // The default exit flushes out_ before std::exit so text already written is not lost.
  exit_ = [this](int status) {
    out_->flush();
    std::exit(status);
  };
}

Config::~Config() = default;

void Config::Init() {
  // The guard keeps a second call from registering the built-ins again, which would hit Var's
  // redefinition panic; sources_ is cleared on every call, but actual_ is not.
  if (!initialized_) {
    initialized_ = true;
    Add(&ConfigFile, "config-file", "Read configuration from this array of files");
    Add(&ParameterStorePrefix, "parameter-store-prefix",
        "Parameter store prefixes comma separated");
    Add(&version_, "version", "Show version and exit");
    Add(&build_version_, "build-version", "Show build version and exit");
    Add(&help_, "help", "Show this usage message");
    // "-h" and "-help" share help_, and "h" is hidden so usage lists the option once.
    Add(&help_, "h", "Show this usage message");
    Add(&help_json_, "help-json", "Show this usage message as JSON");
    AddHidden("h");
    AddHidden("build-version");
  }
  sources_.clear();
}

// Panics on a duplicate name. The default is the target's text at registration time. owned_ keeps
// the Value alive, and Option.value is a raw pointer into it that stays valid for the life of the
// Config.
void Config::Var(std::unique_ptr<config::Value> value, std::string_view name,
                 std::string_view usage) {
  if (options_.find(name) != options_.end()) {
    RaisePanic(fmt::format("flag redefined: {}", name));
  }
  Option opt;
  opt.name = std::string(name);
  opt.usage = std::string(usage);
  opt.def_value = value->String();
  opt.value = value.get();
  owned_.push_back(std::move(value));
  options_.emplace(opt.name, std::move(opt));
}

void Config::Add(bool* v, std::string_view n, std::string_view u) {
  // Each overload wraps the caller's variable, which must outlive this Config.
  Var(std::make_unique<ScalarValue<bool>>(v), n, u);
}
void Config::Add(int* v, std::string_view n, std::string_view u) {
  Var(std::make_unique<ScalarValue<int>>(v), n, u);
}
void Config::Add(int64_t* v, std::string_view n, std::string_view u) {
  Var(std::make_unique<ScalarValue<int64_t>>(v), n, u);
}
void Config::Add(unsigned* v, std::string_view n, std::string_view u) {
  Var(std::make_unique<ScalarValue<unsigned>>(v), n, u);
}
void Config::Add(uint64_t* v, std::string_view n, std::string_view u) {
  Var(std::make_unique<ScalarValue<uint64_t>>(v), n, u);
}
void Config::Add(double* v, std::string_view n, std::string_view u) {
  Var(std::make_unique<ScalarValue<double>>(v), n, u);
}
void Config::Add(std::string* v, std::string_view n, std::string_view u) {
  Var(std::make_unique<ScalarValue<std::string>>(v), n, u);
}
void Config::Add(std::chrono::nanoseconds* v, std::string_view n, std::string_view u) {
  Var(std::make_unique<ScalarValue<std::chrono::nanoseconds>>(v), n, u);
}

namespace {
// Forwards to a value object that the caller owns.
class BorrowedValue final : public Value {
 public:
  explicit BorrowedValue(Value* v) : v_(v) {}
  Status Set(std::string_view text) override { return v_->Set(text); }
  std::string String() const override { return v_->String(); }
  bool IsBoolFlag() const override { return v_->IsBoolFlag(); }
  bool IsList() const override { return v_->IsList(); }

 private:
  Value* v_;
};
}  // namespace

void Config::Add(config::Value* v, std::string_view n, std::string_view u) {
  Var(std::make_unique<BorrowedValue>(v), n, u);
}

// hidden_ is a vector searched linearly; a name added twice is harmless.
void Config::AddHidden(std::string_view name) { hidden_.emplace_back(name); }
void Config::AddSensitive(std::string_view name) { sensitive_.emplace(name); }

bool Config::IsHidden(std::string_view name) const {
  for (const auto& h : hidden_) {
    if (h == name) return true;
  }
  return false;
}

bool Config::IsSensitive(std::string_view name) const {
  return sensitive_.find(name) != sensitive_.end();
}

const Option* Config::Lookup(std::string_view name) const {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

bool Config::IsSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

std::string Config::Source(std::string_view name) const {
  auto it = sources_.find(name);
  return it == sources_.end() ? std::string() : it->second;
}

// actual_ changes only on success, so an option whose value failed to parse stays unset and a
// later source may still fill it; callers record sources_ themselves.
Status Config::SetOption(std::string_view name, std::string_view text) {
  const Option* opt = Lookup(name);
  if (opt == nullptr) return MakeError(fmt::format("{}{}", kNoSuchFlag, name));
  ZV_RETURN_IF_ERROR(opt->value->Set(text));
  actual_.emplace(name);
  return Status::Ok();
}

Status Config::Set(std::string_view name, std::string_view text) { return SetOption(name, text); }

std::string Config::ValueError(const Option& opt, std::string_view text, const Error& e) const {
  if (IsSensitive(opt.name)) {
    // Neither the value nor an error text that might repeat it.
    return fmt::format("invalid value for option {}", opt.name);
  }
  return fmt::format("invalid value {} for option {}: {}", Quote(text), opt.name, e.message());
}

// Sets each name not already set before this call and keeps going after failures, returning only
// the last error. Value errors are recorded in ignored_ when keep_problems is set, but unknown
// names never are.
Status Config::SetIfUnset(const std::map<std::string, std::string>& values, std::string_view source,
                          bool keep_problems) {
  // A copy is taken because SetOption inserts into actual_ while the loop runs.
  const std::set<std::string, std::less<>> already = actual_;
  Status last;
  for (const auto& [name, text] : values) {
    if (already.count(name) > 0) continue;
    const Option* opt = Lookup(name);
    Status s = SetOption(name, text);
    if (s.ok()) {
      sources_[name] = std::string(source);
      continue;
    }
    if (opt == nullptr) {
      last = s;
      continue;
    }
    std::string msg = ValueError(*opt, text, s.error());
    if (keep_problems) ignored_.push_back(fmt::format("{}: {}", source, msg));
    last = MakeError(std::move(msg));
  }
  return last;
}

// Drops unknown names first, so the returned error can only be about a value that failed to parse.
Status Config::SetMultipleWithSource(std::string_view source,
                                     const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> known;
  for (const auto& [name, text] : values) {
    if (Lookup(name) != nullptr) known.emplace(name, text);
  }
  return SetIfUnset(known, source, false);
}

// Accepts -name=value, -name value, or a bare -name for a boolean option. For example, ["-v",
// "false"] with a boolean v sets v to true, then fails on "false" as an unexpected argument
// because a bare boolean never takes the next argument.
Status Config::ParseFlags(const std::vector<std::string>& args, std::vector<std::string>* given) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i++];
    if (arg.size() < 2 || arg[0] != '-') {
      return MakeError(
          fmt::format("unexpected argument {}: options are written -name=value (a boolean option "
                      "takes its value only after \"=\")",
                      Quote(arg)));
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      // The break leaves i past "--", so any argument after it is rejected below.
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    // Rejects "---x", "--=x" and "-=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return MakeError(fmt::format("bad flag syntax: {}", Quote(arg)));
    }
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const Option* opt = Lookup(name);
    if (opt == nullptr) {
      return MakeError(fmt::format("flag provided but not defined: -{}", name));
    }
    const bool sensitive = IsSensitive(name);
    if (opt->value->IsBoolFlag() && !has_value) {
      value = "true";
      has_value = true;
    } else if (!has_value) {
      if (i >= args.size()) return MakeError(fmt::format("flag needs an argument: -{}", name));
      value = args[i++];
    }
    Status s = opt->value->Set(value);
    if (!s.ok()) {
      // A sensitive option's error names the flag only, never the value.
      if (sensitive) return MakeError(fmt::format("invalid value for flag -{}", name));
      if (opt->value->IsBoolFlag()) {
        return MakeError(
            fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, s.message()));
      }
      return MakeError(
          fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, s.message()));
    }
    actual_.emplace(name);
    // given keeps command-line order and can repeat a name; the last value wins.
    given->emplace_back(name);
  }
  if (i < args.size()) {
    return MakeError(fmt::format("unexpected argument {} after \"--\"", Quote(args[i])));
  }
  return Status::Ok();
}

// Reads environ_ if it holds a list, otherwise the process environment. Keys must start with
// EnvPrefix followed by "_" (case-sensitive); the rest is lowercased and '_' becomes '-'. With
// prefix "APP", APP_CONFIG_FILE=a.json gives config-file=a.json. Of two keys mapping to one name,
// the later entry wins.
std::map<std::string, std::string> Config::EnvironmentValues() const {
  std::vector<std::string> process;
  const std::vector<std::string>* entries = environ_ ? &*environ_ : nullptr;
  if (entries == nullptr) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) process.emplace_back(*e);
    entries = &process;
  }
  const std::string prefix = EnvPrefix + "_";
  std::map<std::string, std::string> values;
  for (const std::string& entry : *entries) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key = std::string_view(entry).substr(0, eq);
    if (key.size() < prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
    std::string name(key.substr(prefix.size()));
    for (char& c : name) {
      if (c == '_') {
        c = '-';
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    values[name] = entry.substr(eq + 1);
  }
  return values;
}

// Parses a whole file as one JSON object and sets each known, still-unset option from it. Because
// set options are skipped, the first file in the list wins for a key. The first bad value stops
// the rest of the file, leaving earlier keys set.
Status Config::SetFromJSON(std::string_view data, std::string_view origin) {
  Json doc;
  try {
    Json::parser_callback_t limit_depth = [](int depth, Json::parse_event_t, Json&) {
      if (depth > kMaxConfigFileDepth) throw TooDeep{};
      return true;
    };
    doc = Json::parse(data.begin(), data.end(), limit_depth);
  } catch (const TooDeep&) {
    return MakeError(fmt::format("cannot decode configuration file {}: nesting deeper than {}",
                                 origin, kMaxConfigFileDepth));
  } catch (const Json::exception& e) {
    return MakeError(
        fmt::format("cannot decode configuration file {}: {}", origin, CleanJSONError(e.what())));
  }
  if (!doc.is_object()) {
    return MakeError(fmt::format(
        "cannot decode configuration file {}: a JSON object of options is required, not {}", origin,
        JSONKind(doc)));
  }
  for (const auto& [name, v] : doc.items()) {
    if (IsSet(name)) continue;
    const Option* opt = Lookup(name);
    if (opt == nullptr) continue;  // keys this program does not know are ignored
    std::string text = JSONValueText(v, opt->value->IsList());
    Status s = SetOption(name, text);
    if (!s.ok()) {
      return MakeError(
          fmt::format("configuration file {}: {}", origin, ValueError(*opt, text, s.error())));
    }
    // The source is the generic config-file label, not the path.
    sources_[name] = std::string(kSourceCfgfile);
  }
  return Status::Ok();
}

// Reads up to just over kMaxConfigFileSize (at most one extra 64 KiB chunk) and rejects anything
// larger. An empty FIFO ends the loop at once with no bytes, which then fails to parse.
Status Config::ReadConfigFile(const std::string& path, bool explicit_list) {
  // O_NONBLOCK: a FIFO in place of the file must not hang the start-up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Unless the list was given explicitly, a file that cannot be opened is skipped silently.
    if (!explicit_list) return Status::Ok();  // preset files need not exist
    return MakeError(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::string data;
  char buf[65536];
  while (data.size() <= kMaxConfigFileSize) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error ends the file like its end
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (data.size() > kMaxConfigFileSize) {
    return MakeError(
        fmt::format("configuration file {} is larger than {} bytes", path, kMaxConfigFileSize));
  }
  return SetFromJSON(data, path);
}

// The status is stored before exit_ runs, so an exit_ that returns still leaves it for callers,
// which then return Ok.
void Config::RequestExit(int status) {
  out_->flush();
  exit_status_ = status;
  exit_(status);
}

Status Config::Parse(const std::vector<std::string>& args) { return ParseArgs(args, kSourceArgs); }

Status Config::ParseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // argv[0] is the program name and is skipped.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ParseArgs(args, kSourceCmdline);
}

Status Config::ParseArgs(const std::vector<std::string>& args, std::string_view source) {
  Init();
  exit_status_.reset();
  // An environment key ends at its first '=', so a prefix containing '=' could never match.
  if (EnvPrefix.find('=') != std::string::npos) {
    return MakeError("invalid character in environment prefix: '='");
  }

  std::vector<std::string> given;
  ZV_RETURN_IF_ERROR(ParseFlags(args, &given));
  for (const auto& name : given) {
    // A source is recorded only when the option's text is non-empty after setting, e.g. a string
    // given as -name= gets none.
    if (!Lookup(name)->value->String().empty()) sources_[name] = std::string(source);
  }

  // Version and build version are checked before environment and files are read, so only a
  // command-line request prints them.
  if (version_) {
    *out_ << fmt::format("{} version {}\n", Name, Version.String());
    RequestExit(0);
    return Status::Ok();
  }
  if (build_version_) {
    *out_ << BuildVersion << "\n";
    RequestExit(0);
    return Status::Ok();
  }

  // Environment failures do not stop start-up; they stay in ignored_.
  SetIfUnset(EnvironmentValues(), kSourceEnviron, true).IgnoreError();

  // Missing files are an error only when the list was given explicitly.
  const bool explicit_list = IsSet("config-file");
  // Files are read in list order and the first failing file aborts the parse.
  for (const std::string& path : SplitNonEmpty(ConfigFile, ',')) {
    ZV_RETURN_IF_ERROR(ReadConfigFile(path, explicit_list));
  }

  if (!ParameterStorePrefix.empty()) {
    std::unique_ptr<ParameterStore> store =
        parameter_store_factory_ ? parameter_store_factory_() : nullptr;
    if (store == nullptr) return MakeError("Failed to create ssm client");
    ZV_ASSIGN_OR_RETURN(auto values, ReadParameters(*store, ParameterStorePrefix));
    SetIfUnset(values, kSourceAWSPS, true).IgnoreError();
  }

  // Help runs after every source, so its current-value table shows the merged configuration;
  // help-json takes precedence over help.
  if (help_json_) {
    UsageJSON(false, false);
    RequestExit(0);
  } else if (help_) {
    Usage(false);
    RequestExit(0);
  }
  return Status::Ok();
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  for (const auto& [name, opt] : options_) {
    CurrentOption c;
    c.Sensitive = IsSensitive(name);
    c.Value = opt.value->String();
    // An empty sensitive value is left empty, so an unset secret is still distinguishable.
    if (c.Sensitive && !c.Value.empty()) c.Value = std::string(kSensitiveMask);
    c.Source = Source(name);
    out.emplace(name, std::move(c));
  }
  return out;
}

bool Config::Visible(const Option& opt, bool all) const { return all || !IsHidden(opt.name); }

std::string Config::ShownDefault(const Option& opt) const {
  if (IsSensitive(opt.name) && !opt.def_value.empty()) return std::string(kSensitiveMask);
  return opt.def_value;
}

// The defaults table pads each "  -name=default" part to 30 characters; a longer part is followed
// by a new line indented 30 spaces, so descriptions align. The current-value table masks sensitive
// options even when empty, unlike ShownDefault.
void Config::Usage(bool all) const {
  std::string text = fmt::format("{} is {}\n\n", Name, Synopsis);
  for (const auto& [name, opt] : options_) {
    if (!Visible(opt, all)) continue;
    std::string line = fmt::format("  -{}={}", name, Quote(ShownDefault(opt)));
    if (line.size() < 31) {
      line.resize(30, ' ');
    } else {
      line += "\n" + std::string(30, ' ');
    }
    text += line + " " + opt.usage + "\n";
  }
  text += "\n  Flag" + std::string(25, ' ') + "Current value\n" + std::string(44, '-') + "\n";
  for (const auto& [name, opt] : options_) {
    if (!Visible(opt, all)) continue;
    std::string value = IsSensitive(name) ? std::string(kSensitiveMask) : opt.value->String();
    text += fmt::format("  -{:<27} {}\n", name, Quote(value));
  }
  *out_ << text;
}

// Builds the JSON by hand to fix key order and escaping, indenting two spaces per level when
// indent is set. With no visible options, "options" is written as [].
std::string Config::UsageDocument(bool all, bool indent, bool escape_html) const {
  const std::string nl = indent ? "\n" : "";
  const std::string colon = indent ? ": " : ":";
  auto pad = [&](int level) {
    return indent ? std::string(static_cast<size_t>(level) * 2, ' ') : "";
  };
  auto field = [&](int level, std::string_view key, std::string_view value, bool more) {
    return pad(level) + JSONString(key, escape_html) + colon + JSONString(value, escape_html) +
           (more ? "," : "") + nl;
  };

  std::string out = "{" + nl;
  out += field(1, "name", Name, true);
  out += field(1, "version", Version.String(), true);
  if (!Synopsis.empty()) out += field(1, "synopsis", Synopsis, true);
  out += field(1, "buildVersion", BuildVersion, true);
  out += pad(1) + "\"options\"" + colon + "[";
  std::vector<const Option*> shown;
  for (const auto& [name, opt] : options_) {
    if (Visible(opt, all)) shown.push_back(&opt);
  }
  if (!shown.empty()) out += nl;
  for (size_t i = 0; i < shown.size(); ++i) {
    const Option& opt = *shown[i];
    out += pad(2) + "{" + nl;
    out += field(3, "name", opt.name, true);
    out += field(3, "description", opt.usage, true);
    // default takes a trailing comma only when scope follows it, which happens only for all.
    out += field(3, "default", ShownDefault(opt), all);
    if (all) out += field(3, "scope", IsHidden(opt.name) ? "hidden" : "public", false);
    out += pad(2) + "}" + (i + 1 < shown.size() ? "," : "") + nl;
  }
  if (!shown.empty()) out += pad(1);
  out += "]" + nl + "}";
  return out;
}

void Config::UsageJSON(bool all, bool indent) const {
  *out_ << UsageDocument(all, indent, false) << "\n";
}

// The full option list, compact and with HTML characters escaped.
std::string Config::MarshalJSON() const { return UsageDocument(true, false, true); }

}  // namespace zv::config

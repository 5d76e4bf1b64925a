// Config: one flat set of named options, each bound to a variable the
// program owns, filled from layered sources. The first source that sets an
// option wins, in this order: the command line, environment variables
// (<EnvPrefix>_OPTION_NAME), the JSON configuration files in list order, the
// Parameter Store paths, and whatever the caller applies afterwards with
// SetMultipleWithSource (the API). Config records which source set each
// option, reports the current configuration, and prints the usage text as
// text or JSON. Hidden options stay out of the usage text unless all are
// asked for; sensitive options never show their values.
//
// Not thread-safe: a Config is filled on one thread during start-up and only
// read afterwards. It keeps pointers to the bound variables (and binds its
// own members), so it is neither copyable nor movable and must not outlive
// the variables.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/status.h"
#include "config/parameter_store.h"
#include "config/value.h"

namespace zv::config {

// Source names recorded for the options they set.
inline constexpr std::string_view kSourceCmdline = "cmdline";
inline constexpr std::string_view kSourceArgs = "args";
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAWSPS = "awsps";
inline constexpr std::string_view kSourceAPI = "api";

// Shown instead of a sensitive option's value.
inline constexpr std::string_view kSensitiveMask = "<sensitive>";

// Configuration files larger than this are refused rather than read.
inline constexpr size_t kMaxConfigFileSize = 4 << 20;
// JSON nesting deeper than this is refused (options are flat).
inline constexpr int kMaxConfigFileDepth = 64;

struct Option {
  std::string name;
  std::string usage;
  std::string def_value;  // the printed value when the option was registered
  Value* value = nullptr;
};

// One entry of the current-configuration report.
struct CurrentOption {
  std::string Value;   // printed value; kSensitiveMask for a sensitive option that has one
  std::string Source;  // empty while the option is at its default
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// Adapts an enum variable through its underlying integer type.
template <typename E>
class EnumValue final : public Value {
  using U = std::underlying_type_t<E>;
  static_assert(std::is_same_v<U, int> || std::is_same_v<U, unsigned> ||
                    std::is_same_v<U, int64_t> || std::is_same_v<U, uint64_t>,
                "variable type not supported for option");

 public:
  explicit EnumValue(E* target) : target_(target) {}
  Status Set(std::string_view text) override {
    U u{};
    ZV_RETURN_IF_ERROR(ScalarValue<U>(&u).Set(text));
    *target_ = static_cast<E>(u);
    return Status::Ok();
  }
  std::string String() const override {
    U u = static_cast<U>(*target_);
    return ScalarValue<U>(&u).String();
  }

 private:
  E* target_;
};

class Config {
 public:
  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Preset by the program before Init.
  std::string Name;
  config::Version Version;
  std::string Synopsis;
  std::string ConfigFile;            // comma-separated; bound to "config-file"
  std::string EnvPrefix;             // "ZV" reads ZV_LOG_LEVEL and ZV_log_level
  std::string ParameterStorePrefix;  // comma-separated; bound to "parameter-store-prefix"
  std::string BuildVersion;

  // Registers the built-in options on the first call; forgets the recorded
  // sources on every call.
  void Init();

  // Registers an option bound to `variable`; its current value is the
  // default. A name registered twice is a programming error (panic).
  void Add(bool* variable, std::string_view name, std::string_view usage);
  void Add(int* variable, std::string_view name, std::string_view usage);
  void Add(int64_t* variable, std::string_view name, std::string_view usage);
  void Add(unsigned* variable, std::string_view name, std::string_view usage);
  void Add(uint64_t* variable, std::string_view name, std::string_view usage);
  void Add(double* variable, std::string_view name, std::string_view usage);
  void Add(std::string* variable, std::string_view name, std::string_view usage);
  void Add(std::chrono::nanoseconds* variable, std::string_view name, std::string_view usage);
  // A value object owned by the caller (StringSlice, StringChoose, ...).
  void Add(Value* variable, std::string_view name, std::string_view usage);
  template <typename E>
  requires std::is_enum_v<E>
  void Add(E* variable, std::string_view name, std::string_view usage) {
    Var(std::make_unique<EnumValue<E>>(variable), name, usage);
  }
  // Registers a value object that the Config owns from now on.
  void Var(std::unique_ptr<config::Value> value, std::string_view name, std::string_view usage);

  // Leaves an option out of the usage text unless all options are asked for.
  void AddHidden(std::string_view name);
  // Never shows the option's value.
  void AddSensitive(std::string_view name);
  bool IsHidden(std::string_view name) const;
  bool IsSensitive(std::string_view name) const;

  // Fills the options from every source, with `args` as the command line
  // (source "args"). Prints and exits for version, build-version, help, h
  // and help-json. Errors are returned; the caller treats them as fatal.
  Status Parse(const std::vector<std::string>& args);
  // Same with the process arguments (argv[0] skipped; source "cmdline").
  Status ParseCommandLine(int argc, const char* const* argv);

  // Applies a name-to-text map as one more source: registered names only,
  // and only options that no source has set yet. Returns the last error.
  Status SetMultipleWithSource(std::string_view source,
                               const std::map<std::string, std::string>& values);

  // Applies the contents of one configuration file (a JSON object) with
  // source "cfgfile"; `origin` names the file in errors.
  Status SetFromJSON(std::string_view data, std::string_view origin);

  // Sets one option directly, marking it set (no source is recorded).
  // An unregistered name fails with "no such flag -<name>".
  Status Set(std::string_view name, std::string_view text);

  // The value, source and sensitivity of every option.
  CurrentOptions CurrentConfig() const;

  // The usage text (hidden options only when `all`), to the output stream.
  void Usage(bool all) const;
  // The usage as one JSON object on one line, or indented by two blanks.
  void UsageJSON(bool all, bool indent) const;
  // The JSON usage object with every option and its scope.
  std::string MarshalJSON() const;

  const Option* Lookup(std::string_view name) const;
  // True once any source (or Set) has set the option.
  bool IsSet(std::string_view name) const;
  // The source that set the option; empty while at its default.
  std::string Source(std::string_view name) const;
  // Bad values from the environment and the Parameter Store, which Parse
  // skips; the caller may log them once logging is up. Never holds values of
  // sensitive options.
  const std::vector<std::string>& IgnoredProblems() const { return ignored_; }
  // The status Parse asked to exit with (only seen when the exit hook returns).
  std::optional<int> exit_status() const { return exit_status_; }

  // Hooks; the defaults are standard output, std::exit, the process
  // environment and no Parameter Store client.
  void SetOutput(std::ostream* out) { out_ = out; }
  void SetExitFunc(std::function<void(int)> exit) { exit_ = std::move(exit); }
  void SetEnviron(std::vector<std::string> entries) { environ_ = std::move(entries); }
  void SetParameterStoreFactory(ParameterStoreFactory factory) {
    parameter_store_factory_ = std::move(factory);
  }

 private:
  Status ParseArgs(const std::vector<std::string>& args, std::string_view source);
  Status ParseFlags(const std::vector<std::string>& args, std::vector<std::string>* given);
  Status SetIfUnset(const std::map<std::string, std::string>& values, std::string_view source,
                    bool keep_problems);
  Status SetOption(std::string_view name, std::string_view text);
  Status ReadConfigFile(const std::string& path, bool explicit_list);
  std::map<std::string, std::string> EnvironmentValues() const;
  std::string ValueError(const Option& opt, std::string_view text, const Error& e) const;
  std::string UsageDocument(bool all, bool indent, bool escape_html) const;
  bool Visible(const Option& opt, bool all) const;
  std::string ShownDefault(const Option& opt) const;
  void RequestExit(int status);

  bool initialized_ = false;
  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::unique_ptr<config::Value>> owned_;
  std::set<std::string, std::less<>> actual_;  // set by some source
  std::map<std::string, std::string, std::less<>> sources_;
  std::vector<std::string> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::vector<std::string> ignored_;

  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;

  std::ostream* out_;
  std::function<void(int)> exit_;
  std::optional<std::vector<std::string>> environ_;
  ParameterStoreFactory parameter_store_factory_;
  std::optional<int> exit_status_;
};

}  // namespace zv::config

/*
 * Implements the zv-digest command: it parses arguments into Options, pushes them into the
 * process-wide digest settings, then digests and prints each statement. Run drives everything:
 * ParseArgs, then help, then Configure, then the final flag set. Statements come from the
 * arguments, or otherwise from the input stream split by lines, NUL bytes or JSON lines. Each
 * statement becomes one output line, either tab-separated with escaped fields or compact JSON.
 * Exit status is 2 for parse or configuration errors, 1 when a JSON line is rejected, and 0
 * otherwise.
 */
#include "cli.h"

#include <istream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string_view>

#include "base/ident.h"
#include "digest/digest.h"
#include "digest/settings.h"

namespace zv::digest::cli {
namespace {

constexpr std::string_view kUsage = R"(Usage: zv-digest [options] [statement ...]

Prints the query identifier, verb, digest and tags of SQL statements the way
the zv-mssql-metrics agent computes them. Statements are taken from the
arguments or, when there are none, from standard input: one per line, or
NUL-separated with -0, or JSON lines with a "sql" key with --jsonl.

For each statement one line is printed, with tab-separated fields:
  identifier  16 hexadecimal digits (0000000000000000: no identifier)
  verb        the statement's first keyword, or empty
  digest      the normalised text
  tags        name=value pairs from the comments, separated by blanks
Tabs, line feeds, carriage returns and backslashes inside a field are written
as \t, \n, \r and \\. With --json each line is instead a JSON object with the
keys "id", "verb", "digest", "tags" (a list of {"name", "value"}),
"truncated" and, with --comments, "comments"; bytes that are not UTF-8 are
written as U+FFFD there.

Options:
  -f, --flags FLAGS           digest flags: names separated by ',' or '|'
                              (mssql, mysql, pgsql, ansi_quotes,
                              strip_select_columns, strip_select_columns_ontruncate,
                              strip_insert_columns, strip_update_columns,
                              strip_update_columns_ontruncate,
                              strip_select_tables_always,
                              strip_select_tables_ontruncate, strip_case_always,
                              truncate_multi_stmt, spare_hex, collect_comments)
                              or a number such as 0x18. Default: mssql,ansi_quotes,
                              the agent's digest flags.
      --spare-hex             add spare_hex, as the agent does with
                              digest-hex-in-object-names=false
  -l, --max-digest-length N   bytes of each statement that are digested
                              (default 2048; below 1 or above 65000 means 65000,
                              as for the agent)
  -t, --truncate-digests-length N
                              cut every digest to at most N bytes (default: off)
  -d, --tag-delimiters XY     the tag name/value separator and terminator
                              (default "= ")
      --tag-blacklist LIST    comma-separated tag names that are never printed
      --digest-flag-triggers LIST
                              comma-separated texts that switch on the trigger flags
      --trigger-flags CHOICE  collapse-columns (default), collapse-tables or both
      --strip-columns-regexp RE
      --strip-columns-regexp-insert RE
      --strip-columns-regexp-select RE
      --strip-columns-regexp-update RE
                              collapse the columns of statements that match
      --digest-protect-regexp RE
                              names matching RE are never folded ("*": all names)
      --comments              also collect and print the comment text
  -0, --null                  standard input holds NUL-separated statements
      --jsonl                 standard input holds JSON lines with a "sql" key
      --json                  print JSON lines
  -h, --help                  print this help

Exit status: 0 on success, 1 when some input line could not be read (the
others are still printed), 2 on a usage error.
)";

// Picks the record separator and whether records are parsed as JSON in Run.
enum class Input { kLines, kNul, kJsonLines };

// Defaults match the usage text. max_digest_length is kept raw and clamped only in Configure. A
// truncate_length of 0 or below means no truncation.
struct Options {
  SqlDigestFlags flags = kDefaultAgentDigestFlags;
  bool spare_hex = false;
  int64_t max_digest_length = 2048;
  int64_t truncate_length = 0;
  std::string delimiters = "= ";
  std::vector<std::string> blacklist;
  std::vector<std::string> triggers;
  std::string trigger_flags = "collapse-columns";
  std::string strip_all, strip_insert, strip_select, strip_update, protect;
  bool comments = false;
  Input input = Input::kLines;
  bool json = false;
  bool help = false;
  // Positional arguments. When any are given, the input stream is never read.
  std::vector<std::string> statements;
};

// Empty items are dropped: "app,,x," gives {"app", "x"}, and "" gives an empty list. The loop ends
// once `i` passes the end, at size() + 1.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    const size_t j = std::min(s.find(',', i), s.size());
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Accepts an optional leading '-' followed only by digits, so "+5", " 5" and a lone "-" fail. The
// guard stops once the value exceeds 10^12 before another digit, which keeps it far from int64
// overflow. "12345678901234" is rejected at its fourteenth digit.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9' || v > 1'000'000'000'000) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

// Parses the command line; the error text is empty on success.
std::string ParseArgs(const std::vector<std::string>& args, Options* o) {
  // Later options overwrite earlier ones. List options replace the previous list rather than
  // extend it.
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--") {
      o->statements.insert(o->statements.end(), args.begin() + static_cast<long>(i) + 1,
                           args.end());
      break;
    }
    // A lone "-" or any word without a leading dash is a statement.
    if (arg.size() < 2 || arg[0] != '-') {
      o->statements.push_back(arg);
      continue;
    }
    std::optional<std::string> inline_value;
    // Only long options split "--name=value". "-f=x" stays one word and ends as an unknown option.
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg.resize(eq);
      }
    }
    // Consumes the next argument, advancing `i` so the loop skips it, unless an inline value was
    // given.
    auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // A switch written with "=value" falls through to the value options. There, for example,
    // "--json=1" ends as "unknown option --json".
    auto flag_only = [&]() { return !inline_value.has_value(); };
    if (arg == "-h" || arg == "--help") {
      o->help = true;
    } else if ((arg == "-0" || arg == "--null") && flag_only()) {
      o->input = Input::kNul;
    } else if (arg == "--jsonl" && flag_only()) {
      o->input = Input::kJsonLines;
    } else if (arg == "--json" && flag_only()) {
      o->json = true;
    } else if (arg == "--spare-hex" && flag_only()) {
      o->spare_hex = true;
    } else if (arg == "--comments" && flag_only()) {
      o->comments = true;
    } else {
      const std::optional<std::string> v = value();
      if (!v) return "option " + arg + " needs a value";
      if (arg == "-f" || arg == "--flags") {
        const Result<SqlDigestFlags> f = ParseSqlDigestFlags(*v);
        if (!f) return f.error().message();
        o->flags = *f;
      } else if (arg == "-l" || arg == "--max-digest-length") {
        const auto n = ParseInt(*v);
        if (!n) return "invalid --max-digest-length " + *v;
        o->max_digest_length = *n;
      } else if (arg == "-t" || arg == "--truncate-digests-length") {
        const auto n = ParseInt(*v);
        if (!n) return "invalid --truncate-digests-length " + *v;
        o->truncate_length = *n;
      } else if (arg == "-d" || arg == "--tag-delimiters") {
        // Up to two characters are accepted, a separator and a terminator. Anything else is
        // checked by SetTagDelimiters.
        if (v->size() > 2) return "too many delimiters provided";
        o->delimiters = *v;
      } else if (arg == "--tag-blacklist") {
        o->blacklist = SplitList(*v);
      } else if (arg == "--digest-flag-triggers") {
        o->triggers = SplitList(*v);
      } else if (arg == "--trigger-flags") {
        o->trigger_flags = *v;
      } else if (arg == "--strip-columns-regexp") {
        o->strip_all = *v;
      } else if (arg == "--strip-columns-regexp-insert") {
        o->strip_insert = *v;
      } else if (arg == "--strip-columns-regexp-select") {
        o->strip_select = *v;
      } else if (arg == "--strip-columns-regexp-update") {
        o->strip_update = *v;
      } else if (arg == "--digest-protect-regexp") {
        o->protect = *v;
      } else {
        return "unknown option " + arg;
      }
    }
  }
  return {};
}

// Applies the options to the process-wide settings, as the agent's start-up
// does; every setting is written, so a second Run starts from its own options.
std::string Configure(const Options& o) {
  SetLengthLimit(ClampMaxDigestLength(o.max_digest_length));
  // Zero or a negative length selects -1, which is passed to disable truncation.
  SetTruncationLimit(o.truncate_length > 0 ? o.truncate_length : -1);
  SetBlacklistedTags(o.blacklist);
  if (Status s = SetTagDelimiters(o.delimiters); !s.ok()) return s.message();
  if (Status s = SetColumnStripRegexp(o.strip_all); !s.ok()) {
    return "invalid --strip-columns-regexp: " + s.message();
  }
  // Pairs each per-verb expression with the verb name, which is used both for the setting and in
  // its error message. Empty expressions leave that verb's setting untouched.
  const std::pair<const std::string*, const char*> per_verb[] = {
      {&o.strip_insert, "insert"}, {&o.strip_select, "select"}, {&o.strip_update, "update"}};
  for (const auto& [expr, verb] : per_verb) {
    if (expr->empty()) continue;
    if (Status s = SetColumnStripRegexp(*expr, {verb}); !s.ok()) {
      return std::string("invalid --strip-columns-regexp-") + verb + ": " + s.message();
    }
  }
  if (Status s = SetPreserveLiteralRegexp(o.protect); !s.ok()) {
    return "invalid --digest-protect-regexp: " + s.message();
  }
  // The choice text is validated here, after the other settings have already been applied.
  const Result<SqlDigestFlags> trigger_flags = TriggerFlagsFromChoice(o.trigger_flags);
  if (!trigger_flags) return "invalid --trigger-flags " + o.trigger_flags + ": value not allowed";
  SetDigestFlagTriggers(*trigger_flags, o.triggers);
  return {};
}

// The backslash itself is escaped too, so the four escapes can be undone without ambiguity: a tab
// followed by a backslash becomes the four characters \t\\. Other bytes pass through unchanged.
void WriteEscaped(std::ostream& out, std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case '\t':
        out << "\\t";
        break;
      case '\n':
        out << "\\n";
        break;
      case '\r':
        out << "\\r";
        break;
      case '\\':
        out << "\\\\";
        break;
      default:
        out << c;
    }
  }
}

// Takes the statement by value because Digest receives a writable span over its buffer, which
// leaves the caller's string untouched.
void Print(const Options& o, SqlDigestFlags flags, std::string statement, std::ostream& out) {
  const DigestResult r = Digest(std::span<char>(statement), flags);
  // An empty digest has no identifier; the agent reports none for it.
  const std::string id = IDHex(r.digest.empty() ? 0 : IDFromBytes(r.digest));
  if (o.json) {
    nlohmann::json j;
    j["id"] = id;
    j["verb"] = r.verb;
    j["digest"] = std::string(r.digest);
    j["tags"] = nlohmann::json::array();
    for (const Tag& t : r.tags) j["tags"].push_back({{"name", t.Name}, {"value", t.Value}});
    j["truncated"] = r.truncated;
    if (o.comments) j["comments"] = r.comments;
    // Compact single-line output. The replace handler writes invalid UTF-8 as U+FFFD instead of
    // throwing.
    out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return;
  }
  out << id << '\t';
  WriteEscaped(out, r.verb);
  out << '\t';
  WriteEscaped(out, r.digest);
  out << '\t';
  for (size_t i = 0; i < r.tags.size(); ++i) {
    if (i > 0) out << ' ';
    // Tag names and values are written as they are, without escaping.
    out << r.tags[i].Name << '=' << r.tags[i].Value;
  }
  if (o.comments) {
    out << '\t';
    WriteEscaped(out, r.comments);
  }
  out << '\n';
}

}  // namespace

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
  Options o;
  // Help is honoured only after the whole command line parses, and it wins over any statements.
  if (const std::string e = ParseArgs(args, &o); !e.empty()) {
    err << "zv-digest: " << e << "\nTry 'zv-digest --help'.\n";
    return 2;
  }
  if (o.help) {
    out << kUsage;
    return 0;
  }
  if (const std::string e = Configure(o); !e.empty()) {
    err << "zv-digest: " << e << '\n';
    return 2;
  }
  // These additions are applied after Configure and affect only the flags passed to Digest.
  SqlDigestFlags flags = o.flags;
  if (o.spare_hex) flags |= kSpareHex;
  if (o.comments) flags |= kCollectComments;

  if (!o.statements.empty()) {
    for (const std::string& s : o.statements) Print(o, flags, s, out);
    return 0;
  }
  int status = 0;
  const char sep = o.input == Input::kNul ? '\0' : '\n';
  std::string record;
  int64_t line = 0;
  // A final record without a trailing separator is still read.
  while (std::getline(in, record, sep)) {
    // Counts every record, including skipped blank ones, so error messages give the real input
    // line number.
    ++line;
    // Strips the CR of CRLF line endings in line mode only. An empty line is still printed, with
    // an all-zero identifier.
    if (o.input == Input::kLines && !record.empty() && record.back() == '\r') record.pop_back();
    if (o.input != Input::kJsonLines) {
      Print(o, flags, std::move(record), out);
      continue;
    }
    if (record.find_first_not_of(" \t\r") == std::string::npos) continue;
    // With exceptions disabled, malformed input yields a discarded value instead of throwing.
    const nlohmann::json j = nlohmann::json::parse(record, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object() || !j.contains("sql") || !j["sql"].is_string()) {
      err << "zv-digest: line " << line << ": not a JSON object with a \"sql\" text\n";
      status = 1;
      continue;
    }
    Print(o, flags, j["sql"].get<std::string>(), out);
  }
  return status;
}

}  // namespace zv::digest::cli

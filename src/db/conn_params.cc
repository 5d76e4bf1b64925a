#include "db/conn_params.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "base/gofmt.h"
#include "base/utf8.h"

namespace zv::db {
namespace {

std::string Lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

Error Invalid(std::string_view what) {
  return Error("db.ConfigError", fmt::format("invalid connection parameters: {}", what));
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// A braced ODBC value, read back exactly by the driver. Microsoft's driver
// follows ODBC: a closing brace inside is doubled. FreeTDS 1.3 knows no
// escape: its braced value ends at the first "};" (a "}}" stays two
// braces), so every value without "};" travels there as it is, braces and
// semicolons included.
std::string Braced(std::string_view v, bool microsoft) {
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (microsoft && c == '}') out += '}';
  }
  return out + "}";
}

// The length of a text as SQL Server counts the characters of a name or a
// password: in UTF-16 code units (bytes that are not UTF-8 reach the driver
// as one U+FFFD each).
size_t Utf16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t len = DecodeRune(s, i, &cp);
    i += len == 0 ? 1 : len;
    n += len != 0 && cp >= 0x10000 ? 2 : 1;
  }
  return n;
}

Status CheckChars(std::string_view v, std::string_view field, bool secret, bool microsoft) {
  if (v.find('\0') != std::string_view::npos || (!secret && HasControl(v))) {
    return Invalid(fmt::format("{} contains control characters", field));
  }
  if (!microsoft && v.find("};") != std::string_view::npos) {
    return Invalid(
        fmt::format("{} contains \"}};\", which the FreeTDS driver cannot take in a connection "
                    "string (Microsoft's ODBC driver can)",
                    field));
  }
  return Status::Ok();
}

// A login name, password, database or application name: at most 128
// characters, as SQL Server allows.
Status CheckName(std::string_view field, std::string_view v, bool secret, bool microsoft) {
  if (Utf16Length(v) > 128) {
    return Invalid(fmt::format("{} is longer than 128 characters", field));
  }
  return CheckChars(v, field, secret, microsoft);
}

Status CheckHost(std::string_view h) {
  if (h.empty()) return Invalid("host is empty");
  if (h.size() > 255) return Invalid("host is longer than 255 bytes");
  for (char c : h) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
              c == ':' || c == '%';
    if (!ok) return Invalid(fmt::format("host {} contains {}", Quote(h), Quote(std::string(1, c))));
  }
  return Status::Ok();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return Errorf("invalid URL escape {}", Quote(s.substr(i)));
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return Errorf("invalid URL escape {}", Quote(s.substr(i, 3)));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

Result<bool> ParseBool(std::string_view key, std::string_view v) {
  std::string l = Lower(v);
  if (l == "true" || l == "1" || l == "yes") return true;
  if (l == "false" || l == "0" || l == "no") return false;
  return Invalid(fmt::format("{} must be true or false, not {}", key, Quote(v)));
}

}  // namespace

bool IsMicrosoftDriver(std::string_view driver) {
  std::string l = Lower(driver);
  return l.find("msodbcsql") != std::string::npos || l.find("odbc driver") != std::string::npos;
}

Status ValidateConnParams(const ConnParams& p) {
  const bool ms = IsMicrosoftDriver(p.driver);
  if (p.driver.empty()) return Invalid("driver is empty");
  if (p.driver.find_first_of(";{}") != std::string::npos || HasControl(p.driver)) {
    return Invalid("driver contains ';', '{', '}' or control characters");
  }
  ZV_RETURN_IF_ERROR(CheckHost(p.host));
  if (p.port < 1 || p.port > 65535) return Invalid(fmt::format("port {} is out of range", p.port));
  // An empty user would make FreeTDS attempt Kerberos instead of a SQL login.
  if (p.user.empty()) return Invalid("user is empty");
  ZV_RETURN_IF_ERROR(CheckName("user", p.user, false, ms));
  ZV_RETURN_IF_ERROR(CheckName("password", p.password, true, ms));
  ZV_RETURN_IF_ERROR(CheckName("database", p.database, false, ms));
  ZV_RETURN_IF_ERROR(CheckName("app name", p.app_name, false, ms));
  // FreeTDS reads the CA file from freetds.conf, through a link of a plain
  // name (see odbc.h), so any path will do there.
  if (p.ca_file.size() > 4096) return Invalid("CA file is longer than 4096 bytes");
  ZV_RETURN_IF_ERROR(CheckChars(p.ca_file, "CA file", false, true));
  if (p.login_timeout.count() < 1 || p.login_timeout.count() > 3600) {
    return Invalid("login time-out must be between 1 and 3600 seconds");
  }
  if (!p.ca_file.empty() && p.encryption != Encryption::kRequire) {
    return Invalid("a CA file needs required encryption");
  }
  return Status::Ok();
}

Result<std::string> ConnectionString(const ConnParams& p, std::string_view freetds_section) {
  ZV_RETURN_IF_ERROR(ValidateConnParams(p));
  const bool ms = IsMicrosoftDriver(p.driver);
  std::string s = fmt::format("Driver={};", Braced(p.driver, ms));
  if (ms) {
    s += fmt::format("Server={};", Braced(fmt::format("tcp:{},{}", p.host, p.port), ms));
  } else if (!p.ca_file.empty()) {
    // Never connect unverified when verification was asked for.
    if (freetds_section.empty()) {
      return Invalid("a CA file reaches FreeTDS only through a freetds.conf section");
    }
    if (freetds_section.size() > 64) return Invalid("freetds.conf section is longer than 64 bytes");
    ZV_RETURN_IF_ERROR(CheckChars(freetds_section, "freetds.conf section", false, ms));
    s += fmt::format("Servername={};TDS_Version=7.4;", Braced(freetds_section, ms));
  } else {
    s += fmt::format("Server={};Port={};TDS_Version=7.4;", p.host, p.port);
  }
  s += fmt::format("UID={};PWD={};", Braced(p.user, ms), Braced(p.password, ms));
  if (!p.database.empty()) s += fmt::format("Database={};", Braced(p.database, ms));
  if (!p.app_name.empty()) s += fmt::format("APP={};", Braced(p.app_name, ms));
  if (ms) {
    switch (p.encryption) {
      case Encryption::kOff:
      case Encryption::kRequest:
        s += "Encrypt=no;";
        break;
      case Encryption::kRequire:
        s += "Encrypt=yes;";
        if (p.ca_file.empty()) {
          s += "TrustServerCertificate=yes;";
        } else if (p.ca_file != "system") {
          s += fmt::format("ServerCertificate={};", Braced(p.ca_file, ms));
        }
        break;
    }
  } else {
    s += "ClientCharset=UTF-8;TextSize=2147483647;";
    s += p.encryption == Encryption::kOff       ? "Encryption=off;"
         : p.encryption == Encryption::kRequest ? "Encryption=request;"
                                                : "Encryption=require;";
  }
  if (p.read_only_intent) s += "ApplicationIntent=ReadOnly;";
  return s;
}

std::string MaskedConnectionString(const ConnParams& p) {
  ConnParams masked = p;
  masked.password = "***";
  auto s = ConnectionString(masked, p.ca_file.empty() ? "" : "(freetds.conf section)");
  if (!s) return fmt::format("(invalid: {})", s.error().message());
  return *s;
}

Result<ConnParams> ConnParamsFromUrl(std::string_view url) {
  constexpr std::string_view kScheme = "sqlserver://";
  if (!Lower(url.substr(0, kScheme.size())).starts_with(kScheme)) {
    return Invalid("the URL must start with sqlserver://");
  }
  std::string_view rest = url.substr(kScheme.size());
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    rest = rest.substr(0, slash);  // an instance path is not supported by FreeTDS; ignore
  }
  ConnParams p;
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = info, pass;
    if (size_t colon = info.find(':'); colon != std::string_view::npos) {
      user = info.substr(0, colon);
      pass = info.substr(colon + 1);
    }
    auto u = Unescape(user, false);
    if (!u) return Invalid("bad escape in the user name");
    auto pw = Unescape(pass, false);
    if (!pw) return Invalid("bad escape in the password");
    p.user = std::move(*u);
    p.password = std::move(*pw);
  }
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Invalid("unclosed [ in the host");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Invalid("junk after the host");
      port = after.substr(1);
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  auto h = Unescape(host, false);
  if (!h) return Invalid("bad escape in the host");
  p.host = std::move(*h);
  if (!port.empty()) {
    int n = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || ptr != port.data() + port.size()) {
      return Invalid(fmt::format("bad port {}", Quote(port)));
    }
    p.port = n;
  }
  bool trust = false;
  std::string certificate;
  std::string encrypt;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    auto k = Unescape(kv.substr(0, eq), true);
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1), true);
    if (!k || !v) return Invalid("bad escape in the URL query");
    std::string key = Lower(*k);
    if (key == "database") {
      p.database = *v;
    } else if (key == "app name") {
      p.app_name = *v;
    } else if (key == "dial timeout") {
      int secs = 0;
      auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), secs);
      if (ec != std::errc() || ptr != v->data() + v->size()) {
        return Invalid(fmt::format("bad dial timeout {}", Quote(*v)));
      }
      p.login_timeout = std::chrono::seconds(secs);
    } else if (key == "applicationintent") {
      std::string l = Lower(*v);
      if (l == "readonly") {
        p.read_only_intent = true;
      } else if (l == "readwrite") {
        p.read_only_intent = false;
      } else {
        return Invalid(
            fmt::format("ApplicationIntent must be ReadOnly or ReadWrite, not {}", Quote(*v)));
      }
    } else if (key == "encrypt") {
      encrypt = Lower(*v);
    } else if (key == "trustservercertificate") {
      ZV_ASSIGN_OR_RETURN(trust, ParseBool("TrustServerCertificate", *v));
    } else if (key == "certificate") {
      certificate = *v;
    }
  }
  if (encrypt.empty() || encrypt == "false" || encrypt == "no" || encrypt == "optional") {
    p.encryption = Encryption::kRequest;
  } else if (encrypt == "disable") {
    p.encryption = Encryption::kOff;
  } else if (encrypt == "true" || encrypt == "yes" || encrypt == "mandatory" ||
             encrypt == "strict") {
    p.encryption = Encryption::kRequire;
    if (!trust) {
      // Verify the server: against the given CA, or else the system's roots.
      p.ca_file = certificate.empty() ? std::string("system") : certificate;
    }
  } else {
    return Invalid(fmt::format("encrypt must be true, false or disable, not {}", Quote(encrypt)));
  }
  ZV_RETURN_IF_ERROR(ValidateConnParams(p));
  return p;
}

}  // namespace zv::db

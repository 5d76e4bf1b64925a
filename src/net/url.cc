#include "net/url.h"

#include <fmt/format.h>

#include <cctype>

#include "base/gofmt.h"

namespace zv::net {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return MakeError(fmt::format("invalid URL escape {}", Quote(bad)));
    }
    out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
    i += 2;
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Status ParseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return MakeError("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return MakeError(fmt::format("invalid port {} after host", Quote(colon_port)));
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return MakeError(fmt::format("invalid port {} after host", Quote(colon_port)));
    }
  }
  return Status::Ok();
}

std::string EscapeUserinfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = IsUnreserved(static_cast<char>(c)) || c == '$' || c == '&' || c == '+' ||
                c == ',' || c == ';' || c == '=' || c == '!' || c == '\'' || c == '(' || c == ')' ||
                c == '*';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  return out;
}

// Host and port of `host`, splitting only at a valid ":port".
std::pair<std::string_view, std::string_view> SplitURLHost(std::string_view host) {
  std::string_view h = host, port;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    h = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return {h, port};
}

Result<URL> ParseNoFragment(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return MakeError("net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  // Scheme: letters first, then letters, digits, "+", "-", ".", ended by ":".
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return MakeError("missing protocol scheme");
      u.scheme = std::string(raw.substr(0, i));
      for (char& ch : u.scheme)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return MakeError("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    ZV_RETURN_IF_ERROR(ParseHost(host));
    ZV_ASSIGN_OR_RETURN(u.host, Unescape(host));
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return MakeError("net/url: invalid userinfo");
      u.has_user = true;
      size_t colon = userinfo.find(':');
      ZV_ASSIGN_OR_RETURN(u.username, Unescape(userinfo.substr(0, colon)));
      if (colon != std::string_view::npos) {
        u.has_password = true;
        ZV_ASSIGN_OR_RETURN(u.password, Unescape(userinfo.substr(colon + 1)));
      }
    }
  }
  u.path = std::string(rest);
  return u;
}

}  // namespace

std::string RedactURLText(std::string_view raw) {
  size_t start = raw.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = raw.find_first_of("/?#", start);
  std::string_view authority =
      raw.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, start + colon + 1));
  out += "xxxxx";
  out += raw.substr(start + at);
  return out;
}

Result<URL> URL::Parse(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  auto parsed = ParseNoFragment(u);
  if (!parsed.has_value()) {
    return Error("url.Error",
                 fmt::format("parse {}: {}", Quote(RedactURLText(u)), parsed.error().message()));
  }
  if (hash != std::string_view::npos) {
    auto frag = Unescape(raw.substr(hash + 1));
    if (!frag.has_value()) {
      return Error("url.Error",
                   fmt::format("parse {}: {}", Quote(RedactURLText(raw)), frag.error().message()));
    }
    parsed->fragment = std::move(*frag);
  }
  return parsed;
}

std::string URL::Hostname() const { return std::string(SplitURLHost(host).first); }

std::string URL::Port() const { return std::string(SplitURLHost(host).second); }

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      out += "//";
      if (has_user) {
        out += EscapeUserinfo(username);
        if (has_password) out += ":" + EscapeUserinfo(password);
        out += "@";
      }
      out += host;
    }
    out += path;
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::string URL::Redacted() const {
  if (!has_password) return String();
  URL copy = *this;
  copy.password = "xxxxx";
  return copy.String();
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (IsUnreserved(static_cast<char>(c))) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  return out;
}

}  // namespace zv::net

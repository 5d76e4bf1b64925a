// Connection parameters for SQL Server and the ODBC connection strings built
// from them, for FreeTDS (the default) and for Microsoft's driver.
//
// Every value is checked before it reaches the driver: FreeTDS 1.3 crashes
// on some bad values (an unknown ApplicationIntent) and cannot carry others
// (a "};" inside a braced value). The connection string holds the password
// and must never be logged; MaskedConnectionString is the loggable form.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/status.h"

namespace zv::db {

// The FreeTDS ODBC driver of Debian 12, used by path so that no odbcinst.ini
// entry is needed.
inline constexpr const char* kFreeTdsDriver = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";

enum class Encryption {
  kOff,      // never encrypt
  kRequest,  // encrypt the login if the server can (the default)
  kRequire,  // encrypt everything or fail
};

struct ConnParams {
  std::string driver = kFreeTdsDriver;  // a path, or a name from odbcinst.ini
  std::string host;
  int port = 1433;
  // Names and password: at most 128 characters each (counted as SQL Server
  // does, in UTF-16 code units).
  std::string user;
  std::string password;
  std::string database;  // empty: the login's default database
  std::string app_name;
  std::chrono::seconds login_timeout{15};
  bool read_only_intent = false;
  Encryption encryption = Encryption::kRequest;
  // With kRequire: verify the server certificate against this PEM file
  // (FreeTDS reads it through a private freetds.conf, see odbc.h).
  std::string ca_file;
};

// Whether `driver` is Microsoft's ODBC driver (otherwise FreeTDS is assumed).
bool IsMicrosoftDriver(std::string_view driver);

// Checks every value; the error names the offending field, never its value
// when that is the password.
Status ValidateConnParams(const ConnParams& p);

// The ODBC connection string. Holds the password: do not log it.
//
// FreeTDS 1.3 takes a CA file only from a freetds.conf section: with
// `p.ca_file` set, pass the name of a section holding host, port and CA file
// (see odbc.h), which replaces Server and Port.
Result<std::string> ConnectionString(const ConnParams& p, std::string_view freetds_section = {});

// The connection string with the password masked, for logs.
std::string MaskedConnectionString(const ConnParams& p);

// Reads a "sqlserver://user:pass@host:port?key=value&..." URL: the keys
// "database", "app name", "dial timeout" (login time-out, seconds),
// "ApplicationIntent" (ReadOnly or ReadWrite), "encrypt" (true, false or
// disable), "TrustServerCertificate" and "certificate" (a CA file). Other
// keys are ignored. Keys compare without regard to case.
Result<ConnParams> ConnParamsFromUrl(std::string_view url);

}  // namespace zv::db

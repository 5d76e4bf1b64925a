// The ODBC implementation of the access layer: connections through unixODBC
// and (normally) the FreeTDS driver, statements with bound parameters, and
// rows fetched column by column into db::Value (long texts and binary in
// chunks, texts as UTF-16 converted to UTF-8).
//
// Errors are zv::Error values of type "odbc.Error" whose code() is the
// SQLSTATE and whose number() is the native error (the server's error
// number for server errors, such as 18456 for a failed login).
//
// A connector may be used from any thread; each connection by one thread at
// a time (the pool sees to that).
#pragma once

#include <memory>

#include "base/status.h"
#include "db/conn_params.h"
#include "db/pool.h"

namespace zv::db {

// A connector for `params` (validated here; nothing is dialled yet).
//
// FreeTDS 1.3 has no connection-string key for a CA file; when
// `params.ca_file` is set, the connector adds a section with host, port and
// CA file to a private freetds.conf and connects through that section. The
// CA file is named there through a symbolic link in the private directory,
// since freetds.conf cannot spell every path ('#', ';', runs of blanks).
Result<std::unique_ptr<Connector>> NewOdbcConnector(const ConnParams& params);

// Points FreeTDS at the private freetds.conf (environment variable
// FREETDSCONF, in a new private directory). Changing the environment is not
// safe while other threads read it, so call this at start-up, before threads
// start, when CA files may be used; otherwise the first connector with a CA
// file calls it. Idempotent; thread-safe.
Status PrepareDriverEnvironment();

// A pool of ODBC connections for `params`; no connection is made until the
// first statement or Ping.
Result<std::unique_ptr<Pool>> OpenPool(const ConnParams& params, PoolOptions options = {});

// Whether an error says the connection itself is lost (SQLSTATE 08xxx, or
// FreeTDS's read/write/EOF errors).
bool IsConnectionError(const Error& e);

}  // namespace zv::db

// The SQL Server connector of the connection loop: the connection URL of a
// credential map, the pool opened from it through the ODBC driver with one
// ping, the session settings every connection starts with, and the
// classification of the driver's dial failures that lets the loop skip
// candidates that must fail the same way.
//
// Every function may be called from any thread; a Driver is used by one
// thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"
#include "db/connect/cancel.h"
#include "db/connect/creds.h"
#include "db/connect/loop.h"
#include "db/pool.h"

namespace zv::connect {

inline constexpr std::string_view kHostType = "mssql";

// Sent on every connection before its first statement: a monitor must never
// win a deadlock against the application it watches, nor queue behind the
// application's locks for longer than a tick.
inline constexpr std::string_view kSessionSettings =
    "SET DEADLOCK_PRIORITY LOW; SET LOCK_TIMEOUT 1000;";

struct DriverOptions {
  // In front of the session settings, so the agent recognises its own
  // statement (the SQL marker comment).
  std::string sql_marker_comment;
  // The ODBC driver (a path or an odbcinst.ini name); empty: FreeTDS.
  std::string odbc_driver;
  // How long the check of a failed dial may take (see ClassifyDialFailure).
  Duration probe_timeout = std::chrono::seconds(1);
  // Switches the calling thread into the server's network namespace and
  // returns what switches it back; null: the thread stays where it is.
  std::function<std::function<void()>()> enter_namespace;
  // Where logins that an abandoned attempt leaves behind finish; null: the
  // process-wide set.
  BackgroundTasks* background = nullptr;
};

// The connection URL: "sqlserver://user:pass@host:port?query" with the
// application name, the dial time-out, the database with read-only intent,
// and the encryption settings. Holds the password: never log it.
std::string ConnectionURL(const Creds& creds, bool readOnly);

// A connector whose connections run `statement` before they are handed out;
// a connection on which it fails is closed and its error returned.
std::unique_ptr<db::Connector> WithSessionSetup(std::unique_ptr<db::Connector> inner,
                                                std::string statement);

// When the driver reports that it could not reach host:port at all (a
// connection exception without a server error number, as FreeTDS reports an
// unknown host or a refused port), looks for the cause itself: a failed
// name lookup gives DNSError, a refused TCP connect within `timeout` gives
// RefusedError. Any other error, or an unclear cause, is returned as it is.
Error ClassifyDialFailure(const Error& err, const std::string& host, int port, Duration timeout);

// Opens a pool from the URL and pings it once; classified dial failures.
Result<std::unique_ptr<db::Pool>> dbConnect(const std::string& url, const DriverOptions& options);
// dbConnect of the URL of `creds`.
Result<std::unique_ptr<db::Pool>> getDB(const Creds& creds, bool readOnly,
                                        const DriverOptions& options);
// getDB that gives up at once when `cancel` fires (error "context canceled");
// the login then finishes on a background thread.
Result<std::unique_ptr<db::Pool>> getDB(const Creds& creds, bool readOnly,
                                        const DriverOptions& options, CancelWatch& cancel);

// The SQL Server connector of the loop.
class Driver final : public Connector {
 public:
  explicit Driver(DriverOptions options = {}) : options_(std::move(options)) {}

  std::string HostType() const override { return std::string(kHostType); }
  // Always fails: SQL Server monitoring logins are set up by the user.
  Result<Creds> SetupUser(const Creds& creds, std::string_view bindings) override;
  // Tries the ranked variations in turn; returns the first that connects
  // (with the error of the first variation tried, if it failed).
  Attempt TryConnecting(const Creds& creds, std::string_view bindings,
                        CancelWatch& cancel) override;

 private:
  DriverOptions options_;
};

// What the start-up hands the connection step.
struct AgentConnection {
  uint64_t host_id = 0;
  bool fetch_config = true;
  std::string credentials_file;  // %h and %t replaced
  std::string bindings;          // the `binding` option as normalised at start
  std::string sql_marker_comment;
  std::shared_ptr<api::Client> client;
  checkin::Registry* checkins = nullptr;
  features::Feature* db_connection = nullptr;  // "DB Connection"
  // Switches a thread into the server's network namespace (see
  // DriverOptions); null: none.
  std::function<std::function<void()>()> enter_namespace;
};

// The connection step of the start-up: the loop with the SQL Server
// connector and no default credentials. Returns the pool and the
// credentials that worked, or nullopt when `cancel` fired.
std::optional<Connected> connectToDB(const AgentConnection& setup, CancelChannel* cancel);

}  // namespace zv::connect

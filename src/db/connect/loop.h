// The connection loop: obtains credentials (from the JSON credentials file,
// else from the API), tries them through a Connector until one connection
// works, and meanwhile reports its state through the check-in
// "connectToDB", the "DB Connection" feature and connection asserts. With
// `fetch-config` it retries without limit, pausing 5, 10, 30 and then 61
// seconds; without it a failure ends the process with status 2.
//
// ConnectToDB runs on one thread (the start-up's); the objects it is given
// must be thread-safe where they are shared with other tasks (check-ins,
// features, the API client).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/checkin/checkin.h"
#include "api/client.h"
#include "api/features/features.h"
#include "base/clock.h"
#include "base/status.h"
#include "db/connect/cancel.h"
#include "db/connect/creds.h"
#include "db/pool.h"

namespace zv::connect {

// The outcome of trying one credential set: a database handle when a
// variation worked, the error of the first variation tried (also beside a
// handle), and the credentials that worked.
struct Attempt {
  std::unique_ptr<db::Pool> db;
  Status err;
  Creds creds;
};

// What the loop needs of a database kind.
class Connector {
 public:
  virtual ~Connector() = default;
  // The host type, "mssql" for SQL Server.
  virtual std::string HostType() const = 0;
  // Turns administrator credentials into monitoring credentials.
  virtual Result<Creds> SetupUser(const Creds& creds, std::string_view bindings) = 0;
  // Tries the variations of `creds` until one connects; gives up at once
  // when `cancel` fires.
  virtual Attempt TryConnecting(const Creds& creds, std::string_view bindings,
                                CancelWatch& cancel) = 0;
};

// A credentials file's contents: a JSON object whose members are all texts
// (a null member, or a null file, reads as empty).
Result<Creds> ParseJsonCreds(std::string_view text);

// The credentials file as a fresh map with "source" set to "file"; nullopt
// when `path` is empty (silently) or the file cannot be read, is not a JSON
// object of strings, or is empty (each logged as a warning).
std::optional<Creds> readJsonCreds(const std::string& path);

// What the loop needs of the API.
class LoopApi {
 public:
  virtual ~LoopApi() = default;
  // The credentials of this host for `hostType`, with the credential-type
  // header in the reply.
  virtual api::ReplyWith<std::map<std::string, std::string>> GetCredentials(
      uint64_t host, std::string_view hostType) = 0;
  virtual api::Reply CreateAsserts(const std::vector<api::Assert>& asserts) = 0;
};

// LoopApi over the API client.
class ClientLoopApi final : public LoopApi {
 public:
  explicit ClientLoopApi(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}
  api::ReplyWith<std::map<std::string, std::string>> GetCredentials(
      uint64_t host, std::string_view hostType) override {
    return client_->Hosts.GetCredentials(host, hostType);
  }
  api::Reply CreateAsserts(const std::vector<api::Assert>& asserts) override {
    return client_->Asserts.Create(asserts);
  }

 private:
  std::shared_ptr<api::Client> client_;
};

struct LoopOptions {
  uint64_t host_id = 0;
  bool fetch_config = true;
  // The credentials-file path (with %h and %t already replaced); empty: none.
  std::string credentials_file;
  // The `binding` option as normalised at start.
  std::string bindings;

  LoopApi* api = nullptr;                      // required
  checkin::Registry* checkins = nullptr;       // required
  features::Feature* db_connection = nullptr;  // "DB Connection"; required
  Clock* clock = nullptr;                      // null: the real clock
  std::function<uint32_t()> uptime;            // null: the process uptime counter
  // Ends the process (fetch-config off and no connection); null: the fatal
  // exit. Tests record the call; the loop then returns nothing.
  std::function<void(int code, const std::string& message)> fatal;
  // Sends one check-in of this host; null: the check-in registry's Send.
  std::function<void()> send_checkin;
  // Where the first connection's check-in is sent from; null: the
  // process-wide set.
  BackgroundTasks* background = nullptr;
  // Whether the first connection of the process is still to be reported by
  // an immediate check-in; null: the process-wide flag.
  std::atomic<bool>* first_checkin_pending = nullptr;
};

struct Connected {
  std::unique_ptr<db::Pool> db;
  Creds creds;
};

// The wait before each retry, by attempt: 5, 10, 30, then 61 seconds.
Duration RetryWait(int attempt);

// Runs the loop until a connection works (returned with the credentials
// that worked) or `cancel` fires (nullopt). `defaults` are used when no
// credentials were obtained.
std::optional<Connected> ConnectToDB(Connector& connector, const Creds& defaults,
                                     CancelChannel* cancel, const LoopOptions& options);

}  // namespace zv::connect

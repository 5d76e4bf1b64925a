/*
 * Runs the database connection loop and its helpers. Each cycle reads the credentials file, or
 * else asks the API for credentials with growing pauses. It may turn root credentials into a
 * monitoring user, then hands the set to the Connector. Progress is reported through the check-in
 * state, the feature state and asserts. ExitActions, a local of ConnectToDB, ends the check-in on
 * every return. After the first success it also starts an immediate check-in on a background task.
 */
#include "db/connect/loop.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "api/json.h"
#include "base/gofmt.h"
#include "base/uptime.h"
#include "db/connect/variations.h"
#include "log/log.h"
#include "runtime/current_error.h"
#include "runtime/fatal.h"
#include "telemetry/ts.h"

namespace zv::connect {
namespace {

// A credentials file is a few hundred bytes; a larger one is a wrong path
// (or a device that never ends), not credentials.
constexpr size_t kMaxCredentialsFile = 1 << 20;

constexpr int kNoDBExitCode = 2;

// Reads in 8 KiB chunks and closes the descriptor on every return path.
Result<std::string> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    // An interrupted read is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return Errorf("read {}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The check follows each append, so exactly 1 MiB is accepted and 1 MiB plus one byte fails.
    if (text.size() > kMaxCredentialsFile) {
      ::close(fd);
      return Errorf("read {}: larger than {} bytes", path, kMaxCredentialsFile);
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

Result<Creds> ParseJsonCreds(std::string_view text) {
  // The third argument turns off exceptions, so malformed text yields a discarded value checked on
  // the next line.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Errorf("invalid JSON");
  // Decoded like the credentials the API sends.
  Creds out;
  ZV_RETURN_IF_ERROR(api::json::DecodeJSON(j, &out));
  return out;
}

namespace {

// Ends the "connectToDB" check-in on every way out, and after the first
// connection of the process sends a check-in at once, on a task of its own
// so the start-up does not wait for the API.
class ExitActions {
 public:
  ExitActions(std::shared_ptr<checkin::State> state, const LoopOptions& o)
      : state_(std::move(state)), o_(o) {}
  ~ExitActions() {
    state_->Exit();
    if (!connected_) return;
    // The process-wide flag is used when the options supply none, so only the first connection of
    // the process sends the early check-in.
    static std::atomic<bool> process_pending{true};
    std::atomic<bool>& pending =
        o_.first_checkin_pending != nullptr ? *o_.first_checkin_pending : process_pending;
    // exchange makes a single caller win even when several loops connect at once.
    if (!pending.exchange(false)) return;
    std::function<void()> send = o_.send_checkin;
    // The registry pointer and host id are copied into the task because o_ refers to options that
    // may be gone by the time the task runs.
    if (!send) send = [reg = o_.checkins, host = o_.host_id] { reg->Send(host); };
    BackgroundTasks& bg = o_.background != nullptr ? *o_.background : BackgroundTasks::Default();
    bg.Start(std::move(send));
  }
  ExitActions(const ExitActions&) = delete;
  ExitActions& operator=(const ExitActions&) = delete;
  void Connected() { connected_ = true; }

 private:
  std::shared_ptr<checkin::State> state_;
  const LoopOptions& o_;
  bool connected_ = false;
};

}  // namespace

std::optional<Creds> readJsonCreds(const std::string& path) {
  if (path.empty()) return std::nullopt;
  Result<std::string> text = ReadSmallFile(path);
  Result<Creds> r = text ? ParseJsonCreds(*text) : Result<Creds>(text.error());
  // A file that parses to no keys counts as a failure, so the caller falls back to the API or the
  // defaults.
  if (r && r->empty()) r = MakeError("empty");
  if (!r) {
    log::Warnf("error reading from json credentials file {}: {}", Quote(path), r.error().message());
    return std::nullopt;
  }
  (*r)["source"] = "file";
  return std::move(*r);
}

Duration RetryWait(int attempt) {
  static constexpr std::array<int, 4> kWaits = {5, 10, 30, 61};
  // Attempts below 0 clamp to the first wait and above 3 to the last: -1 gives 5 s, 2 gives 30 s,
  // 7 gives 61 s.
  return std::chrono::seconds(kWaits[static_cast<size_t>(std::clamp(attempt, 0, 3))]);
}

std::optional<Connected> ConnectToDB(Connector& connector, const Creds& defaults,
                                     CancelChannel* cancel_channel, const LoopOptions& o) {
  Clock& clock = o.clock != nullptr ? *o.clock : Clock::Real();
  CancelWatch cancel(cancel_channel);
  std::shared_ptr<checkin::State> state = o.checkins->Start("connectToDB");
  ExitActions exit_actions(state, o);
  runtime::currentError errors("ConnectToDB:", std::chrono::minutes(10), true, clock);
  auto uptime = [&] { return o.uptime ? o.uptime() : uptime::Get(); };

  auto post_assert = [&](bool passed, std::string severity, std::string message) {
    api::Assert a;
    a.Host = o.host_id;
    a.CheckTs = telemetry::Ts::Now(clock);
    a.Passed = passed;
    a.Condition = "agent.db.connection";
    a.Message = std::move(message);
    a.Severity = std::move(severity);
    return o.api->CreateAsserts({a});
  };
  auto post_failure = [&](std::string severity, std::string message) {
    api::Reply r = post_assert(false, std::move(severity), std::move(message));
    if (!r.ok()) log::Warnln("error sending connection assert:", r.error.message());
  };

  // Starting at -1 makes the first pass skip the wait and the failure state.
  int l = -1;  // attempts so far, less one
  for (;;) {
    if (l >= 0) {
      state->Unfinished("");
      o.db_connection->SetStateExtra(features::ServiceState::SetupRequired,
                                     features::ServiceStateSeverity::Error,
                                     "Can't connect to DB; check credentials");
    }

    // Every attempt starts from a fresh map, so keys removed from the file
    // or the API since the last attempt do not linger.
    std::optional<Creds> creds;
    if (o.fetch_config) {
      int last_status = 0;
      // Only 200 and 404 end the fetch. On a 404 the reply is not ok, creds are reset and the loop
      // ends, so the defaults are used.
      while (last_status != 200 && last_status != 404) {
        Duration wait = l < 0 ? Duration(0) : RetryWait(l);
        if (!cancel.WaitUntil(clock, clock.Now() + wait)) return std::nullopt;
        // A readable file wins over the API for this cycle.
        if ((creds = readJsonCreds(o.credentials_file))) {
          ++l;
          break;
        }
        ++l;
        auto r = o.api->GetCredentials(o.host_id, connector.HostType());
        last_status = r.StatusCode();
        if (!r.ok()) {
          creds.reset();
          if (r.response) {
            errors.Update(
                Errorf("HTTP {} can't get credentials: {}", r.StatusCode(), r.error.message()));
          } else {
            errors.Update(r.error);
          }
          continue;
        }
        // A 200 with an empty map leaves creds unset, so the defaults apply as well.
        if (!r.value.empty()) {
          creds = Creds(r.value.begin(), r.value.end());
          (*creds)["source"] = r.response ? r.response->Header(api::kCredentialTypeHeader) : "";
          (*creds)["source_db"] = Get(*creds, "db");
        }
        break;
      }
    } else {
      creds = readJsonCreds(o.credentials_file);
    }

    const bool obtained = creds.has_value() && !creds->empty();
    Creds set = obtained ? *creds : defaults;

    // Credentials from the environment are never used to create a user, even when marked root.
    if (Get(set, "source") != "environment" && Get(set, "root") == "true") {
      Result<Creds> user = connector.SetupUser(set, o.bindings);
      if (!user) {
        log::Warnf("{}", user.error().message());
        post_failure("warn", fmt::format("Could not setup monitoring-user using provided root "
                                         "credentials: {}",
                                         user.error().message()));
        if (!o.fetch_config) {
          // Nothing else pauses a cycle without the API; wait like any
          // failed attempt instead of spinning.
          ++l;
          if (!cancel.WaitUntil(clock, clock.Now() + RetryWait(l))) return std::nullopt;
        }
        continue;
      }
      set = std::move(*user);
    }

    Attempt a = connector.TryConnecting(set, o.bindings, cancel);
    // A cancel that fired during the attempt wins even over a handle it produced, which is then
    // destroyed.
    if (cancel.Cancelled()) return std::nullopt;
    if (a.db) {
      state->Ok();
      exit_actions.Connected();
      o.db_connection->SetState(features::ServiceState::Ok);
      (void)post_assert(true, "warn", "Connected to the database successfully.");
      return Connected{std::move(a.db), std::move(a.creds)};
    }

    // A failed attempt with no error is reported as EOF.
    const std::string err = a.err.ok() ? std::string("EOF") : a.err.message();
    if (o.fetch_config) {
      const bool non_environment = obtained && Get(*creds, "source") != "environment";
      // Failures with environment credentials or none are reported only after 300 s of uptime: at
      // 120 s nothing is posted, at 301 s it is.
      if (uptime() > 300 || non_environment) {
        post_failure("crit", obtained ? fmt::format("Could not connect to database using provided "
                                                    "{} credentials: {}",
                                                    Get(*creds, "source"), err)
                                      : "Did not find any credentials for connecting to the "
                                        "database.");
      }
      continue;
    }
    // "{{{}}}" prints the value inside literal braces, for example {x}.
    std::string message = fmt::format("cannot connect to db @ {{{}}} + {{{}}} : {}",
                                      LoggingDSN(set, true), o.bindings, err);
    if (o.fatal) {
      o.fatal(kNoDBExitCode, message);
    } else {
      runtime::FatalExit(kNoDBExitCode, message);
    }
    // Only reached when a test's fatal callback returns instead of ending the process.
    return std::nullopt;
  }
}

}  // namespace zv::connect

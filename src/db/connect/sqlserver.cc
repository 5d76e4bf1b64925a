#include "db/connect/sqlserver.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>

#include "base/gofmt.h"
#include "db/conn_params.h"
#include "db/connect/variations.h"
#include "db/odbc.h"
#include "log/log.h"
#include "net/address.h"

namespace zv::connect {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

enum class Part { kUserinfo, kHost, kPort, kQuery };

// Percent-escaping as the URL layers of the agent suite write URLs: user
// information keeps the sub-delimiters but escapes '@', '/', '?' and ':';
// the host keeps the characters an address or host name may hold (not the
// brackets, which only enclose an IPv6 address); the port keeps only
// unreserved bytes, so a stray ':' in it cannot move the host's end; a
// query component escapes everything but the unreserved bytes and writes a
// space as '+'.
std::string Escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = Unreserved(c);
    if (!keep && part == Part::kUserinfo) {
      keep = std::string_view("$&+,;=").find(ch) != std::string_view::npos;
    }
    if (!keep && part == Part::kHost) {
      keep = std::string_view("!$&'()*+,;=:<>\"").find(ch) != std::string_view::npos;
    }
    if (keep) {
      out += ch;
    } else if (c == ' ' && part == Part::kQuery) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The modes that ask for the server's certificate to be verified.
bool Verifies(std::string_view mode) { return mode == "verify-ca" || mode == "verify-full"; }

bool VerifyWithSystemRoots(const Creds& creds) {
  return Get(creds, "sslEnabled") == "true" && Verifies(Get(creds, "sslMode")) &&
         Get(creds, "sslCA").empty();
}

Error Canceled() { return MakeError("context canceled"); }

// Whether the driver failed before it reached any server: a connection
// exception (SQLSTATE 08xxx) whose number, if any, is one of FreeTDS's own
// (20000 and up) rather than a server's error.
bool DriverCouldNotReach(const Error& e) {
  if (e.type() != "odbc.Error" || !e.code().starts_with("08")) return false;
  std::optional<int64_t> n = e.number();
  return !n || *n == 0 || *n >= 20000;
}

// Connects to one address with a deadline; 0 on success, else the errno.
int ProbeConnect(const addrinfo& a, std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) return errno;
  int err = 0;
  if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
    err = errno;
    while (err == EINPROGRESS || err == EINTR) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        err = ETIMEDOUT;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n == 0 ? ETIMEDOUT : errno;
        break;
      }
      socklen_t len = sizeof(err);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      break;
    }
  }
  ::close(fd);
  return err;
}

class SessionSetupConnector final : public db::Connector {
 public:
  SessionSetupConnector(std::unique_ptr<db::Connector> inner, std::string statement)
      : inner_(std::move(inner)), statement_(std::move(statement)) {}

  Result<std::unique_ptr<db::Conn>> Connect() override {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<db::Conn> conn, inner_->Connect());
    auto rows = conn->Query(statement_, {}, {});
    if (!rows) return rows.error();
    while ((*rows)->Next()) {
    }
    Status err = (*rows)->Err();
    Status closed = (*rows)->Close();
    if (!err.ok()) return err.error();
    if (!closed.ok()) return closed.error();
    return conn;
  }

 private:
  std::unique_ptr<db::Connector> inner_;
  const std::string statement_;
};

}  // namespace

std::string ConnectionURL(const Creds& creds, bool readOnly) {
  std::map<std::string, std::string> query{{"app name", "ZLX"}, {"dial timeout", "15"}};
  if (const std::string& db = Get(creds, "db"); !db.empty()) {
    query["database"] = db;
    if (readOnly) query["ApplicationIntent"] = "ReadOnly";
  }
  const std::string& mode = Get(creds, "sslMode");
  if (Get(creds, "sslEnabled") == "true" && !mode.empty() && mode != "disable") {
    query["encrypt"] = "true";
    if (Verifies(mode) && !Get(creds, "sslCA").empty()) {
      query["certificate"] = Get(creds, "sslCA");
    } else if (!Verifies(mode)) {
      query["TrustServerCertificate"] = "true";
    }
    // A mode that asks for verification without a CA file verifies against
    // the system's roots; it must never trust every certificate.
  }
  const std::string& host = Get(creds, "host");
  const std::string port = Escape(Get(creds, "port"), Part::kPort);
  std::string hostport = host.find(':') != std::string::npos
                             ? fmt::format("[{}]:{}", Escape(host, Part::kHost), port)
                             : fmt::format("{}:{}", Escape(host, Part::kHost), port);
  std::string url = fmt::format("sqlserver://{}:{}@{}", Escape(Get(creds, "user"), Part::kUserinfo),
                                Escape(Get(creds, "pass"), Part::kUserinfo), hostport);
  char sep = '?';
  for (const auto& [k, v] : query) {  // keys in byte order
    url += sep;
    url += Escape(k, Part::kQuery);
    url += '=';
    url += Escape(v, Part::kQuery);
    sep = '&';
  }
  return url;
}

std::unique_ptr<db::Connector> WithSessionSetup(std::unique_ptr<db::Connector> inner,
                                                std::string statement) {
  return std::make_unique<SessionSetupConnector>(std::move(inner), std::move(statement));
}

Error ClassifyDialFailure(const Error& err, const std::string& host, int port, Duration timeout) {
  if (!DriverCouldNotReach(err)) return err;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc == EAI_NONAME || rc == EAI_FAIL
#ifdef EAI_NODATA
      || rc == EAI_NODATA
#endif
  ) {
    return DNSError(host, ::gai_strerror(rc));
  }
  if (rc != 0) return err;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  bool refused = res != nullptr;
  for (addrinfo* a = res; a != nullptr && refused; a = a->ai_next) {
    refused = ProbeConnect(*a, deadline) == ECONNREFUSED;
  }
  ::freeaddrinfo(res);
  if (refused) return RefusedError(net::JoinHostPort(host, service));
  return err;
}

Result<std::unique_ptr<db::Pool>> dbConnect(const std::string& url, const DriverOptions& options) {
  std::function<void()> leave_namespace;
  if (options.enter_namespace) leave_namespace = options.enter_namespace();
  struct Leave {
    std::function<void()>& fn;
    ~Leave() {
      if (fn) fn();
    }
  } leave{leave_namespace};

  Result<db::ConnParams> params = db::ConnParamsFromUrl(url);
  if (params && !options.odbc_driver.empty()) params->driver = options.odbc_driver;
  Result<std::unique_ptr<db::Connector>> connector =
      params ? db::NewOdbcConnector(*params)
             : Result<std::unique_ptr<db::Connector>>(params.error());
  if (!connector) {
    log::Debugln("can't connect:", connector.error().message());
    return connector.error();
  }
  auto pool = std::make_unique<db::Pool>(WithSessionSetup(
      std::move(*connector), options.sql_marker_comment + std::string(kSessionSettings)));
  if (Status s = pool->Ping(); !s.ok()) {
    log::Debugln("can't ping:", s.message());
    pool->Close();
    return ClassifyDialFailure(s.error(), params->host, params->port, options.probe_timeout);
  }
  return pool;
}

Result<std::unique_ptr<db::Pool>> getDB(const Creds& creds, bool readOnly,
                                        const DriverOptions& options) {
  log::Debugf("trying credentials: {}", FormatMapLiteral(MaskPass(creds)));
  if (VerifyWithSystemRoots(creds)) {
    log::Printf(
        "sslMode {} without sslCA: verifying the server certificate of {} against the "
        "system's trusted roots",
        Get(creds, "sslMode"), Get(creds, "host"));
  }
  return dbConnect(ConnectionURL(creds, readOnly), options);
}

Result<std::unique_ptr<db::Pool>> getDB(const Creds& creds, bool readOnly,
                                        const DriverOptions& options, CancelWatch& cancel) {
  if (cancel.Cancelled()) return Canceled();
  BackgroundTasks& tasks =
      options.background != nullptr ? *options.background : BackgroundTasks::Default();
  auto r = RunCancellable<Result<std::unique_ptr<db::Pool>>>(
      tasks, cancel, [creds, readOnly, options] { return getDB(creds, readOnly, options); });
  if (!r) return Canceled();
  return std::move(*r);
}

Result<Creds> Driver::SetupUser(const Creds&, std::string_view) {
  return MakeError("SetupUser unsupported");
}

Attempt Driver::TryConnecting(const Creds& creds, std::string_view bindings, CancelWatch& cancel) {
  std::vector<Creds> list = PrioritizedEndpointVariations(creds, bindings);
  Attempt out;
  out.err = MakeError("EOF");  // nothing was tried
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].empty()) continue;
    if (cancel.Cancelled()) return out;
    Result<std::unique_ptr<db::Pool>> r = getDB(list[i], true, options_, cancel);
    if (cancel.Cancelled()) return out;
    if (i == 0) out.err = r.status();
    if (r) {
      LogConnSuccess(list[i], i, Get(creds, "db"), "");
      out.db = std::move(*r);
      out.creds = list[i];
      return out;
    }
    PruneEndpoints(list, i, r.error());
    if (i == 0) {
      LogConnFailure("connection failed for ",
                     fmt::format("; will try up to {} variations to find usable connection "
                                 "parameters",
                                 list.size() - 1),
                     list[i], r.error());
    } else {
      LogConnFailure(fmt::format("(variation {}) failed for ", i), "", list[i], r.error());
    }
  }
  return out;
}

std::optional<Connected> connectToDB(const AgentConnection& setup, CancelChannel* cancel) {
  DriverOptions d;
  d.sql_marker_comment = setup.sql_marker_comment;
  d.enter_namespace = setup.enter_namespace;
  Driver driver(std::move(d));
  ClientLoopApi api(setup.client);
  LoopOptions o;
  o.host_id = setup.host_id;
  o.fetch_config = setup.fetch_config;
  o.credentials_file = setup.credentials_file;
  o.bindings = setup.bindings;
  o.api = &api;
  o.checkins = setup.checkins;
  o.db_connection = setup.db_connection;
  return ConnectToDB(driver, {}, cancel, o);
}

}  // namespace zv::connect

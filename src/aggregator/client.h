// Clients that carry encoded metrics to zv-aggregator: a datagram client, a
// Unix stream-socket client and an in-memory capture client for tests, all
// behind one Client interface and chosen from a URI by NewClient.
//
// Thread-safety: the Unix client serialises Write, Reset and Close with its
// own mutex. The datagram client has no lock and is owned by one sender task.
// The capture client may be used from any thread (its process-wide buffer
// has a lock).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace zv::aggregator {

// The result of a Write: the count of bytes written, and an error or none.
struct WriteResult {
  size_t n = 0;
  Status err;
};

class Client {
 public:
  virtual ~Client() = default;

  // The destination, for log lines.
  virtual std::string Addr() const = 0;
  // Releases the socket.
  virtual Status Close() = 0;
  // True when every Write is delivered as one datagram; false for a byte stream.
  virtual bool IsPacketOriented() const = 0;
  // Forgets the current connection; the next Write starts afresh.
  virtual void Reset() = 0;
  // Sends the bytes.
  virtual WriteResult Write(std::string_view bytes) = 0;
};

// The address that selects the capture client, whatever the network.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";

// A client for `network` ("auto", "udp", "udp4", "udp6" or "unix") and
// `address`. With "auto", an address beginning with "/" is a Unix socket
// path and anything else a UDP host:port. The address "STA_test_dummy" gives
// the capture client (and empties the capture buffer). Any other network is
// a programming error: panics with "unsupported network type: <network>".
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

// A datagram client: an unconnected socket bound to an ephemeral port, sending
// to `address` ("host:port", "[v6]:port") resolved for `network`. Returns the
// socket or resolution error unchanged.
Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address);

// A Unix stream-socket client for the socket at `path`. Never fails and does
// not connect: the first Write does.
std::unique_ptr<Client> UnixClient(std::string_view path);

// The bytes the capture client has been given since the last NewClient for
// "STA_test_dummy" (each write followed by a newline unless it ended with one).
std::string DummyCaptured();

}  // namespace zv::aggregator

// TLS for the SQL Server simulator: the server certificate (generated at
// start, or loaded from PEM files) and a server-side TLS session over OpenSSL
// memory BIOs. TDS carries the TLS handshake inside PRELOGIN packets, so the
// session never touches a socket: the server feeds it what it received and
// sends what it produced.
//
// TlsContext is immutable after creation and may be shared by all sessions;
// a TlsSession belongs to one connection thread.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/status.h"
#include "mssql-sim/tds_codec.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace zv::mssqlsim {

class TlsContext {
 public:
  // A fresh self-signed certificate for localhost, 127.0.0.1 and ::1.
  static Result<std::shared_ptr<TlsContext>> Generate();
  // A certificate chain and private key from PEM files.
  static Result<std::shared_ptr<TlsContext>> FromFiles(const std::string& cert_file,
                                                       const std::string& key_file);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // The server certificate in PEM form (what a client trusts as its CA).
  const std::string& certificate_pem() const { return certificate_pem_; }
  SSL_CTX* ctx() const { return ctx_; }

 private:
  TlsContext() = default;
  SSL_CTX* ctx_ = nullptr;
  std::string certificate_pem_;
};

class TlsSession {
 public:
  explicit TlsSession(const TlsContext& context);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Hands bytes received from the client to TLS.
  Status Feed(std::span<const uint8_t> data);
  // Advances the handshake: true once it has completed, false while it
  // needs more input (after sending TakeOutput()).
  Result<bool> Handshake();
  // Decrypted application bytes: 0 when more input is needed.
  Result<size_t> Read(uint8_t* buf, size_t n);
  // Encrypts application bytes into the output.
  Status Write(std::span<const uint8_t> data);
  // Encrypted bytes to send to the client.
  Bytes TakeOutput();
  // Whether decrypted bytes wait to be read.
  bool Pending() const;

 private:
  SSL* ssl_ = nullptr;
  void* rbio_ = nullptr;  // BIO*, owned by ssl_
  void* wbio_ = nullptr;
};

}  // namespace zv::mssqlsim

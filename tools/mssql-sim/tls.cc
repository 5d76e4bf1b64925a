/*
 * Provides the simulator's server-side TLS over OpenSSL memory buffers instead of a socket.
 * TlsContext owns a server SSL_CTX limited to TLS 1.2, with either a freshly generated self-signed
 * P-256 certificate or a chain and key loaded from PEM files. It also keeps that certificate as
 * PEM text. Each TlsSession creates its own SSL object from the shared context. The caller loops:
 * Feed client bytes, call Handshake, Read or Write, then send what TakeOutput returns. Every
 * failure becomes a "tls.Error" that carries the drained OpenSSL error queue.
 */
#include "mssql-sim/tls.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace zv::mssqlsim {
namespace {

// Drains the whole OpenSSL error queue into one message, so a later call cannot report stale
// entries. For example, two queued errors give "signing: <first>; <second>", and an empty queue
// gives just `what`.
Error TlsError(std::string_view what) {
  std::string detail;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!detail.empty()) detail += "; ";
    detail += buf;
  }
  if (detail.empty()) return Error("tls.Error", std::string(what));
  return Error("tls.Error", fmt::format("{}: {}", what, detail));
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// Builds one v3 extension from OpenSSL's config-string syntax and appends it to the certificate.
// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, which is why the local extension is freed on both paths.
Status AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return TlsError("certificate extension");
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return TlsError("certificate extension");
  return Status::Ok();
}

// Returns null on failure; both factories turn that into a TlsError.
SSL_CTX* NewServerCtx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  // SQL Server speaks TLS 1.2 inside TDS 7.x; TLS 1.3 would also send
  // session tickets after the handshake, when the client has already left
  // the PRELOGIN wrapping.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // Also turns off TLS 1.2 session tickets, so the handshake never includes a NewSessionTicket
  // message.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return ctx;
}

}  // namespace

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<TlsContext>> TlsContext::Generate() {
  // `key` and `cert` keep their own references. The SSL_CTX_use_* calls below add references of
  // their own, so both are freed on every return.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return TlsError("generating a key");
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return TlsError("creating a certificate");
  uint64_t serial = 0;
  // Shifting the random serial right leaves at most 63 significant bits.
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof(serial));
  // Version numbers count from zero, so 2 makes this an X.509 v3 certificate, which the extensions
  // below require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);
  // The validity window runs from one hour before now to 365 days after now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("mssql-sim"), -1, -1, 0);
  // Issuer equals subject, so the certificate is self-signed.
  X509_set_issuer_name(cert.get(), name);
  // CA:TRUE together with keyCertSign lets a client install this very certificate as its trust
  // anchor. The extensions must be added before X509_sign, because the signature covers them.
  ZV_RETURN_IF_ERROR(AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE"));
  ZV_RETURN_IF_ERROR(
      AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign"));
  ZV_RETURN_IF_ERROR(AddExtension(cert.get(), NID_ext_key_usage, "serverAuth"));
  ZV_RETURN_IF_ERROR(
      AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"));
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return TlsError("signing");

  // Uses plain new because the constructor is private. If a later step fails, the destructor frees
  // ctx_.
  std::shared_ptr<TlsContext> c(new TlsContext());
  c->ctx_ = NewServerCtx();
  if (c->ctx_ == nullptr) return TlsError("creating the TLS context");
  if (SSL_CTX_use_certificate(c->ctx_, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(c->ctx_, key.get()) != 1) {
    return TlsError("installing the certificate");
  }
  std::unique_ptr<BIO, BioFree> mem(BIO_new(BIO_s_mem()));
  if (!mem || PEM_write_bio_X509(mem.get(), cert.get()) != 1) return TlsError("encoding PEM");
  char* data = nullptr;
  // The pointer refers into the BIO's buffer, which dies with `mem`, so the text is copied before
  // returning.
  long len = BIO_get_mem_data(mem.get(), &data);
  c->certificate_pem_.assign(data, static_cast<size_t>(len));
  return c;
}

Result<std::shared_ptr<TlsContext>> TlsContext::FromFiles(const std::string& cert_file,
                                                          const std::string& key_file) {
  std::shared_ptr<TlsContext> c(new TlsContext());
  c->ctx_ = NewServerCtx();
  if (c->ctx_ == nullptr) return TlsError("creating the TLS context");
  // Loads the leaf certificate first, then any intermediates that follow it in the file.
  if (SSL_CTX_use_certificate_chain_file(c->ctx_, cert_file.c_str()) != 1) {
    return TlsError(fmt::format("loading the certificate {}", cert_file));
  }
  if (SSL_CTX_use_PrivateKey_file(c->ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(c->ctx_) != 1) {
    return TlsError(fmt::format("loading the private key {}", key_file));
  }
  // A borrowed pointer owned by ctx_, so it is not freed here. Only this leaf certificate is
  // exported as PEM, not the intermediates.
  X509* cert = SSL_CTX_get0_certificate(c->ctx_);
  std::unique_ptr<BIO, BioFree> mem(BIO_new(BIO_s_mem()));
  if (cert == nullptr || !mem || PEM_write_bio_X509(mem.get(), cert) != 1) {
    return TlsError("encoding PEM");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(mem.get(), &data);
  c->certificate_pem_.assign(data, static_cast<size_t>(len));
  return c;
}

// `r` holds ciphertext received from the client, and OpenSSL reads from it. `w` collects the
// ciphertext OpenSSL produces. After SSL_set_bio both belong to ssl_, so they are freed directly
// only on the failure path.
TlsSession::TlsSession(const TlsContext& context) {
  ssl_ = SSL_new(context.ctx());
  BIO* r = BIO_new(BIO_s_mem());
  BIO* w = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || r == nullptr || w == nullptr) {
    BIO_free(r);
    BIO_free(w);
    return;
  }
  SSL_set_bio(ssl_, r, w);
  // Puts the session in the server role, so the first handshake step waits for the client's hello.
  SSL_set_accept_state(ssl_);
  rbio_ = r;
  wbio_ = w;
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

Status TlsSession::Feed(std::span<const uint8_t> data) {
  if (ssl_ == nullptr) return TlsError("no TLS session");
  size_t off = 0;
  // Writes in chunks of at most 1 MiB because BIO_write takes an int length. A 3 MiB span takes
  // three calls.
  while (off < data.size()) {
    int n = BIO_write(static_cast<BIO*>(rbio_), data.data() + off,
                      static_cast<int>(std::min<size_t>(data.size() - off, 1 << 20)));
    if (n <= 0) return TlsError("buffering TLS input");
    off += static_cast<size_t>(n);
  }
  return Status::Ok();
}

Result<bool> TlsSession::Handshake() {
  if (ssl_ == nullptr) return TlsError("no TLS session");
  // SSL_get_error also consults the error queue, so leftovers from earlier calls would misclassify
  // this result.
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) return true;
  int e = SSL_get_error(ssl_, r);
  // False means the caller should send TakeOutput(), Feed the client's reply and call Handshake
  // again. Any other condition is fatal.
  if (e == SSL_ERROR_WANT_READ) return false;
  return TlsError("TLS handshake");
}

Result<size_t> TlsSession::Read(uint8_t* buf, size_t n) {
  if (ssl_ == nullptr) return TlsError("no TLS session");
  ERR_clear_error();
  size_t got = 0;
  int r = SSL_read_ex(ssl_, buf, n, &got);
  if (r == 1) return got;
  int e = SSL_get_error(ssl_, r);
  // Zero means no complete record has arrived yet, not end of stream. A close_notify from the
  // client is reported as an error instead.
  if (e == SSL_ERROR_WANT_READ) return size_t{0};
  if (e == SSL_ERROR_ZERO_RETURN) return Error("tls.Error", "the client closed the TLS session");
  return TlsError("TLS read");
}

Status TlsSession::Write(std::span<const uint8_t> data) {
  if (ssl_ == nullptr) return TlsError("no TLS session");
  ERR_clear_error();
  size_t off = 0;
  while (off < data.size()) {
    size_t written = 0;
    // Ciphertext only accumulates in wbio_ until TakeOutput. The loop resumes from the count
    // reported by each call.
    if (SSL_write_ex(ssl_, data.data() + off, data.size() - off, &written) != 1) {
      return TlsError("TLS write");
    }
    off += written;
  }
  return Status::Ok();
}

Bytes TlsSession::TakeOutput() {
  Bytes out;
  if (wbio_ == nullptr) return out;
  char* data = nullptr;
  long len = BIO_get_mem_data(static_cast<BIO*>(wbio_), &data);
  if (len > 0) out.assign(data, data + len);
  (void)BIO_reset(static_cast<BIO*>(wbio_));
  return out;
}

bool TlsSession::Pending() const {
  // Counts both decrypted bytes buffered inside ssl_ and ciphertext that was fed but not yet
  // processed. So it can be true when a Read would still return 0.
  return ssl_ != nullptr &&
         (SSL_pending(ssl_) > 0 || BIO_ctrl_pending(static_cast<BIO*>(rbio_)) > 0);
}

}  // namespace zv::mssqlsim

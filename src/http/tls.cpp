#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/files.h"
#include "http/tls_context.h"

namespace quillmar::http {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

// The name OpenSSL's session cache files this server's sessions under; resuming a session of a
// client whose certificate was checked needs one.
constexpr std::string_view kSessionContext = "quillmard";

void Harden(ssl::context& ctx) {
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ::SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  // An encrypted key would make OpenSSL ask for a pass phrase on the terminal: answer none, so
  // that such a key fails to load instead of blocking the start.
  ctx.set_password_callback([](size_t, ssl::context::password_purpose) { return std::string(); });
}

Status UseCertificate(ssl::context& ctx, const std::string& what, const std::string& file) {
  auto pem = ReadFile(file);
  if (!pem) return Fail(Errorf("cannot read {} file {}: {}", what, file, pem.error()));
  error_code ec;
  ctx.use_certificate_chain(asio::buffer(*pem), ec);
  if (ec) return Fail(Errorf("invalid {} file {}: {}", what, file, ec.message()));
  return Ok();
}

Status UseKey(ssl::context& ctx, const std::string& what, const std::string& file,
              const std::string& cert_file) {
  auto pem = ReadSecretFile(file);
  if (!pem) return Fail(Errorf("cannot read {} file {}: {}", what, file, pem.error()));
  error_code ec;
  ctx.use_private_key(asio::buffer(*pem), ssl::context::pem, ec);
  WipeSecret(*pem);
  // OpenSSL checks the key against the certificate loaded before it.
  const auto err = static_cast<unsigned long>(ec.value());
  if (ec ? ERR_GET_REASON(err) == X509_R_KEY_VALUES_MISMATCH
         : ::SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    ::ERR_clear_error();
    return Fail(Errorf("{} file {} does not belong to the certificate in {}", what, file, cert_file));
  }
  if (ec) {
    return Fail(Errorf("invalid {} file {} (an unencrypted PEM key of the certificate in {}): {}", what, file,
                       cert_file, ec.message()));
  }
  return Ok();
}

// Adds every certificate of a PEM file as a trust anchor; for a server also as a name it
// offers clients to choose their certificate by.
Status UseAuthorities(ssl::context& ctx, const std::string& what, const std::string& file, bool offer_names) {
  auto pem = ReadFile(file);
  if (!pem) return Fail(Errorf("cannot read {} file {}: {}", what, file, pem.error()));
  error_code ec;
  ctx.add_certificate_authority(asio::buffer(*pem), ec);
  if (ec) return Fail(Errorf("invalid {} file {}: {}", what, file, ec.message()));
  if (!offer_names) return Ok();
  BIO* bio = ::BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio == nullptr) return Fail(Errorf("cannot read {} file {}: out of memory", what, file));
  while (X509* cert = ::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ::SSL_CTX_add_client_CA(ctx.native_handle(), cert);
    ::X509_free(cert);
  }
  ::BIO_free(bio);
  ::ERR_clear_error();  // the end of the file reads as an error
  return Ok();
}

}  // namespace

Result<std::shared_ptr<ServerTls>> LoadServerTls(const ServerTlsFiles& files) {
  if (files.cert_file.empty() || files.key_file.empty()) {
    return Fail("a TLS server needs both a certificate file and a key file");
  }
  auto tls = std::make_shared<ServerTls>();
  ssl::context& ctx = tls->context;
  Harden(ctx);
  QM_TRY(UseCertificate(ctx, "TLS certificate", files.cert_file));
  QM_TRY(UseKey(ctx, "TLS key", files.key_file, files.cert_file));
  if (!files.client_ca_file.empty()) {
    QM_TRY(UseAuthorities(ctx, "TLS client CA", files.client_ca_file, true));
    ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  } else {
    ctx.set_verify_mode(ssl::verify_none);
  }
  ::SSL_CTX_set_session_id_context(ctx.native_handle(),
                                   reinterpret_cast<const unsigned char*>(kSessionContext.data()),
                                   static_cast<unsigned int>(kSessionContext.size()));
  return tls;
}

Result<std::shared_ptr<ClientTls>> LoadClientTls(const ClientTlsFiles& files) {
  if (files.cert_file.empty() != files.key_file.empty()) {
    return Fail("a TLS client certificate needs both a certificate file and a key file");
  }
  auto tls = std::make_shared<ClientTls>();
  ssl::context& ctx = tls->context;
  Harden(ctx);
  ctx.set_verify_mode(ssl::verify_peer);
  if (files.ca_file.empty()) {
    error_code ec;
    ctx.set_default_verify_paths(ec);
    if (ec) return Fail(Errorf("cannot load the system's CA certificates: {}", ec.message()));
  } else {
    QM_TRY(UseAuthorities(ctx, "TLS CA", files.ca_file, false));
  }
  if (!files.cert_file.empty()) {
    QM_TRY(UseCertificate(ctx, "TLS client certificate", files.cert_file));
    QM_TRY(UseKey(ctx, "TLS client key", files.key_file, files.cert_file));
  }
  return tls;
}

}  // namespace quillmar::http

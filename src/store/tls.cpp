/*
 * Turns PEM files into a TLSConfig that carries PEM text, not OpenSSL objects. NewTLSConfig reads
 * the files, has ParseCertificates decode and re-encode the CA certificates, and has CheckKeyPair
 * compare certificate and key before their text is kept as read. OpenSSL objects sit in
 * unique_ptr, so early returns release them.
 */
#include "store/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "core/files.h"

namespace quillmar::store {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The BIO reads straight from data's memory without copying it, so data must outlive the returned
// pointer.
BioPtr MemBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), &BIO_free);
}

// Takes the earliest queued error as the reason, then empties the thread's queue so that leftovers
// don't show up as the cause of a later failure.
std::string OpenSSLReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Parses every PEM block of data in turn; each must be a certificate.
Result<std::string> ParseCertificates(const std::string& name, const std::string& data) {
  auto bio = MemBio(data);
  std::string out;
  int count = 0;
  for (;;) {
    char* pem_name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &pem_name, &header, &der, &len) != 1) {
      ERR_clear_error();  // end of data
      break;
    }
    // d2i_X509 advances the pointer it is given, so it gets a copy; der must keep the start of the
    // block for OPENSSL_free.
    const unsigned char* p = der;
    X509Ptr cert(d2i_X509(nullptr, &p, len), &X509_free);
    // Freed before cert is checked, so the error return doesn't leak them.
    OPENSSL_free(pem_name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    if (!cert) return Fail(Errorf("x509: {}: malformed certificate: {}", name, OpenSSLReason()));
    auto outbio = BioPtr(BIO_new(BIO_s_mem()), &BIO_free);
    // Writing the parsed certificate out again leaves behind any text that stood between the
    // blocks in the file.
    PEM_write_bio_X509(outbio.get(), cert.get());
    char* mem = nullptr;
    const long n = BIO_get_mem_data(outbio.get(), &mem);
    // mem points into outbio's own buffer, so the bytes are copied before outbio goes at the end
    // of this turn.
    out.append(mem, static_cast<size_t>(n));
    ++count;
  }
  if (count == 0) return Fail(Errorf("x509: {}: no certificate found", name));
  return out;
}

Status CheckKeyPair(const std::string& cert_file, const std::string& cert_pem, const std::string& key_file,
                    const std::string& key_pem) {
  auto cbio = MemBio(cert_pem);
  // Reads just the first certificate, so in a chain file the one that belongs to the key must come
  // first.
  X509Ptr cert(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) {
    ERR_clear_error();
    return Fail(Errorf("tls: failed to find any PEM data in certificate input {}", cert_file));
  }
  auto kbio = MemBio(key_pem);
  // An empty passphrase callback: an encrypted key fails instead of prompting on a terminal.
  KeyPtr key(PEM_read_bio_PrivateKey(
                 kbio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr),
             &EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return Fail(Errorf("tls: failed to find any PEM data in key input {}", key_file));
  }
  // Compares the public key in the certificate with the one belonging to the private key.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail(Errorf("tls: private key {} does not match public key of {}", key_file, cert_file));
  }
  return Ok();
}

}  // namespace

Result<TLSConfig> NewTLSConfig(const std::string& certFile, const std::string& keyFile,
                               const std::string& caFile, bool insecureSkipVerify) {
  TLSConfig cfg;
  if (!caFile.empty()) {
    QM_ASSIGN_OR_RETURN(std::string ca, ReadFile(caFile));
    QM_ASSIGN_OR_RETURN(cfg.RootCertsPEM, ParseCertificates(caFile, ca));
  }
  if (!certFile.empty() && !keyFile.empty()) {
    QM_ASSIGN_OR_RETURN(std::string cert, ReadFile(certFile));
    QM_ASSIGN_OR_RETURN(std::string key, ReadFile(keyFile));
    QM_TRY(CheckKeyPair(certFile, cert, keyFile, key));
    // Keeps the whole file text, so further certificates of the chain stay in although the check
    // used only the first.
    cfg.CertChainPEM = std::move(cert);
    cfg.PrivateKeyPEM = std::move(key);
  }
  cfg.InsecureSkipVerify = insecureSkipVerify;
  return cfg;
}

}  // namespace quillmar::store

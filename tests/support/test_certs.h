// Certificates for tests, made by openssl in a directory of the test: a CA of its own and key
// pairs it signs (EC P-256), for TLS servers (named by IP address 127.0.0.1), clients, or
// both. Keys are written with mode 0600, as the programs that read them demand.
//
//   auto ca = TestCA::Create(dir + "/tls");
//   auto server = ca->Issue("server", {.usage = CertUsage::kServer});
//   auto expired = ca->Issue("old", {.usage = CertUsage::kServer, .expired = true});
#pragma once

#include <string>

#include "core/error.h"

namespace quillmar::testing {

enum class CertUsage { kServer, kClient, kServerAndClient };

struct CertOptions {
  CertUsage usage = CertUsage::kServerAndClient;
  // The subject's common name; empty: "127.0.0.1" for servers, the pair's name for clients.
  std::string common_name;
  // Valid until a day ago: every verifying peer refuses it as expired.
  bool expired = false;
};

struct KeyPair {
  std::string cert_file;
  std::string key_file;
};

class TestCA {
 public:
  // A new CA (valid two days) in dir, which is created when missing.
  static Result<TestCA> Create(const std::string& dir, const std::string& name = "quillmar test CA");

  // <dir>/<name>.crt and <dir>/<name>.key, signed by this CA. Server certificates name
  // IP:127.0.0.1.
  Result<KeyPair> Issue(const std::string& name, const CertOptions& options = {}) const;

  const std::string& CertFile() const { return cert_file_; }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::string cert_file_;
  std::string key_file_;
};

}  // namespace quillmar::testing

// TLS client configuration for the etcd connection, built from PEM files.
#pragma once

#include <string>

#include "core/error.h"

namespace quillmar::store {

struct TLSConfig {
  // Trusted roots as PEM text; empty: the platform's default roots.
  std::string RootCertsPEM;
  // The client certificate chain and its private key as PEM text; both empty: no client
  // certificate is presented.
  std::string CertChainPEM;
  std::string PrivateKeyPEM;  // a secret: never logged
  bool InsecureSkipVerify = false;
};

// Builds a TLS client configuration:
//  - with caFile named, every PEM block of the file must be an X.509 certificate; they become
//    the only trusted roots. A CA file that holds no certificate at all is refused as well:
//    trusting nothing could only fail later, at the handshake, with a vaguer error.
//  - with both certFile and keyFile named, they must form a matching X.509 key pair, which is
//    presented as the client certificate; with only one of them named, none is presented.
// Read and parse errors are returned unchanged (the file name and the reason).
Result<TLSConfig> NewTLSConfig(const std::string& certFile, const std::string& keyFile,
                               const std::string& caFile, bool insecureSkipVerify);

}  // namespace quillmar::store

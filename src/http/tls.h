// TLS for the daemon's HTTP servers and for their clients, from PEM files.
//
// Both sides speak TLS 1.2 or later only. Private keys are secret files: one that grants any
// access to group or others is refused, like the daemon's other secrets, and its content never
// reaches a message. Every failure names the file it concerns, so that a daemon that cannot
// start says which file to fix. The files are read once; a renewed certificate takes a restart.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace quillmar::http {

struct ServerTlsFiles {
  std::string cert_file;  // the server's certificate, then any intermediate certificates
  std::string key_file;   // its private key (not encrypted)
  // CA certificates; when set, every client must present a certificate one of them signed.
  std::string client_ca_file;
};

// A loaded server configuration, shared by every connection of the servers that use it.
class ServerTls;
Result<std::shared_ptr<ServerTls>> LoadServerTls(const ServerTlsFiles& files);

struct ClientTlsFiles {
  std::string ca_file;    // CA certificates that verify servers; empty: the system's
  std::string cert_file;  // a client certificate, for servers that ask for one (with key_file)
  std::string key_file;
};

// A loaded client configuration. Servers are always verified: their certificate chain against
// the CAs, and their name (or IP address) against the host the client connects to.
class ClientTls;
Result<std::shared_ptr<ClientTls>> LoadClientTls(const ClientTlsFiles& files);

}  // namespace quillmar::http

// The loaded TLS configurations behind tls.h: Asio SSL contexts. Internal to the http module (it
// exposes Boost); the server and the client build their streams from them.
#pragma once

#include <boost/asio/ssl.hpp>

#include "http/tls.h"

namespace quillmar::http {

class ServerTls {
 public:
  ServerTls() : context(boost::asio::ssl::context::tls_server) {}
  // Not changed once loaded: OpenSSL makes each connection's state from it concurrently.
  boost::asio::ssl::context context;
};

class ClientTls {
 public:
  ClientTls() : context(boost::asio::ssl::context::tls_client) {}
  boost::asio::ssl::context context;
};

}  // namespace quillmar::http

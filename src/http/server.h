// Server: one listening HTTP/1.1 server around a Handler.
//
// Event-driven (Boost.Beast over Asio): a small fixed pool of I/O threads reads, writes and runs
// the handlers of every connection, so an open connection costs memory, not a thread, and idle
// or slow clients cannot hold back the role checks. Handlers must be quick: one that waits holds
// an I/O thread meanwhile (connections are not bound to threads, so the remaining ones serve
// everyone else). The daemon's handlers wait only in the restart route, while a restart is
// already pending, and for at most the 5 s request deadline.
//
// Limits, each one against a kind of broken or hostile client:
// - the whole request header must arrive within 2 s: of the connection's start, or of the first
//   byte of the next request on a kept-alive connection (else 400 when some of it came, or a
//   plain close when nothing did);
// - a kept-alive connection idle for 5 s is closed;
// - the header is at most 16 KiB (else 431), the body at most 1 MiB (else 413); both are
//   enforced while reading, for chunked and sized bodies alike, so no more than the limit is
//   ever buffered; the body must arrive within 5 s of the header (else 408);
// - at most max_connections connections are open at once: one beyond them is closed at once
//   rather than queued behind the others;
// - a method outside the standard ones gets 400;
// - with TLS, the handshake must end within the 2 s a header gets.
// An error answer closes the connection; the server drains what the client still sends for a
// moment first, so that the client reads the answer rather than a reset.
//
// Every request goes through ServeHTTP: an exception escaping the handler is logged as
// "panic=..." and answered with 500 "Internal Server Error" when nothing was written yet.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "http/http.h"
#include "http/tls.h"
#include "logger/logger.h"

namespace quillmar::http {

struct ServerData {
  std::string host;  // empty: all interfaces
  int port = 0;      // 0: any free port (see Server::Port)
  logger::LoggerPtr log;
  Handler handler;
  size_t io_threads = 2;                           // threads serving every connection
  size_t max_connections = 4096;                   // open connections at once; more are refused
  size_t max_body = 1 << 20;                       // request body limit in bytes
  size_t max_header = 16 << 10;                    // request header limit in bytes (request line included)
  std::function<void(int port)> on_listen;         // called once listening, with the bound port
  std::shared_ptr<ServerTls> tls;                  // set: every connection speaks TLS
  Duration shutdown_grace = Duration::Seconds(3);  // time running requests get at shutdown
};

using Option = std::function<Status(ServerData&)>;

// Installs the logger; fails with "invalid logger" when it is absent.
Option WithLogger(logger::LoggerPtr log);
Option WithIOThreads(size_t threads);
// The ceiling on open connections (4096 by default).
Option WithMaxConnections(size_t connections);
Option WithListenCallback(std::function<void(int port)> fn);
// Serves HTTPS only: each connection's handshake must complete within the header time (2 s).
// A client that sends a plain HTTP request is answered 400 in plain text and disconnected.
Option WithTLS(std::shared_ptr<ServerTls> tls);

class Server {
 public:
  // Applies the options in order; the first error is returned.
  static Result<std::unique_ptr<Server>> New(std::string host, int port, Handler handler,
                                             const std::vector<Option>& options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until ctx ends, then stops accepting, closes idle connections, gives
  // running requests the grace period (their contexts are cancelled when it runs out), lets
  // their answers go out and returns. A server that cannot listen logs the error and returns at
  // once. Runs at most once per server.
  void Start(const Context& ctx);

  // The bound port once listening, else 0.
  int Port() const { return bound_port_.load(); }

  // The request path every request takes (exposed for tests).
  void ServeHTTP(Request& req, ResponseWriter& w);

  const ServerData& Data() const { return d_; }

 private:
  explicit Server(ServerData d) : d_(std::move(d)) {}

  ServerData d_;
  std::once_flag once_;
  std::atomic<int> bound_port_{0};
};

}  // namespace quillmar::http

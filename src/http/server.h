// Server: one listening HTTP server around a Handler.
//
// Built on cpp-httplib's thread-pool server: each connection is served by one pool thread for
// as long as it stays open (keep-alive), so the pool is sized for the expected number of
// concurrent connections (load balancers polling the role checks, the tool, scrapers).
// Settings: 2 s to read each part of a request (the header in particular), idle keep-alive
// connections closed after 5 s so that they do not pin pool threads forever, request bodies
// limited to 1 MiB.
//
// Every request goes through ServeHTTP: an exception escaping the handler is logged as
// "panic=..." and answered with 500 "Internal Server Error" when nothing was written yet.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "http/http.h"
#include "logger/logger.h"

namespace httplib {
class Server;
}

namespace quillmar::http {

struct ServerData {
  std::string host;  // empty: all interfaces
  int port = 0;      // 0: any free port (see Server::Port)
  logger::LoggerPtr log;
  Handler handler;
  size_t threads = 64;                            // connection-serving threads
  size_t max_body = 1 << 20;                      // request body limit in bytes
  std::function<void(int port)> on_listen;        // called once listening, with the bound port
  Duration shutdown_grace = Duration::Seconds(3);  // time running requests get at shutdown
};

using Option = std::function<Status(ServerData&)>;

// Installs the logger; fails with "invalid logger" when it is absent.
Option WithLogger(logger::LoggerPtr log);
Option WithThreads(size_t threads);
Option WithListenCallback(std::function<void(int port)> fn);

class Server {
 public:
  // Applies the options in order; the first error is returned.
  static Result<std::unique_ptr<Server>> New(std::string host, int port, Handler handler,
                                             const std::vector<Option>& options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until ctx ends, then stops accepting, gives running requests the
  // grace period (their contexts are cancelled when it runs out) and returns. A server that
  // cannot listen logs the error and returns at once. Runs at most once per server.
  void Start(const Context& ctx);

  // The bound port once listening, else 0.
  int Port() const { return bound_port_.load(); }

  // The request path every request takes (exposed for tests).
  void ServeHTTP(Request& req, ResponseWriter& w);

 private:
  explicit Server(ServerData d) : d_(std::move(d)) {}

  ServerData d_;
  std::once_flag once_;
  std::atomic<int> bound_port_{0};
};

}  // namespace quillmar::http

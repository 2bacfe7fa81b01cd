#include "http/server.h"

#include <sys/socket.h>

#include <thread>

#include <httplib.h>

namespace quillmar::http {

namespace {
// Idle keep-alive connections hold a pool thread each; close them after this long.
constexpr time_t kKeepAliveIdleSeconds = 5;
// Requests a connection may carry before it is closed (the client simply reconnects).
constexpr size_t kKeepAliveMaxRequests = 1'000'000;
// Reading any part of a request (the header above all) may stall at most this long.
constexpr time_t kReadTimeoutSeconds = 2;
}  // namespace

Option WithLogger(logger::LoggerPtr log) {
  return [log = std::move(log)](ServerData& d) -> Status {
    if (!log) return Fail("invalid logger");
    d.log = log;
    return Ok();
  };
}

Option WithThreads(size_t threads) {
  return [threads](ServerData& d) -> Status {
    if (threads == 0) return Fail("invalid thread count");
    d.threads = threads;
    return Ok();
  };
}

Option WithListenCallback(std::function<void(int port)> fn) {
  return [fn = std::move(fn)](ServerData& d) -> Status {
    d.on_listen = fn;
    return Ok();
  };
}

Result<std::unique_ptr<Server>> Server::New(std::string host, int port, Handler handler,
                                            const std::vector<Option>& options) {
  ServerData d;
  d.host = std::move(host);
  d.port = port;
  d.handler = std::move(handler);
  d.log = logger::Global();
  for (const auto& opt : options) QM_TRY(opt(d));
  if (!d.log) return Fail("invalid logger");
  return std::unique_ptr<Server>(new Server(std::move(d)));
}

Server::~Server() = default;

void Server::ServeHTTP(Request& req, ResponseWriter& w) {
  StatusRecorder rw(w);
  try {
    d_.handler(req, rw);
    return;
  } catch (const std::exception& e) {
    d_.log->Errorf("panic={}", e.what());
  } catch (...) {
    d_.log->Errorf("panic=unknown exception");
  }
  if (!rw.Written()) {
    rw.Header().Set("Content-Type", "text/plain; charset=utf-8");
    rw.WriteHeader(500);
    rw.Write("Internal Server Error");
  }
}

void Server::Start(const Context& ctx) {
  bool first = false;
  std::call_once(once_, [&] { first = true; });
  if (!first) return;

  httplib::Server svr;
  const size_t threads = d_.threads;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr.set_read_timeout(kReadTimeoutSeconds, 0);
  svr.set_keep_alive_timeout(kKeepAliveIdleSeconds);
  svr.set_keep_alive_max_count(kKeepAliveMaxRequests);
  svr.set_payload_max_length(d_.max_body);
  svr.set_tcp_nodelay(true);
  int listen_fd = -1;
  svr.set_socket_options([&listen_fd](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd = sock;
  });

  // Requests live in their own context: stopping the server must not cut them short before the
  // grace period is over.
  auto [requests_ctx, cancel_requests] = WithCancel(Context::Background());
  auto serve = [this, requests_ctx = requests_ctx](const httplib::Request& hr, httplib::Response& hres) {
    Request req(requests_ctx);
    req.method = hr.method;
    req.path = hr.path;
    req.target = hr.target;
    for (const auto& [k, v] : hr.headers) req.headers.Add(k, v);
    for (const auto& [k, v] : hr.params) req.query.emplace(k, v);
    req.body = hr.body;
    req.remote_addr = hr.remote_addr;
    BufferedResponse w;
    ServeHTTP(req, w);
    hres.status = w.Status();
    const Headers& sent = w.HeaderWritten() ? w.SentHeaders() : w.Header();
    for (const auto& [k, v] : sent.All()) hres.headers.emplace(k, v);
    hres.body = w.Body();
  };
  // Routing is ours (router.h): the library hands every request of every method over.
  svr.Get(".*", serve);
  svr.Post(".*", serve);
  svr.Put(".*", serve);
  svr.Patch(".*", serve);
  svr.Delete(".*", serve);
  svr.Options(".*", serve);

  const std::string addr = fmt::format("{}:{}", d_.host, d_.port);
  const std::string bind_host = d_.host.empty() ? "0.0.0.0" : d_.host;
  int port = d_.port;
  bool bound = false;
  if (d_.port == 0) {
    port = svr.bind_to_any_port(bind_host);
    bound = port > 0;
  } else {
    bound = svr.bind_to_port(bind_host, d_.port);
  }
  if (!bound) {
    d_.log->Errorf("listen tcp {}: cannot bind the address (in use or not available)", addr);
    cancel_requests();
    return;
  }
  // The library listens with a tiny backlog; a burst of new connections would be dropped.
  if (listen_fd >= 0) ::listen(listen_fd, SOMAXCONN);
  bound_port_ = port;

  auto [run_ctx, cancel_run] = WithCancel(ctx);
  auto [served_ctx, mark_served] = WithCancel(Context::Background());
  std::thread stopper([&, run_ctx = run_ctx, served_ctx = served_ctx] {
    run_ctx.Wait();
    // stop() only acts on a running server: wait until it runs (or has already ended).
    while (!svr.is_running() && !served_ctx.WaitFor(Duration::Milliseconds(5))) {
    }
    svr.stop();
    served_ctx.WaitFor(d_.shutdown_grace);
    cancel_requests();
  });
  if (d_.on_listen) d_.on_listen(port);
  if (!svr.listen_after_bind() && !run_ctx.Done()) d_.log->Errorf("serve {}: listening ended with an error", addr);
  mark_served();
  cancel_run();
  stopper.join();
  bound_port_ = 0;
}

}  // namespace quillmar::http

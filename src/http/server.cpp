#include "http/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <map>
#include <optional>
#include <thread>
#include <unordered_set>

#include "http/tls_context.h"
#include "http/wire.h"

namespace quillmar::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kHeaderTimeout = 2s;  // the whole header, from its first byte (or the connection's start)
constexpr auto kIdleTimeout = 5s;    // a kept-alive connection waiting for its next request
constexpr auto kBodyTimeout = 5s;    // the whole body, from the end of the header
constexpr auto kWriteTimeout = 5s;   // one answer
constexpr auto kLingerTimeout = 1s;  // draining a client after an error answer
constexpr size_t kLingerBytes = 4 << 20;
// The read buffer holds at most one header plus what a single read brings; the body is moved
// out of it into the request as it is parsed.
constexpr size_t kReadBufferLimit = 64 << 10;
// What a TLS connection reads at most while it waits for its next request.
constexpr size_t kIdleReadSize = 4 << 10;
// A failed accept (out of descriptors) is retried after this long instead of spinning.
constexpr auto kAcceptRetry = 100ms;
// Warnings about refused connections and failed accepts at most this often.
constexpr auto kWarnEvery = 10s;

// A process may hold 1024 descriptors by default; every connection takes one. Raise the soft
// limit to the hard one, once per process.
void RaiseFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &rl);
    }
  });
}

class ConnectionBase;

// The open connections, for the ceiling and for shutdown; used from every thread.
class Registry {
 public:
  // Only the acceptor adds, so a size it reads can only shrink before its next Add.
  size_t Size() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
  void Add(ConnectionBase* c) {
    std::lock_guard lock(mu_);
    conns_.insert(c);
  }
  void Remove(ConnectionBase* c) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
    cv_.notify_all();
  }
  // The open connections, each kept alive by the result. Drop the result outside any lock: the
  // last reference to a connection may go with it, and its destructor calls Remove.
  std::vector<std::shared_ptr<ConnectionBase>> Open();
  bool WaitNoConnections(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return conns_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_set<ConnectionBase*> conns_;
};

// Everything one run of Server::Start owns: the event loop and the connections.
class Engine {
 public:
  Engine(Server& server, Context requests)
      : server(server),
        d(server.Data()),
        acceptor(asio::make_strand(io)),
        accept_retry(acceptor.get_executor()),
        requests(std::move(requests)) {}

  void Accept();
  // Runs the event loop on this thread until it is stopped.
  void Run();
  // Closes idle connections, waits for the rest; see Server::Start.
  void Shutdown(const Context::CancelFunc& cancel_requests);

  // First: handlers that the event loop destroys with itself still release connections, which
  // unregister here.
  Registry registry;
  Server& server;
  const ServerData& d;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  const Context requests;  // the base of every request's context
  std::atomic<bool> stopping{false};

 private:
  void OnAccepted(tcp::socket socket);
  // On the acceptor's strand only.
  void WarnRateLimited(std::chrono::steady_clock::time_point& last, const std::string& message);
  // Runs fn on every open connection's strand.
  template <typename Fn>
  void ForEachConnection(Fn fn);

  std::chrono::steady_clock::time_point last_refused_warn_{};
  std::chrono::steady_clock::time_point last_accept_warn_{};
};

// What the registry and the shutdown need of a connection, plain or TLS.
class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  explicit ConnectionBase(Engine& e) : e_(e) {}
  virtual ~ConnectionBase() { e_.registry.Remove(this); }
  ConnectionBase(const ConnectionBase&) = delete;
  ConnectionBase& operator=(const ConnectionBase&) = delete;

  virtual void Start() = 0;
  // At shutdown: a connection between requests closes now; one with a request under way
  // finishes it and closes after the answer.
  virtual void Stop() = 0;
  virtual void Close() = 0;
  virtual asio::any_io_executor Executor() = 0;

 protected:
  Engine& e_;
};

// What a client that speaks plain HTTP to a TLS port is told, in plain HTTP, before the
// connection closes: a clear reason rather than a failed handshake it cannot explain.
constexpr std::string_view kPlainRequestToTls =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
    "Content-Length: 48\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// One client connection, over TCP or over TLS on TCP. Everything happens on the connection's
// strand, one step at a time.
template <bool kTls>
class Connection final : public ConnectionBase {
 public:
  using Stream = std::conditional_t<kTls, ssl::stream<tcp::socket>, tcp::socket>;

  Connection(Engine& e, tcp::socket socket) requires(!kTls)
      : ConnectionBase(e),
        stream_(std::move(socket)),
        timer_(stream_.get_executor()),
        buffer_(kReadBufferLimit) {}
  Connection(Engine& e, tcp::socket socket, ssl::context& tls) requires(kTls)
      : ConnectionBase(e),
        stream_(std::move(socket), tls),
        timer_(stream_.get_executor()),
        buffer_(kReadBufferLimit) {}

  void Start() override {
    if constexpr (kTls) {
      Handshake();
    } else {
      ReadHeader();
    }
  }
  void Stop() override {
    const bool nothing_read = buffer_.size() == 0 && (!parser_ || !parser_->got_some());
    if (state_ == State::kIdle || state_ == State::kHandshake || (state_ == State::kHeader && nothing_read)) {
      Close();
    }
  }
  void Close() override {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    ++timer_gen_;
    timer_.cancel();
    error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
  }
  asio::any_io_executor Executor() override { return stream_.get_executor(); }

 private:
  enum class State { kHandshake, kIdle, kHeader, kBody, kHandling, kWriting, kLinger, kClosed };

  std::shared_ptr<Connection> self() { return std::static_pointer_cast<Connection>(shared_from_this()); }
  tcp::socket& Socket() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  void Arm(std::chrono::steady_clock::duration d) {
    const uint64_t gen = ++timer_gen_;
    timer_.expires_after(d);
    timer_.async_wait([self = self(), gen](error_code ec) {
      if (!ec && gen == self->timer_gen_) self->OnTimer();
    });
  }
  void Disarm() {
    ++timer_gen_;
    timer_.cancel();
  }
  void OnTimer() {
    switch (state_) {
      case State::kHeader:
      case State::kBody:
        // Cancel the read; its handler answers.
        timed_out_ = true;
        {
          error_code ignored;
          Socket().cancel(ignored);
        }
        return;
      case State::kHandshake:
      case State::kIdle:
      case State::kWriting:
      case State::kLinger:
        Close();
        return;
      case State::kHandling:
      case State::kClosed:
        return;
    }
  }

  // TLS: the handshake, within the time a request header gets. A client that speaks plain
  // HTTP instead is told so in plain HTTP; its first byte shows it (a handshake record starts
  // with 0x16, a request with the method's capital letters).
  void Handshake() requires(kTls) {
    state_ = State::kHandshake;
    Arm(kHeaderTimeout);
    Socket().async_wait(tcp::socket::wait_read, [self = self()](error_code ec) {
      if (self->state_ != State::kHandshake) return;
      char first = 0;
      if (!ec) self->Socket().receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec);
      if (ec) {
        self->Close();
        return;
      }
      if (first >= 'A' && first <= 'Z') {
        self->RefusePlainRequest();
        return;
      }
      self->stream_.async_handshake(ssl::stream_base::server, [self](error_code ec) {
        if (self->state_ != State::kHandshake) return;
        if (ec) {
          self->Close();
          return;
        }
        self->ReadHeader();
      });
    });
  }

  void RefusePlainRequest() requires(kTls) {
    state_ = State::kWriting;
    Arm(kWriteTimeout);
    asio::async_write(Socket(), asio::buffer(kPlainRequestToTls.data(), kPlainRequestToTls.size()),
                      [self = self()](error_code ec, size_t) {
                        if (self->state_ != State::kWriting) return;
                        if (ec) {
                          self->Close();
                          return;
                        }
                        self->LingerPlain();
                      });
  }

  // Between requests: wait until the client sends again. A plain connection holds no buffer
  // meanwhile; a TLS one reads, since bytes of the next request may already wait inside the
  // TLS layer where the socket's readiness cannot show them.
  void WaitIdle() {
    if (e_.stopping) {
      Close();
      return;
    }
    if (buffer_.size() > 0) {  // a pipelined request is already here
      ReadHeader();
      return;
    }
    buffer_.shrink_to_fit();
    state_ = State::kIdle;
    Arm(kIdleTimeout);
    auto resume = [self = self()](error_code ec, size_t n) {
      if (self->state_ != State::kIdle) return;
      if (ec) {
        self->Close();
        return;
      }
      self->buffer_.commit(n);
      self->ReadHeader();
    };
    if constexpr (kTls) {
      stream_.async_read_some(buffer_.prepare(kIdleReadSize), resume);
    } else {
      Socket().async_wait(tcp::socket::wait_read, [resume](error_code ec) { resume(ec, 0); });
    }
  }

  void ReadHeader() {
    if (e_.stopping && state_ == State::kIdle) {
      Close();
      return;
    }
    state_ = State::kHeader;
    timed_out_ = false;
    parser_.emplace();
    wire::Configure(*parser_, RequestLimits{e_.d.max_header, e_.d.max_body});
    Arm(kHeaderTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = self()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (state_ != State::kHeader) return;
    if (ec) {
      if (timed_out_) {
        // Half a header after 2 s: say so. A connection that never said anything just goes.
        if (parser_->got_some() || buffer_.size() > 0) {
          Fail(400);
        } else {
          Close();
        }
      } else if (auto err = wire::ReadError(ec, false)) {
        Fail(ParseErrorStatus(*err));
      } else {
        Close();
      }
      return;
    }
    const auto& msg = parser_->get();
    if (!wire::StandardMethod(msg.method())) {
      Fail(400);
      return;
    }
    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    state_ = State::kBody;
    Arm(kBodyTimeout);
    auto expect = msg.find(bhttp::field::expect);
    if (expect != msg.end() && beast::iequals(expect->value(), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = self()](error_code ec, size_t) {
                          if (self->state_ != State::kBody) return;
                          if (ec) {
                            self->Close();
                            return;
                          }
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(stream_, buffer_, *parser_, [self = self()](error_code ec, size_t) {
      if (self->state_ != State::kBody) return;
      if (!ec) {
        self->Dispatch();
      } else if (self->timed_out_) {
        self->Fail(408);
      } else if (auto err = wire::ReadError(ec, true)) {
        self->Fail(ParseErrorStatus(*err));
      } else {
        self->Close();
      }
    });
  }

  // The request is whole: run the handler, then write its answer.
  void Dispatch() {
    state_ = State::kHandling;
    Disarm();
    keep_alive_ = parser_->get().keep_alive();
    try {
      Handle(parser_->get());
    } catch (const std::exception& ex) {
      // ServeHTTP catches the handler's failures; this is the answer's own conversion.
      e_.d.log->Errorf("http: cannot build the answer: {}", ex.what());
      res_ = {};
      res_.result(bhttp::status::internal_server_error);
      res_.prepare_payload();
    }
    parser_.reset();
    Write();
  }

  void Handle(bhttp::request<bhttp::string_body>& msg) {
    BufferedResponse w;
    {
      Request req(e_.requests);
      wire::FillRequest(msg, req);
      error_code ignored;
      req.remote_addr = Socket().remote_endpoint(ignored).address().to_string();
      e_.server.ServeHTTP(req, w);
    }
    res_ = {};
    res_.version(msg.version());
    const int status = w.Status();
    res_.result(status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500u);
    const Headers& sent = w.HeaderWritten() ? w.SentHeaders() : w.Header();
    for (const auto& [k, v] : sent.All()) res_.insert(k, v);
    res_.body() = w.TakeBody();
    if (msg.method() == bhttp::verb::head) {
      // The length the body would have, and no body.
      res_.content_length(res_.body().size());
      res_.body().clear();
    } else {
      res_.prepare_payload();
    }
  }

  void Write() {
    if (state_ == State::kClosed) return;
    if (e_.stopping) keep_alive_ = false;
    res_.keep_alive(keep_alive_);
    state_ = State::kWriting;
    Arm(kWriteTimeout);
    bhttp::async_write(stream_, res_, [self = self()](error_code ec, size_t) {
      if (self->state_ != State::kWriting) return;
      self->res_ = {};
      if (ec) {
        self->Close();
      } else if (!self->keep_alive_) {
        self->Linger();
      } else {
        self->WaitIdle();
      }
    });
  }

  // An error answer, then the connection closes.
  void Fail(int status) {
    parser_.reset();
    keep_alive_ = false;
    res_ = {};
    res_.version(11);
    res_.result(static_cast<unsigned>(status));
    res_.reason(std::string(StatusText(status)));
    res_.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res_.body() = std::string(StatusText(status));
    res_.prepare_payload();
    state_ = State::kHandling;  // Write() takes it from here
    Write();
  }

  // The last answer is out and the connection is to close. Closing with unread data would
  // reset it and could lose the answer: a plain connection closes its sending side and reads
  // what the client still sends, for a moment; a TLS one says goodbye (close_notify) and reads
  // until the client does, for as long.
  void Linger() {
    if constexpr (kTls) {
      state_ = State::kLinger;
      Arm(kLingerTimeout);
      stream_.async_shutdown([self = self()](error_code) {
        if (self->state_ == State::kLinger) self->Close();
      });
    } else {
      LingerPlain();
    }
  }
  void LingerPlain() {
    state_ = State::kLinger;
    error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.consume(buffer_.size());
    lingered_ = 0;
    Arm(kLingerTimeout);
    Drain();
  }
  void Drain() {
    Socket().async_read_some(buffer_.prepare(16 << 10), [self = self()](error_code ec, size_t n) {
      if (self->state_ != State::kLinger) return;
      self->lingered_ += n;
      if (ec || self->lingered_ > kLingerBytes) {
        self->Close();
        return;
      }
      self->Drain();
    });
  }

  Stream stream_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> res_;
  State state_ = State::kHeader;
  bool timed_out_ = false;
  bool keep_alive_ = false;
  size_t lingered_ = 0;
};

void Engine::Accept() {
  acceptor.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket socket) {
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: wait for some to be released rather than spin.
      WarnRateLimited(last_accept_warn_, fmt::format("http: accept failed: {}", ec.message()));
      accept_retry.expires_after(kAcceptRetry);
      accept_retry.async_wait([this](error_code ec) {
        if (!ec && acceptor.is_open()) Accept();
      });
      return;
    }
    OnAccepted(std::move(socket));
    Accept();
  });
}

void Engine::OnAccepted(tcp::socket socket) {
  error_code ignored;
  if (stopping || registry.Size() >= d.max_connections) {
    // Refused at once: queueing it behind the open ones would only let a flood of idle
    // connections keep everyone else waiting.
    socket.close(ignored);
    if (!stopping) {
      WarnRateLimited(last_refused_warn_,
                      fmt::format("http: {} connections open, refusing new ones", d.max_connections));
    }
    return;
  }
  // Answers are small and written whole: send them at once.
  socket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<ConnectionBase> conn;
  if (d.tls) {
    conn = std::make_shared<Connection<true>>(*this, std::move(socket), d.tls->context);
  } else {
    conn = std::make_shared<Connection<false>>(*this, std::move(socket));
  }
  registry.Add(conn.get());
  asio::post(conn->Executor(), [conn] { conn->Start(); });
}

void Engine::WarnRateLimited(std::chrono::steady_clock::time_point& last, const std::string& message) {
  // Only the acceptor's strand calls this: no lock needed for last.
  const auto now = std::chrono::steady_clock::now();
  if (last != std::chrono::steady_clock::time_point{} && now - last < kWarnEvery) return;
  last = now;
  d.log->Warn(message);
}

std::vector<std::shared_ptr<ConnectionBase>> Registry::Open() {
  std::vector<std::shared_ptr<ConnectionBase>> open;
  std::lock_guard lock(mu_);
  open.reserve(conns_.size());
  for (ConnectionBase* c : conns_) {
    // A connection being destroyed cannot be locked and needs nothing more.
    if (auto conn = c->weak_from_this().lock()) open.push_back(std::move(conn));
  }
  return open;
}

template <typename Fn>
void Engine::ForEachConnection(Fn fn) {
  for (auto& conn : registry.Open()) asio::post(conn->Executor(), [conn, fn] { fn(*conn); });
}

void Engine::Run() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& ex) {
      d.log->Errorf("http: event loop: {}", ex.what());
    }
  }
}

void Engine::Shutdown(const Context::CancelFunc& cancel_requests) {
  stopping = true;
  asio::post(acceptor.get_executor(), [this] {
    error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
  });
  ForEachConnection([](ConnectionBase& c) { c.Stop(); });
  // Requests under way get the grace period to finish and be answered.
  if (!registry.WaitNoConnections(std::chrono::steady_clock::now() + d.shutdown_grace.Chrono())) {
    // Out of time: their contexts end, so handlers that wait on them return; their answers
    // still go out, briefly.
    cancel_requests();
    registry.WaitNoConnections(std::chrono::steady_clock::now() + 1s);
  }
  ForEachConnection([](ConnectionBase& c) { c.Close(); });
  registry.WaitNoConnections(std::chrono::steady_clock::now() + 1s);
}

}  // namespace

Option WithLogger(logger::LoggerPtr log) {
  return [log = std::move(log)](ServerData& d) -> Status {
    if (!log) return Fail("invalid logger");
    d.log = log;
    return Ok();
  };
}

Option WithIOThreads(size_t threads) {
  return [threads](ServerData& d) -> Status {
    if (threads == 0) return Fail("invalid thread count");
    d.io_threads = threads;
    return Ok();
  };
}

Option WithMaxConnections(size_t connections) {
  return [connections](ServerData& d) -> Status {
    if (connections == 0) return Fail("invalid connection limit");
    d.max_connections = connections;
    return Ok();
  };
}

Option WithListenCallback(std::function<void(int port)> fn) {
  return [fn = std::move(fn)](ServerData& d) -> Status {
    d.on_listen = fn;
    return Ok();
  };
}

Option WithTLS(std::shared_ptr<ServerTls> tls) {
  return [tls = std::move(tls)](ServerData& d) -> Status {
    if (!tls) return Fail("invalid TLS configuration");
    d.tls = tls;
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
  RaiseFileLimit();

  // Requests live in their own context: stopping the server must not cut them short before the
  // grace period is over.
  auto [requests_ctx, cancel_requests] = WithCancel(Context::Background());
  Engine e(*this, requests_ctx);

  const std::string addr = fmt::format("{}:{}", d_.host, d_.port);
  auto listen = [&]() -> error_code {
    error_code ec;
    tcp::endpoint ep(asio::ip::address_v4::any(), static_cast<uint16_t>(d_.port));
    if (!d_.host.empty()) {
      tcp::resolver resolver(e.io);
      auto found = resolver.resolve(d_.host, std::to_string(d_.port), tcp::resolver::passive, ec);
      if (ec) return ec;
      ep = found.begin()->endpoint();
    }
    e.acceptor.open(ep.protocol(), ec);
    if (!ec) e.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) e.acceptor.bind(ep, ec);
    if (!ec) e.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };
  if (auto ec = listen()) {
    d_.log->Errorf("listen tcp {}: {}", addr, ec.message());
    cancel_requests();
    return;
  }
  error_code ignored;
  const int port = e.acceptor.local_endpoint(ignored).port();
  bound_port_ = port;

  auto work = asio::make_work_guard(e.io);
  e.Accept();
  std::vector<std::thread> io_threads;
  for (size_t i = 0; i < d_.io_threads; ++i) io_threads.emplace_back([&e] { e.Run(); });
  if (d_.on_listen) d_.on_listen(port);

  ctx.Wait();
  e.Shutdown(cancel_requests);
  cancel_requests();
  work.reset();
  e.io.stop();
  for (auto& t : io_threads) t.join();
  bound_port_ = 0;
}

}  // namespace quillmar::http

// The generic server and router over real sockets.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "http/http_client.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/server.h"
#include "http/test_client.h"
#include "support/recording_logger.h"

namespace quillmar::http {
namespace {

using namespace std::chrono_literals;

// Runs a server on a free loopback port until the end of the test.
class Running {
 public:
  explicit Running(Handler h,
                   std::shared_ptr<logger::Logger> log = std::make_shared<testing::RecordingLogger>(),
                   std::vector<Option> options = {}) {
    std::promise<int> port;
    options.insert(options.begin(),
                   {WithLogger(log), WithListenCallback([&port](int p) { port.set_value(p); })});
    auto s = Server::New("127.0.0.1", 0, std::move(h), options);
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { server_->Start(ctx); });
    port_ = port.get_future().get();
  }
  ~Running() { Stop(); }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  testing::HttpClient Client() const {
    return testing::HttpClient("127.0.0.1", port_, std::chrono::seconds(10));
  }

 private:
  std::unique_ptr<Server> server_;
  Context::CancelFunc cancel_;
  std::thread thread_;
  int port_ = 0;
};

using Raw = testing::RawConnection;

constexpr std::string_view kGet = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";

TEST(GenericServer, ExceptionsBecome500AndServingGoesOn) {
  auto log = std::make_shared<testing::RecordingLogger>();
  Running srv(
      [](Request& req, ResponseWriter& w) {
        if (req.path == "/throw") throw std::runtime_error("boom");
        if (req.path == "/throw-late") {
          w.WriteHeader(202);
          throw std::runtime_error("late");
        }
        w.Write("fine");
      },
      log);
  auto c = srv.Client();
  auto r = c.Get("/throw");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error");
  auto late = c.Get("/throw-late");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 202);  // the header was out already
  auto ok = c.Get("/other");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "fine");
  auto errors = log->Messages(logger::Level::kError);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "panic=boom");
}

TEST(Router, RoutesParametersAndErrors) {
  auto log = std::make_shared<testing::RecordingLogger>();
  Router r;
  r.Use(Recoverer(log));
  r.Use(Timeout(Duration::Milliseconds(300)));
  auto g = r.Route("/api/v1");
  g.Get("/items/{id}", [](Request& req, ResponseWriter& w) { w.Write("id=" + req.PathParam("id") + " route=" + req.route_pattern); });
  g.Post("/items/{id}", [](Request& req, ResponseWriter& w) { w.Write("posted " + req.body); });
  g.Get("/boom", [](Request&, ResponseWriter&) { throw std::logic_error("bad handler"); });
  g.Get("/slow", [](Request& req, ResponseWriter&) { req.Ctx().WaitFor(Duration::Seconds(10)); });
  g.Get("/slow-writer", [](Request& req, ResponseWriter& w) {
    req.Ctx().WaitFor(Duration::Seconds(10));
    w.WriteHeader(202);
  });
  r.Get("/put-only", [](Request&, ResponseWriter& w) { w.WriteHeader(204); });
  r.Handle("PUT", "/put-only", [](Request&, ResponseWriter& w) { w.WriteHeader(204); });
  Handler h = r.Build();
  Running srv(h, log);
  auto c = srv.Client();

  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/items/abc", 200, "id=abc route=/api/v1/items/{id}", ""},
      {"GET", "/api/v1/items/a%2Fb", 200, "id=a/b route=/api/v1/items/{id}", ""},
      {"GET", "/api/v1/items/%3Cx%3E?q=1", 200, "id=<x> route=/api/v1/items/{id}", ""},
      {"GET", "/api/v1/items/", 404, "Not Found\n", "text/plain; charset=utf-8"},
      {"GET", "/api/v1/items/a/b", 404, "Not Found\n", "text/plain; charset=utf-8"},
      {"GET", "/api/v1/items/%zz", 404, "Not Found\n", "text/plain; charset=utf-8"},
      {"GET", "/nowhere", 404, "Not Found\n", "text/plain; charset=utf-8"},
      {"DELETE", "/api/v1/items/abc", 405, "", ""},
      {"PATCH", "/put-only", 405, "", ""},
      {"GET", "/api/v1/boom", 500, "", ""},
      {"GET", "/api/v1/slow", 504, "", ""},
      {"GET", "/api/v1/slow-writer", 202, "", ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.method + " " + cs.path);
    auto res = c.Send(cs.method, cs.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, cs.status);
    EXPECT_EQ(res->body, cs.body);
    if (!cs.content_type.empty()) {
      EXPECT_EQ(res->Header("Content-Type"), cs.content_type);
    }
    if (cs.status == 405) {
      EXPECT_FALSE(res->HasHeader("Content-Type"));
    }
  }
  auto allow = c.Delete("/api/v1/items/abc");
  ASSERT_TRUE(allow);
  EXPECT_EQ(allow->Header("Allow"), "GET, POST");
  auto posted = c.Post("/api/v1/items/1", "payload", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, "posted payload");
  // The recoverer logged the failure with its stack.
  bool found = false;
  for (const auto& e : log->Messages(logger::Level::kError)) found |= e.find("panic: bad handler") == 0;
  EXPECT_TRUE(found);
}

TEST(GenericServer, BadRequestsDoNotStopServing) {
  Running srv([](Request& req, ResponseWriter& w) { w.Write("size=" + std::to_string(req.body.size())); });
  struct Case {
    std::string name;
    std::string bytes;
    std::string want_prefix;  // of the answer
  };
  const std::vector<Case> cases = {
      {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400"},
      {"unknown method", "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"huge header", "GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", ""},
      {"oversized body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n" + std::string(1000, 'b'),
       "HTTP/1.1 413"},
      {"body shorter than announced", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", ""},
      {"bad chunking", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = testing::RawExchange(srv.Port(), c.bytes, 4000);
    EXPECT_EQ(answer.substr(0, c.want_prefix.size()), c.want_prefix) << answer.substr(0, 100);
    auto ok = srv.Client().Post("/", "12345", "text/plain");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "size=5");
  }
}

TEST(GenericServer, SlowHeaderIsCutOff) {
  Running srv([](Request&, ResponseWriter& w) { w.Write("x"); });
  const auto start = std::chrono::steady_clock::now();
  // The header never ends: the server gives up reading after 2 s and answers 400.
  const std::string answer = testing::RawExchange(srv.Port(), "GET / HTTP/1.1\r\nHost: x\r\n", 10000);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << answer;
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 5s);
}

TEST(GenericServer, GracefulStop) {
  std::atomic<bool> finished{false};
  std::promise<void> entered;
  Running srv([&](Request&, ResponseWriter& w) {
    entered.set_value();
    std::this_thread::sleep_for(700ms);
    finished = true;
    w.Write("done");
  });
  auto slow = std::async(std::launch::async, [&] { return srv.Client().Get("/slow"); });
  entered.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  srv.Stop();
  EXPECT_TRUE(finished);
  auto r = slow.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Stopped: no longer accepting.
  EXPECT_LT(testing::Connect(srv.Port()), 0);
}

TEST(GenericServer, GraceRunsOutForBlockedRequests) {
  std::promise<void> entered;
  Running srv([&](Request& req, ResponseWriter& w) {
    entered.set_value();
    req.Ctx().Wait();
    w.WriteHeader(503);
  });
  auto blocked = std::async(std::launch::async, [&] { return srv.Client().Get("/"); });
  entered.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  srv.Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 6s);
  auto r = blocked.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
}

TEST(GenericServer, PortInUse) {
  Running first([](Request&, ResponseWriter& w) { w.Write("first"); });
  auto log = std::make_shared<testing::RecordingLogger>();
  auto second = Server::New("127.0.0.1", first.Port(), [](Request&, ResponseWriter&) {}, {WithLogger(log)});
  ASSERT_TRUE(second.has_value());
  (*second)->Start(Context::Background());  // returns at once
  auto errors = log->Messages(logger::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(fmt::format("listen tcp 127.0.0.1:{}", first.Port())), std::string::npos);
  EXPECT_EQ(Server::New("", 1, nullptr, {WithLogger(nullptr)}).error().Message(), "invalid logger");
}

// What clients send that they should not, and what the server makes of it, one connection each.
TEST(GenericServer, LimitsAndProtocol) {
  Router r;
  r.Get("/x", [](Request&, ResponseWriter& w) { w.Write("x"); });
  r.Post("/x", [](Request& req, ResponseWriter& w) { w.Write("size=" + std::to_string(req.body.size())); });
  Running srv(r.Build());

  std::string many_lines = "GET /x HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 100000; ++i) many_lines += "X-Filler: y\r\n";
  many_lines += "\r\n";
  // 1 MiB and 64 KiB in chunks of 64 KiB, and no last chunk: only a server that enforces the
  // limit while reading can answer.
  std::string endless_chunked = "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 17; ++i) endless_chunked += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  const std::string at_limit =
      "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'b');

  struct Case {
    std::string name;
    std::string bytes;
    int responses;
    std::vector<std::string> want;  // substrings of the answers
    bool closes;                    // the server closes the connection after answering
  };
  const std::vector<Case> cases = {
      {"TRACE on a route",
       "TRACE /x HTTP/1.1\r\nHost: a\r\n\r\n",
       1,
       {"HTTP/1.1 405", "Allow: GET, POST"},
       false},
      {"CONNECT on a route",
       "CONNECT /x HTTP/1.1\r\nHost: a\r\n\r\n",
       1,
       {"HTTP/1.1 405", "Allow: GET, POST"},
       false},
      {"pipelined requests",
       std::string(kGet) + "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc" + std::string(kGet),
       3,
       {"\r\n\r\nx", "size=3"},
       false},
      {"expect 100-continue",
       "POST /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
       1,
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200", "size=5"},
       false},
      {"body at the limit", at_limit, 1, {"size=1048576"}, false},
      {"HTTP/1.0", "GET /x HTTP/1.0\r\n\r\n", 1, {"HTTP/1.0 200"}, true},
      {"unknown method", "BREW /x HTTP/1.1\r\nHost: a\r\n\r\n", 1, {"HTTP/1.1 400"}, true},
      {"header of 100,000 lines", many_lines, 1, {"HTTP/1.1 431"}, true},
      {"sized body over the limit",
       "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1048577\r\n\r\n",
       1,
       {"HTTP/1.1 413"},
       true},
      {"chunked body over the limit", endless_chunked, 1, {"HTTP/1.1 413"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw conn(srv.Port());
    const auto got = conn.Exchange(c.bytes, c.responses);
    EXPECT_EQ(testing::CompleteResponses(got.text), c.responses) << got.text.substr(0, 300);
    for (const auto& w : c.want)
      EXPECT_NE(got.text.find(w), std::string::npos) << w << "\n" << got.text.substr(0, 300);
    if (c.closes) {
      EXPECT_TRUE(testing::WaitClosed(conn.fd(), 3s).has_value());
    } else {
      EXPECT_EQ(testing::StatusOf(conn.Exchange(kGet).text), 200);
    }
  }
}

TEST(GenericServer, ConnectionCeiling) {
  auto log = std::make_shared<testing::RecordingLogger>();
  Running srv([](Request&, ResponseWriter& w) { w.Write("ok"); }, log, {WithMaxConnections(3)});
  std::vector<Raw> held;
  for (int i = 0; i < 3; ++i) {
    held.emplace_back(srv.Port());
    ASSERT_EQ(testing::StatusOf(held.back().Exchange(kGet).text), 200);  // kept alive, idle
  }
  // The fourth is closed at once, unanswered, rather than left waiting for a free place.
  Raw extra(srv.Port());
  const auto refused = testing::ReadResponses(extra.fd(), 1, 1500ms);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.text, "");
  // Once one of the others goes, new connections are served again.
  held.pop_back();
  std::optional<testing::HttpResponse> r;
  for (int i = 0; i < 100 && !(r = srv.Client().Get("/")); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  const auto warnings = log->Messages(logger::Level::kWarn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0], "http: 3 connections open, refusing new ones");
}

TEST(GenericServer, AWaitingHandlerHoldsUpNoOtherConnection) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  Running srv([&](Request& req, ResponseWriter& w) {
    if (req.path == "/block") {
      entered.set_value();
      released.wait();
    }
    w.Write("done");
  });
  auto blocked = std::async(std::launch::async, [&] { return srv.Client().Get("/block"); });
  entered.get_future().wait();
  // The other I/O thread serves every other connection meanwhile, old and new.
  for (int i = 0; i < 20; ++i) {
    auto fast = srv.Client().Get("/fast");
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->body, "done");
  }
  release.set_value();
  EXPECT_TRUE(blocked.get());
}

TEST(GenericServer, StopClosesIdleConnectionsAtOnce) {
  Running srv([](Request&, ResponseWriter& w) { w.Write("x"); });
  Raw idle(srv.Port());
  ASSERT_EQ(testing::StatusOf(idle.Exchange(kGet).text), 200);
  const auto start = std::chrono::steady_clock::now();
  srv.Stop();
  // Nothing was under way: no grace period to wait out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(testing::WaitClosed(idle.fd(), 1s).has_value());
}

}  // namespace
}  // namespace quillmar::http

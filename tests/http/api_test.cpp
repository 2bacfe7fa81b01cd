// The daemon's HTTP interface as load balancers, the command-line tool and scrapers see it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "commands/commands.h"
#include "core/files.h"
#include "core/process.h"
#include "http/api/server.h"
#include "http/client.h"
#include "http/http_client.h"
#include "http/test_client.h"
#include "metric/meter.h"
#include "support/etcd_fixture.h"
#include "support/ports.h"
#include "support/prometheus_parser.h"
#include "support/recording_logger.h"
#include "support/test_certs.h"

namespace quillmar::http::api {
namespace {

using namespace std::chrono_literals;
using dto::RequestRPC;

// Byte i is the low eight bits of 0xA5 ^ (i * 13): byte 0 is 0xA5, byte 1 is 0xA8, and at i = 20
// the product 260 no longer fits, so the cast keeps 0xA1. The key comes out the same on each call,
// which is what lets a token minted in a test verify in a Daemon that made its own copy.
token::Key LongTermKey() {
  token::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(0xA5 ^ (i * 13));
  return k;
}

// The Daemon's validator and the tests that mint day tokens both call this, so the keys derived
// from it on the two sides agree. Fixed strings keep a failing run repeatable; the key still
// changes with the day number passed to token::DayKey.
token::DayKeyMaterial DayMaterial() {
  return token::DayKeyMaterial{std::string(45, 'p'), std::string(25, 'q'), "%s|%d|%s|quillmar-day-k1"};
}

// alg reaches token::Sign together with the key. The daemon takes both HS256 and HS512: one
// accepted case in Tokens.ProtectedRoutes asks for HS512, the other tokens use the default.
std::string Mint(const token::Key& key, json::Value claims, std::string_view alg = "HS256") {
  auto t = token::Sign(key, alg, claims);
  EXPECT_TRUE(t.has_value());
  return *t;
}

// The default subject is the one the protected routes accept; "admin" gets 401. There is no exp or
// nbf claim, so a test that wants a time limit has to build its claims by hand.
json::Value Claims(std::string sub = "quillmarctl") { return json::Value{{"sub", std::move(sub)}}; }

// The daemon's servers with the real routes, in this process, on loopback.
class Daemon {
 public:
  // The defaults give one plain HTTP server on a single port with both queues attached, which is
  // what most tests here need.
  struct Options {
    bool separate_ports = false;
    // When false, restart_chan and rpc_queue stay unset in the configuration. The routes still
    // exist but have nowhere to put a request: restart answers 403 and a posted command 500.
    bool queues = true;
    std::shared_ptr<ServerTls> tls;  // set: both servers speak HTTPS only
  };
  // A separate constructor rather than a default argument on the next one: the member initialisers
  // of a nested struct cannot be used in a default argument of the class that encloses it, because
  // they are not complete until that class is.
  Daemon() : Daemon(Options{}) {}
  // Runs StartServers on a thread of its own and returns once the servers have reported that they
  // listen, so a test can connect straight away and the port fields are final.
  explicit Daemon(Options o) {
    meter = *metric::New(metric::DaemonOptions());
    validator = std::make_shared<token::Validator>(std::vector<token::Key>{LongTermKey()}, DayMaterial());
    ServersConfig cfg;
    cfg.cluster_name = "cluster0";
    cfg.host = "127.0.0.1";
    cfg.store_endpoints = SplitEndpoints("http://10.0.0.1:2379,http://10.0.0.2:2379");
    // The configuration holds plain pointers to this object's members, not copies. Tests therefore
    // see what a handler queued by reading restart and rpc directly, and the members must outlive
    // the server thread.
    if (o.queues) {
      cfg.restart_chan = &restart;
      cfg.rpc_queue = &rpc;
    }
    cfg.results = &results;
    cfg.keeper_roles = &roles;
    cfg.metrics = meter;
    cfg.validator = validator;
    // The start lies 42 seconds in the past so that Status.DocumentAndHealth can compare the whole
    // document, uptime included, provided it asks soon after construction.
    cfg.start_time = std::chrono::steady_clock::now() - 42s;
    cfg.log = log;
    cfg.tls = o.tls;
    std::promise<void> first, second;
    // Atomic because the listen callbacks may run on the servers' threads. They capture these
    // locals by reference, so the constructor must not return before the last expected callback
    // has run.
    std::atomic<int> listening{0};
    if (o.separate_ports) {
      monitor_port = testing::FreePort();
      // Nothing is bound to the first port yet, so a second request for a free port may return the
      // same number; the two servers need different ones.
      do {
        api_port = testing::FreePort();
      } while (api_port == monitor_port);
      cfg.api_port = api_port;
      cfg.monitor_port = monitor_port;
      // Both servers call the same callback and it cannot tell which one it is called for, so the
      // ports are chosen beforehand and the argument is ignored. The promise is fulfilled at the
      // second call alone: fulfilling it at both would throw.
      cfg.options = {http::WithListenCallback([&](int) {
        if (++listening == 2) first.set_value();
      })};
    } else {
      // With one server the port is not chosen here; the callback learns it. Both fields are
      // written before the promise is set, so the waiting constructor sees them.
      cfg.options = {http::WithListenCallback([&](int p) {
        api_port = monitor_port = p;
        first.set_value();
      })};
    }
    auto [c, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // The thread gets its own copies of the configuration and the context, because the
    // constructor's locals are gone while the servers still run. The destructor counts on
    // StartServers returning once the context is cancelled.
    thread_ = std::thread([cfg, c = c] { StartServers(c, cfg); });
    first.get_future().wait();
  }
  // Both threads use members of this object, so both must have ended before the members are
  // destroyed; a std::thread destroyed while still joinable would also terminate the process. The
  // command loop goes first, then the servers.
  ~Daemon() {
    StopLoop();
    cancel_();
    thread_.join();
  }

  testing::HttpClient Api() const { return Client(api_port); }
  testing::HttpClient Monitor() const { return Client(monitor_port); }
  static testing::HttpClient Client(int port) { return testing::HttpClient("127.0.0.1", port); }
  static testing::HttpHeaders Bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  // A stand-in for the watch loop: executes queued requests with a manager that knows "echo".
  void StartLoop() {
    // The loop has a context of its own, apart from the servers' one. A test that does not call
    // StartLoop leaves posted commands in the queue, which is how Rpc.QueueBadRequestsAndResults
    // fills it.
    auto [c, cancel] = WithCancel(Context::Background());
    stop_loop_ = cancel;
    loop_ = std::thread([this, c = c] {
      std::map<std::string, commands::Handler> handlers;
      // Returns the parameters unchanged, so a test can recognise in the stored result exactly
      // what it posted. Any other method name is unknown to this manager.
      handlers["echo"] = [](const Context&, const json::Value& p) -> Result<json::Value> { return p; };
      const commands::Manager manager(log, handlers);
      while (auto req = rpc.Recv(c)) results.Set(req->ID, commands::ExecuteRPC(c, manager, *req));
    });
  }
  // Does nothing when StartLoop was not called, since there is then neither a cancel function nor
  // a thread; the destructor can call it for every Daemon. The join relies on Recv coming back
  // empty after the cancel.
  void StopLoop() {
    if (stop_loop_) stop_loop_();
    if (loop_.joinable()) loop_.join();
  }
  // Polls for at most about one second (500 times 2 ms) until the queue is empty. A request leaves
  // the queue before its result is stored, hence the further 20 ms; without them a GET for the
  // last command could still find nothing. It does not report a timeout: the caller's next
  // assertion does.
  void WaitDrained() {
    for (int i = 0; i < 500 && rpc.Size() > 0; ++i) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(20ms);
  }

  // Room for one restart: while it is not taken, a further request has to wait for space. Tests
  // that restart repeatedly must empty it in between.
  Channel<bool> restart{1};
  // The capacity of 16 is what makes the seventeenth command in Rpc.QueueBadRequestsAndResults
  // fail; change the two together.
  Channel<RequestRPC> rpc{16};
  RpcResultCache results;
  ha::common::KeeperRoles roles;
  std::shared_ptr<metric::Meter> meter;
  std::shared_ptr<token::Validator> validator;
  // Created by the member initialiser, so it already exists when the constructor body hands it to
  // the configuration and when StartLoop gives it to the manager.
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  int api_port = 0;
  int monitor_port = 0;

 private:
  Context::CancelFunc cancel_;
  std::thread thread_;
  Context::CancelFunc stop_loop_;
  std::thread loop_;
};

// A role check answers 200 when the node's one keeper has the role asked for and 500 when it has
// another or there is no keeper. With two keepers the question has no single answer, and both
// routes give 404 even though one of the keepers is a master.
TEST(RoleChecks, ByKeepersOnTheNode) {
  Daemon d;
  struct Case {
    std::string name;
    std::map<std::string, std::string> roles;
    int master, replica;
  };
  const std::vector<Case> cases = {
      {"no keeper", {}, 500, 500},
      {"one master", {{"quillmar-keeper@cluster0-rg1-1.service", "master"}}, 200, 500},
      {"one standby (after a switchover)", {{"quillmar-keeper@cluster0-rg1-1.service", "standby"}}, 500, 200},
      {"uninitialised", {{"quillmar-keeper@cluster0-rg1-1.service", "undefined"}}, 500, 500},
      {"two keepers",
       {{"quillmar-keeper@cluster0-rg1-1.service", "master"}, {"quillmar-keeper@cluster0-rg2-2.service", "standby"}},
       404, 404},
  };
  auto c = d.Api();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    d.roles.Range([&](const std::string&, const std::string&) {});
    // One Daemon serves all the cases, so the names a case may have stored are removed first. A
    // new case with another keeper name needs that name in this list, or its role leaks into the
    // cases after it.
    for (const auto& name : {"quillmar-keeper@cluster0-rg1-1.service", "quillmar-keeper@cluster0-rg2-2.service"}) {
      d.roles.Delete(name);
    }
    for (const auto& [k, v] : cs.roles) d.roles.Store(k, v);
    for (const auto& [path, want] : {std::pair{"/quillmard/v1/master", cs.master}, {"/quillmard/v1/replica", cs.replica}}) {
      auto r = c.Get(path);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, want) << path;
      // The status alone carries the answer: there is no body, and so no content type either.
      EXPECT_EQ(r->body, "");
      EXPECT_FALSE(r->HasHeader("Content-Type"));
    }
  }
}

TEST(Status, DocumentAndHealth) {
  Daemon d;
  auto r = testing::Curl({fmt::format("http://127.0.0.1:{}/quillmard/v1/status", d.api_port)});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos) << r.headers;
  // The whole text is compared, so the order of the fields and the closing newline are part of
  // what clients can rely on.
  EXPECT_EQ(r.body,
            R"({"version":"v1","data":{"cluster":"cluster0","uptime":42,"cluster_store":["http://10.0.0.1:2379","http://10.0.0.2:2379"],"log_level":"debug"}})"
            "\n");
  auto h = testing::Curl({fmt::format("http://127.0.0.1:{}/healthz", d.monitor_port)});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "OK");
  EXPECT_NE(h.headers.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_EQ(SplitEndpoints(""), std::vector<std::string>{""});
}

TEST(Tokens, ProtectedRoutes) {
  Daemon d;
  const auto& m = DayMaterial();
  // The day keys are derived relative to the current day. The cases show a window of three days,
  // yesterday to tomorrow, so that clocks on either side of midnight still agree; today - 2 falls
  // outside it and gets 401.
  const int64_t today = token::DayNumber(std::chrono::system_clock::now());
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    std::string name;
    // Without a value no Authorization header is sent, which is a different case from a header
    // with an empty token.
    std::optional<std::string> header;  // the whole Authorization header
    int status;
  };
  const std::string good = Mint(LongTermKey(), Claims());
  const std::vector<Case> cases = {
      {"no header", std::nullopt, 401},
      {"long-term key", "Bearer " + good, 200},
      {"surrounding blanks", "Bearer   " + good + "  ", 200},
      {"today's key", "Bearer " + Mint(token::DayKey(m, today), Claims(), "HS512"), 200},
      {"yesterday's key", "Bearer " + Mint(token::DayKey(m, today - 1), Claims()), 200},
      {"tomorrow's key", "Bearer " + Mint(token::DayKey(m, today + 1), Claims()), 200},
      {"two days ago", "Bearer " + Mint(token::DayKey(m, today - 2), Claims()), 401},
      {"lower-case scheme", "bearer " + good, 401},
      {"no blank after scheme", "Bearer" + good, 401},
      {"other scheme", "Basic " + good, 401},
      {"empty token", "Bearer ", 401},
      {"other subject", "Bearer " + Mint(LongTermKey(), Claims("admin")), 401},
      {"expired", "Bearer " + Mint(LongTermKey(), {{"sub", "quillmarctl"}, {"exp", now - 10}}), 401},
      {"not yet valid", "Bearer " + Mint(LongTermKey(), {{"sub", "quillmarctl"}, {"nbf", now + 600}}), 401},
      {"garbage", "Bearer not.a.token", 401},
  };
  auto c = d.Api();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    testing::HttpHeaders h;
    if (cs.header) h.emplace("Authorization", *cs.header);
    auto r = c.Get("/quillmard/v1/commands/none", h);
    ASSERT_TRUE(r);
    // Accepted requests reach the handler: an unknown result is 404.
    EXPECT_EQ(r->status, cs.status == 200 ? 404 : 401);
    if (cs.status == 401) {
      EXPECT_EQ(r->Header("Content-Type"), "application/json");
      EXPECT_EQ(r->body, "{\"version\":\"v1\",\"error\":\"Unauthorized\"}\n");
    }
    auto restart = c.Get("/quillmard/v1/restart", h);
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->status, cs.status);
    // An accepted restart sits in a channel with room for one. Left there, it would make the next
    // accepted case wait for space and end in 504 instead of 200. For a refused case there is
    // nothing to take and the call has no effect.
    d.restart.TryRecv();
    auto post = c.Post("/quillmard/v1/commands", h, R"({"id":"t","method":"echo"})", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, cs.status);
    // Five cases are accepted, which a queue of 16 would hold, but taking the command out lets
    // each case start with an empty queue.
    d.rpc.TryRecv();
  }
  // An RS256 token is refused even with the right claims (checked with curl as a second client).
  const std::string rs256 = token::Base64Encode(R"({"alg":"RS256","typ":"JWT"})", true) + "." +
                            token::Base64Encode(R"({"sub":"quillmarctl"})", true) + ".c2lnbmF0dXJl";
  auto r = testing::Curl({"-H", "Authorization: Bearer " + rs256,
                          fmt::format("http://127.0.0.1:{}/quillmard/v1/restart", d.api_port)});
  EXPECT_EQ(r.status, 401);
  // No token ever reaches a log line.
  for (const auto& e : d.log->Entries()) {
    // The last 20 characters of the token lie within its signature, so this also catches a log
    // line that shows just the end of a token.
    EXPECT_EQ(e.message.find(good.substr(good.size() - 20)), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("eyJ"), std::string::npos) << e.message;
  }
}

// The restart covers all keepers unless the value is missing, empty, 0 or "false" in any letter
// case. Everything else counts as true, even "no"; a case below keeps that from changing
// unnoticed.
TEST(Restart, AllParameter) {
  Daemon d;
  const auto auth = Daemon::Bearer(Mint(LongTermKey(), Claims()));
  struct Case {
    std::string query;
    bool all;
  };
  const std::vector<Case> cases = {
      {"", false},          {"?all", false},     {"?all=", false},   {"?all=0", false},
      {"?all=false", false}, {"?all=FALSE", false}, {"?all=fAlSe", false}, {"?all=yes", true},
      {"?all=1", true},      {"?all=true", true},   {"?all=no", true},    {"?other=1&all=0", false},
  };
  auto c = d.Api();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.query);
    auto r = c.Get("/quillmard/v1/restart" + cs.query, auth);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    EXPECT_FALSE(r->HasHeader("Content-Type"));
    // Reading the value also frees the channel's one place for the next case, which would
    // otherwise end in 504.
    auto v = d.restart.TryRecv();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, cs.all);
  }
}

TEST(Restart, QueueFullAndNoQueue) {
  {
    Daemon d;
    const auto auth = Daemon::Bearer(Mint(LongTermKey(), Claims()));
    ASSERT_TRUE(d.restart.TrySend(true));  // the watch loop has not taken the last one yet
    const auto start = std::chrono::steady_clock::now();
    auto r = d.Api().Get("/quillmard/v1/restart?all=1", auth);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 504);  // nothing queued within the request's deadline
    // The lower bound shows that the handler waited for space until its deadline, rather than
    // refusing at once because the channel was full.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
    // The one entry left is the test's own: the request that timed out must not leave a restart
    // behind to be carried out later.
    EXPECT_EQ(d.restart.Size(), 1u);
  }
  // The token is valid here too, so 403 and 500 come from the absent queues and not from the token
  // check, which answers 401.
  Daemon bare(Daemon::Options{.queues = false});
  const auto auth = Daemon::Bearer(Mint(LongTermKey(), Claims()));
  auto r = bare.Api().Get("/quillmard/v1/restart", auth);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "");
  auto post = bare.Api().Post("/quillmard/v1/commands", auth, R"({"id":"x","method":"echo"})", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 500);
  EXPECT_EQ(post->body, "{\"version\":\"v1\",\"error\":\"Internal Server Error\"}\n");
}

TEST(Rpc, QueueBadRequestsAndResults) {
  Daemon d;
  const auto auth = Daemon::Bearer(Mint(LongTermKey(), Claims()));
  auto c = d.Api();
  auto post = [&](const std::string& body) {
    auto r = c.Post("/quillmard/v1/commands", auth, body, "application/json");
    EXPECT_TRUE(r);
    return r;
  };
  // The id goes into the path as it stands, so a caller must percent-encode characters such as a
  // slash or a question mark itself.
  auto get = [&](const std::string& id) {
    auto r = c.Get("/quillmard/v1/commands/" + id, auth);
    EXPECT_TRUE(r);
    return r;
  };

  // Bad bodies.
  for (const std::string& body : std::vector<std::string>{"", "{", "[1]", "\"x\"", R"({"id":5})",
                                                          R"({"id":"a","method":"m"} trailing)", std::string(200000, '[')}) {
    // The trace is cut to 20 characters because one of the bodies is 200,000 opening brackets.
    // That body is there for the nesting: a parser that recursed without a limit would exhaust the
    // stack instead of answering 400. Another body is a complete object with text after it, which
    // must be refused as a whole.
    SCOPED_TRACE(body.substr(0, 20));
    auto r = post(body);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, "{\"version\":\"v1\",\"error\":\"Bad Request\"}\n");
  }

  // Seventeen requests while the loop is busy: sixteen accepted, one refused.
  for (int i = 0; i < 17; ++i) {
    // Doubled braces are literal ones to fmt. For i = 3 the body is
    // {"id":"q3","method":"echo","params":{"n":3}}, which the lookup of q3 further down expects
    // back.
    auto r = post(fmt::format(R"({{"id":"q{}","method":"echo","params":{{"n":{}}}}})", i, i));
    if (i < 16) {
      EXPECT_EQ(r->status, 200) << i;
      EXPECT_EQ(r->body, "{\"version\":\"v1\",\"data\":\"OK\"}\n");
    } else {
      // A full command queue is reported as 429, whereas a full restart channel ends in 504.
      EXPECT_EQ(r->status, 429);
      EXPECT_EQ(r->body, "{\"version\":\"v1\",\"error\":\"Too Many Requests\"}\n");
    }
  }
  // Not executed yet: 404.
  auto pending = get("q0");
  // The same status as for an id that was never accepted, such as q16 below, so a client cannot
  // tell a waiting command from an unknown one by it.
  EXPECT_EQ(pending->status, 404);
  EXPECT_EQ(pending->body, "{\"version\":\"v1\",\"error\":\"Not Found\"}\n");

  d.StartLoop();
  d.WaitDrained();
  auto done = get("q3");
  EXPECT_EQ(done->status, 200);
  // There are two layers: the outer data belongs to the HTTP reply, the inner object with its
  // success flag to the command that was run.
  EXPECT_EQ(done->body, "{\"version\":\"v1\",\"data\":{\"success\":true,\"data\":{\"n\":3}}}\n");
  EXPECT_EQ(get("q16")->status, 404);  // refused with 429: never executed

  // Results are escaped; an unknown method is a failed result; a repeated id is replaced.
  ASSERT_EQ(post(R"({"id":"esc","method":"echo","params":"<b>&"})")->status, 200);
  ASSERT_EQ(post(R"({"id":"bad","method":"nope"})")->status, 200);
  ASSERT_EQ(post(R"({"id":"same","method":"echo","params":1})")->status, 200);
  d.WaitDrained();
  ASSERT_EQ(post(R"({"id":"same","method":"echo","params":2})")->status, 200);
  d.WaitDrained();
  EXPECT_EQ(get("esc")->body, "{\"version\":\"v1\",\"data\":{\"success\":true,\"data\":\"\\u003cb\\u003e\\u0026\"}}\n");
  // A failed command is still a result. Its error stands inside data next to success:false, not in
  // the reply's top-level error field, which is for requests the server itself turned down.
  EXPECT_EQ(get("bad")->body, "{\"version\":\"v1\",\"data\":{\"success\":false,\"error\":\"unknown method\"}}\n");
  EXPECT_EQ(get("same")->body, "{\"version\":\"v1\",\"data\":{\"success\":true,\"data\":2}}\n");
  // Identifiers with odd characters.
  ASSERT_EQ(post(R"({"id":"a/b c?","method":"echo","params":true})")->status, 200);
  d.WaitDrained();
  // An encoded slash stays within the single path segment that holds the id, and the segment is
  // then decoded to "a/b c?".
  EXPECT_EQ(get("a%2Fb%20c%3F")->status, 200);
  EXPECT_EQ(get("a/b")->status, 404);

  // Eviction: still there after 89 further results, gone after 178.
  ASSERT_EQ(post(R"({"id":"first","method":"echo","params":"kept"})")->status, 200);
  d.WaitDrained();
  // Posts n echo commands with ids m<from> to m<from + n - 1>. The ids must differ between calls,
  // because a repeated id replaces its old result instead of adding one. Draining at every
  // multiple of 8 keeps the waiting commands well below the queue's 16 places; otherwise a post
  // could get 429. A failed ASSERT leaves this lambda but not the test.
  auto more = [&](int from, int n) {
    for (int i = from; i < from + n; ++i) {
      auto r = post(fmt::format(R"({{"id":"m{}","method":"echo"}})", i));
      ASSERT_EQ(r->status, 200);
      if (i % 8 == 0) d.WaitDrained();
    }
    d.WaitDrained();
  };
  more(0, 89);
  EXPECT_EQ(get("first")->status, 200);
  // Adds m89 to m177, so 178 results are now newer than "first".
  more(89, 89);
  EXPECT_EQ(get("first")->status, 404);
}

TEST(Monitoring, SeparatePorts) {
  Daemon d(Daemon::Options{.separate_ports = true});
  ASSERT_NE(d.api_port, d.monitor_port);
  struct Case {
    int port;
    std::string path;
    int status;
    // Empty means that the body is not compared, as for the status document, whose content has a
    // test of its own.
    std::string body;
  };
  const std::vector<Case> cases = {
      {d.api_port, "/healthz", 404, "Not Found\n"},
      {d.api_port, "/metrics", 404, "Not Found\n"},
      {d.api_port, "/quillmard/v1/status", 200, ""},
      {d.monitor_port, "/healthz", 200, "OK"},
      {d.monitor_port, "/quillmard/v1/status", 404, "Not Found\n"},
      {d.monitor_port, "/quillmard/v1/master", 404, "Not Found\n"},
  };
  for (const auto& c : cases) {
    // The port numbers change from run to run, so the trace names the server instead.
    SCOPED_TRACE(fmt::format("{} {}", c.port == d.api_port ? "api" : "monitor", c.path));
    auto r = Daemon::Client(c.port).Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
  }
  auto m = d.Monitor().Get("/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
}

TEST(Monitoring, RequestMetrics) {
  Daemon d;
  d.roles.Store("quillmar-keeper@cluster0-rg1-1.service", "master");
  auto c = d.Api();
  const auto auth = Daemon::Bearer(Mint(LongTermKey(), Claims()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Get("/quillmard/v1/master"));
  ASSERT_TRUE(c.Get("/quillmard/v1/replica"));
  // With a token the unknown id gives 404; the next request has none and gives 401. Both ids must
  // end up under the route's pattern {id}, or each id a client asks for would create a series of
  // its own.
  ASSERT_TRUE(c.Get("/quillmard/v1/commands/abc", auth));
  ASSERT_TRUE(c.Get("/quillmard/v1/commands/def"));
  ASSERT_TRUE(c.Get("/no/such/path?x=1&y=%20"));
  // The last request made here that is counted. The wait below looks for it because once it shows
  // in a scrape, the ones before it do too.
  ASSERT_TRUE(c.Delete("/quillmard/v1/master"));
  ASSERT_TRUE(c.Get("/healthz"));
  ASSERT_TRUE(c.Get("/metrics"));
  // The requests above show once the collection period of the scrape above has passed.
  auto m = c.Get("/metrics");
  // Polls for up to about five seconds (200 times 25 ms). A failed scrape ends the loop early and
  // is reported by the assertion after it.
  for (int i = 0; i < 200 && m && m->body.find("method=\"DELETE\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
    m = c.Get("/metrics");
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto fams = testing::ParsePrometheus(m->body);
  ASSERT_TRUE(fams.has_value()) << fams.error().Message() << m->body;

  struct Want {
    std::string method, url, code;
    double count;
  };
  const std::vector<Want> wants = {
      {"GET", "/quillmard/v1/master", "200", 3},
      {"GET", "/quillmard/v1/replica", "500", 1},
      {"GET", "/quillmard/v1/commands/{id}", "404", 1},
      {"GET", "/quillmard/v1/commands/{id}", "401", 1},
      // Unknown paths share one series, whatever the client made up.
      {"GET", "unmatched", "404", 1},
      {"DELETE", "/quillmard/v1/master", "405", 1},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.url + " " + w.code);
    EXPECT_EQ(testing::SampleValue(*fams, "quillmard_request", "quillmard_request_total",
                                   {{"method", w.method}, {"url", w.url}, {"code", w.code}}),
              w.count);
    // The timing series are looked up without a status code, so the 401 row would repeat the
    // lookup of the 404 row, which has the same method and URL.
    if (w.code != "401") {
      EXPECT_TRUE(testing::SampleValue(*fams, "quillmard_request_time", "quillmard_request_time_count",
                                       {{"method", w.method}, {"url", w.url}})
                      .has_value());
    }
  }
  EXPECT_EQ(fams->at("quillmard_request_time").type, "histogram");
  // Neither the scrapes nor the health check were counted; every series names the service.
  for (const auto& [name, fam] : *fams) {
    for (const auto& s : fam.samples) {
      EXPECT_EQ(s.labels.at("service_name"), "quillmard");
      // Not every family is about requests, so the URL checks apply just to the series that carry
      // this label.
      if (s.labels.count("url")) {
        EXPECT_NE(s.labels.at("url"), "/metrics");
        EXPECT_NE(s.labels.at("url"), "/healthz");
      }
    }
  }
}

TEST(Monitoring, HealthzNotCountedOnTheApiOnlyServer) {
  Daemon d(Daemon::Options{.separate_ports = true});
  auto r = d.Api().Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // The query string must not get into the label either; the search below would find it, as it
  // looks for the beginning of the URL.
  ASSERT_TRUE(d.Api().Get("/healthz?probe=1"));
  // Both servers record into the same meter, so what was asked of the API server can be read on
  // the monitoring port. This is the Daemon's first scrape, so no earlier collection period can
  // hide the two requests.
  auto m = d.Monitor().Get("/metrics");
  ASSERT_TRUE(m);
  // Not a route of the API server: counted with the other unknown paths, not as "/healthz".
  EXPECT_EQ(m->body.find("url=\"/healthz"), std::string::npos) << m->body;
  EXPECT_NE(m->body.find("url=\"unmatched\""), std::string::npos) << m->body;
}

TEST(Robustness, KeepsServingAfterBadInput) {
  Daemon d;
  const std::vector<std::string> raw = {
      "GET /quillmard/v1/commands/%ff%fe HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /quillmard/v1/commands HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer \xff\xfe\r\nContent-Length: "
      "2\r\n\r\n{}",
      "GET /quillmard/v1/master HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
      std::string(70000, 'A') + "\r\n\r\n",
  };
  for (const auto& bytes : raw) {
    // The bytes go out on a plain socket because an HTTP client would not send such requests: a
    // path that is not UTF-8, stray bytes in the token, a negative length, a 70,000-character
    // request line. The reply is ignored; what counts is that the status request afterwards still
    // succeeds.
    testing::RawExchange(d.api_port, bytes, 3000);
    auto r = d.Api().Get("/quillmard/v1/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// ---- TLS ----

// The TLS material of this binary's tests, made once: a CA with a server pair, a client pair and
// an expired server pair, and a client pair of another CA.
struct TlsMaterial {
  std::string dir;
  // The second CA has two uses: it signs a client certificate that the server must refuse, and it
  // serves as the wrong trust root for a client that must refuse the server.
  testing::TestCA ca, other_ca;
  testing::KeyPair server, client, expired, stranger;
  ~TlsMaterial() {
    if (!dir.empty()) (void)RemoveAll(dir);
  }
};

// Built at the first call and shared by the TLS tests until the process exits, since issuing
// certificates for each test would be repeated work. Tests also write their own files into its
// directory, and these go with it, so their names must not clash.
const TlsMaterial& Material() {
  static const TlsMaterial m = [] {
    TlsMaterial t;
    auto dir = MakeTempDir("quillmar-http-tls");
    EXPECT_TRUE(dir);
    t.dir = dir.value_or("/tmp");
    auto ca = testing::TestCA::Create(t.dir + "/ca");
    auto other = testing::TestCA::Create(t.dir + "/other", "another CA");
    EXPECT_TRUE(ca && other);
    t.ca = *ca;
    t.other_ca = *other;
    auto issue = [](const testing::TestCA& from, const std::string& name, testing::CertOptions o) {
      auto pair = from.Issue(name, o);
      EXPECT_TRUE(pair) << pair.error().Message();
      return pair.value_or(testing::KeyPair{});
    };
    t.server = issue(t.ca, "server", {.usage = testing::CertUsage::kServer});
    t.client = issue(t.ca, "client", {.usage = testing::CertUsage::kClient});
    // Same CA and same usage as the good server pair, so the expiry is the one thing a client can
    // object to.
    t.expired = issue(t.ca, "expired", {.usage = testing::CertUsage::kServer, .expired = true});
    // A proper client certificate apart from its signer, so a refusal can be put down to the CA.
    t.stranger = issue(t.other_ca, "stranger", {.usage = testing::CertUsage::kClient});
    return t;
  }();
  return m;
}

// Without client_ca the server admits clients with and without a certificate. If loading fails the
// test is marked as failed and the result is null, which a Daemon would take as plain HTTP.
std::shared_ptr<ServerTls> ServerTlsOf(const testing::KeyPair& pair, const std::string& client_ca = "") {
  auto tls =
      LoadServerTls({.cert_file = pair.cert_file, .key_file = pair.key_file, .client_ca_file = client_ca});
  EXPECT_TRUE(tls) << tls.error().Message();
  return tls.value_or(nullptr);
}

// An error here means that the files could not be loaded or the client not built. No connection is
// made yet, so a handshake problem shows in the first Get; the tests rely on that when they assert
// the client and then expect Get to fail.
Result<http::Client> HttpsClient(const std::string& host, int port, const ClientTlsFiles& files) {
  QM_ASSIGN_OR_RETURN(auto tls, LoadClientTls(files));
  return http::Client::New(fmt::format("https://{}:{}", host, port),
                           {.timeout = Duration::Seconds(10), .tls = std::move(tls)});
}

// curl's exit status and its output (-S: the error message).
std::pair<int, std::string> CurlRun(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProcess(Context::Background(), ProcessOptions{.argv = argv, .search_path = true});
  // -1 is not an exit status of curl, so a curl that could not be run is not mistaken for one that
  // refused the connection.
  if (!r) return {-1, r.error().Message()};
  return {r->status, r->output};
}

// The TLS tests store a role under this one name, so the node has a single keeper and the role
// checks answer 200 or 500, not the 404 for several.
constexpr const char* kKeeper = "quillmar-keeper@cluster0-rg1-1.service";

// Both route sets over TLS, on separate ports, to clients with and without a certificate: served
// to all without a client CA; with one, only to clients whose certificate it signed. curl, a
// client of its own, must agree with ours.
TEST(Tls, RoutesWithAndWithoutClientCertificates) {
  const auto& m = Material();
  struct Case {
    std::string name;
    bool client_ca;
    std::optional<testing::KeyPair> client;
    bool served;
  };
  const std::vector<Case> cases = {
      {"no client CA, no client certificate", false, std::nullopt, true},
      {"no client CA, a client certificate", false, m.client, true},
      {"client CA, a certificate it signed", true, m.client, true},
      {"client CA, no client certificate", true, std::nullopt, false},
      {"client CA, another CA's certificate", true, m.stranger, false},
  };
  const auto token = Daemon::Bearer(Mint(LongTermKey(), Claims()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own Daemon, because the client CA is part of the TLS settings given at
    // construction.
    Daemon d(Daemon::Options{.separate_ports = true,
                             .tls = ServerTlsOf(m.server, c.client_ca ? m.ca.CertFile() : "")});
    d.roles.Store(kKeeper, "master");
    // The client trusts the right CA in all the cases, so a failure can only come from the
    // certificate it presents or lacks.
    ClientTlsFiles files{.ca_file = m.ca.CertFile()};
    if (c.client) {
      files.cert_file = c.client->cert_file;
      files.key_file = c.client->key_file;
    }
    struct Route {
      int port;
      std::string path;
      Headers headers;
      int status;
    };
    // Bearer returns the test client's header type; the daemon's own client takes another, so the
    // entries are copied over.
    Headers auth;
    for (const auto& [k, v] : token) auth.Add(k, v);
    // The 500, 401 and 404 count as served as well: they show that the handshake passed and the
    // route's handler or its token check answered. The 500 for the replica check follows from the
    // keeper stored as master.
    const std::vector<Route> routes = {
        {d.api_port, "/quillmard/v1/status", {}, 200},
        {d.api_port, "/quillmard/v1/master", {}, 200},
        {d.api_port, "/quillmard/v1/replica", {}, 500},
        {d.api_port, "/quillmard/v1/commands/x", {}, 401},
        {d.api_port, "/quillmard/v1/commands/x", auth, 404},  // a token travels and is accepted
        {d.monitor_port, "/healthz", {}, 200},
        {d.monitor_port, "/metrics", {}, 200},
    };
    for (const auto& r : routes) {
      SCOPED_TRACE(r.path);
      auto client = HttpsClient("127.0.0.1", r.port, files);
      ASSERT_TRUE(client) << client.error().Message();
      auto got = client->Get(Context::Background(), r.path, r.headers);
      if (!c.served) {
        EXPECT_FALSE(got) << got->status;
        continue;
      }
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->status, r.status);
    }
    std::vector<std::string> curl = {"-o", "/dev/null", "-w", "%{http_code}", "--cacert", m.ca.CertFile()};
    if (c.client) curl.insert(curl.end(), {"--cert", c.client->cert_file, "--key", c.client->key_file});
    curl.push_back(fmt::format("https://127.0.0.1:{}/quillmard/v1/master", d.api_port));
    const auto [status, out] = CurlRun(curl);
    if (c.served) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(out, "200");
    } else {
      // Without -f curl exits with 0 even for a 4xx or 5xx reply, so a non-zero status shows that
      // the connection itself failed.
      EXPECT_NE(status, 0) << out;
      EXPECT_FALSE(out.starts_with("200")) << out;
    }
  }
}

// A client that speaks plain HTTP to a TLS server is told so, in plain HTTP, and served nothing.
TEST(Tls, PlainHttpClientIsRefused) {
  const auto& m = Material();
  Daemon d(Daemon::Options{.tls = ServerTlsOf(m.server)});
  d.roles.Store(kKeeper, "master");
  const std::string refusal = "Client sent an HTTP request to an HTTPS server.\n";
  // Tried with curl and with the daemon's own client. Both must get a complete HTTP reply with a
  // readable reason, not a connection that simply breaks off.
  auto r = testing::Curl({fmt::format("http://127.0.0.1:{}/quillmard/v1/master", d.api_port)});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, refusal);
  auto plain = http::Client::New(fmt::format("http://127.0.0.1:{}", d.api_port));
  ASSERT_TRUE(plain);
  auto got = plain->Get(Context::Background(), "/quillmard/v1/master");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 400);
  EXPECT_EQ(got->body, refusal);
  // The server goes on serving TLS clients.
  auto client = HttpsClient("127.0.0.1", d.api_port, {.ca_file = m.ca.CertFile()});
  ASSERT_TRUE(client);
  got = client->Get(Context::Background(), "/quillmard/v1/master");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 200);
}

// Clients refuse a server whose certificate has expired, was signed by a CA they do not trust,
// or names another host, and say why; curl does the same.
TEST(Tls, ClientsRefuseBadServerCertificates) {
  const auto& m = Material();
  struct Case {
    // Each case differs from a working set-up in one respect: the server's certificate, the CA the
    // client trusts, or the host name it asks for.
    std::string name;
    testing::KeyPair server;
    std::string host;
    std::string trusted_ca;
    std::string reason;       // in our client's error
    std::string curl_reason;  // in curl's
  };
  const std::vector<Case> cases = {
      {"expired", m.expired, "127.0.0.1", m.ca.CertFile(), "certificate has expired",
       "certificate has expired"},
      {"unknown CA", m.server, "127.0.0.1", m.other_ca.CertFile(), "unable to get local issuer certificate",
       "unable to get local issuer certificate"},
      {"another name", m.server, "localhost", m.ca.CertFile(), "the certificate does not name localhost",
       "target host name 'localhost'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d(Daemon::Options{.tls = ServerTlsOf(c.server)});
    auto client = HttpsClient(c.host, d.api_port, {.ca_file = c.trusted_ca});
    ASSERT_TRUE(client);
    auto got = client->Get(Context::Background(), "/quillmard/v1/status");
    ASSERT_FALSE(got) << got->status;
    EXPECT_NE(got.error().Message().find(c.reason), std::string::npos) << got.error().Message();
    const auto [status, out] =
        CurlRun({"-o", "/dev/null", "--cacert", c.trusted_ca,
                 fmt::format("https://{}:{}/quillmard/v1/status", c.host, d.api_port)});
    EXPECT_EQ(status, 60) << out;  // the peer's certificate failed verification
    EXPECT_NE(out.find(c.curl_reason), std::string::npos) << out;
  }
}

// A kept-alive TLS connection serves its next request (curl reuses it), and the server still
// stops when an idle TLS connection stays open.
TEST(Tls, KeptAliveConnectionsAndShutdown) {
  const auto& m = Material();
  // Held by pointer so that the test can destroy it while the idle connection below is still open.
  auto d = std::make_unique<Daemon>(Daemon::Options{.tls = ServerTlsOf(m.server)});
  d->roles.Store(kKeeper, "standby");
  const std::string url = fmt::format("https://127.0.0.1:{}/quillmard/v1/replica", d->api_port);
  // One curl process fetches the URL twice, with one -o for each transfer. num_connects counts the
  // new connections a transfer needed, so "200:1 200:0 " means that the second request went over
  // the first one's connection.
  const auto [status, out] =
      CurlRun({"-o", "/dev/null", "-o", "/dev/null", "-w", "%{http_code}:%{num_connects} ", "--cacert",
               m.ca.CertFile(), url, url});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "200:1 200:0 ");
  // An idle connection, its handshake done: openssl s_client waits on its open input.
  auto idle = Process::Start(
      ProcessOptions{.argv = {"openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", d->api_port),
                              "-CAfile", m.ca.CertFile(), "-quiet"},
                     .search_path = true});
  ASSERT_TRUE(idle) << idle.error().Message();
  std::this_thread::sleep_for(200ms);  // not a timing assertion: only gives it time to connect
  // idle is still in scope, so its connection stays open while the destructor joins the server
  // thread. A server that waited for its clients to hang up would block here.
  d.reset();                           // returns once the servers have stopped
}

// A configuration that cannot be used says which file is at fault, and never what a key holds.
TEST(Tls, LoadingNamesTheFile) {
  const auto& m = Material();
  const std::string dir = m.dir;
  // The right key for the certificate, merely with mode 0644, so the permissions are the only
  // reason to refuse it.
  ASSERT_TRUE(WriteFileAtomic(dir + "/open.key", *ReadFile(m.server.key_file), 0644));
  ASSERT_TRUE(WriteFileAtomic(dir + "/garbage.crt", "not a certificate\n", 0644));
  struct Case {
    std::string name;
    ServerTlsFiles files;
    // Empty in the last case, where no single file is at fault. Searching for an empty string
    // succeeds at once, so that case is decided by why alone.
    std::string names;  // the file the error must name
    std::string why;
  };
  const std::vector<Case> cases = {
      {"missing certificate", {dir + "/none.crt", m.server.key_file, ""}, dir + "/none.crt", "No such file"},
      {"not a certificate", {dir + "/garbage.crt", m.server.key_file, ""}, dir + "/garbage.crt", "invalid"},
      {"missing key", {m.server.cert_file, dir + "/none.key", ""}, dir + "/none.key", "No such file"},
      {"key readable by others", {m.server.cert_file, dir + "/open.key", ""}, dir + "/open.key", "0644"},
      {"another pair's key",
       {m.server.cert_file, m.client.key_file, ""},
       m.client.key_file,
       "does not belong"},
      {"missing client CA",
       {m.server.cert_file, m.server.key_file, dir + "/none-ca.crt"},
       dir + "/none-ca.crt",
       "No such file"},
      {"no key at all", {m.server.cert_file, "", ""}, "", "both a certificate file and a key file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tls = LoadServerTls(c.files);
    ASSERT_FALSE(tls);
    const std::string msg = tls.error().Message();
    EXPECT_NE(msg.find(c.names), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.why), std::string::npos) << msg;
    // These words stand in the opening line of a PEM key file, so a message that quoted the file
    // would contain them.
    EXPECT_EQ(msg.find("PRIVATE KEY"), std::string::npos) << msg;
  }
}

// HAProxy with the shipped TLS example polls the role checks over TLS, verifying the daemon's
// certificate and presenting its own: the backends follow the role the keeper reports.
TEST(Tls, HAProxyChecksFollowTheRole) {
  if (::access("/usr/sbin/haproxy", X_OK) != 0) GTEST_SKIP() << "haproxy is not installed";
  const auto& m = Material();
  // With the client CA set, the checks succeed only if HAProxy presents the certificate written
  // below, so the example's client side is tested as well.
  Daemon d(Daemon::Options{.tls = ServerTlsOf(m.server, m.ca.CertFile())});
  d.roles.Store(kKeeper, "master");
  auto text = ReadFile(std::string(QUILLMAR_SOURCE_DIR) + "/packaging/examples/haproxy-tls.cfg");
  ASSERT_TRUE(text) << text.error().Message();
  // HAProxy's client certificate: the pair in one file.
  const std::string pem = m.dir + "/haproxy-client.pem";
  ASSERT_TRUE(WriteFileAtomic(pem, *ReadFile(m.client.cert_file) + *ReadFile(m.client.key_file), 0600));
  // The test runs the shipped example and replaces just what depends on the machine: file paths,
  // ports and node addresses. A mistake elsewhere in the example thus shows up here.
  std::string cfg = std::regex_replace(*text, std::regex("/etc/haproxy/quillmard-ca\\.crt"), m.ca.CertFile());
  cfg = std::regex_replace(cfg, std::regex("/etc/haproxy/quillmard-client\\.pem"), pem);
  auto ports = testing::FreeLoopbackPorts(2);
  ASSERT_TRUE(ports);
  cfg = std::regex_replace(cfg, std::regex("bind 127\\.0\\.0\\.1:6432"),
                           fmt::format("bind 127.0.0.1:{}", (*ports)[0]));
  cfg = std::regex_replace(cfg, std::regex("bind 127\\.0\\.0\\.1:6433"),
                           fmt::format("bind 127.0.0.1:{}", (*ports)[1]));
  // node1 is this test's daemon (its certificate names 127.0.0.1); the other nodes go.
  cfg = std::regex_replace(
      cfg, std::regex("server node1 node1:5432 check port 15432 check-sni node1 verifyhost node1"),
      fmt::format("server node1 127.0.0.1:1 check addr 127.0.0.1 port {} check-sni 127.0.0.1 "
                  "verifyhost 127.0.0.1",
                  d.api_port));
  // The line break before each entry is removed with it, so the two nodes leave no blank lines in
  // the configuration.
  cfg = std::regex_replace(cfg, std::regex("\\n    server node[23] [^\\n]*"), "");
  // regex_replace returns the text unchanged when nothing matches, so an edited example would slip
  // through the steps above unnoticed. A leftover :5432 shows that a server entry was not
  // rewritten or removed.
  ASSERT_EQ(cfg.find(":5432"), std::string::npos) << "the example's servers changed shape:\n" << cfg;
  const std::string file = m.dir + "/haproxy.cfg";
  ASSERT_TRUE(WriteFileAtomic(file, cfg, 0600));
  // -c just checks the configuration and exits, so a mistake in it is reported with HAProxy's own
  // message instead of as a missing state change later.
  auto check = RunProcess(Context::Background(),
                          ProcessOptions{.argv = {"haproxy", "-c", "-f", file}, .search_path = true});
  ASSERT_TRUE(check && check->status == 0) << (check ? check->output : check.error().Message());

  // -db keeps HAProxy in the foreground, so the started process is the one whose output is read
  // here.
  auto haproxy = Process::Start(ProcessOptions{.argv = {"haproxy", "-db", "-f", file}, .search_path = true});
  ASSERT_TRUE(haproxy) << haproxy.error().Message();
  // A check that got an answer (Layer7) proves the TLS exchange; the answer decides the state.
  EXPECT_TRUE(testing::WaitForOutput(
      **haproxy, "pg_replicas/node1 is DOWN, reason: Layer7 wrong status, code: 500", Duration::Seconds(30)))
      << (*haproxy)->Output();
  // The switch turns both answers round: the replica check goes from 500 to 200 and the master
  // check from 200 to 500. pg_master can therefore be reported down with code 500 only after this
  // point, which makes the last wait proof that HAProxy followed the change.
  d.roles.Store(kKeeper, "standby");
  EXPECT_TRUE(testing::WaitForOutput(**haproxy, "pg_replicas/node1 is UP", Duration::Seconds(30)))
      << (*haproxy)->Output();
  EXPECT_TRUE(testing::WaitForOutput(
      **haproxy, "pg_master/node1 is DOWN, reason: Layer7 wrong status, code: 500", Duration::Seconds(30)))
      << (*haproxy)->Output();
}

}  // namespace
}  // namespace quillmar::http::api

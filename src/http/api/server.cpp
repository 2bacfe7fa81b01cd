/*
 * Serves the daemon's HTTP routes and hands restart and command requests on through channels.
 * StartServers makes one or two Servers, configures each through the With... setters, then runs
 * each on its own thread; Start builds the router from those settings, so they must be made before
 * it. Protected routes pass through authHandler before their handler. A queued command's outcome
 * is fetched later, by its identifier, from the result cache.
 */
#include "http/api/server.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "http/metrics.h"
#include "http/middleware.h"

namespace quillmar::http::api {

namespace {

constexpr Duration kRequestTimeout = Duration::Seconds(5);

// True for "false" in any letter case, such as "False". The cast is needed because tolower is
// undefined for negative char values.
bool EqualFoldFalse(std::string_view v) {
  constexpr std::string_view kFalse = "false";
  if (v.size() != kFalse.size()) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(v[i])) != kFalse[i]) return false;
  }
  return true;
}

// Returns a view into s, so the result lives no longer than s. For " ab " b is 1 and the last
// non-space index is 2, giving substr(1, 2). A blank string has neither index and leaves early.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

void handleHealth(Request&, ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write("OK");
}

}  // namespace

void writeDefaultHeaders(ResponseWriter& w) { w.Header().Set("Content-Type", "application/json"); }

// Sets no Content-Type: callers do that first, so that the body is labelled as JSON.
void sendError(ResponseWriter& w, int status) {
  w.WriteHeader(status);
  dto::ErrorResponse doc;
  doc.error = std::string(StatusText(status));
  w.Write(dto::WriteDocument(doc));
}

// The piece is stored before the end is tested, so empty pieces count: "a,,b" gives "a", "", "b",
// and "a," gives "a", "".
std::vector<std::string> SplitEndpoints(const std::string& endpoints) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = endpoints.find(',', start);
    out.push_back(endpoints.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::unique_ptr<Server>> Server::NewServer(std::string host, int port, std::string cluster_name,
                                                  logger::LoggerPtr log, std::vector<std::string> etcd_urls,
                                                  std::vector<http::Option> options) {
  std::unique_ptr<Server> s(new Server());
  s->clusterName_ = std::move(cluster_name);
  s->log_ = log;
  s->etcdURLs_ = std::move(etcd_urls);
  options.insert(options.begin(), http::WithLogger(log));
  // The callback keeps this plain pointer: moving the unique_ptr to the caller does not move the
  // Server, and the Server owns the generic server that is given the callback.
  Server* raw = s.get();
  // The router is built when the server starts; until then nothing is served.
  auto generic = http::Server::New(std::move(host), port,
                                   [raw](Request& req, ResponseWriter& w) { raw->router_(req, w); }, options);
  if (!generic) return Fail(generic.error());
  s->server_ = std::move(*generic);
  return s;
}

Server& Server::WithRestartChan(Channel<bool>* restart_chan) {
  restartChan_ = restart_chan;
  return *this;
}
Server& Server::WithRPCQueue(Channel<dto::RequestRPC>* rpc_queue) {
  rpcQueue_ = rpc_queue;
  return *this;
}
Server& Server::WithAPIEndpoints() {
  api_ = true;
  return *this;
}
Server& Server::WithMonitoringEndpoints() {
  monitoring_ = true;
  return *this;
}
Server& Server::WithMetricService(std::shared_ptr<metric::MetricService> metrics) {
  metrics_ = std::move(metrics);
  return *this;
}
Server& Server::WithKeeperRoles(const ha::common::KeeperRoles* roles) {
  roles_ = roles;
  return *this;
}
Server& Server::WithValidator(std::shared_ptr<const token::Validator> validator) {
  validator_ = std::move(validator);
  return *this;
}
Server& Server::WithResultCache(const RpcResultCache* results) {
  results_ = results;
  return *this;
}
Server& Server::WithStartTime(std::chrono::steady_clock::time_point start) {
  start_ = start;
  return *this;
}

// The bound handlers capture this, so the Server must outlive the returned handler.
Handler Server::buildRouter() {
  auto r = std::make_shared<Router>();
  if (metrics_) {
    // Scrapes and health checks come every few seconds from machines: not worth a series.
    r->Use(RequestMetrics(*metrics_, {"/metrics", "/healthz"}));
  }
  r->Use(Recoverer(log_));
  r->Use(Timeout(kRequestTimeout));

  auto bind = [this](void (Server::*h)(Request&, ResponseWriter&) const) -> Handler {
    return [this, h](Request& req, ResponseWriter& w) { (this->*h)(req, w); };
  };
  // Puts authHandler in front of h, which runs only once the token validates. The status and role
  // routes below are bound without it and answer without a token.
  auto protect = [this](Handler h) -> Handler {
    return [this, h = std::move(h)](Request& req, ResponseWriter& w) { authHandler(h, req, w); };
  };
  if (api_) {
    auto g = r->Route(kAPIPrefix);
    g.Get("/status", bind(&Server::handleStatus));
    g.Get("/restart", protect(bind(&Server::handlerRestart)));
    g.Post("/commands", protect(bind(&Server::rpcHandler)));
    g.Get("/commands/{id}", protect(bind(&Server::rpcCommandStatus)));
    g.Get("/master", bind(&Server::handleMaster));
    g.Get("/replica", bind(&Server::handleReplica));
  }
  if (monitoring_) {
    r->Get("/healthz", handleHealth);
    // A missing metric service is turned into a failed Result, so both failures end in the one log
    // line below; /healthz is served either way.
    Result<Handler> exposition =
        metrics_ ? MetricsHandler(*metrics_) : Result<Handler>(Fail(metric::ErrNoHTTPHandler));
    if (exposition) {
      r->Get("/metrics", *exposition);
    } else {
      log_->Errorf("init metrics handler error: {}", exposition.error());
    }
  }
  // The router lives as long as the handler that uses it.
  return [r, h = r->Build()](Request& req, ResponseWriter& w) { h(req, w); };
}

void Server::Start(const Context& ctx) {
  // Must come first: the callback made in NewServer calls router_ for each request.
  router_ = buildRouter();
  server_->Start(ctx);
}

// The scheme must match exactly, case included: "bearer x" is refused, while "Bearer   x " yields
// the token "x". A missing validator, another scheme, an empty token and a failed validation all
// get the same 401, and next is not called.
void Server::authHandler(const Handler& next, Request& req, ResponseWriter& w) const {
  constexpr std::string_view kScheme = "Bearer ";
  const std::string header = req.headers.Get("Authorization");
  if (validator_ && header.starts_with(kScheme)) {
    const std::string_view token = TrimSpace(std::string_view(header).substr(kScheme.size()));
    if (!token.empty() && validator_->Validate(req.Ctx(), token)) {
      next(req, w);
      return;
    }
  }
  w.Header().Set("Content-Type", "application/json");
  sendError(w, 401);
}

void Server::handleStatus(Request&, ResponseWriter& w) const {
  writeDefaultHeaders(w);
  w.WriteHeader(200);
  dto::StatusResponse doc;
  doc.data.cluster = clusterName_;
  doc.data.uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
  doc.data.cluster_store = etcdURLs_;
  doc.data.log_level = log_->GetLevel();
  w.Write(dto::WriteDocument(doc));
}

void Server::handlerRestart(Request& req, ResponseWriter& w) const {
  if (restartChan_ == nullptr) {
    writeDefaultHeaders(w);
    w.WriteHeader(403);
    return;
  }
  const auto all_param = req.Query("all");
  // Absent, empty, "0" and "false" in any case mean false; anything else means true, so all=1 and
  // even all=no ask for all services.
  const bool all = all_param && !all_param->empty() && *all_param != "0" && !EqualFoldFalse(*all_param);
  // Waits for room; when the request's deadline passes first, nothing was queued and the
  // deadline middleware answers 504.
  if (auto st = restartChan_->Send(req.Ctx(), all); !st) {
    log_->Warnf("restart request not queued: {}", st.error());
    return;
  }
  log_->Infof("restart requested (all services: {})", all);
  w.WriteHeader(200);
}

void Server::rpcHandler(Request& req, ResponseWriter& w) const {
  writeDefaultHeaders(w);
  auto request = json::Decode<dto::RequestRPC>(req.body);
  if (!request) {
    sendError(w, 400);
    return;
  }
  if (rpcQueue_ == nullptr) {
    sendError(w, 500);
    return;
  }
  // Does not wait for room, unlike handlerRestart: with a queue of 16 that is full, the next
  // command gets 429 at once.
  if (!rpcQueue_->TrySend(std::move(*request))) {
    sendError(w, 429);
    return;
  }
  w.WriteHeader(200);
  dto::Response doc;
  doc.data = "OK";
  w.Write(dto::WriteDocument(doc));
}

void Server::rpcCommandStatus(Request& req, ResponseWriter& w) const {
  writeDefaultHeaders(w);
  std::optional<dto::DataRPC> result;
  // A missing cache, an unknown identifier and a command not yet executed look alike here: result
  // stays empty and the answer is 404.
  if (results_ != nullptr) result = results_->Get(req.PathParam("id"));
  if (!result) {
    sendError(w, 404);
    return;
  }
  w.WriteHeader(200);
  dto::ResponseOf<dto::DataRPC> doc;
  doc.data = std::move(*result);
  w.Write(dto::WriteDocument(doc));
}

// Judges by the number of roles first: two or more give 404 whatever they are. None leaves
// "undefined", which matches neither caller's word, so 500. With the single role "master", /master
// gets 200 and /replica 500.
void Server::roleCheck(const std::string& want, ResponseWriter& w) const {
  size_t count = 0;
  std::string role = "undefined";
  if (roles_ != nullptr) {
    roles_->Range([&](const std::string&, const std::string& r) {
      ++count;
      role = r;
    });
  }
  if (count > 1) {
    w.WriteHeader(404);
  } else if (role == want) {
    w.WriteHeader(200);
  } else {
    w.WriteHeader(500);
  }
}

void Server::handleMaster(Request&, ResponseWriter& w) const { roleCheck("master", w); }
void Server::handleReplica(Request&, ResponseWriter& w) const { roleCheck("standby", w); }

void StartServers(const Context& ctx, const ServersConfig& cfg) {
  auto log = cfg.log ? cfg.log : logger::Global();
  std::vector<http::Option> options = cfg.options;
  if (cfg.tls) options.push_back(http::WithTLS(cfg.tls));
  // Gives null after logging a failure, so one server that cannot be made does not stop the other;
  // the loop below skips nulls.
  auto make = [&](int64_t port, bool api, bool monitoring, const char* what) -> std::unique_ptr<Server> {
    auto s = Server::NewServer(cfg.host, static_cast<int>(port), cfg.cluster_name, log, cfg.store_endpoints,
                               options);
    if (!s) {
      log->Errorf("{}: {}", what, s.error());
      return nullptr;
    }
    (*s)->WithMetricService(cfg.metrics).WithStartTime(cfg.start_time);
    if (api) {
      (*s)->WithAPIEndpoints()
          .WithRestartChan(cfg.restart_chan)
          .WithRPCQueue(cfg.rpc_queue)
          .WithKeeperRoles(cfg.keeper_roles)
          .WithValidator(cfg.validator)
          .WithResultCache(cfg.results);
    }
    if (monitoring) (*s)->WithMonitoringEndpoints();
    return std::move(*s);
  };
  std::vector<std::unique_ptr<Server>> servers;
  if (cfg.api_port == cfg.monitor_port) {
    servers.push_back(make(cfg.api_port, true, true, "init monitor and api server error"));
  } else {
    servers.push_back(make(cfg.monitor_port, false, true, "init monitor server error"));
    servers.push_back(make(cfg.api_port, true, false, "init api server error"));
  }
  std::vector<std::thread> tasks;
  for (auto& s : servers) {
    // Start blocks until ctx ends, hence a thread per server. The plain pointers stay good because
    // servers is not changed from here on.
    if (s) tasks.emplace_back([&ctx, srv = s.get()] { srv->Start(ctx); });
  }
  for (auto& t : tasks) t.join();
}

}  // namespace quillmar::http::api

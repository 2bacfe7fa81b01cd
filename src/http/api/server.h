// The daemon's HTTP interface: the API under "/quillmard/v1" (status, restart, RPC commands,
// the master/replica role checks that load balancers poll) and the monitoring routes
// "/healthz" and "/metrics".
//
// Entry point for the daemon's body: StartServers runs one server when the API and monitoring
// ports are equal, two otherwise, until the context ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/cache.h"
#include "core/channel.h"
#include "core/context.h"
#include "ha/common/keeper_roles.h"
#include "http/dto/dto.h"
#include "http/router.h"
#include "http/server.h"
#include "logger/logger.h"
#include "metric/metric.h"
#include "token/token.h"

namespace quillmar::http::api {

inline constexpr const char* kAPIPrefix = "/quillmard/v1";

// Results of executed RPC requests by request identifier (the process-wide two-generation cache).
using RpcResultCache = Cache<dto::DataRPC>;

class Server {
 public:
  // The daemon's server on host:port ("" = all interfaces). Fails with the generic server's error.
  static Result<std::unique_ptr<Server>> NewServer(std::string host, int port, std::string cluster_name,
                                                   logger::LoggerPtr log, std::vector<std::string> etcd_urls,
                                                   std::vector<http::Option> options = {});

  // The queues of the watch loop (optional: without them restart answers 403, commands 500).
  Server& WithRestartChan(Channel<bool>* restart_chan);
  Server& WithRPCQueue(Channel<dto::RequestRPC>* rpc_queue);
  // Which route sets to serve.
  Server& WithAPIEndpoints();
  Server& WithMonitoringEndpoints();
  // What the handlers read (the pointers are not owned and must outlive the server). Without a validator
  // every protected route answers 401; without a metric service nothing is counted and "/metrics" is not
  // served.
  Server& WithMetricService(std::shared_ptr<metric::MetricService> metrics);
  Server& WithKeeperRoles(const ha::common::KeeperRoles* roles);
  Server& WithValidator(std::shared_ptr<const token::Validator> validator);
  Server& WithResultCache(const RpcResultCache* results);
  Server& WithStartTime(std::chrono::steady_clock::time_point start);

  // Builds the router and serves until ctx ends (see http::Server::Start).
  void Start(const Context& ctx);
  int Port() const { return server_->Port(); }

  // The router's complete handler (for tests that drive it without a socket).
  http::Handler buildRouter();

 private:
  Server() = default;

  void authHandler(const http::Handler& next, http::Request& req, http::ResponseWriter& w) const;
  void handleStatus(http::Request& req, http::ResponseWriter& w) const;
  void handlerRestart(http::Request& req, http::ResponseWriter& w) const;
  void rpcHandler(http::Request& req, http::ResponseWriter& w) const;
  void rpcCommandStatus(http::Request& req, http::ResponseWriter& w) const;
  void handleMaster(http::Request& req, http::ResponseWriter& w) const;
  void handleReplica(http::Request& req, http::ResponseWriter& w) const;
  void roleCheck(const std::string& want, http::ResponseWriter& w) const;

  std::unique_ptr<http::Server> server_;
  std::string clusterName_;
  http::Handler router_;
  Channel<bool>* restartChan_ = nullptr;
  Channel<dto::RequestRPC>* rpcQueue_ = nullptr;
  logger::LoggerPtr log_;
  std::vector<std::string> etcdURLs_;
  bool api_ = false;
  bool monitoring_ = false;

  std::shared_ptr<metric::MetricService> metrics_;
  const ha::common::KeeperRoles* roles_ = nullptr;
  std::shared_ptr<const token::Validator> validator_;
  const RpcResultCache* results_ = nullptr;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Everything the daemon's servers need, from bowlMain.
struct ServersConfig {
  std::string cluster_name;
  int64_t api_port = 0;
  int64_t monitor_port = 0;
  std::string host;  // "" = all interfaces
  // Set: both servers (or the one) serve HTTPS only, with this configuration.
  std::shared_ptr<http::ServerTls> tls;
  std::vector<std::string> store_endpoints;       // SplitEndpoints(--store-endpoints)
  Channel<bool>* restart_chan = nullptr;          // capacity 1
  Channel<dto::RequestRPC>* rpc_queue = nullptr;  // capacity 16
  // Not owned: both outlive the servers.
  const RpcResultCache* results = nullptr;
  const ha::common::KeeperRoles* keeper_roles = nullptr;
  std::shared_ptr<metric::MetricService> metrics;
  std::shared_ptr<const token::Validator> validator;
  std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
  logger::LoggerPtr log;
  std::vector<http::Option> options;  // extra generic-server options (thread count, listen callback)
};

// Runs the daemon's HTTP servers until ctx ends: one on the API port with both route sets when
// the ports are equal, else a monitoring server and an API server (the latter with the
// queues), each on cfg.host and each over TLS when cfg.tls is set. A server that cannot be
// created or cannot listen is logged; the others go on.
// Returns once every server has stopped.
void StartServers(const Context& ctx, const ServersConfig& cfg);

// The --store-endpoints value split at "," (as it is: no trimming, "" gives one empty entry).
std::vector<std::string> SplitEndpoints(const std::string& endpoints);

// Fills in the "Content-Type: application/json" header.
void writeDefaultHeaders(http::ResponseWriter& w);
// Writes status and an ErrorResponse with the status's reason phrase.
void sendError(http::ResponseWriter& w, int status);

}  // namespace quillmar::http::api

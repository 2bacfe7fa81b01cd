// The daemon's HTTP servers with their real routes and middlewares, alone, for load tests:
// one keeper on the node with the role "master", a meter, queues nobody reads.
// Usage: http_bench_server <port> [I/O threads]   (runs until SIGINT or SIGTERM)
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "http/api/server.h"
#include "logger/stub.h"
#include "metric/meter.h"

using namespace quillmar;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <port> [I/O threads]\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto meter = metric::New(metric::DaemonOptions());
  if (!meter) {
    std::cerr << meter.error().Message() << "\n";
    return 1;
  }
  ha::common::KeeperRoles roles;
  roles.Store("quillmar-keeper@cluster0-rg1-1.service", "master");
  http::api::RpcResultCache results;
  Channel<bool> restart(1);
  Channel<http::dto::RequestRPC> rpc(16);
  auto log = std::make_shared<logger::Stub>("info");

  http::api::ServersConfig cfg;
  cfg.cluster_name = "cluster0";
  cfg.api_port = cfg.monitor_port = std::atoi(argv[1]);
  cfg.host = "127.0.0.1";
  cfg.store_endpoints = http::api::SplitEndpoints("http://127.0.0.1:2379");
  cfg.restart_chan = &restart;
  cfg.rpc_queue = &rpc;
  cfg.results = &results;
  cfg.keeper_roles = &roles;
  cfg.metrics = *meter;
  cfg.log = log;
  if (argc > 2) cfg.options.push_back(http::WithIOThreads(static_cast<size_t>(std::atoi(argv[2]))));
  cfg.options.push_back(
      http::WithListenCallback([](int port) { std::cout << "listening on " << port << std::endl; }));

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread signals([&, cancel = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    cancel();
  });
  http::api::StartServers(ctx, cfg);
  signals.join();
  return 0;
}

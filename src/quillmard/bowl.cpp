// The daemon's body: metrics, the signal task, the heartbeat, the HTTP servers and the watch
// loop, the single control task that owns the store connection and runs every reconciliation.
#include "quillmard/bowl.h"

#include <csignal>
#include <thread>

#include "cluster/cluster_store.h"
#include "commands/commands.h"
#include "commands/intcheck.h"
#include "core/ids.h"
#include "core/select.h"
#include "exec/exec.h"
#include "http/api/server.h"
#include "http/tls.h"
#include "logger/logger.h"
#include "logger/stub.h"
#include "metric/meter.h"
#include "quillmard/execute.h"
#include "quillmard/state.h"
#include "store/etcd/client.h"
#include "store/store.h"
#include "token/token.h"

namespace quillmar::daemon {
namespace {

const auto kProcessStart = std::chrono::steady_clock::now();

// The queues between the HTTP interface and the watch loop, and what RPC execution needs.
struct BowlQueues {
  Channel<bool> restart{1};
  Channel<http::dto::RequestRPC> rpc{16};
  http::api::RpcResultCache results;
  // The current command manager (used by the watch loop only): it knows no command until the
  // store is connected.
  std::shared_ptr<const commands::Manager> commands;
};

// The integrity check reads the documents through the cluster store.
class ClusterStoreSource final : public commands::intcheck::ClusterSource {
 public:
  explicit ClusterStoreSource(std::shared_ptr<cluster::ClusterStore> cs) : cs_(std::move(cs)) {}
  std::string GetClusterName() const override { return cs_->GetClusterName(); }
  Result<commands::intcheck::Documents> GetLadleAndClusterData(const Context& ctx) const override {
    QM_ASSIGN_OR_RETURN(auto docs, cs_->GetLadleAndClusterData(ctx));
    return commands::intcheck::Documents{std::move(docs.ladle), std::move(docs.cluster)};
  }

 private:
  std::shared_ptr<cluster::ClusterStore> cs_;
};

// The HTTP servers' TLS configuration from the settings: none without a certificate and a key.
// Anything given that cannot be used stops the start, naming the flag or the file.
Result<std::shared_ptr<http::ServerTls>> LoadApiTls(const settings::DaemonSettings& s) {
  const bool cert = !s.api_tls_cert_file.empty(), key = !s.api_tls_key_file.empty();
  if (!cert && !key) {
    if (!s.api_tls_client_ca_file.empty()) {
      return Fail("--api-tls-client-ca-file needs --api-tls-cert-file and --api-tls-key-file");
    }
    return std::shared_ptr<http::ServerTls>();
  }
  if (cert != key) return Fail("--api-tls-cert-file and --api-tls-key-file must be given together");
  return http::LoadServerTls({.cert_file = s.api_tls_cert_file,
                              .key_file = s.api_tls_key_file,
                              .client_ca_file = s.api_tls_client_ca_file});
}

// The command manager once the store is connected: the integrity check is its one command.
std::shared_ptr<const commands::Manager> updateManager(std::shared_ptr<cluster::ClusterStore> cs,
                                                       Node& node) {
  auto log = node.log ? node.log : std::make_shared<logger::Stub>("debug");
  std::map<std::string, commands::Handler> handlers;
  auto cmd = commands::intcheck::Command::New(commands::intcheck::Config{
      .log = log,
      .cs = std::make_shared<ClusterStoreSource>(std::move(cs)),
      .cf = std::make_shared<exec::OsCommandFactory>(),
      .hostname = node.hostname,
      .program = {},
      .data_root = settings::QuillmarDataDir,
  });
  if (cmd) {
    handlers[commands::intcheck::kMethod] = commands::intcheck::MakeCommandHandler(*cmd);
  } else {
    log->Errorf("integrity check unavailable: {}", cmd.error());
  }
  return std::make_shared<const commands::Manager>(log, std::move(handlers));
}

// The single control task. It waits on all of its sources at once and serves whichever is
// ready, in turn, so that no source can starve another.
class WatchLoop {
 public:
  WatchLoop(bowlState& st, Node& node, const Context& root, Context::CancelFunc cancel_root,
            BowlQueues& queues)
      : st_(st),
        node_(node),
        root_(root),
        cancel_root_(std::move(cancel_root)),
        queues_(queues),
        sel_(root),
        restart_(sel_.Add(queues_.restart)),
        rpc_(sel_.Add(queues_.rpc)),
        stopped_(sel_.Add(node_.manager.StopQueue())),
        retry_(sel_.AddTimer()) {}
  WatchLoop(const WatchLoop&) = delete;
  WatchLoop& operator=(const WatchLoop&) = delete;

  // Runs until the root context ends; returns the error that ends the daemon, if any.
  Status Run() {
    for (;;) {
      SyncRetryTimer();
      const auto id = sel_.Wait();
      if (id == Selector::kDone) break;
      if (id == restart_) {
        OnRestart();
      } else if (id == rpc_) {
        if (auto req = queues_.rpc.TryRecv()) ExecuteRPC(*req);
      } else if (id == retry_) {
        st_.DisarmRetry();
        ConnectAndReconcile();
      } else if (id == stopped_) {
        if (node_.manager.StopQueue().TryRecv()) Reconcile();
      } else if (id == ls_.id) {
        HandleWatch(ls_, st_.lsWatchCh);
      } else if (id == cl_.id) {
        HandleWatch(cl_, st_.clWatchCh);
      }
    }
    Shutdown();
    return result_;
  }

 private:
  // A watch as the loop waits on it.
  struct WatchSource {
    std::string_view name;  // "ls" or "cl", for the log
    Selector::SourceId id = Selector::kDone;
  };

  // The retry timer lives in bowlState (the reconciliation arms it); the selector's copy
  // follows it before every wait.
  void SyncRetryTimer() {
    if (st_.retryTimer) {
      sel_.Arm(retry_, *st_.retryTimer);
    } else {
      sel_.Disarm(retry_);
    }
  }

  void OnRestart() {
    auto restart = queues_.restart.TryRecv();
    if (!restart) return;
    if (!*restart) {
      node_.log->Info("get restart quillmard command");
      // Services are left as they are. A moment's grace lets the restart request's answer
      // reach its caller before the process goes.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::_Exit(0);
    }
    cancel_root_();
  }

  void HandleWatch(WatchSource& src, std::shared_ptr<store::etcd::Watcher>& w) {
    if (!w) return;
    auto resp = w->TryRecv();
    if (!resp) {
      // Nothing queued and the source was ready: the stream is over.
      node_.log->Debugf("{} watch chan is closed", src.name);
      ForgetWatch(src, w);
      return;
    }
    if (resp->Canceled) {
      node_.log->Errorf("store (watch) failed: {}", resp->Err.value_or(store::etcd::ErrWatchClosed));
      ForgetWatch(src, w);
      return;
    }
    Reconcile();
  }

  void ForgetWatch(WatchSource& src, std::shared_ptr<store::etcd::Watcher>& w) {
    sel_.Remove(src.id);
    src.id = Selector::kDone;
    w->Close();
    w.reset();
    st_.ArmRetry(node_.settings.timers.retryStoreConnInterval);
  }

  void ConnectAndReconcile() {
    auto& log = *node_.log;
    {
      std::unique_lock lock(st_.pingerLock);
      if (!st_.cs) {
        auto cs = cluster::NewClusterStore(node_.settings.common, node_.log);
        if (!cs) {
          lock.unlock();
          st_.ArmRetry(node_.settings.timers.retryStoreConnInterval);
          log.Errorf("failed to create store: {}", cs.error());
          st_.metrics.etcdErrorsCounter->Add(1);
          return;
        }
        st_.cs = *cs;
        st_.pingerWake.Notify();
        queues_.commands = updateManager(st_.cs, node_);
      }
    }
    const std::string cluster_name = st_.cs->GetClusterName();
    OpenWatch(ls_, st_.lsWatchCh, "quillmar/" + cluster_name + "/data/ladle");
    OpenWatch(cl_, st_.clWatchCh, "quillmar/" + cluster_name + "/data/cluster");
    Reconcile();
  }

  void OpenWatch(WatchSource& src, std::shared_ptr<store::etcd::Watcher>& w, const std::string& key) {
    if (w) return;
    auto watch = st_.cs->GetStore()->Watch(root_, key, store::WatchOptions{.RequireLeader = true});
    if (!watch) {
      node_.log->Errorf("store (watch) failed: {}", watch.error());
      st_.ArmRetry(node_.settings.timers.retryStoreConnInterval);
      return;
    }
    w = *watch;
    src.id = sel_.Add(w->Responses());
  }

  void Reconcile() {
    if (!st_.cs) {
      st_.ArmRetry(node_.settings.timers.retryStoreConnInterval);
      return;
    }
    if (auto st = bowlReconfigure(root_, st_, node_); !st) {
      auto err = Wrap("couldn't reconfigure bowls", st.error());
      node_.log->Error(err.Message());
      result_ = Fail(err);
      cancel_root_();
      return;
    }
    // A watch that could not be opened is only re-opened by a retry: a successful pass must not
    // leave the loop without one.
    if (!st_.retryTimer && (!st_.lsWatchCh || !st_.clWatchCh)) {
      st_.ArmRetry(node_.settings.timers.retryStoreConnInterval);
    }
  }

  void ExecuteRPC(const http::dto::RequestRPC& req) {
    queues_.results.Set(req.ID, commands::ExecuteRPC(root_, *queues_.commands, req));
  }

  void Shutdown() {
    node_.log->Info("stopping quillmard");
    for (auto* src : {&ls_, &cl_}) {
      if (src->id != Selector::kDone) sel_.Remove(src->id);
      src->id = Selector::kDone;
    }
    for (auto* w : {&st_.lsWatchCh, &st_.clWatchCh}) {
      if (*w) (*w)->Close();
      w->reset();
    }
    bowlShutdown(st_, node_);
  }

  bowlState& st_;
  Node& node_;
  Context root_;
  Context::CancelFunc cancel_root_;
  BowlQueues& queues_;
  Selector sel_;
  const Selector::SourceId restart_;
  const Selector::SourceId rpc_;
  const Selector::SourceId stopped_;
  const Selector::SourceId retry_;
  WatchSource ls_{"ls"};
  WatchSource cl_{"cl"};
  Status result_ = Ok();
};

}  // namespace

Status bowlMain(const Context& parent) {
  const auto& s = Settings();
  auto log = logger::Global();

  // 1-2: the metric service, closed on every way out.
  auto meter = metric::New(metric::DaemonOptions());
  if (!meter) {
    PlainLog(meter.error().Message());
    std::_Exit(1);
  }
  std::shared_ptr<metric::MetricService> metrics = *meter;
  struct CloseMetrics {
    metric::MetricService& m;
    ~CloseMetrics() { m.Close(); }
  } close_metrics{*metrics};

  static ha::common::KeeperRoles keeper_roles;
  auto hostname = Hostname();
  NodeContext node_context{s.common, s.log_level, hostname ? *hostname : std::string()};
  Manager manager(node_context, BuildServiceFactory(), keeper_roles);
  manager.WithLogger(log);

  // 3: the callback gauges (a failed registration is not fatal).
  (void)metrics->IntGaugeCallback("uptime", [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kProcessStart)
        .count();
  });
  (void)metrics->IntGaugeCallback("sentinels", [&manager] {
    int64_t n = 0;
    for (const auto& svc : manager.GetServices()) n += svc.IsKeeper ? 0 : 1;
    return n;
  });
  (void)metrics->IntGaugeCallback("master_counter",
                                  [] { return static_cast<int64_t>(keeper_roles.Count("master")); });
  (void)metrics->IntGaugeCallback("replica_counter",
                                  [] { return static_cast<int64_t>(keeper_roles.Count("standby")); });

  // 4-5: the daemon's own instruments and the state.
  bowlState st;
  QM_ASSIGN_OR_RETURN(st.metrics.etcdErrorsCounter, metrics->IntCounter("etcd_errors_total"));
  QM_ASSIGN_OR_RETURN(st.metrics.etcdUnavalilableTime, metrics->IntGauge("etcd_unavailable_time_seconds"));
  QM_ASSIGN_OR_RETURN(st.metrics.reconfigureCounter, metrics->IntCounter("reconfigurations_number_total"));
  QM_ASSIGN_OR_RETURN(st.metrics.demotionsCounter, metrics->IntCounter("demotions_number_total"));
  st.ArmRetry(Duration(0));

  // 6.
  const auto& t = s.timers;
  log->Debugf("quillmard timers: retryStoreConnInterval:{} updateBowlInfoInterval:{} bowlInfoTTL:{}",
              t.retryStoreConnInterval, t.updateBowlInfoInterval, t.bowlInfoTTL);
  // 8.
  if (!hostname) return Fail(Wrap("get hostname", hostname.error()));

  // The API token material, loaded before any request can arrive. The files must be private
  // to the daemon's user; the material never reaches a log line.
  QM_ASSIGN_OR_RETURN(auto validator, token::LoadValidator(s.api_token_keys_file, s.api_token_day_key_file));
  // The tokens, and everything else the API says, travel over TLS when it is configured.
  QM_ASSIGN_OR_RETURN(auto api_tls, LoadApiTls(s));
  if (api_tls) {
    log->Infof("the HTTP servers speak HTTPS only{}",
               s.api_tls_client_ca_file.empty() ? "" : ", to clients with a certificate of the client CA");
  }

  // 9-10: the root context and the signal task.
  auto [root, cancel] = WithCancel(parent);
  // An orderly stop first lets every local master hand its role over, so that the group's writes
  // pause for a moment instead of for the fail interval.
  SignalTask signals(root, cancel, [&manager](const Context& ctx) { manager.HandOver(ctx); });
  Node node{s, *hostname, log, manager, *metrics, keeper_roles};

  // 11: the heartbeat.
  WaitGroup wg;
  wg.Add();
  std::jthread pinger([&] {
    bowlPinger(root, st, node);
    wg.Done();
  });

  // 12-13: the queues and the HTTP servers.
  BowlQueues queues;
  queues.commands = std::make_shared<const commands::Manager>(log);
  http::api::ServersConfig servers;
  servers.cluster_name = s.common.ClusterName;
  servers.api_port = s.api_port;
  servers.monitor_port = s.monitor_port;
  servers.host = s.api_listen_address;
  servers.tls = api_tls;
  servers.store_endpoints = http::api::SplitEndpoints(s.common.ConnInfo.Endpoints);
  servers.restart_chan = &queues.restart;
  servers.rpc_queue = &queues.rpc;
  servers.results = &queues.results;
  servers.keeper_roles = &keeper_roles;
  servers.metrics = metrics;
  servers.validator = validator;
  servers.start_time = kProcessStart;
  servers.log = log;
  wg.Add();
  std::jthread http_task([&] {
    http::api::StartServers(root, servers);
    wg.Done();
  });

  // 14: the watch loop, on this thread.
  WatchLoop loop(st, node, root, cancel, queues);
  Status result = loop.Run();
  cancel();
  wg.Wait();
  return result;
}

}  // namespace quillmar::daemon

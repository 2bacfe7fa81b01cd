// The service manager: runs the node's keepers, sentinels and spec monitor as tasks.
//
// It names the services, builds their configurations from the two cluster documents, starts
// and stops them, answers whether a running service's configuration differs from a new one,
// lists the running services, and announces on the stop queue every keeper and spec monitor
// whose task ended, so that the watch loop reconciles (and restarts it if still expected).
#pragma once

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "entities/cluster/cluster.h"
#include "entities/cluster/ladle.h"
#include "ha/common/config.h"
#include "ha/common/keeper_roles.h"
#include "ha/keeper/config.h"
#include "ha/sentinel/config.h"
#include "logger/logger.h"
#include "quillmard/services.h"
#include "settings/settings.h"

namespace quillmar::daemon {

extern const Error ErrAlreadyStarted;   // "already started"
extern const Error ErrServiceNotFound;  // "not found"

// A service's configuration: a keeper's, a sentinel's, or the cluster document for the spec
// monitor. Two configurations are equal when they are the same kind and equal field by field.
using ServiceConfig = std::variant<ha::keeper::Config, ha::sentinel::Config, entities::cluster::ClusterData>;

// One running service as the manager reports it.
struct ServiceInfo {
  std::string Name;
  std::string StoreKey;  // keepers: quillmar/<cluster>/ha/cluster/<rg>/keepers/info/keeper_<uid>
  std::string DataDir;   // keepers: <data root>/keeper-<cluster>-<rg>-<uid>
  std::string ClusterUUID;
  bool IsKeeper = false;
};

// "quillmar-<kind>@<cluster>-<third>.service".
std::string ServiceName(std::string_view kind, std::string_view cluster, std::string_view third);
std::string KeeperServiceName(std::string_view cluster, std::string_view rep_group, int64_t uid);
std::string SentinelServiceName(std::string_view cluster, std::string_view rep_group);
std::string SpecMonitorServiceName(std::string_view cluster, std::string_view host);
// <data root>/keeper-<cluster>-<rg>-<uid>.
std::string KeeperDataDir(std::string_view cluster, std::string_view rep_group, int64_t uid);

// What every service configuration takes from the daemon's own settings.
struct NodeContext {
  settings::CommonFlags flags;
  std::string log_level;
  std::string hostname;
};

ha::common::CommonConfig MakeCommonConfigWithoutClusterName(const NodeContext& node);
ha::keeper::Config MakeKeeperConfig(const NodeContext& node, const entities::cluster::LadleData& ladle,
                                    const entities::cluster::ClusterData& cluster,
                                    const std::string& rep_group, int64_t uid, bool preferred,
                                    int64_t pg_port, int64_t tarv_port, const std::string& name);
ha::sentinel::Config MakeSentinelConfig(const NodeContext& node, const std::string& rep_group);

// A task body for the spec monitor, given its updater (see spec_monitor.h).
using SpecMonitorRunner = std::function<void(const Context& ctx, std::shared_ptr<SpecUpdater> updater)>;

class Manager {
 public:
  Manager(NodeContext node, std::shared_ptr<ServiceFactory> factory, ha::common::KeeperRoles& roles);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces the logger; nullptr is ignored.
  Manager& WithLogger(logger::LoggerPtr log);
  const NodeContext& Node() const { return node_; }

  // The running services, in no fixed order.
  std::vector<ServiceInfo> GetServices() const;

  Status StartKeeper(const entities::cluster::LadleData& ladle, const entities::cluster::ClusterData& cluster,
                     const std::string& rep_group, int64_t uid, bool preferred, int64_t pg_port,
                     int64_t tarv_port, metric::MetricService* metrics,
                     std::shared_ptr<metric::IntCounter> etcd_errors,
                     std::shared_ptr<metric::IntCounter> demotions, std::shared_ptr<store::Store> kv);
  Status StartSentinel(const entities::cluster::LadleData& ladle, const std::string& rep_group,
                       metric::MetricService* metrics, std::shared_ptr<metric::IntCounter> etcd_errors,
                       std::shared_ptr<store::Store> kv);
  // updates: the "min_sync_standbys_updates" counter; run: the monitor's task body.
  Status StartSpecMonitor(const entities::cluster::LadleData& ladle,
                          std::shared_ptr<cluster::ClusterStore> cs,
                          const entities::cluster::ClusterData& cluster,
                          std::shared_ptr<metric::IntCounter> updates, const SpecMonitorRunner& run);

  // Cancels the service; the returned signal is set when its task has ended. A keeper's entry in
  // the shared role map is removed at once.
  Result<std::shared_ptr<const Event>> KillService(const std::string& name);
  Result<bool> IsConfigChanged(const std::string& name, const ServiceConfig& config);

  // Names of ended keepers and spec monitors, for the watch loop.
  Channel<std::string>& StopQueue() { return stop_; }
  // Names of spec monitors ever started: a reconciliation never stops them.
  bool IsSpecMonitor(const std::string& name) const;

  // Waits for every service task to end and joins it (they must have been killed). For orderly
  // shutdown.
  void WaitAll();

 private:
  struct Service {
    std::string name;
    ServiceConfig config;
    Context::CancelFunc stop;
    std::shared_ptr<Event> end;
    std::string cluster_uuid;
  };

  enum class EndKind { kAnnounce, kQuiet };
  // Records the service and runs body on its own thread; the end handler removes the entry,
  // sets the end signal and (for kAnnounce) queues the name, never blocking under the lock.
  void Launch(std::string name, ServiceConfig config, std::string cluster_uuid, EndKind kind,
              std::function<void(const Context&)> body);
  logger::LoggerPtr Log() const;
  // Joins the tasks that have ended since the last call.
  void ReapTasks();

  NodeContext node_;
  std::shared_ptr<ServiceFactory> factory_;
  ha::common::KeeperRoles& roles_;
  std::regex keeper_name_re_;

  mutable std::shared_mutex mu_;
  std::map<std::string, Service> services_;
  logger::LoggerPtr log_;
  std::set<std::string> spec_monitors_;

  // Every task's thread, joined once it has ended (ReapTasks) or at the end (WaitAll).
  std::mutex tasks_mu_;
  std::map<uint64_t, std::thread> tasks_;
  std::vector<uint64_t> finished_;
  uint64_t next_task_ = 0;
  Context ctx_;
  Context::CancelFunc cancel_;
  Channel<std::string> stop_{32};
};

}  // namespace quillmar::daemon

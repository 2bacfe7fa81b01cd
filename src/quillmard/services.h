// The seam between the service manager and the services it runs.
//
// The manager builds configurations and runs tasks; what a keeper, a sentinel or the spec
// updater does lives behind these interfaces. A build's ServiceFactory constructs the real
// services; tests hand in their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/time.h"
#include "ha/common/keeper_roles.h"
#include "ha/keeper/config.h"
#include "ha/sentinel/config.h"
#include "logger/logger.h"

namespace quillmar::metric {
class IntCounter;
class MetricService;
}  // namespace quillmar::metric
namespace quillmar::store {
class Store;
}
namespace quillmar::cluster {
class ClusterStore;
}
namespace quillmar::ha::postgresql {
class Instance;
struct ManagerConfig;
}  // namespace quillmar::ha::postgresql
namespace quillmar::ha::store {
class Store;
}

namespace quillmar::daemon {

// A keeper: runs until ctx ends, keeping its entry in roles up to date and removing it at the end.
class KeeperService {
 public:
  virtual ~KeeperService() = default;
  virtual void Start(const Context& ctx, ha::common::KeeperRoles& roles) = 0;
};

// A sentinel: runs until ctx ends.
class SentinelService {
 public:
  virtual ~SentinelService() = default;
  virtual void Start(const Context& ctx) = 0;
};

// The spec updater: one adjustment of the replication groups' synchronous-standby bounds.
class SpecUpdater {
 public:
  virtual ~SpecUpdater() = default;
  virtual Status Exec(const Context& ctx) = 0;
  // When the next adjustment is due whatever the regular schedule, as the last Exec found.
  virtual std::optional<Time> NextDue() const { return std::nullopt; }
};

struct KeeperDeps {
  logger::LoggerPtr log;
  metric::MetricService* metrics = nullptr;
  std::shared_ptr<metric::IntCounter> etcd_errors;
  std::shared_ptr<metric::IntCounter> demotions;
  std::shared_ptr<store::Store> kv;
};

struct SentinelDeps {
  logger::LoggerPtr log;
  metric::MetricService* metrics = nullptr;
  std::shared_ptr<metric::IntCounter> etcd_errors;
  std::shared_ptr<store::Store> kv;
};

struct SpecUpdaterDeps {
  logger::LoggerPtr log;
  std::shared_ptr<cluster::ClusterStore> cs;
  Duration unhealthy_timeout;
  std::shared_ptr<metric::IntCounter> updates;
};

class ServiceFactory {
 public:
  virtual ~ServiceFactory() = default;
  // Builds a keeper with its local state storage and PostgreSQL connector.
  virtual Result<std::unique_ptr<KeeperService>> NewKeeper(ha::keeper::Config& config, KeeperDeps deps) = 0;
  virtual Result<std::unique_ptr<SentinelService>> NewSentinel(const ha::sentinel::Config& config,
                                                               SentinelDeps deps) = 0;
  virtual Result<std::unique_ptr<SpecUpdater>> NewSpecUpdater(SpecUpdaterDeps deps) = 0;
};

// What a build of the real services can be given instead of its defaults. The daemon uses
// none; a simulation of many nodes in one process runs real keepers and sentinels over
// instances of its own and watches the sentinels' store traffic.
struct ServiceFactoryOptions {
  // Makes a keeper's instance handle; empty: a postgresql::Manager.
  std::function<std::unique_ptr<ha::postgresql::Instance>(const ha::postgresql::ManagerConfig&,
                                                          logger::LoggerPtr)>
      make_instance;
  // Wraps a sentinel's replication-group store; empty: the store as it is.
  std::function<std::shared_ptr<ha::store::Store>(std::shared_ptr<ha::store::Store>)> wrap_sentinel_store;
};

// The factory of this build, one per node: the sentinels it makes learn from it which keepers
// run on their node.
std::shared_ptr<ServiceFactory> BuildServiceFactory(ServiceFactoryOptions options = {});

}  // namespace quillmar::daemon

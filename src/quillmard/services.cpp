/*
 * Builds the real keepers, sentinels and spec updaters behind the service interfaces. The factory
 * turns a config and its dependencies into a wrapped object, and the wrapper's Start or Exec
 * forwards to it. Keepers and sentinels of one factory share a registry: a keeper is listed there
 * while its Start runs, and a sentinel asks it whether a keeper UID of its group is local. Both
 * sides derive the group path from the store prefix and cluster name, and the lookup works only
 * while they do so alike.
 */
#include "quillmard/services.h"

#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>

#include "ha/keeper/keeper.h"
#include "ha/postgresql/manager.h"
#include "ha/sentinel/sentinel.h"
#include "ha/storage/state/state.h"
#include "ha/store/election.h"
#include "ha/store/store.h"
#include "monitor/spec_updater.h"
#include "pg/client.h"
#include "store/store.h"

namespace quillmar::daemon {
namespace {

// The buffer starts zeroed and its last byte is never offered to gethostname, so the text is
// terminated even if the name is cut off. A failure gives an empty name.
std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// The keepers running on this node, which its sentinels consult. A keeper's UID is unique only
// within its replication group, so each is known by its group's path and its UID.
class LocalKeepers {
 public:
  using Key = std::pair<std::string, std::string>;  // group path, keeper UID
  void Add(const Key& k) {
    std::lock_guard lock(mu_);
    keepers_.insert(k);
  }
  void Remove(const Key& k) {
    std::lock_guard lock(mu_);
    // Erases one entry through the iterator; erasing by key would remove all equal ones. If a
    // keeper and its successor have both been added, the count is two, and when the old one
    // leaves, one remains and Contains still answers true.
    if (auto it = keepers_.find(k); it != keepers_.end()) keepers_.erase(it);
  }
  bool Contains(const Key& k) const {
    std::lock_guard lock(mu_);
    return keepers_.contains(k);
  }

 private:
  mutable std::mutex mu_;
  std::multiset<Key> keepers_;  // a keeper being replaced may briefly run beside its successor
};

// Ties the registry entry to the run, not to the object: a keeper that was built but not started
// is not counted as local.
class Keeper final : public KeeperService {
 public:
  Keeper(std::unique_ptr<ha::keeper::Keeper> k, LocalKeepers::Key key, std::shared_ptr<LocalKeepers> local)
      : keeper_(std::move(k)), key_(std::move(key)), local_(std::move(local)) {}
  void Start(const Context& ctx, ha::common::KeeperRoles& roles) override {
    local_->Add(key_);
    // The destructor removes the entry however Start is left, by return or by exception. It is set
    // up after Add, so each removal matches one entry.
    struct Leave {
      Keeper& k;
      ~Leave() { k.local_->Remove(k.key_); }
    } leave{*this};
    keeper_->Start(ctx, roles);
  }

 private:
  std::unique_ptr<ha::keeper::Keeper> keeper_;
  LocalKeepers::Key key_;
  std::shared_ptr<LocalKeepers> local_;
};

class SpecUpdaterService final : public SpecUpdater {
 public:
  explicit SpecUpdaterService(std::unique_ptr<monitor::SpecUpdater> u) : updater_(std::move(u)) {}
  Status Exec(const Context& ctx) override { return updater_->Exec(ctx); }
  std::optional<Time> NextDue() const override { return updater_->NextDue(); }

 private:
  std::unique_ptr<monitor::SpecUpdater> updater_;
};

class Sentinel final : public SentinelService {
 public:
  explicit Sentinel(std::unique_ptr<ha::sentinel::Sentinel> s) : sentinel_(std::move(s)) {}
  void Start(const Context& ctx) override { sentinel_->Start(ctx); }

 private:
  std::unique_ptr<ha::sentinel::Sentinel> sentinel_;
};

// The real services of this build.
class Factory final : public ServiceFactory {
 public:
  explicit Factory(ServiceFactoryOptions options) : options_(std::move(options)) {}
  Result<std::unique_ptr<KeeperService>> NewKeeper(ha::keeper::Config& config, KeeperDeps deps) override {
    auto connector = pg::NewConnector(deps.log);
    // Opens the keeper's local state under its data directory first; if that fails, the error is
    // returned and no keeper is built.
    QM_ASSIGN_OR_RETURN(std::unique_ptr<ha::storage::state::Storage> storage,
                        ha::storage::state::New(config.DataDir, deps.log));
    const std::string path = store::KeyJoin({config.Common.StorePrefix, config.Common.ClusterName});
    auto group_store = ha::store::NewKVBackedStore(path, deps.kv, deps.log);
    auto make_instance = options_.make_instance;
    // The default captures the same connector the keeper gets, so the keeper and its instances
    // share one. A supplied function replaces the default entirely.
    if (!make_instance) {
      make_instance = [connector](const ha::postgresql::ManagerConfig& mc,
                                  logger::LoggerPtr log) -> std::unique_ptr<ha::postgresql::Instance> {
        return std::make_unique<ha::postgresql::Manager>(mc, std::move(log), connector);
      };
    }
    ha::keeper::KeeperDeps kd{
        .log = deps.log,
        .store = group_store,
        .connector = connector,
        .state_storage = std::shared_ptr<ha::storage::state::StateStorage>(std::move(storage)),
        .etcd_errors = deps.etcd_errors,
        .demotions = deps.demotions,
        .metrics = deps.metrics,
        .make_instance = make_instance,
        .hostname = HostName,
        .watch_cluster_data = [kv = deps.kv, path](const Context& ctx,
                                                   const std::function<void(std::string_view)>& on_change) {
          // A keeper can be built without a store handle. The watch then returns at once, and
          // on_change is not called from here.
          if (kv) ha::store::FollowClusterData(ctx, *kv, path, on_change);
        }};
    QM_ASSIGN_OR_RETURN(std::unique_ptr<ha::keeper::Keeper> keeper,
                        ha::keeper::Keeper::New(config, std::move(kd)));
    return std::unique_ptr<KeeperService>(
        std::make_unique<Keeper>(std::move(keeper), LocalKeepers::Key{path, config.UID}, local_keepers_));
  }
  Result<std::unique_ptr<SentinelService>> NewSentinel(const ha::sentinel::Config& config,
                                                       SentinelDeps deps) override {
    // Checked up front because the keepers-info watch below dereferences the handle without a test
    // of its own.
    if (!deps.kv) return Fail("sentinel needs a store");
    const std::string path = store::KeyJoin({config.Common.StorePrefix, config.Common.ClusterName});
    std::shared_ptr<ha::store::Store> group_store = ha::store::NewKVBackedStore(path, deps.kv, deps.log);
    // Only the group store is wrapped. The election and the keepers-info watch take deps.kv
    // directly, so their traffic does not pass through the wrapper.
    if (options_.wrap_sentinel_store) group_store = options_.wrap_sentinel_store(std::move(group_store));
    const Duration request_timeout = config.Common.StoreTimeout;
    ha::sentinel::SentinelDeps sd{
        .log = deps.log,
        .store = group_store,
        // The campaign's value is the sentinel's own UID, known once the sentinel exists.
        .make_election = [kv = deps.kv, path, request_timeout,
                          log = deps.log](const std::string& uid) -> std::shared_ptr<ha::store::Election> {
          // All sentinels of a group campaign on the same key under the group's path, each with
          // its own UID as the value; groups with different paths do not compete.
          return std::make_shared<ha::store::etcdv3Election>(kv, store::KeyJoin({path, "sentinel-leader"}),
                                                             uid, ha::store::ElectionTTL, request_timeout,
                                                             log);
        },
        .metrics = deps.metrics,
        .etcd_errors = deps.etcd_errors,
        .watch_keepers_info =
            [kv = deps.kv, path](const Context& ctx, const std::function<void(std::string_view)>& on_change) {
              ha::store::FollowKeepersInfo(ctx, *kv, path, on_change);
            },
        .is_local_keeper =
            [local = local_keepers_, path](const std::string& uid) {
              return local->Contains({path, uid});
            }};
    QM_ASSIGN_OR_RETURN(std::unique_ptr<ha::sentinel::Sentinel> sentinel,
                        ha::sentinel::Sentinel::New(config, std::move(sd)));
    return std::unique_ptr<SentinelService>(std::make_unique<Sentinel>(std::move(sentinel)));
  }
  Result<std::unique_ptr<SpecUpdater>> NewSpecUpdater(SpecUpdaterDeps deps) override {
    std::shared_ptr<monitor::ClusterStore> cs;
    // A null cluster store is handed on as null, not hidden inside an adapter that would look
    // valid.
    if (deps.cs) cs = std::make_shared<monitor::ClusterStoreAdapter>(deps.cs);
    QM_ASSIGN_OR_RETURN(std::unique_ptr<monitor::SpecUpdater> updater,
                        monitor::NewSpecUpdater(std::move(cs), deps.unhealthy_timeout));
    // Logger and counter are attached before the updater is wrapped, since the SpecUpdater
    // interface offers no way to set them later.
    updater->WithLogger(deps.log).WithCounter(deps.updates);
    return std::unique_ptr<SpecUpdater>(std::make_unique<SpecUpdaterService>(std::move(updater)));
  }

 private:
  ServiceFactoryOptions options_;
  // Shared with the keepers and sentinels made here, which keep it alive as long as they need it.
  std::shared_ptr<LocalKeepers> local_keepers_ = std::make_shared<LocalKeepers>();
};

}  // namespace

// Each factory has a registry of its own, so sentinels from one factory do not see keepers made by
// another.
std::shared_ptr<ServiceFactory> BuildServiceFactory(ServiceFactoryOptions options) {
  return std::make_shared<Factory>(std::move(options));
}

}  // namespace quillmar::daemon

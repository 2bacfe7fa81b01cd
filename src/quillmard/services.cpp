#include "quillmard/services.h"

#include <unistd.h>

#include "ha/keeper/keeper.h"
#include "ha/postgresql/manager.h"
#include "ha/storage/state/state.h"
#include "ha/store/store.h"
#include "pg/client.h"
#include "store/store.h"

namespace quillmar::daemon {
namespace {

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

class Keeper final : public KeeperService {
 public:
  explicit Keeper(std::unique_ptr<ha::keeper::Keeper> k) : keeper_(std::move(k)) {}
  void Start(const Context& ctx, ha::common::KeeperRoles& roles) override { keeper_->Start(ctx, roles); }

 private:
  std::unique_ptr<ha::keeper::Keeper> keeper_;
};

// Keepers are real; services whose implementation is not part of this build report so when
// started: the reconciliation logs the error and retries, so the rest of the node keeps
// converging.
class Factory final : public ServiceFactory {
 public:
  Result<std::unique_ptr<KeeperService>> NewKeeper(ha::keeper::Config& config, KeeperDeps deps) override {
    auto connector = pg::NewConnector(deps.log);
    QM_ASSIGN_OR_RETURN(std::unique_ptr<ha::storage::state::Storage> storage,
                        ha::storage::state::New(config.DataDir, deps.log));
    auto group_store = ha::store::NewKVBackedStore(
        store::KeyJoin({config.Common.StorePrefix, config.Common.ClusterName}), deps.kv, deps.log);
    ha::keeper::KeeperDeps kd{
        .log = deps.log,
        .store = group_store,
        .connector = connector,
        .state_storage = std::shared_ptr<ha::storage::state::StateStorage>(std::move(storage)),
        .etcd_errors = deps.etcd_errors,
        .demotions = deps.demotions,
        .make_instance = [connector](const ha::postgresql::ManagerConfig& mc,
                                     logger::LoggerPtr log) -> std::unique_ptr<ha::postgresql::Instance> {
          return std::make_unique<ha::postgresql::Manager>(mc, std::move(log), connector);
        },
        .hostname = HostName};
    QM_ASSIGN_OR_RETURN(std::unique_ptr<ha::keeper::Keeper> keeper,
                        ha::keeper::Keeper::New(config, std::move(kd)));
    return std::unique_ptr<KeeperService>(std::make_unique<Keeper>(std::move(keeper)));
  }
  Result<std::unique_ptr<SentinelService>> NewSentinel(const ha::sentinel::Config&, SentinelDeps) override {
    return Fail("sentinel service is not available in this build");
  }
  Result<std::unique_ptr<SpecUpdater>> NewSpecUpdater(SpecUpdaterDeps) override {
    return Fail("spec updater is not available in this build");
  }
};

}  // namespace

std::shared_ptr<ServiceFactory> BuildServiceFactory() { return std::make_shared<Factory>(); }

}  // namespace quillmar::daemon

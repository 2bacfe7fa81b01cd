#include "quillmard/services.h"

namespace quillmar::daemon {
namespace {

// Services whose implementation is not part of this build report so when started; the
// reconciliation logs the error and retries, so the rest of the node keeps converging.
class UnavailableFactory final : public ServiceFactory {
 public:
  Result<std::unique_ptr<KeeperService>> NewKeeper(ha::keeper::Config&, KeeperDeps) override {
    return Fail("keeper service is not available in this build");
  }
  Result<std::unique_ptr<SentinelService>> NewSentinel(const ha::sentinel::Config&, SentinelDeps) override {
    return Fail("sentinel service is not available in this build");
  }
  Result<std::unique_ptr<SpecUpdater>> NewSpecUpdater(SpecUpdaterDeps) override {
    return Fail("spec updater is not available in this build");
  }
};

}  // namespace

std::shared_ptr<ServiceFactory> BuildServiceFactory() { return std::make_shared<UnavailableFactory>(); }

}  // namespace quillmar::daemon

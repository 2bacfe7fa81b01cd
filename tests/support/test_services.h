// Keepers and sentinels built for tests, through the service manager's seam.
//
// A keeper publishes its role under its service name, runs until cancelled (or ends at once
// when asked) and removes its role; a sentinel runs until cancelled. The factory counts the
// keepers it builds: the manager builds one for every start, synchronously.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "quillmard/services.h"
#include "store/store.h"

namespace quillmar::testing {

class TestServiceFactory final : public daemon::ServiceFactory {
 public:
  std::atomic<bool> keepers_end_at_once{false};
  // Keepers built from now on hold a store lock ("<lock_prefix>/<service name>") while they run
  // and release it when cancelled, as a service that guards its work with a lock would.
  std::atomic<bool> keepers_hold_lock{false};
  std::string lock_prefix = "test-locks";
  std::atomic<int> keepers_built{0};

  // The role that keepers built from now on publish ("standby" until set).
  void SetKeeperRole(std::string role) {
    std::lock_guard lock(mu_);
    role_ = std::move(role);
  }

  Result<std::unique_ptr<daemon::KeeperService>> NewKeeper(ha::keeper::Config& c,
                                                           daemon::KeeperDeps deps) override {
    ++keepers_built;
    std::lock_guard lock(mu_);
    auto kv = keepers_hold_lock ? deps.kv : nullptr;
    return std::make_unique<Keeper>(c.Name, role_, keepers_end_at_once.load(), std::move(kv),
                                    lock_prefix + "/" + c.Name);
  }
  Result<std::unique_ptr<daemon::SentinelService>> NewSentinel(const ha::sentinel::Config&,
                                                               daemon::SentinelDeps) override {
    return std::make_unique<Sentinel>();
  }
  Result<std::unique_ptr<daemon::SpecUpdater>> NewSpecUpdater(daemon::SpecUpdaterDeps) override {
    return Fail("no spec updater in tests");
  }

 private:
  class Keeper final : public daemon::KeeperService {
   public:
    Keeper(std::string name, std::string role, bool end_at_once, std::shared_ptr<store::Store> kv,
           std::string lock_name)
        : name_(std::move(name)),
          role_(std::move(role)),
          end_at_once_(end_at_once),
          kv_(std::move(kv)),
          lock_name_(std::move(lock_name)) {}
    void Start(const Context& ctx, ha::common::KeeperRoles& roles) override {
      store::LockPtr held;
      if (kv_) {
        auto l = kv_->Lock(ctx, lock_name_);
        if (!l) return;
        held = std::move(*l);
      }
      roles.Store(name_, role_);
      if (!end_at_once_) ctx.Wait();
      roles.Delete(name_);
      if (held) held->Unlock(Context::Background());
    }

   private:
    std::string name_, role_;
    bool end_at_once_;
    std::shared_ptr<store::Store> kv_;
    std::string lock_name_;
  };
  class Sentinel final : public daemon::SentinelService {
   public:
    void Start(const Context& ctx) override { ctx.Wait(); }
  };

  std::mutex mu_;
  std::string role_ = "standby";
};

}  // namespace quillmar::testing

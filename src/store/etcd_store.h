// EtcdV3Store: the Store over etcd's v3 API, and its lock handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "store/etcd/client.h"
#include "store/store.h"

namespace quillmar::store {

class EtcdV3Store final : public Store, public std::enable_shared_from_this<EtcdV3Store> {
 public:
  // sessionTimeout: time to live in seconds of a lock's session lease; <= 0 leaves the
  // session's default (60 s).
  static std::shared_ptr<EtcdV3Store> New(std::shared_ptr<etcd::Client> c, std::string clusterName,
                                          std::shared_ptr<Retrier> retrier, int64_t sessionTimeout,
                                          std::shared_ptr<logger::Logger> log);

  EtcdV3Store& WithSessionTimeout(int64_t seconds) {
    sessionTimeout_ = seconds;
    return *this;
  }

  Result<KVPair> AtomicPutWithTTL(const Context& ctx, const std::string& key, std::string_view value,
                                  const std::optional<KVPair>& previous, int64_t ttl) override;
  Status Close() override;
  Status Delete(const Context& ctx, const std::string& key, bool prefix) override;
  Result<std::optional<KVPair>> Get(const Context& ctx, const std::string& key) override;
  Result<std::optional<MetaLockInfo>> GetMetaLockInfo(const Context& ctx) override;
  Result<std::vector<KVPair>> List(const Context& ctx, const std::string& prefix) override;
  // One read-only transaction of a range read per prefix.
  Result<std::vector<std::vector<KVPair>>> ListMany(const Context& ctx,
                                                    const std::vector<std::string>& prefixes) override;
  Result<LockPtr> Lock(const Context& ctx, const std::string& name) override;
  Result<LockPtr> MetaLock(const Context& ctx) override;
  Status Put(const Context& ctx, const std::string& key, std::string_view value) override;
  Status PutWithTTL(const Context& ctx, const std::string& key, std::string_view value, int64_t ttl) override;
  Result<Lease> Grant(const Context& ctx, int64_t ttl) override;
  Result<int64_t> KeepAliveOnce(const Context& ctx, int64_t lease) override;
  Result<int64_t> LeaseTimeToLive(const Context& ctx, int64_t lease) override;
  Status PutWithLease(const Context& ctx, const std::string& key, std::string_view value,
                      int64_t lease) override;
  Result<LockPtr> TryLock(const Context& ctx, const std::string& name) override;
  Result<LockPtr> TryMetaLock(const Context& ctx) override;
  Result<std::shared_ptr<etcd::Watcher>> Watch(const Context& ctx, const std::string& key,
                                               const WatchOptions& opts) override;
  Result<std::unique_ptr<etcd::Session>> NewSession(const Context& ctx, int64_t ttl) override;

  // The client underneath: for tests that act as another etcd client would.
  const std::shared_ptr<etcd::Client>& Client() const { return c_; }

  const std::string& ClusterName() const { return clusterName_; }
  Retrier& GetRetrier() { return *retrier_; }
  logger::Logger& Log() { return *log_; }

 private:
  EtcdV3Store() = default;
  // Runs attempt inside the retrier and hands back what the successful attempt produced.
  template <typename T, typename F>
  Result<T> Retry(const Context& ctx, F&& attempt);
  Status writeLockInfo(const Context& ctx);
  // Lock with the session's grant bounded by grant_ctx; *contended tells whether the lock was
  // found held by another session.
  Result<LockPtr> lockWith(const Context& ctx, const Context& grant_ctx, const std::string& name,
                           bool* contended);

  std::shared_ptr<etcd::Client> c_;
  std::string clusterName_;
  std::shared_ptr<Retrier> retrier_;
  int64_t sessionTimeout_ = 0;
  std::shared_ptr<logger::Logger> log_;
};

// The message printed on standard output before the process ends because a held lock's
// session was lost.
inline constexpr std::string_view kSessionLostMessage =
    "Session terminated while holding lock. Likely cluster store is not available.";

}  // namespace quillmar::store

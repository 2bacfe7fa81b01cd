// The replication group's store: where a group's keepers and sentinels meet.
//
// Every key lives under the group's path, quillmar/<cluster>/ha/cluster/<group>:
//
//   <path>/clusterdata                 ClusterData; the leading sentinel writes it by compare-and-set
//   <path>/keepers/info/<keeper UID>   KeeperInfo, bound to a lease of at least 20 s
//   <path>/sentinels/info/<UID>        SentinelInfo, same lease rule
//   <path>/proxies/info/<UID>          ProxyInfo, same lease rule
//   <path>/sentinel-leader/<lease>     the sentinels' election (ha/store/election.h)
//
// Values are the compact JSON forms of ha/cluster/cluster.h. Store errors are handed back as
// they are; only "not found" becomes absence.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "ha/cluster/cluster.h"
#include "logger/logger.h"
#include "store/store.h"

namespace quillmar::ha::store {

using quillmar::store::KVPair;

// "Key not found in store": how a missing key may be reported by a store; readers turn it into
// absence.
extern const Error ErrKeyNotFound;
// "election: no leader".
extern const Error ErrElectionNoLeader;

// Leases of published information never run shorter than this, so that a member that publishes
// every few seconds is not seen to vanish between two publications.
inline constexpr Duration MinTTL = Duration::Seconds(20);

// "<group path>/clusterdata": where a replication group's cluster data lives.
std::string ClusterDataKey(std::string_view group_path);

// Follows the group's cluster-data key: calls on_change with every value written to it, until
// ctx ends. A watch that breaks (etcd restarts, its member loses the leader) is opened again
// after a pause; what was written meanwhile is not replayed (callers also poll).
void FollowClusterData(const Context& ctx, quillmar::store::Store& kv, std::string_view group_path,
                       const std::function<void(std::string_view)>& on_change);

// Follows the group's keeper information the same way: on_change gets every value a keeper
// publishes, as it is written.
void FollowKeepersInfo(const Context& ctx, quillmar::store::Store& kv, std::string_view group_path,
                       const std::function<void(std::string_view)>& on_change);

// The one rule for reading a replication group's cluster data, whoever reads it and into
// whichever record: a key that does not exist, that holds nothing, or that the store reports as
// "Key not found in store" is absent (nullopt); a value that does not decode is an error. The
// pair is the one to hand back to a compare-and-set write.
template <typename T>
Result<std::optional<std::pair<T, KVPair>>> ReadClusterData(const Context& ctx, quillmar::store::Store& kv,
                                                            const std::string& group_path);

// A read of the cluster data: both absent when the key does not exist (or holds nothing). Keep
// the pair for the next AtomicPutClusterData.
struct ClusterDataRead {
  std::optional<cluster::ClusterData> data;
  std::optional<KVPair> pair;
};

class Store {
 public:
  virtual ~Store() = default;

  virtual Result<ClusterDataRead> GetClusterData(const Context& ctx) = 0;
  // Compare-and-set: without previous, succeeds only if the key does not exist; with it, only if
  // the key was not modified since previous was read. A lost race fails with
  // store::ErrKeyModified and leaves the stored data untouched.
  virtual Result<KVPair> AtomicPutClusterData(const Context& ctx, const cluster::ClusterData& cd,
                                              const std::optional<KVPair>& previous) = 0;
  virtual Status PutClusterData(const Context& ctx, const cluster::ClusterData& cd) = 0;

  // Published information, each bound to a lease of max(ttl, MinTTL) in whole seconds.
  virtual Status SetKeeperInfo(const Context& ctx, const std::string& keeper_uid,
                               const cluster::KeeperInfo& info, Duration ttl) = 0;
  // Keyed by the uid inside each value (not by the key name).
  virtual Result<cluster::KeepersInfo> GetKeepersInfo(const Context& ctx) = 0;
  virtual Status SetSentinelInfo(const Context& ctx, const cluster::SentinelInfo& info, Duration ttl) = 0;
  // In ascending key order.
  virtual Result<cluster::SentinelsInfo> GetSentinelsInfo(const Context& ctx) = 0;
  // The seconds left to the lease of the information the sentinel `uid` published: each of its
  // cycles renews it to the full time to live. nullopt: it has published nothing that lives.
  virtual Result<std::optional<int64_t>> SentinelInfoTimeToLive(const Context& ctx, const std::string& uid) = 0;
  virtual Status SetProxyInfo(const Context& ctx, const cluster::ProxyInfo& info, Duration ttl) = 0;
  virtual Result<cluster::ProxiesInfo> GetProxiesInfo(const Context& ctx) = 0;
  // GetKeepersInfo and GetProxiesInfo at once, as of one revision: a failed read fails both, a
  // value that does not decode only its own. The store reads both in one request; this default,
  // for stores that cannot, makes the two calls.
  struct KeepersAndProxies {
    Result<cluster::KeepersInfo> keepers;
    Result<cluster::ProxiesInfo> proxies;
  };
  virtual KeepersAndProxies GetKeepersAndProxiesInfo(const Context& ctx) {
    return {GetKeepersInfo(ctx), GetProxiesInfo(ctx)};
  }

  // Writes text under the absolute key (no path prefix, no lease): the keeper's error mirror.
  virtual Status PutKeeperFeedback(const Context& ctx, const std::string& key, const std::string& text) = 0;
  // Reads KeyJoin(prefix, key) anywhere in the store; nullopt when missing.
  virtual Result<std::optional<KVPair>> GetQuillmarInfo(const Context& ctx, const std::string& prefix,
                                                        const std::string& key) = 0;
  // Closes the key-value store underneath.
  virtual Status Close() = 0;
};

// The Store over the key-value store; safe for use from any task. Its only state is the lease
// behind each sentinel information it published (see SetSentinelInfo).
class KVBackedStore final : public Store {
 public:
  // path: the group's path (already key-joined); kv: shared, not owned.
  KVBackedStore(std::string path, std::shared_ptr<quillmar::store::Store> kv, logger::LoggerPtr log);

  Result<ClusterDataRead> GetClusterData(const Context& ctx) override;
  Result<KVPair> AtomicPutClusterData(const Context& ctx, const cluster::ClusterData& cd,
                                      const std::optional<KVPair>& previous) override;
  Status PutClusterData(const Context& ctx, const cluster::ClusterData& cd) override;
  Status SetKeeperInfo(const Context& ctx, const std::string& keeper_uid, const cluster::KeeperInfo& info,
                       Duration ttl) override;
  Result<cluster::KeepersInfo> GetKeepersInfo(const Context& ctx) override;
  // A sentinel publishes the same value every cycle: the key is written once under a lease
  // that each later call renews (one request instead of a new lease and a write). The key
  // still lives ttl after the last successful call; a lease that is gone, a new value or a new
  // ttl writes the key again under a new lease.
  Status SetSentinelInfo(const Context& ctx, const cluster::SentinelInfo& info, Duration ttl) override;
  Result<cluster::SentinelsInfo> GetSentinelsInfo(const Context& ctx) override;
  Result<std::optional<int64_t>> SentinelInfoTimeToLive(const Context& ctx, const std::string& uid) override;
  Status SetProxyInfo(const Context& ctx, const cluster::ProxyInfo& info, Duration ttl) override;
  Result<cluster::ProxiesInfo> GetProxiesInfo(const Context& ctx) override;
  KeepersAndProxies GetKeepersAndProxiesInfo(const Context& ctx) override;
  Status PutKeeperFeedback(const Context& ctx, const std::string& key, const std::string& text) override;
  Result<std::optional<KVPair>> GetQuillmarInfo(const Context& ctx, const std::string& prefix,
                                                const std::string& key) override;
  Status Close() override;

  const std::string& ClusterPath() const { return clusterPath_; }

 private:
  Result<std::vector<KVPair>> list(const Context& ctx, const std::string& prefix);
  std::string keepersPrefix() const;
  std::string proxiesPrefix() const;

  // The lease a sentinel information key was last written under, with what was written.
  struct HeldLease {
    int64_t id = 0;
    int64_t ttl = 0;
    std::string value;
  };

  std::string clusterPath_;
  std::shared_ptr<quillmar::store::Store> store_;
  logger::LoggerPtr log_;
  std::mutex leases_mu_;
  std::map<std::string, HeldLease> sentinel_leases_;  // by key
};

std::shared_ptr<KVBackedStore> NewKVBackedStore(std::string path, std::shared_ptr<quillmar::store::Store> kv,
                                                logger::LoggerPtr log);

// The lease, in whole seconds, that a publication with this ttl gets.
int64_t LeaseSeconds(Duration ttl);

template <typename T>
Result<std::optional<std::pair<T, KVPair>>> ReadClusterData(const Context& ctx, quillmar::store::Store& kv,
                                                            const std::string& group_path) {
  using Read = std::optional<std::pair<T, KVPair>>;
  auto pair = kv.Get(ctx, ClusterDataKey(group_path));
  if (!pair) {
    if (pair.error().Is(ErrKeyNotFound)) return Read();
    return Fail(pair.error());
  }
  if (!*pair || (*pair)->Value.empty()) return Read();
  QM_ASSIGN_OR_RETURN(T data, json::Decode<T>((*pair)->Value));
  return Read(std::in_place, std::move(data), std::move(**pair));
}

}  // namespace quillmar::ha::store

// What the spec updater needs of the cluster store: the cluster-level documents, the
// replication-group table, and each group's cluster data with its compare-and-set write.
//
// An interface of its own, so that the updater depends on these eight operations only and a
// test can stand a wrapper between the updater and a real store (to inject a concurrent write,
// for one). ClusterStoreAdapter serves them from the daemon's cluster::ClusterStore.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cluster/ha/store.h"
#include "core/context.h"
#include "core/error.h"
#include "entities/cluster/cluster.h"
#include "entities/cluster/ladle.h"
#include "ha/cluster/cluster.h"
#include "store/store.h"

namespace quillmar::cluster {
class ClusterStore;
}

namespace quillmar::monitor {

using HaClusterData = ::quillmar::ha::cluster::ClusterData;
using HaClusterDataRead = ::quillmar::cluster::ha::ClusterDataRead;

class ClusterStore {
 public:
  virtual ~ClusterStore() = default;

  // The key-value store; the updater takes the cluster's meta lock through it.
  virtual std::shared_ptr<store::Store> GetStore() const = 0;
  virtual std::string GetClusterName() const = 0;
  // The documents: nullopt (and no error) when the key is missing, the store's or the
  // decoder's error otherwise.
  virtual Result<std::optional<entities::cluster::RepGroups>> GetRepGroups(const Context& ctx) const = 0;
  virtual Result<std::optional<entities::cluster::LadleData>> GetLadleData(const Context& ctx) const = 0;
  virtual Result<std::optional<entities::cluster::ClusterData>> GetClusterData(const Context& ctx) const = 0;
  // A group's cluster data with the pair to hand back to AtomicPutHaClusterData; a missing
  // key is "clusterdata not found".
  virtual Result<HaClusterDataRead> GetHaClusterData(const Context& ctx,
                                                     const entities::cluster::RepGroup& rg) const = 0;
  virtual Status PutHaClusterData(const Context& ctx, const entities::cluster::RepGroup& rg,
                                  const HaClusterData& cd) const = 0;
  // Compare-and-set against previous (only its key and LastIndex count); a lost comparison is
  // store::ErrKeyModified.
  virtual Result<store::KVPair> AtomicPutHaClusterData(
      const Context& ctx, const entities::cluster::RepGroup& rg, const HaClusterData& cd,
      const std::optional<store::KVPair>& previous) const = 0;
};

// The daemon's cluster store seen through the interface above.
class ClusterStoreAdapter final : public ClusterStore {
 public:
  explicit ClusterStoreAdapter(std::shared_ptr<cluster::ClusterStore> cs) : cs_(std::move(cs)) {}

  std::shared_ptr<store::Store> GetStore() const override;
  std::string GetClusterName() const override;
  Result<std::optional<entities::cluster::RepGroups>> GetRepGroups(const Context& ctx) const override;
  Result<std::optional<entities::cluster::LadleData>> GetLadleData(const Context& ctx) const override;
  Result<std::optional<entities::cluster::ClusterData>> GetClusterData(const Context& ctx) const override;
  Result<HaClusterDataRead> GetHaClusterData(const Context& ctx,
                                             const entities::cluster::RepGroup& rg) const override;
  Status PutHaClusterData(const Context& ctx, const entities::cluster::RepGroup& rg,
                          const HaClusterData& cd) const override;
  Result<store::KVPair> AtomicPutHaClusterData(const Context& ctx, const entities::cluster::RepGroup& rg,
                                               const HaClusterData& cd,
                                               const std::optional<store::KVPair>& previous) const override;

 private:
  std::shared_ptr<cluster::ClusterStore> cs_;
};

}  // namespace quillmar::monitor

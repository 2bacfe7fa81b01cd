// The cluster store's operations on a replication group's own cluster data, through the
// companion cluster::ha::Store.
#include "cluster/cluster_store.h"

namespace quillmar::cluster {

using HaClusterData = ::quillmar::ha::cluster::ClusterData;

// Builds a new handle for each call, sharing store_. The key comes from cluster_name_ and the
// group's HaName; the group's StorePrefix plays no part, unlike in RepGroupClusterDataPath.
Result<ha::Store> ClusterStore::haStore(const RepGroup& rg) const {
  return ha::Store::New(store_, cluster_name_, rg.HaName);
}

Result<ha::ClusterDataRead> ClusterStore::GetHaClusterData(const Context& ctx, const RepGroup& rg) const {
  auto hs = haStore(rg);
  // This fails before any request is sent, for a null store or an empty cluster or group name.
  if (!hs) return Fail(Wrap("init ha store error", hs.error()));
  return hs->GetClusterData(ctx);
}

Status ClusterStore::PutHaClusterData(const Context& ctx, const RepGroup& rg, const HaClusterData& cd) const {
  auto hs = haStore(rg);
  if (!hs) return Fail(Wrap("get ha store error", hs.error()));
  return hs->PutClusterData(ctx, cd);
}

// The previous pair should be the one that GetHaClusterData returned for the same group, since its
// revision decides whether the write goes through.
Result<store::KVPair> ClusterStore::AtomicPutHaClusterData(
    const Context& ctx, const RepGroup& rg, const HaClusterData& cd,
    const std::optional<store::KVPair>& previous) const {
  auto hs = haStore(rg);
  if (!hs) return Fail(Wrap("get ha store error", hs.error()));
  return hs->AtomicPutClusterData(ctx, cd, previous);
}

Status ClusterStore::DeleteHaClusterData(const Context& ctx, const RepGroup& rg) const {
  auto hs = haStore(rg);
  // An empty HaName is refused here, so no delete is sent for it.
  if (!hs) return Fail(Wrap("get ha store error", hs.error()));
  return hs->DeleteClusterData(ctx);
}

}  // namespace quillmar::cluster

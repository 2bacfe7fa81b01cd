/*
 * Passes each call of the updater's interface straight to the daemon's cluster store and returns
 * its result unchanged, so missing documents and errors reach the updater just as that store
 * reports them. The adapter adds no locking, retry or cache. The second include supplies the full
 * class that the adapter's header only declares.
 */
#include "monitor/cluster_store.h"

#include "cluster/cluster_store.h"

namespace quillmar::monitor {

using entities::cluster::RepGroup;

std::shared_ptr<store::Store> ClusterStoreAdapter::GetStore() const { return cs_->GetStore(); }

std::string ClusterStoreAdapter::GetClusterName() const { return cs_->GetClusterName(); }

Result<std::optional<entities::cluster::RepGroups>> ClusterStoreAdapter::GetRepGroups(
    const Context& ctx) const {
  return cs_->GetRepGroups(ctx);
}

Result<std::optional<entities::cluster::LadleData>> ClusterStoreAdapter::GetLadleData(
    const Context& ctx) const {
  return cs_->GetLadleData(ctx);
}

Result<std::optional<entities::cluster::ClusterData>> ClusterStoreAdapter::GetClusterData(
    const Context& ctx) const {
  return cs_->GetClusterData(ctx);
}

Result<HaClusterDataRead> ClusterStoreAdapter::GetHaClusterData(const Context& ctx,
                                                                const RepGroup& rg) const {
  return cs_->GetHaClusterData(ctx, rg);
}

// Takes no previous pair, so unlike AtomicPutHaClusterData it cannot tell the caller that someone
// else wrote in between.
Status ClusterStoreAdapter::PutHaClusterData(const Context& ctx, const RepGroup& rg,
                                             const HaClusterData& cd) const {
  return cs_->PutHaClusterData(ctx, rg, cd);
}

Result<store::KVPair> ClusterStoreAdapter::AtomicPutHaClusterData(
    const Context& ctx, const RepGroup& rg, const HaClusterData& cd,
    const std::optional<store::KVPair>& previous) const {
  return cs_->AtomicPutHaClusterData(ctx, rg, cd, previous);
}

}  // namespace quillmar::monitor

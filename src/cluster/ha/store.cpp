/*
 * Maps one replication group's cluster data to a single key in the shared key-value store. New
 * checks its inputs and fixes the path once; the other methods derive the key from that path and
 * go straight to the store. No document is cached, so a caller that must not overwrite another's
 * change passes the pair from GetClusterData to AtomicPutClusterData.
 */
#include "cluster/ha/store.h"

#include "cluster/cluster_store.h"
#include "ha/store/store.h"

namespace quillmar::cluster::ha {

using ::quillmar::ha::cluster::ClusterData;

// The checks run in order, so a null store is reported before an empty name.
Result<Store> Store::New(std::shared_ptr<store::Store> kv, const std::string& cluster_name,
                         const std::string& rep_group) {
  if (!kv) return Fail(ErrInvalidStoreValue);
  if (cluster_name.empty()) return Fail(ErrInvalidClusterName);
  if (rep_group.empty()) return Fail(ErrInvalidRepGroupName);
  return Store(HaClusterPrefix(cluster_name, rep_group), std::move(kv));
}

std::string Store::ClusterDataKey() const { return ::quillmar::ha::store::ClusterDataKey(storePath_); }

Result<ClusterDataRead> Store::GetClusterData(const Context& ctx) const {
  QM_ASSIGN_OR_RETURN(auto read,
                      ::quillmar::ha::store::ReadClusterData<ClusterData>(ctx, *store_, storePath_));
  // The reader reports a missing key as an empty optional, which becomes an error here.
  if (!read) return Fail(ErrClusterDataNotFound);
  return ClusterDataRead{std::move(read->first), std::move(read->second)};
}

// Overwrites whatever is there, whichever revision it has.
Status Store::PutClusterData(const Context& ctx, const ClusterData& cd) const {
  return store_->Put(ctx, ClusterDataKey(), json::Encode(cd));
}

Result<store::KVPair> Store::AtomicPutClusterData(const Context& ctx, const ClusterData& cd,
                                                  const std::optional<store::KVPair>& previous) const {
  std::optional<store::KVPair> prev;
  // Only the key and revision are passed on; the value is left empty because the comparison is by
  // revision.
  if (previous) prev = store::KVPair{previous->Key, {}, previous->LastIndex};
  return store_->AtomicPutWithTTL(ctx, ClusterDataKey(), json::Encode(cd), prev, 0);
}

Status Store::DeleteClusterData(const Context& ctx) const {
  return store_->Delete(ctx, ClusterDataKey(), false);
}

}  // namespace quillmar::cluster::ha

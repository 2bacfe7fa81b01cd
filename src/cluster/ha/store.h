// The cluster store's handle on one replication group's cluster data: it turns the cluster name
// and the group's name into the key quillmar/<cluster>/ha/cluster/<group>/clusterdata and reads
// and writes the document there.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "ha/cluster/cluster.h"
#include "store/store.h"

namespace quillmar::cluster::ha {

// A read of the cluster data with the pair to hand back to AtomicPutClusterData.
struct ClusterDataRead {
  ::quillmar::ha::cluster::ClusterData data;
  store::KVPair pair;
};

class Store {
 public:
  // Fails with ErrInvalidStoreValue without a store, ErrInvalidClusterName for an empty cluster
  // name and ErrInvalidRepGroupName for an empty group name (see cluster/cluster_store.h).
  static Result<Store> New(std::shared_ptr<store::Store> kv, const std::string& cluster_name,
                           const std::string& rep_group);

  // ErrClusterDataNotFound when the key is missing; the store's or the decoder's error otherwise.
  Result<ClusterDataRead> GetClusterData(const Context& ctx) const;
  Status PutClusterData(const Context& ctx, const ::quillmar::ha::cluster::ClusterData& cd) const;
  // Compare-and-set without a lease: with previous, only while the key still has previous's
  // revision; without it, only if the key does not exist. A lost race is store::ErrKeyModified.
  Result<store::KVPair> AtomicPutClusterData(const Context& ctx,
                                             const ::quillmar::ha::cluster::ClusterData& cd,
                                             const std::optional<store::KVPair>& previous) const;
  // Deletes exactly the clusterdata key.
  Status DeleteClusterData(const Context& ctx) const;

  const std::string& StorePath() const { return storePath_; }
  std::string ClusterDataKey() const;

 private:
  Store(std::string path, std::shared_ptr<store::Store> kv)
      : storePath_(std::move(path)), store_(std::move(kv)) {}

  std::string storePath_;
  std::shared_ptr<store::Store> store_;
};

}  // namespace quillmar::cluster::ha

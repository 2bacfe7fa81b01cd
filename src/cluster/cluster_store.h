// ClusterStore: the one object through which the daemon reaches the store for its cluster. It
// opens the key-value store, knows the cluster-level key layout, reads and writes the cluster
// documents as typed records, and assembles superuser connection strings for the replication
// groups from the cluster document and the groups' own cluster data.
//
// Document reads return nullopt (and no error) for a missing key, the store's error unchanged,
// and the JSON decoding error unchanged for a value that does not decode. One ClusterStore is
// shared by every task of the daemon; it keeps no mutable state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cluster/ha/store.h"
#include "cluster/ha_view.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "entities/backup/backup.h"
#include "entities/cluster/cluster.h"
#include "entities/cluster/ladle.h"
#include "entities/ha/ha_spec.h"
#include "logger/logger.h"
#include "pg/connect.h"
#include "settings/settings.h"
#include "store/store.h"

namespace quillmar::cluster {

// Error values (shared, compared with Is()). "etcd cluster unavailable" is
// store::ErrClusterUnavailable; "no masters found", "didn't get quillmard info" and "no data"
// are entities::cluster::ErrNoMastersFound, ErrNoQuillmardInfo and ErrNoData.
extern const Error ErrInvalidParam;         // "invalid param"
extern const Error ErrNoRepGroups;          // "no repgroups in cluster"
extern const Error ErrGetClusterData;       // "get cluster data error"
extern const Error ErrConfigNotChanged;     // "config not changed"
extern const Error ErrInvalidStoreValue;    // "invalid store value"
extern const Error ErrInvalidClusterName;   // "invalid cluster name"
extern const Error ErrInvalidRepGroupName;  // "invalid repgroup name"
extern const Error ErrClusterDataNotFound;  // "clusterdata not found"

using entities::cluster::ClusterData;
using entities::cluster::LadleData;
using entities::cluster::QuillmardInfo;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::ha::Endpoint;

struct LadleAndClusterData {
  std::optional<LadleData> ladle;
  std::optional<ClusterData> cluster;
};

// A superuser connection's parameters and the primary keeper's priority.
struct SuConnParams {
  std::map<std::string, std::string> params;
  int64_t priority = 0;
};

// The key prefix of a replication group's own keys: quillmar/<cluster>/ha/cluster/<rg>.
std::string HaClusterPrefix(std::string_view cluster_name, std::string_view rep_group);

// The superuser's connection parameters for one instance: its address and port, the cluster
// document's superuser with its certificate or (unless the method is "trust") its password,
// and the instance's transport port when known.
std::map<std::string, std::string> SuperuserConnParams(const Endpoint& e, const ClusterData& cd);

class ClusterStore {
 public:
  // settings must outlive the store: it keeps a reference to their StoreConnInfo part.
  ClusterStore(std::shared_ptr<store::Store> store, std::string cluster_name,
               const settings::StoreConnInfo& conn_info, logger::LoggerPtr log, pg::ConnectorPtr connector);

  std::shared_ptr<store::Store> GetStore() const { return store_; }
  const std::string& GetClusterName() const { return cluster_name_; }
  logger::LoggerPtr GetLogger() const { return log_; }
  pg::ConnectorPtr GetConnector() const { return connector_; }
  const settings::StoreConnInfo& StoreConnInfo() const { return *conn_info_; }
  Status Close();

  // ---- key layout ----
  std::string CalcClusterPrefix() const;  // quillmar/<cluster>
  std::string CalcKeyName(
      const std::vector<std::string>& elements) const;  // quillmar/<cluster>/data/<e1>/<e2>...
  std::string LadleDataStorePath() const;
  std::string ClusterDataStorePath() const;
  std::string RepGroupsDataStorePath() const;
  std::string QuillmardInfoPath(const std::string& node) const;  // quillmar/<cluster>/data/quillmard/<node>
  std::string CalcSpecTemplatePath() const;
  std::string CalcSpecParamsPath(const std::string& name) const;  // params_global or params/<name>
  std::string CalcTablePartMovePath() const;
  std::string CalcHaKey(
      const std::vector<std::string>& elements) const;  // quillmar/<cluster>/ha/cluster/<e1>/...
  std::string CalcRemoteLogsKey() const;                // quillmar/<cluster>/ha/remoteLogs
  // Where the connection-string readers find a replication group's cluster data.
  static std::string RepGroupClusterDataPath(const RepGroup& rg);

  // ---- documents ----
  Result<std::optional<store::KVPair>> GetKeyFromStore(const Context& ctx, const std::string& key) const;
  Result<std::optional<LadleData>> GetLadleData(const Context& ctx) const;
  Status PutLadleData(const Context& ctx, const LadleData& ladle) const;
  Result<std::optional<ClusterData>> GetClusterData(const Context& ctx) const;
  Status PutClusterData(const Context& ctx, const ClusterData& cd) const;
  // The cluster document first, then the ladle; a missing one is nullopt.
  Result<LadleAndClusterData> GetLadleAndClusterData(const Context& ctx) const;
  Result<std::optional<RepGroups>> GetRepGroups(const Context& ctx) const;
  Status PutRepGroups(const Context& ctx, const RepGroups& groups) const;
  Result<std::optional<QuillmardInfo>> GetQuillmardInfo(const Context& ctx, const std::string& node) const;
  // Bound to a lease of ttl seconds: the key vanishes when the daemon stops renewing it.
  Status PutQuillmardInfo(const Context& ctx, const std::string& node, const QuillmardInfo& info,
                          int64_t ttl) const;
  // Bound to an existing lease that the caller keeps alive, so that the key needs writing only
  // when its value changes. store::etcd::ErrLeaseNotFound when the lease is gone.
  Status PutQuillmardInfoWithLease(const Context& ctx, const std::string& node, const QuillmardInfo& info,
                                   int64_t lease) const;
  Status DeleteQuillmardInfo(const Context& ctx, const std::string& node) const;
  Status DeleteNodeLogs(const Context& ctx, const std::string& node) const;
  // Deletes every key under quillmar/<cluster>/ha/cluster/clover-<n>-<node> for the clovers
  // and nodes of the ladle; nothing without a ladle.
  Status CleanupHaData(const Context& ctx, const LadleData* ladle) const;
  Result<std::string> GetSpecTemplate(const Context& ctx) const;
  Status PutSpecTemplate(const Context& ctx, std::string_view data) const;
  Result<std::map<std::string, json::Value>> GetSpecParams(const Context& ctx, const std::string& name) const;
  Status PutSpecParams(const Context& ctx, const std::string& name,
                       const std::map<std::string, json::Value>& params) const;
  // The names flagged true, stored as a sorted JSON array; a missing key is an empty set.
  Result<std::map<std::string, bool>> GetPartMoveTables(const Context& ctx) const;
  Status PutPartMoveTables(const Context& ctx, const std::map<std::string, bool>& tables) const;

  // ---- replication groups' primaries and standbys ----
  Result<entities::ha::HaSpec> GetHaSpec(const Context& ctx, const RepGroup& rg) const;
  // The primary's superuser connection parameters with the cluster's FDW options over them.
  // ErrNoMastersFound when the group has no reachable primary.
  Result<SuConnParams> GetSuConnstrMap(const Context& ctx, const RepGroup& rg, const ClusterData& cd) const;
  Result<std::pair<std::string, int64_t>> GetSuConnstrWithPriority(const Context& ctx, const RepGroup& rg,
                                                                   const ClusterData& cd) const;
  Result<std::string> GetSuConnstr(const Context& ctx, const RepGroup& rg, const ClusterData& cd) const;
  // The password entry of the map, and whether there is one.
  Result<std::pair<std::string, bool>> GetSuPassword(const Context& ctx, const RepGroup& rg,
                                                     const ClusterData& cd) const;
  // A connection to the primary through the silent connector.
  Result<pg::ConnectPtr> GetSuConnection(const Context& ctx, const RepGroup& rg, const ClusterData& cd) const;
  // Replication-group number -> the primary's superuser connection string.
  Result<std::map<int64_t, std::string>> GetSuConnstrs(const Context& ctx) const;
  // The standbys that follow the primary, in the primary's order of followers.
  Result<std::vector<Endpoint>> GetSlaves(const Context& ctx, const RepGroup& rg) const;
  Result<std::vector<std::map<std::string, std::string>>> GetSlavesConnStrMaps(const Context& ctx,
                                                                               const RepGroup& rg,
                                                                               const ClusterData& cd) const;
  Result<std::vector<std::string>> GetSlavesConnstrs(const Context& ctx, const RepGroup& rg,
                                                     const ClusterData& cd) const;

  // ---- a replication group's own cluster data (cluster/ha_data.cpp) ----
  // The group's cluster data under quillmar/<cluster>/ha/cluster/<HaName>/clusterdata, with the
  // pair to hand back to AtomicPutHaClusterData. A missing key is ErrClusterDataNotFound; a
  // group the companion store refuses is "init ha store error: <cause>" (the writers below say
  // "get ha store error: <cause>").
  Result<ha::ClusterDataRead> GetHaClusterData(const Context& ctx, const RepGroup& rg) const;
  Status PutHaClusterData(const Context& ctx, const RepGroup& rg,
                          const ::quillmar::ha::cluster::ClusterData& cd) const;
  // Compare-and-set without a lease; a lost race is store::ErrKeyModified.
  Result<store::KVPair> AtomicPutHaClusterData(const Context& ctx, const RepGroup& rg,
                                               const ::quillmar::ha::cluster::ClusterData& cd,
                                               const std::optional<store::KVPair>& previous) const;
  Status DeleteHaClusterData(const Context& ctx, const RepGroup& rg) const;

  // ---- cluster-wide operations (cluster/operations.cpp) ----
  // The coordinator (the first group of the table) with an open transaction and a global
  // transaction id. The caller works in the transaction, prepares it on the participants, ends
  // it with CommitTx or RollbackTx and closes the connection.
  struct TwophaseTx {
    pg::ConnectPtr conn;
    pg::Tx* tx = nullptr;
    std::string gid;
  };
  Result<TwophaseTx> GetTwophaseGID(const Context& ctx) const;
  // Commits the coordinator's transaction, then "commit prepared" on every group (10 s, in
  // parallel). A group that cannot be reached is reported; a failing statement is only logged.
  Status CommitTx(const Context& ctx, const ClusterData& cd, pg::TinyTx& tx, const std::string& gid) const;
  // As CommitTx with a rollback and "rollback prepared", all within a fresh 10 s.
  Status RollbackTx(const Context& ctx, const ClusterData& cd, pg::TinyTx& tx, const std::string& gid) const;
  // The extension's dictionary of sharded and global tables, read on the coordinator.
  Result<entities::cluster::ExtensionDictionary> GetExtensionDictionary(const Context& ctx) const;
  Result<std::pair<std::vector<entities::cluster::ShardedTable>, std::vector<entities::cluster::GlobalTable>>>
  GetTables(const Context& ctx) const;
  // The global tables as "schema"."name" joined with ", "; empty when the dictionary cannot be read.
  Result<std::string> FormRelationsOpt(const Context& ctx) const;
  // Waits until the group's primary runs with keeper priority 1, out of recovery, and check_query
  // (when given) answers true. "config not changed" when the context ends after the check query
  // had answered false.
  Status WaitRepGroupGoingOnline(const Context& ctx, const ClusterData& cd, const RepGroup& rg,
                                 const std::string& check_query) const;
  // Creates the group's cluster data from the spec.
  Status HaInit(const Context& ctx, const RepGroup& rg, const entities::ha::HaSpec& spec) const;
  // Replaces (or, with patch, merge-patches) the group's spec, by compare-and-set, at most 3 tries.
  Status HaUpdate(const Context& ctx, const RepGroup& rg, int64_t rg_id, bool patch,
                  const entities::ha::HaSpec& spec) const;

  // ---- administration ----
  // Waits, node by node, until each node's heartbeat carries the configuration id; checks at
  // once and then every interval. Progress lines go to `progress` (none when nullptr).
  Status WaitQuillmardApplyConfigs(const Context& ctx, const std::string& config_id,
                                   const std::vector<std::string>& nodes) const;
  void SetProgressOutput(std::ostream* out) { progress_ = out; }
  void SetWaitInterval(Duration d) { wait_interval_ = d; }
  // Per replication group: its primary's data directory and connection string, by system id.
  Result<std::map<int64_t, entities::backup::RepGroupRecoveryInfo>> GetRepGroupsRecoveryInfo(
      const Context& ctx) const;

 private:
  template <typename T>
  Result<std::optional<T>> GetDocument(const Context& ctx, const std::string& key) const;
  template <typename T>
  Status PutDocument(const Context& ctx, const std::string& key, const T& v) const;
  Result<std::optional<Endpoint>> findMaster(const Context& ctx, const RepGroup& rg) const;
  Result<ha::Store> haStore(const RepGroup& rg) const;
  Result<pg::ConnectPtr> connectCoordinator(const Context& ctx, const RepGroups& groups,
                                            const ClusterData& cd) const;
  Status runPrepared(const Context& ctx, const ClusterData& cd, std::string_view statement,
                     const std::string& gid) const;

  std::shared_ptr<store::Store> store_;
  std::string cluster_name_;
  const settings::StoreConnInfo* conn_info_;
  logger::LoggerPtr log_;
  pg::ConnectorPtr connector_;
  std::ostream* progress_ = nullptr;
  Duration wait_interval_ = Duration::Seconds(1);
};

// Opens the store for the settings' cluster name and endpoints and builds the ClusterStore.
// Without a logger: "empty logger: invalid param". The store's opening errors are returned.
// `settings` must outlive the returned store.
Result<std::shared_ptr<ClusterStore>> NewClusterStore(const settings::CommonFlags& settings,
                                                      logger::LoggerPtr log);

}  // namespace quillmar::cluster

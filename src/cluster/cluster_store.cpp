/*
 * Reads and writes one cluster's JSON documents in a key-value store and turns them into superuser
 * connection parameters for the PostgreSQL instances of its replication groups. Keys are built
 * from the cluster name, and typed reads and writes pass through GetDocument and PutDocument. To
 * reach a primary, the code takes a group from the repgroups document, reads that group's own HA
 * data through view::HaStore, picks the endpoint the proxy record names, and combines it with
 * credentials from the cluster document. NewClusterStore has to succeed first, since it opens the
 * store and creates the connector that the methods share.
 */
#include "cluster/cluster_store.h"

#include <set>

#include "ha/store/store.h"
#include "pg/client.h"
#include "pg/extension.h"
#include "pg/text.h"

namespace quillmar::cluster {

const Error ErrInvalidParam = Error::New("invalid param");
const Error ErrNoRepGroups = Error::New("no repgroups in cluster");
const Error ErrGetClusterData = Error::New("get cluster data error");
const Error ErrConfigNotChanged = Error::New("config not changed");
const Error ErrInvalidStoreValue = Error::New("invalid store value");
const Error ErrInvalidClusterName = Error::New("invalid cluster name");
const Error ErrInvalidRepGroupName = Error::New("invalid repgroup name");
const Error ErrClusterDataNotFound = Error::New("clusterdata not found");

using entities::cluster::ErrNoData;
using entities::cluster::ErrNoMastersFound;
using entities::cluster::ErrNoQuillmardInfo;

namespace {

// Puts a slash before each element, so an empty list returns the head unchanged. Elements are
// neither escaped nor normalised: "quillmar/c1/data" with {"quillmard", "n1"} gives
// "quillmar/c1/data/quillmard/n1", and an empty element would leave a trailing or doubled slash.
std::string PlainJoin(std::string head, const std::vector<std::string>& elements) {
  for (const auto& e : elements) {
    head += "/";
    head += e;
  }
  return head;
}
}  // namespace

std::string HaClusterPrefix(std::string_view cluster_name, std::string_view rep_group) {
  return store::KeyJoin({"quillmar", cluster_name, "ha", "cluster", rep_group});
}

namespace view {
Result<std::optional<ClusterData>> HaStore::GetClusterData(const Context& ctx) const {
  // The read yields a pair, of which only the decoded document is passed on. This view therefore
  // serves readers and gives them nothing to base a compare-and-set on.
  QM_ASSIGN_OR_RETURN(auto read, ::quillmar::ha::store::ReadClusterData<ClusterData>(ctx, *store_, prefix_));
  if (!read) return std::optional<ClusterData>();
  return std::optional<ClusterData>(std::move(read->first));
}
}  // namespace view

ClusterStore::ClusterStore(std::shared_ptr<store::Store> store, std::string cluster_name,
                           const settings::StoreConnInfo& conn_info, logger::LoggerPtr log,
                           pg::ConnectorPtr connector)
    : store_(std::move(store)),
      cluster_name_(std::move(cluster_name)),
      conn_info_(&conn_info),
      log_(std::move(log)),
      connector_(std::move(connector)) {}

Result<std::shared_ptr<ClusterStore>> NewClusterStore(const settings::CommonFlags& settings,
                                                      logger::LoggerPtr log) {
  // Checked before the store is opened, so this failure leaves no open store behind.
  if (!log) return Fail(Wrap("empty logger", ErrInvalidParam));
  store::OpenOptions opts;
  opts.ClusterName = settings.ClusterName;
  opts.Endpoints = settings.ConnInfo.Endpoints;
  opts.CAFile = settings.ConnInfo.CAFile;
  opts.CertFile = settings.ConnInfo.CertFile;
  opts.KeyFile = settings.ConnInfo.Key;
  opts.Timeout = settings.StoreTimeout;
  opts.Retries = static_cast<int>(settings.Retries);
  opts.SessionTimeout = settings.SessionTimeout;
  opts.Log = log;
  QM_ASSIGN_OR_RETURN(std::shared_ptr<store::Store> st, store::Open(opts));
  // The connector gets its own copy of the logger pointer. This has to come before the next
  // statement, which moves `log` away.
  auto connector = pg::NewConnector(log);
  // ConnInfo is passed by reference down to the constructor, which keeps its address. It must be
  // the member of the caller's settings, not a local copy, or the pointer would dangle on return.
  return std::make_shared<ClusterStore>(std::move(st), settings.ClusterName, settings.ConnInfo,
                                        std::move(log), std::move(connector));
}

// Closes the underlying store itself, so the shared pointers handed out by GetStore refer to a
// closed store afterwards.
Status ClusterStore::Close() { return store_->Close(); }

// ---- key layout ----

std::string ClusterStore::CalcClusterPrefix() const { return "quillmar/" + cluster_name_; }
std::string ClusterStore::CalcKeyName(const std::vector<std::string>& elements) const {
  return PlainJoin(CalcClusterPrefix() + "/data", elements);
}
std::string ClusterStore::LadleDataStorePath() const { return CalcKeyName({"ladle"}); }
std::string ClusterStore::ClusterDataStorePath() const { return CalcKeyName({"cluster"}); }
std::string ClusterStore::RepGroupsDataStorePath() const { return CalcKeyName({"repgroups"}); }
std::string ClusterStore::QuillmardInfoPath(const std::string& node) const {
  return CalcKeyName({"quillmard", node});
}
std::string ClusterStore::CalcSpecTemplatePath() const { return CalcClusterPrefix() + "/data/template"; }
// An empty name selects the global set. That key lies beside the "params/" subtree, not in it, so
// no named set can collide with it: "" gives ".../data/params_global" and "global" gives
// ".../data/params/global".
std::string ClusterStore::CalcSpecParamsPath(const std::string& name) const {
  if (name.empty()) return CalcClusterPrefix() + "/data/params_global";
  return CalcClusterPrefix() + "/data/params/" + name;
}
std::string ClusterStore::CalcTablePartMovePath() const { return CalcClusterPrefix() + "/data/partmove"; }
std::string ClusterStore::CalcHaKey(const std::vector<std::string>& elements) const {
  return PlainJoin(CalcClusterPrefix() + "/ha/cluster", elements);
}
std::string ClusterStore::CalcRemoteLogsKey() const {
  return fmt::format("quillmar/{}/ha/remoteLogs", cluster_name_);
}
// Built from the group's own record and not from cluster_name_, which is why it can be static. The
// prefix is the same join of StorePrefix and HaName that GetHaSpec, findMaster and GetSlaves give
// to view::HaStore, so a change to one must be made to all.
std::string ClusterStore::RepGroupClusterDataPath(const RepGroup& rg) {
  return ::quillmar::ha::store::ClusterDataKey(store::KeyJoin({rg.StorePrefix, rg.HaName}));
}

// ---- documents ----

Result<std::optional<store::KVPair>> ClusterStore::GetKeyFromStore(const Context& ctx,
                                                                   const std::string& key) const {
  // Returns the raw pair undecoded. A store failure gets the key added to its message, whereas
  // GetDocument passes it on as it is; a missing key is still a success holding nullopt.
  auto kv = store_->Get(ctx, key);
  if (!kv) return Fail(Wrapf(kv.error(), "error getting key {} from store", key));
  return kv;
}

// The outer Result carries failures and the inner optional carries absence, so callers must test
// both before using the value. Because the template is defined here and not in the header, it can
// only be instantiated in this file.
template <typename T>
Result<std::optional<T>> ClusterStore::GetDocument(const Context& ctx, const std::string& key) const {
  QM_ASSIGN_OR_RETURN(auto kv, store_->Get(ctx, key));
  if (!kv) return std::optional<T>();
  QM_ASSIGN_OR_RETURN(T v, json::Decode<T>(kv->Value));
  return std::optional<T>(std::move(v));
}

// The write is unconditional: no previous pair is passed along, so of two writers the later one
// prevails.
template <typename T>
Status ClusterStore::PutDocument(const Context& ctx, const std::string& key, const T& v) const {
  return store_->Put(ctx, key, json::Encode(v));
}

Result<std::optional<LadleData>> ClusterStore::GetLadleData(const Context& ctx) const {
  return GetDocument<LadleData>(ctx, LadleDataStorePath());
}
Status ClusterStore::PutLadleData(const Context& ctx, const LadleData& ladle) const {
  return PutDocument(ctx, LadleDataStorePath(), ladle);
}
Result<std::optional<ClusterData>> ClusterStore::GetClusterData(const Context& ctx) const {
  return GetDocument<ClusterData>(ctx, ClusterDataStorePath());
}
Status ClusterStore::PutClusterData(const Context& ctx, const ClusterData& cd) const {
  return PutDocument(ctx, ClusterDataStorePath(), cd);
}

// Makes two separate reads, so the two documents may reflect different moments if someone writes
// in between. A failure of either read discards the whole result, while an absent document merely
// leaves its field empty.
Result<LadleAndClusterData> ClusterStore::GetLadleAndClusterData(const Context& ctx) const {
  LadleAndClusterData out;
  auto cd = GetClusterData(ctx);
  if (!cd) return Fail(Wrap("error retrieving cluster data", cd.error()));
  out.cluster = std::move(*cd);
  auto ladle = GetLadleData(ctx);
  if (!ladle) return Fail(Wrap("error retrieving ladle data", ladle.error()));
  out.ladle = std::move(*ladle);
  return out;
}

Result<std::optional<RepGroups>> ClusterStore::GetRepGroups(const Context& ctx) const {
  return GetDocument<RepGroups>(ctx, RepGroupsDataStorePath());
}
Status ClusterStore::PutRepGroups(const Context& ctx, const RepGroups& groups) const {
  return PutDocument(ctx, RepGroupsDataStorePath(), groups);
}

Result<std::optional<QuillmardInfo>> ClusterStore::GetQuillmardInfo(const Context& ctx,
                                                                    const std::string& node) const {
  return GetDocument<QuillmardInfo>(ctx, QuillmardInfoPath(node));
}
Status ClusterStore::PutQuillmardInfo(const Context& ctx, const std::string& node, const QuillmardInfo& info,
                                      int64_t ttl) const {
  return store_->PutWithTTL(ctx, QuillmardInfoPath(node), json::Encode(info), ttl);
}
Status ClusterStore::PutQuillmardInfoWithLease(const Context& ctx, const std::string& node,
                                               const QuillmardInfo& info, int64_t lease) const {
  return store_->PutWithLease(ctx, QuillmardInfoPath(node), json::Encode(info), lease);
}
Status ClusterStore::DeleteQuillmardInfo(const Context& ctx, const std::string& node) const {
  // The false flag asks for this exact key only; true, as used in DeleteNodeLogs, deletes by
  // prefix.
  return store_->Delete(ctx, QuillmardInfoPath(node), false);
}

Status ClusterStore::DeleteNodeLogs(const Context& ctx, const std::string& node) const {
  // The node's own keys only: node1 must not take node10's along.
  const std::string key = CalcRemoteLogsKey() + "/" + node;
  // The key itself goes first, then everything below it. If this delete fails, the subtree is left
  // untouched.
  QM_TRY(store_->Delete(ctx, key, false));
  // The trailing slash limits the prefix: "remoteLogs/node1/" matches "remoteLogs/node1/a" but not
  // "remoteLogs/node10/a".
  return store_->Delete(ctx, key + "/", true);
}

Status ClusterStore::CleanupHaData(const Context& ctx, const LadleData* ladle) const {
  // No ladle, or a ladle without clovers, counts as success with nothing to do.
  if (ladle == nullptr || !ladle->Clovers) return Ok();
  for (const auto& [clover, nodes] : *ladle->Clovers) {
    if (!nodes) continue;
    for (const auto& node : *nodes) {
      const std::string prefix = CalcHaKey({fmt::format("clover-{}-{}", clover, node)});
      if (auto st = store_->Delete(ctx, prefix, true); !st) {
        // The first failure ends the loop; prefixes deleted before it stay deleted. Only the
        // cause's text is put into the new error.
        return Fail(Errorf("error removing \"{}\" prefix: {}", prefix, st.error().Message()));
      }
    }
  }
  return Ok();
}

// Returns the stored text without decoding it. Unlike the typed document reads, a missing key is
// an error here, ErrNoData, returned unwrapped; only store failures get the method's name in
// front.
Result<std::string> ClusterStore::GetSpecTemplate(const Context& ctx) const {
  auto kv = store_->Get(ctx, CalcSpecTemplatePath());
  if (!kv) return Fail(Wrap("GetSpecTemplate error", kv.error()));
  if (!*kv) return Fail(ErrNoData);
  return (*kv)->Value;
}
Status ClusterStore::PutSpecTemplate(const Context& ctx, std::string_view data) const {
  return store_->Put(ctx, CalcSpecTemplatePath(), data);
}

// An empty name reads the global set, as CalcSpecParamsPath decides. A missing set is ErrNoData
// and not an empty map, so callers can tell "never written" from "written with no parameters".
Result<std::map<std::string, json::Value>> ClusterStore::GetSpecParams(const Context& ctx,
                                                                       const std::string& name) const {
  auto kv = store_->Get(ctx, CalcSpecParamsPath(name));
  if (!kv) return Fail(Wrap("GetSpecParams error", kv.error()));
  if (!*kv) return Fail(ErrNoData);
  auto params = json::Decode<std::map<std::string, json::Value>>((*kv)->Value);
  if (!params) return Fail(Wrap("GetSpecParams unmarshal error", params.error()));
  return std::move(*params);
}
Status ClusterStore::PutSpecParams(const Context& ctx, const std::string& name,
                                   const std::map<std::string, json::Value>& params) const {
  return store_->Put(ctx, CalcSpecParamsPath(name), json::Encode(params));
}

Result<std::map<std::string, bool>> ClusterStore::GetPartMoveTables(const Context& ctx) const {
  auto kv = store_->Get(ctx, CalcTablePartMovePath());
  if (!kv) return Fail(Wrap("GetPartMoveTables error", kv.error()));
  std::map<std::string, bool> out;
  if (!*kv) return out;
  auto names = json::Decode<std::vector<std::string>>((*kv)->Value);
  if (!names) return Fail(Wrap("GetPartMoveTables unmarshal error", names.error()));
  // The stored array holds names only, so each name found becomes true and a repeated name
  // collapses into one entry.
  for (auto& n : *names) out[std::move(n)] = true;
  return out;
}
// Names flagged false are dropped, so a round trip does not restore them: {"a": true, "b": false}
// is stored as ["a"] and read back as {"a": true}. With nothing flagged, an empty list still
// replaces the former value; the key is not deleted.
Status ClusterStore::PutPartMoveTables(const Context& ctx, const std::map<std::string, bool>& tables) const {
  std::vector<std::string> names;
  for (const auto& [name, flagged] : tables) {
    if (flagged) names.push_back(name);  // std::map: already sorted
  }
  return store_->Put(ctx, CalcTablePartMovePath(), json::Encode(names));
}

// ---- primaries and standbys ----

Result<entities::ha::HaSpec> ClusterStore::GetHaSpec(const Context& ctx, const RepGroup& rg) const {
  view::HaStore ha(store::KeyJoin({rg.StorePrefix, rg.HaName}), store_);
  QM_ASSIGN_OR_RETURN(auto cd, ha.GetClusterData(ctx));
  // Absent data, data without a cluster record and a cluster record without a spec all end in the
  // same error, so the spec can be dereferenced below.
  if (!cd || !cd->Cluster || !cd->Cluster->Spec) {
    return Fail(Errorf("no current HaSpec found for replication group {}", rg.HaName));
  }
  return *cd->Cluster->Spec;
}

// Follows a chain of ids through one read of the group's data: the proxy's MasterDBUID leads to
// the database, and the database's KeeperUID leads to the keeper that holds the priority. An
// absent primary is nullopt, not an error; GetSuConnstrMap turns it into ErrNoMastersFound.
Result<std::optional<Endpoint>> ClusterStore::findMaster(const Context& ctx, const RepGroup& rg) const {
  view::HaStore ha(store::KeyJoin({rg.StorePrefix, rg.HaName}), store_);
  QM_ASSIGN_OR_RETURN(auto cd, ha.GetClusterData(ctx));
  // Without data, a proxy record or a listening primary database there is no primary.
  if (!cd || !cd->Proxy) return std::optional<Endpoint>();
  // The proxy record alone decides which database is the primary. Its id may have no entry in DBs,
  // hence the check against end() before the status is read.
  auto db = cd->DBs.find(cd->Proxy->Spec.MasterDBUID);
  if (db == cd->DBs.end() || db->second.Status.ListenAddress.empty()) return std::optional<Endpoint>();
  Endpoint e;
  e.Address = db->second.Status.ListenAddress;
  e.Port = db->second.Status.Port;
  if (db->second.Spec) {
    // A keeper missing from the document counts as priority 0.
    if (auto k = cd->Keepers.find(db->second.Spec->KeeperUID); k != cd->Keepers.end() && k->second.Spec) {
      e.Priority = k->second.Spec->Priority;
    }
  }
  // The port comes from the parameters the instance reports in its status. If the parameter is
  // absent, TarvPort stays empty and SuperuserConnParams leaves out "tarv_port".
  const auto& params = db->second.Status.PGParameters;
  if (auto t = params.find(std::string(pg::extension::kTarvUsePort)); t != params.end())
    e.TarvPort = t->second;
  return std::optional<Endpoint>(std::move(e));
}

std::map<std::string, std::string> SuperuserConnParams(const Endpoint& e, const ClusterData& cd) {
  const auto& s = cd.Spec;
  std::map<std::string, std::string> m{
      {"dbname", "postgres"},   {"application_name", "quillmar_management"},
      {"user", s.PgSuUsername}, {"host", e.Address},
      {"port", e.Port},
  };
  // A client certificate takes precedence over a password. With a certificate set, the four SSL
  // entries are added and no password, whatever the auth method. Without one, method "md5" adds
  // the password and "trust" adds neither. The sslmode entry thus appears only together with a
  // certificate.
  if (!s.PgSuSSLCert.empty()) {
    m["sslcert"] = s.PgSuSSLCert;
    m["sslrootcert"] = s.PgSSLRootCert;
    m["sslkey"] = s.PgSuSSLKey;
    m["sslmode"] = s.PgSSLMode;
  } else if (s.PgSuAuthMethod != "trust") {
    m["password"] = s.PgSuPassword;
  }
  if (!e.TarvPort.empty()) m["tarv_port"] = e.TarvPort;
  return m;
}

Result<SuConnParams> ClusterStore::GetSuConnstrMap(const Context& ctx, const RepGroup& rg,
                                                   const ClusterData& cd) const {
  QM_ASSIGN_OR_RETURN(auto master, findMaster(ctx, rg));
  if (!master) return Fail(ErrNoMastersFound);
  SuConnParams out{SuperuserConnParams(*master, cd), master->Priority};
  // The options are applied last, so they replace entries of the same name: an option
  // "application_name" overrides "quillmar_management". Everything derived from this map sees the
  // overlay, whereas the standby parameters from GetSlavesConnStrMaps are built without it.
  if (cd.Spec.FDWOptions) {
    for (const auto& [k, v] : *cd.Spec.FDWOptions) out.params[k] = v;
  }
  return out;
}

// Both values come from a single GetSuConnstrMap call and so describe the same primary. Separate
// calls could straddle a failover and pair one primary's address with another's priority.
Result<std::pair<std::string, int64_t>> ClusterStore::GetSuConnstrWithPriority(const Context& ctx,
                                                                               const RepGroup& rg,
                                                                               const ClusterData& cd) const {
  QM_ASSIGN_OR_RETURN(SuConnParams p, GetSuConnstrMap(ctx, rg, cd));
  return std::pair{pg::ConnString(p.params), p.priority};
}

Result<std::string> ClusterStore::GetSuConnstr(const Context& ctx, const RepGroup& rg,
                                               const ClusterData& cd) const {
  QM_ASSIGN_OR_RETURN(SuConnParams p, GetSuConnstrMap(ctx, rg, cd));
  return pg::ConnString(p.params);
}

// The flag separates "no password entry", as with a certificate or "trust", from an entry that is
// an empty string: the first gives {"", false}, the second {"", true}. A group without a primary
// is an error even though the password comes from the cluster document.
Result<std::pair<std::string, bool>> ClusterStore::GetSuPassword(const Context& ctx, const RepGroup& rg,
                                                                 const ClusterData& cd) const {
  QM_ASSIGN_OR_RETURN(SuConnParams p, GetSuConnstrMap(ctx, rg, cd));
  auto it = p.params.find("password");
  if (it == p.params.end()) return std::pair{std::string(), false};
  return std::pair{it->second, true};
}

Result<pg::ConnectPtr> ClusterStore::GetSuConnection(const Context& ctx, const RepGroup& rg,
                                                     const ClusterData& cd) const {
  QM_ASSIGN_OR_RETURN(std::string connstr, GetSuConnstr(ctx, rg, cd));
  return connector_->NoLogger()->Connect(ctx, connstr);
}

// All or nothing: a single group without a primary fails the whole call with ErrNoMastersFound. A
// missing cluster document is an error, but a missing repgroups document gives an empty map. The
// cluster document is read once and used for every group, while each group's HA data is read
// separately.
Result<std::map<int64_t, std::string>> ClusterStore::GetSuConnstrs(const Context& ctx) const {
  QM_ASSIGN_OR_RETURN(auto cd, GetClusterData(ctx));
  if (!cd) return Fail(Errorf("Data for cluster {} not found", cluster_name_));
  auto groups = GetRepGroups(ctx);
  if (!groups) return Fail(Errorf("Failed to get repgroups: {}", groups.error().Message()));
  std::map<int64_t, std::string> out;
  if (!*groups) return out;
  for (const auto& [id, rg] : **groups) {
    QM_ASSIGN_OR_RETURN(out[id], GetSuConnstr(ctx, rg, *cd));
  }
  return out;
}

// A group without data, proxy record or followers gives an empty list and no error. The primary's
// own listen address is not checked, so standbys can be listed here while GetSuConnstrMap reports
// ErrNoMastersFound for the same group.
Result<std::vector<Endpoint>> ClusterStore::GetSlaves(const Context& ctx, const RepGroup& rg) const {
  view::HaStore ha(store::KeyJoin({rg.StorePrefix, rg.HaName}), store_);
  QM_ASSIGN_OR_RETURN(auto cd, ha.GetClusterData(ctx));
  std::vector<Endpoint> out;
  if (!cd || !cd->Proxy) return out;
  auto master = cd->DBs.find(cd->Proxy->Spec.MasterDBUID);
  if (master == cd->DBs.end() || !master->second.Spec || !master->second.Spec->Followers) return out;
  for (const auto& uid : *master->second.Spec->Followers) {
    auto db = cd->DBs.find(uid);
    // Followers are ids from the primary's spec, so one may have no database entry or no reported
    // address yet. Such a follower is skipped, which can make the result shorter than the list of
    // followers.
    if (db == cd->DBs.end() || db->second.Status.ListenAddress.empty()) continue;
    // Only address and port are filled in, so the parameters built for a standby carry no
    // "tarv_port", and its priority of 0 is a placeholder, not the keeper's value.
    out.push_back(Endpoint{db->second.Status.ListenAddress, db->second.Status.Port, "", 0});
  }
  return out;
}

Result<std::vector<std::map<std::string, std::string>>> ClusterStore::GetSlavesConnStrMaps(
    const Context& ctx, const RepGroup& rg, const ClusterData& cd) const {
  QM_ASSIGN_OR_RETURN(auto slaves, GetSlaves(ctx, rg));
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& e : slaves) out.push_back(SuperuserConnParams(e, cd));
  return out;
}

Result<std::vector<std::string>> ClusterStore::GetSlavesConnstrs(const Context& ctx, const RepGroup& rg,
                                                                 const ClusterData& cd) const {
  QM_ASSIGN_OR_RETURN(auto maps, GetSlavesConnStrMaps(ctx, rg, cd));
  std::vector<std::string> out;
  for (const auto& m : maps) out.push_back(pg::ConnString(m));
  return out;
}

// ---- administration ----

Status ClusterStore::WaitQuillmardApplyConfigs(const Context& ctx, const std::string& config_id,
                                               const std::vector<std::string>& nodes) const {
  // Nodes are handled one after another, and one that has passed is not looked at again. An empty
  // list succeeds at once. There is no time limit of its own, so the caller's context must carry a
  // deadline or be cancelled if the wait is to end without the nodes' agreement.
  log_->Info("Checking if quillmard on all nodes have applied current cluster configuration");
  for (const auto& node : nodes) {
    if (progress_)
      *progress_ << fmt::format("Waiting for quillmard on node {} to apply current configuration\n", node);
    while (true) {
      auto info = GetQuillmardInfo(ctx, node);
      std::string status;
      // A failed read counts as "not yet", just like a missing heartbeat or another configuration
      // id. Its message goes to the progress output and the read is repeated, so a brief store
      // outage does not end the wait.
      if (!info) {
        status = info.error().Message();
      } else if (!*info) {
        status = ErrNoQuillmardInfo.Message();
      } else if ((*info)->ClusterUUID != config_id) {
        status = fmt::format("node applied config with id {}, current config id is {}", (*info)->ClusterUUID,
                             config_id);
      } else {
        break;
      }
      if (progress_) *progress_ << status << "\n";
      // Pauses between checks and returns true when the context ends during the pause, which is
      // the way this loop gives up.
      if (ctx.WaitFor(wait_interval_)) return Fail(ctx.Err().error());
    }
  }
  return Ok();
}

// Connects to each group's primary in turn. The first failure, be it a missing primary, a refused
// connection or a failed query, ends the call without a partial result.
Result<std::map<int64_t, entities::backup::RepGroupRecoveryInfo>> ClusterStore::GetRepGroupsRecoveryInfo(
    const Context& ctx) const {
  QM_ASSIGN_OR_RETURN(auto cd, GetClusterData(ctx));
  if (!cd) return Fail(Errorf("Data for cluster {} not found", cluster_name_));
  QM_ASSIGN_OR_RETURN(auto groups, GetRepGroups(ctx));
  std::map<int64_t, entities::backup::RepGroupRecoveryInfo> out;
  if (!groups) return out;
  for (const auto& [id, rg] : *groups) {
    QM_ASSIGN_OR_RETURN(SuConnParams p, GetSuConnstrMap(ctx, rg, *cd));
    entities::backup::RepGroupRecoveryInfo info;
    info.Id = id;
    info.HaName = rg.HaName;
    info.ConnStr = pg::ConnString(p.params);
    // Taken from the map after the FDW options were applied, so Host names the same host as
    // ConnStr.
    info.Host = p.params["host"];
    auto conn = connector_->Connect(ctx, info.ConnStr);
    if (!conn) {
      // The password stays out of the message.
      auto shown = p.params;
      shown.erase("password");
      return Fail(Errorf("failed to connect to {}: {}", pg::ConnString(shown), conn.error().Message()));
    }
    // PostgreSQL hides this row of pg_settings from roles without superuser rights or membership
    // in pg_read_all_settings, so the query relies on the superuser connection.
    auto st = (*conn)->Get(ctx, &info.PgData, "SELECT setting FROM pg_settings WHERE name='data_directory'");
    (void)(*conn)->Close(ctx);
    // The status is examined only after the connection is closed, so a failed query does not leave
    // it open.
    if (!st) return Fail(Errorf("failed to get pgdata path {}", st.error().Message()));
    // The key is the system id, not the group number used by GetSuConnstrs; the number is kept in
    // Id. Group 1 with SysId 700 is found under 700 with Id 1. If two groups shared a SysId, the
    // one visited last would remain.
    out[rg.SysId] = std::move(info);
  }
  return out;
}

}  // namespace quillmar::cluster

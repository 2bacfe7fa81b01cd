// What `list` shows: the cluster as its documents, the groups' cluster data, the keepers'
// publications and the nodes' heartbeats and daemons say it is.
//
// Reading (Gather) and judging (BuildView) are apart: BuildView is a pure function of what was
// read, so that every state a database can be shown in has a unit test.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "entities/cluster/cluster.h"
#include "entities/cluster/ladle.h"
#include "ha/cluster/cluster.h"
#include "quillmarctl/description.h"

namespace quillmar::ctl {

class Session;

// ---- what is read ----

struct GroupSnapshot {
  std::string name;
  int64_t number = 0;
  std::optional<ha::cluster::ClusterData> data;
  std::string data_error;  // the group's cluster data could not be read or decoded
  ha::cluster::KeepersInfo infos;
  std::string leader;                              // UID of the leading sentinel; empty when none campaigns
  std::map<std::string, std::string> last_errors;  // keeper UID -> its last mirrored error
};

struct NodeSnapshot {
  std::string name;
  NodeAddress address;
  std::string api_url;
  std::optional<entities::cluster::QuillmardInfo> heartbeat;
  std::optional<int64_t> heartbeat_age;  // seconds since the daemon last renewed its heartbeat
  bool daemon_answers = false;
  std::string daemon_error;  // why it does not answer (or answers for another cluster)
};

struct Snapshot {
  std::string cluster;
  std::optional<entities::cluster::LadleData> ladle;
  std::vector<GroupSnapshot> groups;
  std::vector<NodeSnapshot> nodes;
};

// ---- what is shown ----

struct DatabaseView {
  std::string keeper;
  std::string node;
  std::string address;  // what the keeper advertises, host:port
  std::string role;     // "master", "standby" or "" before the sentinel gave it one
  std::string state;    // "healthy", "initialising", "converging" or "unhealthy"
  std::string error;    // why it is unhealthy
  uint64_t timeline = 0;
  uint64_t wal = 0;            // WAL position
  std::optional<int64_t> lag;  // bytes behind the master (standbys)
  std::string synchronous;     // "sync", "sync (unconfirmed)", "async", or "" for the master
  std::string db;              // the database UID

  static constexpr auto JsonFields() {
    using json::F;
    using D = DatabaseView;
    return std::tuple{F("keeper", &D::keeper),
                      F("node", &D::node),
                      F("address", &D::address),
                      F("role", &D::role),
                      F("state", &D::state),
                      F("error", &D::error, json::kOmitEmpty),
                      F("timeline", &D::timeline),
                      F("wal", &D::wal),
                      F("lag", &D::lag, json::kOmitEmpty),
                      F("synchronous", &D::synchronous),
                      F("db", &D::db)};
  }
};

struct GroupView {
  std::string name;
  int64_t number = 0;
  std::string phase;
  std::string leader;
  std::string master;  // keeper UID
  bool synchronous = false;
  std::string error;
  std::vector<DatabaseView> databases;

  static constexpr auto JsonFields() {
    using json::F;
    using G = GroupView;
    return std::tuple{F("name", &G::name),
                      F("number", &G::number),
                      F("phase", &G::phase),
                      F("leader", &G::leader),
                      F("master", &G::master),
                      F("synchronous", &G::synchronous),
                      F("error", &G::error, json::kOmitEmpty),
                      F("databases", &G::databases)};
  }
};

struct NodeView {
  std::string name;
  std::string api;
  bool daemon = false;
  std::string daemon_error;
  std::optional<int64_t> heartbeat_age;
  std::string applied;   // configuration UUID the node applied
  bool current = false;  // it is the ladle's

  static constexpr auto JsonFields() {
    using json::F;
    using N = NodeView;
    return std::tuple{F("name", &N::name),
                      F("api", &N::api),
                      F("daemon", &N::daemon),
                      F("daemonError", &N::daemon_error, json::kOmitEmpty),
                      F("heartbeatAge", &N::heartbeat_age, json::kOmitEmpty),
                      F("applied", &N::applied),
                      F("current", &N::current)};
  }
};

struct ClusterView {
  std::string cluster;
  std::string configuration;  // the ladle's ClusterUUID
  std::vector<GroupView> groups;
  std::vector<NodeView> nodes;

  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("cluster", &ClusterView::cluster), F("configuration", &ClusterView::configuration),
                      F("groups", &ClusterView::groups), F("nodes", &ClusterView::nodes)};
  }
};

ClusterView BuildView(const Snapshot& snap);
std::string RenderView(const ClusterView& v, bool colour);

// "0/3000060": a WAL position as PostgreSQL writes it.
std::string LsnText(uint64_t pos);

// Reads everything (the group only, when given) and asks every node's daemon whether it
// answers. A group whose data cannot be read is shown with the reason, not refused.
Result<Snapshot> Gather(Session& s, const Context& ctx, const std::string& only_group);

// The node that hosts the group's keeper, by the ladle; empty when none does.
std::string NodeOfKeeper(const entities::cluster::LadleData& ladle, const std::string& group,
                         const std::string& keeper_uid);

}  // namespace quillmar::ctl

// The ladle: the cluster's layout document (quillmar/<cluster>/data/ladle). It says which nodes
// exist, which keepers each node hosts and on which ports, and how nodes form clovers. The
// administration side edits it with AddKeeper and RemoveKeeper; the node daemons only read it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace quillmar::entities::cluster {

// The placement policy of the ladle. Its display form shows "clover" as "cross".
struct PlacementPolicy {
  std::string Value;

  std::string String() const { return Value == "clover" ? "cross" : Value; }
  friend bool operator==(const PlacementPolicy&, const PlacementPolicy&) = default;
};

}  // namespace quillmar::entities::cluster

namespace quillmar::json {
template <>
struct Codec<entities::cluster::PlacementPolicy> {
  static void Encode(Writer& w, const entities::cluster::PlacementPolicy& v) { w.String(v.Value); }
  static Status Decode(const Value& j, entities::cluster::PlacementPolicy& v) {
    return Codec<std::string>::Decode(j, v.Value);
  }
  static bool IsEmpty(const entities::cluster::PlacementPolicy& v) { return v.Value.empty(); }
};
}  // namespace quillmar::json

namespace quillmar::entities::cluster {

struct LadleSpec {
  std::optional<int64_t> Repfactor;
  cluster::PlacementPolicy PlacementPolicy;
  std::string DataDir;  // when set, replaces the built-in data directory of the daemons
  int64_t PGsInitialPort = 0;
  int64_t TarvInitialPort = 0;

  friend bool operator==(const LadleSpec&, const LadleSpec&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{
        F("Repfactor", &LadleSpec::Repfactor), F("PlacementPolicy", &LadleSpec::PlacementPolicy),
        F("DataDir", &LadleSpec::DataDir, json::kOmitEmpty), F("PGsInitialPort", &LadleSpec::PGsInitialPort),
        F("TarvInitialPort", &LadleSpec::TarvInitialPort)};
  }
};

struct KeeperId {
  std::string RepGroup;  // the replication group's name
  int64_t Uid = 0;       // unique within the replication group

  friend bool operator==(const KeeperId&, const KeeperId&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("RepGroup", &KeeperId::RepGroup), json::F("Uid", &KeeperId::Uid)};
  }
};

// One keeper as the ladle places it on a node.
struct KeeperInfo {
  KeeperId Id;
  bool Preferred = false;  // a preferred primary: priority 1, else 0
  int64_t PgPort = 0;
  int64_t TarvPort = 0;

  // "keeper_" followed by the decimal Uid.
  std::string UID() const;

  friend bool operator==(const KeeperInfo&, const KeeperInfo&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("Id", &KeeperInfo::Id), F("Preferred", &KeeperInfo::Preferred),
                      F("PgPort", &KeeperInfo::PgPort), F("TarvPort", &KeeperInfo::TarvPort)};
  }
};

struct NodeLayout {
  std::optional<std::vector<KeeperInfo>> Keepers;

  friend bool operator==(const NodeLayout&, const NodeLayout&) = default;
  static constexpr auto JsonFields() { return std::tuple{json::F("Keepers", &NodeLayout::Keepers)}; }
};

// Indexes derived from a ladle.
struct NodeClover;
struct LadleMaps {
  std::map<std::string, std::vector<int64_t>> CloverKeeperUIDs;  // replication group -> keeper Uids
  std::map<std::string, int64_t> NodeCloverIDs;                  // node -> clover number
  std::map<std::string, std::vector<std::string>> CloverNodes;   // replication group -> nodes

  NodeClover CheckNodeClover(const std::string& rep_group, const std::string& node) const;
};

struct NodeClover {
  bool Nok = false;                      // the node is in the layout
  bool Sok = false;                      // the replication group has keepers
  std::vector<std::string> NodeNames;    // sorted
  std::vector<std::string> CloverNames;  // sorted
};

// One clover's nodes: null and [] are different documents, and both survive a round trip.
using CloverNodeList = std::optional<std::vector<std::string>>;

struct LadleData {
  uint64_t FormatVersion = 0;
  LadleSpec Spec;
  // A node may be listed with a null layout; it then hosts no keepers.
  std::optional<std::map<std::string, std::optional<NodeLayout>>> Layout;
  // Clover number -> its nodes. A list stored as null stays null when written back.
  std::optional<std::map<int64_t, CloverNodeList>> Clovers;
  int64_t CloverSeq = 0;
  std::string ClusterUUID;

  cluster::LadleMaps LadleMaps() const;
  // The node's keeper of the replication group: the first in its list. A node without one
  // (or not in the layout at all) gives "clover <rep_group> not found".
  Result<KeeperInfo> Keeper(const std::string& node, const std::string& rep_group) const;
  // Adds a keeper of the replication group to the node, with the smallest free keeper number
  // and the ladle's initial ports, and lists the node in the group's clover.
  void AddKeeper(const std::string& node, const std::string& rep_group);
  // Removes the node's whole entry from the layout and the node from the group's clover.
  Status RemoveKeeper(const std::string& node, const std::string& rep_group);
  // Checks that the node may host the replication group.
  Status ShardExists(const std::string& rep_group, const std::string& node) const;

  friend bool operator==(const LadleData&, const LadleData&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("FormatVersion", &LadleData::FormatVersion),
                      F("Spec", &LadleData::Spec),
                      F("Layout", &LadleData::Layout),
                      F("Clovers", &LadleData::Clovers),
                      F("CloverSeq", &LadleData::CloverSeq),
                      F("ClusterUUID", &LadleData::ClusterUUID)};
  }
};

}  // namespace quillmar::entities::cluster

/*
 * Builds lookup indexes from a ladle, answers questions about which node hosts which replication
 * group, and adds or removes keepers in the record in memory. Both editing methods take the
 * indexes before they touch the layout, because a group's clover is found through the nodes that
 * already hold its keepers. Clover 0 doubles as the answer for a node or group that has no clover
 * assigned.
 */
#include "entities/cluster/ladle.h"

#include <algorithm>
#include <set>

namespace quillmar::entities::cluster {

std::string KeeperInfo::UID() const { return "keeper_" + std::to_string(Id.Uid); }

cluster::LadleMaps LadleData::LadleMaps() const {
  cluster::LadleMaps m;
  if (Layout) {
    for (const auto& [node, layout] : *Layout) {
      // Every node in the layout starts at clover 0, even one with a null layout. The second pass
      // overwrites that number, so this pass has to come first.
      m.NodeCloverIDs[node] = 0;
      if (!layout || !layout->Keepers) continue;
      for (const auto& k : *layout->Keepers) {
        m.CloverKeeperUIDs[k.Id.RepGroup].push_back(k.Id.Uid);
        m.CloverNodes[k.Id.RepGroup].push_back(node);
      }
    }
  }
  if (Clovers) {
    for (const auto& [clover, nodes] : *Clovers) {
      if (!nodes) continue;
      for (const auto& node : *nodes) {
        // A name listed in a clover but missing from the layout is skipped, which keeps
        // NodeCloverIDs a plain index of layout nodes. For a node listed in several clovers the
        // highest number wins, as the map runs upwards.
        if (auto it = m.NodeCloverIDs.find(node); it != m.NodeCloverIDs.end()) it->second = clover;
      }
    }
  }
  return m;
}

NodeClover LadleMaps::CheckNodeClover(const std::string& rep_group, const std::string& node) const {
  NodeClover nc;
  nc.Sok = CloverKeeperUIDs.contains(rep_group);
  nc.Nok = NodeCloverIDs.contains(node);
  for (const auto& [name, _] : NodeCloverIDs) nc.NodeNames.push_back(name);
  for (const auto& [name, _] : CloverKeeperUIDs) nc.CloverNames.push_back(name);
  return nc;  // std::map keys come out sorted
}

Result<KeeperInfo> LadleData::Keeper(const std::string& node, const std::string& rep_group) const {
  if (Layout) {
    if (auto it = Layout->find(node); it != Layout->end() && it->second && it->second->Keepers) {
      for (const auto& k : *it->second->Keepers) {
        if (k.Id.RepGroup == rep_group) return k;
      }
    }
  }
  return Fail(Errorf("clover {} not found", rep_group));
}

namespace {
// The clover number of the first node that holds keepers of the replication group, or 0.
int64_t GroupClover(const LadleMaps& m, const std::string& rep_group) {
  // The layout is walked in name order, so the first node here is the one whose name sorts first.
  auto it = m.CloverNodes.find(rep_group);
  if (it == m.CloverNodes.end() || it->second.empty()) return 0;
  auto c = m.NodeCloverIDs.find(it->second.front());
  return c == m.NodeCloverIDs.end() ? 0 : c->second;
}
}  // namespace

void LadleData::AddKeeper(const std::string& node, const std::string& rep_group) {
  // Taken before the edit: if a group lives on n2 in clover 3 and n1 is added, later indexes would
  // put n1 first, still at clover 0, and the wrong clover would be extended.
  const cluster::LadleMaps before = LadleMaps();
  if (!Layout) Layout.emplace();
  auto& slot = (*Layout)[node];
  if (!slot) slot.emplace();
  if (!slot->Keepers) slot->Keepers.emplace();

  std::set<int64_t> used;
  if (auto it = before.CloverKeeperUIDs.find(rep_group); it != before.CloverKeeperUIDs.end()) {
    used.insert(it->second.begin(), it->second.end());
  }
  // Gaps are filled first: with 0, 1 and 3 in use the new keeper gets 2.
  int64_t uid = 0;
  while (used.contains(uid)) ++uid;

  // A group whose keepers are all preferred (or that has none yet) gets another preferred one.
  bool preferred = true;
  for (const auto& [_, layout] : *Layout) {
    if (!layout || !layout->Keepers) continue;
    for (const auto& k : *layout->Keepers) {
      if (k.Id.RepGroup == rep_group && !k.Preferred) preferred = false;
    }
  }

  slot->Keepers->push_back(
      KeeperInfo{KeeperId{rep_group, uid}, preferred, Spec.PGsInitialPort, Spec.TarvInitialPort});
  if (!Clovers) Clovers.emplace();
  // A group without keepers lands in clover 0, and the entry is created if needed.
  auto& nodes = (*Clovers)[GroupClover(before, rep_group)];
  if (!nodes) nodes.emplace();
  nodes->push_back(node);
}

Status LadleData::RemoveKeeper(const std::string& node, const std::string& rep_group) {
  // Once the node is erased, a group it alone hosted could no longer be traced to its clover.
  const cluster::LadleMaps before = LadleMaps();
  if (!Layout || !Layout->contains(node)) {
    return Fail(Errorf("keeper {} not found in cluster nodes", node));
  }
  Layout->erase(node);
  const int64_t clover = GroupClover(before, rep_group);
  if (Clovers) {
    // A node missing from the list is no error; a missing clover is.
    if (auto it = Clovers->find(clover); it != Clovers->end()) {
      if (auto& nodes = it->second) {
        if (auto n = std::find(nodes->begin(), nodes->end(), node); n != nodes->end()) nodes->erase(n);
      }
      return Ok();
    }
  }
  return Fail(Errorf("node {} not found in cluster layout", node));
}

Status LadleData::ShardExists(const std::string& rep_group, const std::string& node) const {
  if (!Layout || !Layout->contains(node)) {
    return Fail(Errorf("node {} is not found in cluster nodes", node));
  }
  const auto& layout = Layout->at(node);
  if (layout && layout->Keepers && !layout->Keepers->empty()) {
    // The last keeper's group stands for the node. A node without keepers accepts any group.
    const std::string& held = layout->Keepers->back().Id.RepGroup;
    if (held != rep_group) return Fail(Errorf("node {} belongs to another clover - {}", node, held));
  }
  return Ok();
}

}  // namespace quillmar::entities::cluster

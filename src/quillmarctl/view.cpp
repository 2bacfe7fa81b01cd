/*
 * Gather reads the cluster's documents from the store, adds each node's heartbeat and the answer
 * of its daemon, and returns it all as a Snapshot. BuildView turns that snapshot into rows with
 * roles, states, lag and reasons, and RenderView prints those rows as text. What cannot be read
 * for one group or node mostly becomes a reason or a blank in its row, so that a damaged cluster
 * can still be listed. Where a keeper's own publication is healthy and about the right database,
 * its position and timeline win over those in the cluster data.
 */
#include "quillmarctl/view.h"

#include <algorithm>
#include <future>

#include "cluster/cluster_store.h"
#include "ha/store/store.h"
#include "http/dto/dto.h"
#include "quillmarctl/session.h"
#include "quillmarctl/table.h"
#include "store/etcd/client.h"
#include "store/etcd_store.h"

namespace quillmar::ctl {

namespace hac = ha::cluster;

namespace {

// Bounds the wait for one node's daemon. The probes run in parallel, so several dead nodes cost
// about as much as one.
constexpr Duration kProbeTimeout = Duration::Milliseconds(1500);

bool Contains(const std::optional<std::vector<std::string>>& list, const std::string& v) {
  return list && std::ranges::find(*list, v) != list->end();
}

// What the keeper last published about the database it runs, when that is this database.
const hac::PostgresState* FreshState(const GroupSnapshot& g, const std::string& keeper,
                                     const std::string& db) {
  // The UID check matters when a keeper has been given another database: its last publication may
  // still describe the previous one. The pointer returned points into the snapshot and is valid
  // only as long as that is.
  auto it = g.infos.find(keeper);
  if (it == g.infos.end() || !it->second.PostgresState || it->second.PostgresState->UID != db) return nullptr;
  return &*it->second.PostgresState;
}

// The state of one database, in the order an operator asks: is it there yet, is it well, has
// it done what it was last told.
void Judge(const GroupSnapshot& g, const hac::ClusterData& cd, const hac::DB& db, DatabaseView& v) {
  const hac::DBSpec spec = db.Spec.value_or(hac::DBSpec{});
  auto keeper = cd.Keepers.find(spec.KeeperUID);
  const bool keeper_healthy = keeper != cd.Keepers.end() && keeper->second.Status.Healthy;
  // Either no generation has been applied yet, or the database is still at its first generation,
  // has an init mode to carry out and is not healthy so far.
  const bool initialising =
      db.Status.CurrentGeneration == 0 || (db.Generation == 1 && !spec.InitMode.empty() &&
                                           spec.InitMode != hac::DBInitModeNone && !db.Status.Healthy);
  // A healthy keeper is required, since otherwise a database whose keeper died during the copy
  // would be shown as initialising instead of unhealthy.
  if (initialising && keeper_healthy) {
    v.state = "initialising";
    return;
  }
  if (!keeper_healthy || !db.Status.Healthy) {
    v.state = "unhealthy";
    // The error the keeper mirrored is more specific than anything derived here, so it comes
    // first; the general texts serve only when there is none.
    auto last = g.last_errors.find(spec.KeeperUID);
    if (last != g.last_errors.end() && !last->second.empty()) {
      v.error = last->second;
    } else {
      v.error =
          !keeper_healthy ? "its keeper publishes nothing (down or cut off)" : "its instance does not answer";
    }
    return;
  }
  // Generation is what was asked for and CurrentGeneration what was applied: 4 against 3 means the
  // last change is still being carried out.
  v.state = db.Status.CurrentGeneration == db.Generation ? "healthy" : "converging";
}

}  // namespace

// The high and low 32 bits in hexadecimal without leading zeros: 0x1000000A0 becomes "1/A0".
std::string LsnText(uint64_t pos) { return fmt::format("{:X}/{:X}", pos >> 32, pos & 0xffffffffu); }

std::string NodeOfKeeper(const entities::cluster::LadleData& ladle, const std::string& group,
                         const std::string& keeper_uid) {
  if (!ladle.Layout) return {};
  for (const auto& [node, layout] : *ladle.Layout) {
    if (!layout || !layout->Keepers) continue;
    for (const auto& k : *layout->Keepers) {
      // The group is compared as well as the UID, so a keeper of another group with the same UID
      // does not match.
      if (k.Id.RepGroup == group && k.UID() == keeper_uid) return node;
    }
  }
  return {};
}

ClusterView BuildView(const Snapshot& snap) {
  ClusterView v{.cluster = snap.cluster};
  if (snap.ladle) v.configuration = snap.ladle->ClusterUUID;
  for (const auto& g : snap.groups) {
    GroupView gv{.name = g.name, .number = g.number, .leader = g.leader, .error = g.data_error};
    if (!g.data) {
      // A read error noted by Gather is kept; this text is for a group that was read without error
      // but has no data.
      if (gv.error.empty()) gv.error = "the group has no cluster data";
      v.groups.push_back(std::move(gv));
      continue;
    }
    const hac::ClusterData& cd = *g.data;
    if (!cd.Cluster) {
      gv.error = "the group's cluster data has no cluster record";
      v.groups.push_back(std::move(gv));
      continue;
    }
    gv.phase = cd.Cluster->Status.Phase;
    gv.synchronous = cd.Cluster->DefSpec().SynchronousReplication.value_or(false);
    const std::string& master_uid = cd.Cluster->Status.Master;
    // Status.Master holds a database UID, not a keeper's, and may name a database that is not in
    // DBs. Without a master record the standbys get neither a lag nor a synchronous state.
    const hac::DB* master = cd.DBs.contains(master_uid) ? &cd.DBs.at(master_uid) : nullptr;
    std::optional<uint64_t> master_wal;
    if (master) {
      const hac::DBSpec ms = master->Spec.value_or(hac::DBSpec{});
      gv.master = ms.KeeperUID;
      const hac::PostgresState* fresh = FreshState(g, ms.KeeperUID, master_uid);
      // The master's position is taken from the same kind of source as the standbys' below, so
      // that a fresh standby is not needlessly measured against an older master position.
      master_wal = fresh && fresh->Healthy ? fresh->XLogPos : master->Status.XLogPos;
    }
    for (const auto& [uid, db] : cd.DBs) {
      const hac::DBSpec spec = db.Spec.value_or(hac::DBSpec{});
      DatabaseView d{.keeper = spec.KeeperUID, .db = uid};
      if (snap.ladle) d.node = NodeOfKeeper(*snap.ladle, g.name, spec.KeeperUID);
      // The cluster status decides who is master; the role in a database's own spec is used only
      // for the others.
      d.role = uid == master_uid ? "master" : spec.Role;
      if (!db.Status.ListenAddress.empty()) d.address = db.Status.ListenAddress + ":" + db.Status.Port;
      d.timeline = db.Status.TimelineID;
      d.wal = db.Status.XLogPos;
      // An unhealthy publication is ignored, and the timeline and position from the cluster data
      // stand.
      if (const hac::PostgresState* fresh = FreshState(g, spec.KeeperUID, uid); fresh && fresh->Healthy) {
        d.timeline = fresh->TimelineID;
        d.wal = fresh->XLogPos;
        // The address from the cluster data has precedence; the publication only fills a gap.
        if (d.address.empty() && !fresh->ListenAddress.empty())
          d.address = fresh->ListenAddress + ":" + fresh->Port;
      }
      Judge(g, cd, db, d);
      if (uid != master_uid && master) {
        // With the master at 1000 and the standby at 950 the lag is 50. The two positions are not
        // read at the same instant, so a standby can seem to be ahead; the signed result is then a
        // small negative number and not a huge one. Position 0 counts as unknown and leaves the
        // lag unset.
        if (master_wal && d.wal != 0) d.lag = static_cast<int64_t>(*master_wal - d.wal);
        const auto& ms = master->Spec;
        const bool wanted = ms && Contains(ms->SynchronousStandbys, uid);
        const bool confirmed = Contains(master->Status.SynchronousStandbys, uid);
        // The spec says which standbys should be synchronous, the status which ones are. A standby
        // that is confirmed but no longer wanted is shown as "async".
        d.synchronous = wanted && confirmed ? "sync" : wanted ? "sync (unconfirmed)" : "async";
      }
      gv.databases.push_back(std::move(d));
    }
    // The master first, then the standbys by keeper.
    std::ranges::stable_sort(gv.databases, [](const DatabaseView& a, const DatabaseView& b) {
      // Comparing the roles first keeps this a strict ordering. Keepers are compared as text, so
      // keeper_10 comes before keeper_2.
      if ((a.role == "master") != (b.role == "master")) return a.role == "master";
      return a.keeper < b.keeper;
    });
    v.groups.push_back(std::move(gv));
  }
  for (const auto& n : snap.nodes) {
    NodeView nv{.name = n.name,
                .api = n.api_url,
                .daemon = n.daemon_answers,
                .daemon_error = n.daemon_error,
                .heartbeat_age = n.heartbeat_age};
    if (n.heartbeat) {
      nv.applied = n.heartbeat->ClusterUUID;
      // Without a ladle the configuration is empty, and no node counts as current, not even one
      // whose heartbeat names no configuration.
      nv.current = !v.configuration.empty() && nv.applied == v.configuration;
    }
    v.nodes.push_back(std::move(nv));
  }
  return v;
}

std::string RenderView(const ClusterView& v, bool colour) {
  std::string out;
  for (const auto& g : v.groups) {
    std::string head = fmt::format("group {} (number {})", g.name, g.number);
    if (!g.phase.empty()) head += fmt::format(", phase {}", g.phase);
    head += fmt::format(", {} replication", g.synchronous ? "synchronous" : "asynchronous");
    head += g.leader.empty() ? ", no sentinel leads" : fmt::format(", sentinel leader {}", g.leader);
    out += Paint(head, Colour::kBold, colour) + "\n";
    if (!g.error.empty()) out += Paint(g.error, Colour::kRed, colour) + "\n";
    if (!g.databases.empty()) {
      Table t({"KEEPER", "NODE", "ADDRESS", "ROLE", "STATE", "TIMELINE", "WAL", "LAG", "SYNC"});
      for (const auto& d : g.databases) {
        std::string state = d.state;
        if (!d.error.empty()) state += ": " + d.error;
        const Colour sc = d.state == "healthy"     ? Colour::kGreen
                          : d.state == "unhealthy" ? Colour::kRed
                                                   : Colour::kYellow;
        // Timeline 0 and position 0 mean unknown and give an empty cell, whereas a lag of 0 is a
        // real value and is printed, which is why the optional itself is tested.
        t.Add({d.keeper, d.node, d.address, d.role, state, d.timeline ? std::to_string(d.timeline) : "",
               d.wal ? LsnText(d.wal) : "", d.lag ? std::to_string(*d.lag) : "", d.synchronous},
              {Colour::kNone, Colour::kNone, Colour::kNone,
               d.role == "master" ? Colour::kBold : Colour::kNone, sc});
      }
      out += t.Render(colour);
    }
    out += "\n";
  }
  Table nodes({"NODE", "API", "DAEMON", "HEARTBEAT", "APPLIED CONFIGURATION"});
  for (const auto& n : v.nodes) {
    const std::string daemon =
        n.daemon ? "answers" : "no answer" + (n.daemon_error.empty() ? "" : ": " + n.daemon_error);
    const std::string beat = n.heartbeat_age ? fmt::format("{}s ago", *n.heartbeat_age) : "none";
    std::string applied = n.applied.empty() ? "-" : n.applied;
    if (!n.applied.empty()) applied += n.current ? " (current)" : " (not the current one)";
    nodes.Add({n.name, n.api, daemon, beat, applied},
              {Colour::kNone, Colour::kNone, n.daemon ? Colour::kGreen : Colour::kRed,
               n.heartbeat_age ? Colour::kNone : Colour::kRed, n.current ? Colour::kNone : Colour::kYellow});
  }
  out += nodes.Render(colour);
  return out;
}

Result<Snapshot> Gather(Session& s, const Context& ctx, const std::string& only_group) {
  QM_ASSIGN_OR_RETURN(cluster::ClusterStore * cs, s.Store());
  auto* kv = cs->GetStore().get();
  // The sentinel leader and the heartbeat's age need etcd's own operations. With another kind of
  // store this is null and both stay unset.
  auto* etcd_store = dynamic_cast<store::EtcdV3Store*>(kv);
  Snapshot snap{.cluster = s.ClusterName()};
  QM_ASSIGN_OR_RETURN(snap.ladle, cs->GetLadleData(ctx));
  QM_ASSIGN_OR_RETURN(auto table, cs->GetRepGroups(ctx));
  // Either document is enough to go on; only when both are absent is the cluster taken not to
  // exist.
  if (!snap.ladle && !table)
    return Fail(Errorf("cluster {} does not exist (no ladle, no replication groups)", s.ClusterName()));
  if (table) {
    for (const auto& [number, rg] : *table) {
      if (!only_group.empty() && rg.HaName != only_group) continue;
      GroupSnapshot g{.name = rg.HaName, .number = number};
      const std::string path = cluster::HaClusterPrefix(s.ClusterName(), rg.HaName);
      auto data = ha::store::ReadClusterData<hac::ClusterData>(ctx, *kv, path);
      if (!data) {
        // The failure is recorded in the group and the loop goes on, so one unreadable group does
        // not hide the others. A read that succeeds but finds nothing sets neither field, and
        // BuildView supplies the text.
        g.data_error = "cluster data: " + data.error().Message();
      } else if (*data) {
        g.data = std::move((*data)->first);
      }
      // A failed listing or an entry that does not decode is passed over; BuildView then falls
      // back on the cluster data.
      if (auto infos = kv->List(ctx, path + "/keepers/info/"); infos) {
        for (const auto& pair : *infos) {
          if (auto info = json::Decode<hac::KeeperInfo>(pair.Value); info)
            g.infos[info->UID] = std::move(*info);
        }
      }
      if (etcd_store) {
        // Of the keys under the election prefix, the one created first belongs to the leader; the
        // later ones are waiting their turn.
        auto leader = etcd_store->Client()->Get(ctx, path + "/sentinel-leader/",
                                                store::etcd::GetOptions::FirstCreate());
        if (leader && !leader->Kvs.empty()) g.leader = leader->Kvs.front().Value;
      }
      snap.groups.push_back(std::move(g));
    }
  }
  if (!only_group.empty() && snap.groups.empty())
    return Fail(Errorf("group {} is not in the cluster's replication-group table", only_group));
  // The keepers' last mirrored errors: <remote logs>/<host>/<group>/<keeper>/error.
  if (auto logs = kv->List(ctx, cs->CalcRemoteLogsKey() + "/"); logs) {
    for (const auto& pair : *logs) {
      std::vector<std::string> parts;
      // Splits what follows the prefix and its slash: "node1/rg1/keeper_2/error" gives four parts.
      // The condition is <= so that a trailing slash yields an empty last part and such a key is
      // not mistaken for a shorter one.
      for (size_t b = cs->CalcRemoteLogsKey().size() + 1, e; b <= pair.Key.size(); b = e + 1) {
        e = pair.Key.find('/', b);
        if (e == std::string::npos) e = pair.Key.size();
        parts.push_back(pair.Key.substr(b, e - b));
      }
      if (parts.size() != 4 || parts[3] != "error") continue;
      for (auto& g : snap.groups) {
        // The host is not part of the key here, so if two hosts hold an error for the same keeper,
        // the one listed later is kept.
        if (g.name == parts[1]) g.last_errors[parts[2]] = pair.Value;
      }
    }
  }

  QM_ASSIGN_OR_RETURN(NodeAddresses addresses, s.Addresses(ctx));
  std::vector<std::string> names;
  // The nodes come from the ladle's layout; without one, no node is probed or shown.
  if (snap.ladle && snap.ladle->Layout) {
    for (const auto& [node, _] : *snap.ladle->Layout) names.push_back(node);
  }
  std::vector<std::future<NodeSnapshot>> probes;
  for (const auto& name : names) {
    NodeSnapshot n{.name = name, .address = s.AddressOf(addresses, name)};
    n.api_url = s.Api().Url(n.address.Address, n.address.ApiPort);
    if (auto beat = cs->GetQuillmardInfo(ctx, name); beat && *beat) {
      n.heartbeat = **beat;
      if (etcd_store) {
        // The key is read a second time because its lease is needed, which the decoded heartbeat
        // above does not carry.
        auto got = etcd_store->Client()->Get(ctx, cs->QuillmardInfoPath(name));
        if (got && !got->Kvs.empty() && got->Kvs.front().Lease != 0) {
          auto ttl = etcd_store->Client()->TimeToLive(ctx, got->Kvs.front().Lease);
          // Renewing resets a lease to its granted time, so what has run off since is the age: 30
          // granted and 25 left means 5 seconds. etcd reports a negative TTL for a lease that is
          // gone, and the age then stays unset.
          if (ttl && ttl->TTL >= 0) n.heartbeat_age = std::max<int64_t>(0, ttl->GrantedTTL - ttl->TTL);
        }
      }
    }
    probes.push_back(
        std::async(std::launch::async, [&s, n = std::move(n), cluster = s.ClusterName()]() mutable {
          auto r = s.Api().Do("GET", n.address.Address, n.address.ApiPort, "/quillmard/v1/status", "", "",
                              kProbeTimeout);
          if (!r) {
            n.daemon_error = r.error().Message();
          } else if (r->status != 200) {
            n.daemon_error = fmt::format("status {}", r->status);
          } else if (auto doc = json::Decode<http::dto::StatusResponse>(r->body); !doc) {
            n.daemon_error = "an answer that is no status document";
          } else if (doc->data.cluster != cluster) {
            // A daemon that answers for another cluster counts as not answering, with this as the
            // reason.
            n.daemon_error = fmt::format("it serves cluster {}", doc->data.cluster);
          } else {
            n.daemon_answers = true;
          }
          return n;
        }));
  }
  // Collected in the order of names, whichever probe finishes first; get() blocks until its probe
  // is done.
  for (auto& p : probes) snap.nodes.push_back(p.get());
  return snap;
}

}  // namespace quillmar::ctl

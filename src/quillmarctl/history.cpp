// history: a group's masters over time.
//
// Every promotion starts a timeline, and the promoted server writes the timeline's history
// file (pg_wal/<timeline>.history: each earlier timeline and the WAL position where it ended);
// the other members copy it from the master afterwards. So the current master's history file
// gives every timeline and its switch point. The current timeline's master is the current
// master, and its own copy of the file tells when it was promoted. For an earlier timeline the
// oldest copy among the members is most likely the promoted server's, which gives its keeper
// and time; but a member rebuilt since (pg_rewind, a base backup) holds a newer copy, so those
// two columns are an inference, and members that cannot be reached are left out.
// Without a reachable master, the timelines the keepers publish (their two latest switches)
// are shown without times.
#include "quillmarctl/history.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <ostream>
#include <sstream>

#include "quillmarctl/commands.h"
#include "quillmarctl/common.h"
#include "quillmarctl/table.h"
#include "quillmarctl/view.h"

namespace quillmar::ctl {

namespace hac = ha::cluster;

Result<std::vector<TimelineSwitch>> ParseTimelineHistory(std::string_view text) {
  std::vector<TimelineSwitch> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream fields(line);
    TimelineSwitch sw;
    std::string lsn;
    if (!(fields >> sw.parent >> lsn)) return Fail(Errorf("history line {:?} is malformed", line));
    const auto slash = lsn.find('/');
    if (slash == std::string::npos) return Fail(Errorf("history line {:?}: no WAL position", line));
    try {
      sw.switch_point = (std::stoull(lsn.substr(0, slash), nullptr, 16) << 32) |
                        std::stoull(lsn.substr(slash + 1), nullptr, 16);
    } catch (const std::exception&) {
      return Fail(Errorf("history line {:?}: no WAL position", line));
    }
    std::getline(fields >> std::ws, sw.reason);
    out.push_back(std::move(sw));
  }
  return out;
}

namespace {

struct Member {
  std::string keeper;
  std::string node;
  pg::ConnectPtr conn;
};

struct Entry {
  uint64_t timeline = 0;
  std::optional<uint64_t> began;  // WAL position where it began (the previous one ended)
  std::string when;
  std::string keeper;
  std::string node;
  std::string reason;
  bool inferred = false;  // keeper and time from the oldest copy of the history file
};

}  // namespace

Status History(Session& s, const HistoryOptions& o) {
  QM_ASSIGN_OR_RETURN(cluster::ClusterStore * cs, s.Store());
  const Context bg = Context::Background();
  auto [ctx, cancel] = WithTimeout(bg, s.Settings().common.StoreTimeout * 4);
  auto done = [&] { cancel(); };
  auto group = FindGroup(*cs, ctx, o.group);
  if (!group) return done(), Fail(group.error());
  auto read = cs->GetHaClusterData(ctx, group->second);
  auto ladle = cs->GetLadleData(ctx);
  auto doc = cs->GetClusterData(ctx);
  auto addresses = s.Addresses(ctx);
  if (!read) return done(), Fail(Wrapf(read.error(), "group {}", o.group));
  if (!ladle || !*ladle || !doc || !*doc || !addresses) {
    done();
    return Fail(
        Errorf("cluster {}: its ladle, cluster document or node addresses cannot be read", s.ClusterName()));
  }
  const hac::ClusterData& cd = read->data;
  const std::string master_db = cd.Cluster ? cd.Cluster->Status.Master : "";

  // Connect to every member; the master first.
  std::vector<Member> members;
  for (const auto& [uid, db] : cd.DBs) {
    if (!db.Spec || db.Status.Port.empty()) continue;
    Member m{.keeper = db.Spec->KeeperUID, .node = NodeOfKeeper(**ladle, o.group, db.Spec->KeeperUID)};
    auto conn = cs->GetConnector()->NoLogger()->Connect(
        ctx, SuperuserConnString(**doc, s.AddressOf(*addresses, m.node).Address, db.Status.Port));
    if (!conn) continue;
    m.conn = std::move(*conn);
    if (uid == master_db) {
      members.insert(members.begin(), std::move(m));
    } else {
      members.push_back(std::move(m));
    }
  }
  const bool have_master = !members.empty() && cd.DBs.contains(master_db) && cd.DBs.at(master_db).Spec &&
                           members.front().keeper == cd.DBs.at(master_db).Spec->KeeperUID;

  std::vector<Entry> entries;
  if (have_master) {
    pg::Connect& master = *members.front().conn;
    std::string walfile;
    QM_TRY(master.Get(ctx, &walfile, "SELECT pg_walfile_name(pg_current_wal_lsn())"));
    const uint64_t current = std::stoull(walfile.substr(0, 8), nullptr, 16);
    std::vector<TimelineSwitch> switches;
    if (current > 1) {
      std::string text;
      QM_TRY(
          master.Get(ctx, &text, "SELECT pg_read_file($1)", fmt::format("pg_wal/{:08X}.history", current)));
      QM_ASSIGN_OR_RETURN(switches, ParseTimelineHistory(text));
    }
    int64_t sysid = 0;
    if (master.Get(ctx, &sysid, "SELECT system_identifier FROM pg_control_system()")) {
      // The system identifier begins with the second the cluster was initialised.
      entries.push_back(Entry{
          .timeline = 1,
          .when = Time::FromUnixNanos(static_cast<int64_t>(static_cast<uint64_t>(sysid) >> 32) * 1000'000'000)
                      .RFC3339Nano(),
          .reason = "initialised"});
    } else {
      entries.push_back(Entry{.timeline = 1, .reason = "initialised"});
    }
    for (const auto& sw : switches) {
      entries.push_back(Entry{.timeline = sw.parent + 1, .began = sw.switch_point, .reason = sw.reason});
    }
    if (current > 1 && entries.back().timeline != current) entries.push_back(Entry{.timeline = current});
    // Which member's copy of each history file is the oldest.
    for (auto& e : entries) {
      if (e.timeline < 2) continue;
      std::optional<int64_t> oldest;
      // The current timeline's file on the master is the one its promotion wrote.
      const size_t asked = e.timeline == current ? 1 : members.size();
      e.inferred = e.timeline != current;
      for (size_t i = 0; i < asked; ++i) {
        Member& m = members[i];
        std::string when;
        auto st =
            m.conn->Get(ctx, &when,
                        "SELECT coalesce(to_char((pg_stat_file($1, true)).modification AT TIME ZONE 'UTC', "
                        "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), '')",
                        fmt::format("pg_wal/{:08X}.history", e.timeline));
        if (!st || when.empty()) continue;
        auto t = Time::ParseRFC3339(when);
        if (!t) continue;
        if (!oldest || t->UnixNanos() < *oldest) {
          oldest = t->UnixNanos();
          e.when = when;
          e.keeper = m.keeper;
          e.node = m.node;
        }
      }
    }
    entries.back().keeper = members.front().keeper;
    entries.back().node = members.front().node;
  } else {
    // The keepers' publications: each holds its two latest timeline switches.
    std::map<uint64_t, Entry> seen;
    auto infos =
        cs->GetStore()->List(ctx, cluster::HaClusterPrefix(s.ClusterName(), o.group) + "/keepers/info/");
    if (infos) {
      for (const auto& pair : *infos) {
        auto info = json::Decode<hac::KeeperInfo>(pair.Value);
        if (!info || !info->PostgresState) continue;
        for (const auto& h : info->PostgresState->TimelinesHistory) {
          seen[h.TimelineID + 1] =
              Entry{.timeline = h.TimelineID + 1, .began = h.SwitchPoint, .reason = h.Reason};
        }
      }
    }
    for (auto& [_, e] : seen) entries.push_back(std::move(e));
    s.Err() << fmt::format(
        "quillmarctl: the master of group {} cannot be reached: only the timelines its keepers "
        "publish are shown\n",
        o.group);
  }
  for (auto& m : members) (void)m.conn->Close(ctx);
  done();

  if (o.json) {
    json::Value out = json::Value::array();
    for (const auto& e : entries) {
      out.push_back({{"timeline", e.timeline},
                     {"began", e.began ? json::Value(LsnText(*e.began)) : json::Value(nullptr)},
                     {"when", e.when},
                     {"keeper", e.keeper},
                     {"node", e.node},
                     {"reason", e.reason},
                     {"inferred", e.inferred}});
    }
    s.Out() << out.dump() << "\n";
    return Ok();
  }
  Table t({"TIMELINE", "BEGAN AT", "WHEN", "MASTER", "NODE", "REASON"});
  for (const auto& e : entries) {
    t.Add({std::to_string(e.timeline), e.began ? LsnText(*e.began) : "", e.when.empty() ? "-" : e.when,
           e.keeper.empty() ? "-" : e.keeper + (e.inferred ? " (inferred)" : ""),
           e.node.empty() ? "-" : e.node, e.reason});
  }
  s.Out() << fmt::format("group {}\n", o.group) << t.Render(s.Colour());
  return Ok();
}

}  // namespace quillmar::ctl

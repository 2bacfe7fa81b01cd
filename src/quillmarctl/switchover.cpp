/*
 * Hands a group's master role to another keeper and measures how long writes paused. A plan is
 * made from the group's cluster data, and made again inside the compare-and-set edit that raises
 * the target's priority. Two background write probes, one on the old master and one on the target,
 * run from before that edit until the target has taken a write or time is up. On failure the
 * raised priority is taken back if possible. On success the ladle is updated first and the
 * keepers' priorities are then derived from it, so that order matters.
 */
#include "quillmarctl/switchover.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "ha/store/store.h"
#include "quillmarctl/commands.h"
#include "quillmarctl/common.h"
#include "quillmarctl/view.h"
#include "store/store.h"

namespace quillmar::ctl {

namespace hac = ha::cluster;
namespace ec = entities::cluster;

namespace {

using Clock = std::chrono::steady_clock;
constexpr Duration kLockWait = Duration::Seconds(30);
// Tries EditPriorities makes when other writers keep changing the group's data.
constexpr int kCasAttempts = 20;

// An absent list contains nothing.
bool Contains(const std::optional<std::vector<std::string>>& list, const std::string& v) {
  return list && std::ranges::find(*list, v) != list->end();
}

// Returns a pointer into cd, valid only while cd lives and its DBs are left alone. A database it
// returns always has a Spec, which callers rely on when they dereference it.
const hac::DB* DBOfKeeper(const hac::ClusterData& cd, const std::string& keeper) {
  for (const auto& [uid, db] : cd.DBs) {
    if (db.Spec && db.Spec->KeeperUID == keeper) return &db;
  }
  return nullptr;
}

// Why the keeper cannot take over from the master, or nothing when it can.
Status CheckCandidate(const std::string& group, const hac::ClusterData& cd, const hac::DB& master,
                      const std::string& keeper, bool synchronous) {
  // The first check that fails gives the reason, and later checks build on earlier ones: `k` and
  // `db` are dereferenced only once they are known to exist.
  auto k = cd.Keepers.find(keeper);
  if (k == cd.Keepers.end()) return Fail(Errorf("keeper {} is not a keeper of group {}", keeper, group));
  if (master.Spec && master.Spec->KeeperUID == keeper)
    return Fail(Errorf("keeper {} is already the master of group {}", keeper, group));
  const hac::DB* db = DBOfKeeper(cd, keeper);
  if (db == nullptr) return Fail(Errorf("keeper {} has no database in group {} yet", keeper, group));
  if (!k->second.Status.Healthy) return Fail(Errorf("keeper {} is unhealthy", keeper));
  if (!db->Status.Healthy) return Fail(Errorf("keeper {}'s database is unhealthy", keeper));
  // The database must have reached the generation asked of it: at current generation 4 with 5
  // wanted, the keeper is refused as "generation 4 of 5".
  if (db->Status.CurrentGeneration != db->Generation)
    return Fail(Errorf("keeper {}'s database is still converging (generation {} of {})", keeper,
                       db->Status.CurrentGeneration, db->Generation));
  // The standby must follow the master directly. One that follows another standby has a different
  // DBUID here and is refused.
  const bool follows = db->Spec && db->Spec->Role == "standby" && db->Spec->FollowConfig &&
                       db->Spec->FollowConfig->Type == hac::FollowTypeInternal &&
                       db->Spec->FollowConfig->DBUID == master.UID;
  if (!follows) return Fail(Errorf("keeper {}'s database does not follow the master", keeper));
  if (db->Status.TimelineID != master.Status.TimelineID)
    return Fail(Errorf("keeper {}'s database is on timeline {}, the master on {}", keeper,
                       db->Status.TimelineID, master.Status.TimelineID));
  if (k->second.Status.CanBeMaster == false)
    return Fail(Errorf("keeper {} cannot be master (canBeMaster is false)", keeper));
  // The standby must be in both lists, the one the spec asks for and the one the master reports.
  // One just added to the spec but not yet reported is refused. For a group that is not
  // synchronous this check is skipped.
  if (synchronous && !(master.Spec && Contains(master.Spec->SynchronousStandbys, db->UID) &&
                       Contains(master.Status.SynchronousStandbys, db->UID))) {
    return Fail(Errorf("keeper {} is not a confirmed synchronous standby of the synchronous group {}", keeper,
                       group));
  }
  return Ok();
}

}  // namespace

// Works on cd alone and writes nothing, so Switchover can run it once to choose a target and again
// on the data it is about to write.
Result<SwitchoverPlan> PlanSwitchover(const std::string& group, const hac::ClusterData& cd,
                                      const std::string& to) {
  if (!cd.Cluster) return Fail(Errorf("group {}'s cluster data has no cluster record", group));
  if (cd.Cluster->Status.Phase != hac::ClusterPhaseNormal)
    return Fail(Errorf("group {} is still initialising (phase {})", group, cd.Cluster->Status.Phase));
  // Status.Master holds a database UID, not a keeper UID. An empty or outdated one finds nothing
  // here and is reported as having no master.
  auto m = cd.DBs.find(cd.Cluster->Status.Master);
  if (m == cd.DBs.end() || !m->second.Spec) return Fail(Errorf("group {} has no master", group));
  const hac::DB& master = m->second;
  auto mk = cd.Keepers.find(master.Spec->KeeperUID);
  if (mk == cd.Keepers.end() || !mk->second.Status.Healthy || !master.Status.Healthy) {
    return Fail(
        Errorf("the master of group {} (keeper {}) is unhealthy: the sentinel fails it over; a switchover "
               "needs a healthy master",
               group, master.Spec->KeeperUID));
  }
  // An unset SynchronousReplication counts as off and an unset role as master. A group with
  // another role is treated as not synchronous, whatever its setting.
  const bool synchronous =
      cd.Cluster->DefSpec().SynchronousReplication.value_or(false) &&
      cd.Cluster->DefSpec().Role.value_or(hac::ClusterRoleMaster) == hac::ClusterRoleMaster;
  SwitchoverPlan plan{.master_db = master.UID, .master_keeper = master.Spec->KeeperUID};
  // Takes the highest priority among all keepers, the target included, and adds one. A keeper
  // without a spec counts as 0, so priorities 0, 1 and none give 2, and the result is at least 1.
  for (const auto& [uid, k] : cd.Keepers)
    plan.priority = std::max(plan.priority, k.Spec ? k.Spec->Priority : 0);
  plan.priority += 1;

  // A named keeper only has to qualify; it is not ranked against the other standbys.
  if (!to.empty()) {
    QM_TRY(CheckCandidate(group, cd, master, to, synchronous));
    plan.target_keeper = to;
    // DBOfKeeper cannot return null here, because CheckCandidate refuses a keeper without a
    // database.
    plan.target_db = DBOfKeeper(cd, to)->UID;
    return plan;
  }
  // The best standby: the furthest in the WAL, then the keeper of highest priority.
  std::vector<std::string> reasons;
  const hac::DB* best = nullptr;
  for (const auto& [uid, k] : cd.Keepers) {
    // Skipped so that "already the master" does not end up among the reasons.
    if (uid == plan.master_keeper) continue;
    if (auto st = CheckCandidate(group, cd, master, uid, synchronous); !st) {
      reasons.push_back(st.error().Message());
      continue;
    }
    const hac::DB* db = DBOfKeeper(cd, uid);
    // Both lookups succeed: DBOfKeeper returns only databases with a Spec, and its KeeperUID is
    // the key of a keeper being iterated.
    auto priority = [&](const hac::DB* d) {
      const auto& kk = cd.Keepers.at(d->Spec->KeeperUID);
      return kk.Spec ? kk.Spec->Priority : 0;
    };
    // With standbys at positions 900, 1000 and 1000 and priorities 5, 0 and 1, the third wins:
    // position decides first, priority only between equals. On a full tie the one met first stays.
    if (best == nullptr || db->Status.XLogPos > best->Status.XLogPos ||
        (db->Status.XLogPos == best->Status.XLogPos && priority(db) > priority(best))) {
      best = db;
    }
  }
  // The reasons are empty when the group has no keeper besides the master.
  if (best == nullptr) {
    return Fail(Errorf("no standby of group {} can take over{}{}", group, reasons.empty() ? "" : ": ",
                       fmt::join(reasons, "; ")));
  }
  plan.target_db = best->UID;
  plan.target_keeper = best->Spec->KeeperUID;
  return plan;
}

// Gives 1 for a preferred keeper and 0 otherwise, also for one the ladle does not list. Both group
// and UID must match.
int64_t LadlePriority(const ec::LadleData& ladle, const std::string& group, const std::string& keeper_uid) {
  if (!ladle.Layout) return 0;
  for (const auto& [node, layout] : *ladle.Layout) {
    if (!layout || !layout->Keepers) continue;
    for (const auto& k : *layout->Keepers) {
      if (k.Id.RepGroup == group && k.UID() == keeper_uid) return k.Preferred ? 1 : 0;
    }
  }
  return 0;
}

std::vector<std::string> PreferOnly(ec::LadleData& ladle, const std::string& group,
                                    const std::string& new_master) {
  std::vector<std::string> changed;
  // An empty result tells Switchover that the ladle needs no write.
  if (!ladle.Layout || LadlePriority(ladle, group, new_master) == 1) return changed;
  for (auto& [node, layout] : *ladle.Layout) {
    if (!layout || !layout->Keepers) continue;
    for (auto& k : *layout->Keepers) {
      // Only clears flags. The new master's own entry is left as it is and does not become
      // preferred.
      if (k.Id.RepGroup == group && k.UID() != new_master && k.Preferred) {
        k.Preferred = false;
        changed.push_back(k.UID());
      }
    }
  }
  return changed;
}

namespace {

// Writes one transaction after another into an instance ("SELECT txid_current()" takes a
// transaction id, so its commit is a real one that waits for the synchronous standbys) and
// records when the first and the last were acknowledged. Nothing of the cluster's data is
// touched.
class WriteProbe {
 public:
  // The thread starts last, because Run uses ctx_ as soon as it begins. It captures `this`, so the
  // probe must stay in place until Stop has joined the thread.
  WriteProbe(pg::ConnectorPtr connector, std::string connstr)
      : connector_(std::move(connector)), connstr_(std::move(connstr)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] { Run(); });
  }
  ~WriteProbe() { Stop(); }
  // Stops the probe; an acknowledgement that the stop itself provokes (a cancelled wait) is
  // not counted.
  void Stop() {
    // The flag has to be set before the cancel: a query that the cancel wakes then finds stopped_
    // true, and Run drops its result. A second call, as from the destructor, finds no thread left
    // to join.
    stopped_ = true;
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // The accessors copy under the mutex, because Run may be writing these values on its own thread.
  std::optional<Clock::time_point> First() const {
    std::lock_guard l(mu_);
    return first_;
  }
  std::optional<Clock::time_point> Last() const {
    std::lock_guard l(mu_);
    return last_;
  }
  std::string LastError() const {
    std::lock_guard l(mu_);
    return error_;
  }

 private:
  void Run() {
    pg::ConnectPtr conn;
    while (!stopped_) {
      // One connection serves many writes. It is dropped after a failed query, so the next round
      // connects again.
      if (!conn) {
        auto c = connector_->Connect(ctx_, connstr_);
        if (!c) {
          Note(c.error().Message());
          ctx_.WaitFor(Duration::Milliseconds(100));
          continue;
        }
        conn = std::move(*c);
      }
      int64_t xid = 0;
      // PostgreSQL refuses txid_current() during recovery, so on a standby this fails until the
      // instance is promoted. The target's first success therefore shows that it takes writes.
      auto st = conn->Get(ctx_, &xid, "SELECT txid_current()");
      // Taken before the mutex is locked, so that waiting for a reader does not delay the recorded
      // time.
      const auto now = Clock::now();
      if (stopped_) break;
      if (st) {
        std::lock_guard l(mu_);
        if (!first_) first_ = now;
        last_ = now;
      } else {
        Note(st.error().Message());
        (void)conn->Close(ctx_);
        conn.reset();
      }
      ctx_.WaitFor(Duration::Milliseconds(50));
    }
    // ctx_ is already cancelled by now, so the close gets a context of its own.
    if (conn) (void)conn->Close(Context::Background());
  }
  void Note(std::string e) {
    std::lock_guard l(mu_);
    error_ = std::move(e);
  }

  pg::ConnectorPtr connector_;
  std::string connstr_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  std::atomic<bool> stopped_{false};
  // Guards first_, last_ and error_, which Run's thread writes and the caller's thread reads.
  mutable std::mutex mu_;
  // Both stay empty until a write is acknowledged; first_ is then fixed while last_ moves on.
  std::optional<Clock::time_point> first_, last_;
  std::string error_;
  std::thread thread_;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sets keepers' priorities in the group's cluster data by compare-and-set, reading afresh
// whenever a sentinel wrote in between. `edit` returns false to give up (its reason in `why`).
Status EditPriorities(cluster::ClusterStore& cs, const ec::RepGroup& rg,
                      const std::function<Status(hac::ClusterData&)>& edit) {
  // `edit` may run several times, each time on newly read data, so it must work from its argument
  // and not build on an earlier run.
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(10));
    auto read = cs.GetHaClusterData(ctx, rg);
    if (!read) {
      cancel();
      return Fail(read.error());
    }
    if (auto st = edit(read->data); !st) {
      cancel();
      return st;
    }
    auto put = cs.AtomicPutHaClusterData(ctx, rg, read->data, read->pair);
    cancel();
    if (put) return Ok();
    // Only a lost race leads to another try.
    if (!put.error().Is(store::ErrKeyModified)) return Fail(put.error());
  }
  return Fail(Errorf("group {}'s cluster data kept changing under the edit", rg.HaName));
}

}  // namespace

Status Switchover(Session& s, const SwitchoverOptions& o) {
  QM_ASSIGN_OR_RETURN(cluster::ClusterStore * cs, s.Store());
  const Context bg = Context::Background();
  auto [ctx, cancel] = WithTimeout(bg, s.Settings().common.StoreTimeout * 2);
  auto group = FindGroup(*cs, ctx, o.group);
  auto ladle = cs->GetLadleData(ctx);
  auto doc = cs->GetClusterData(ctx);
  auto addresses = s.Addresses(ctx);
  // Without a group there is nothing to read, so the group's error is carried along and reported
  // first below.
  auto read = group ? cs->GetHaClusterData(ctx, group->second)
                    : Result<cluster::ha::ClusterDataRead>(Fail(group.error()));
  cancel();
  if (!group) return Fail(group.error());
  if (!ladle || !*ladle)
    return Fail(ladle ? Errorf("cluster {} has no ladle", s.ClusterName()) : ladle.error());
  if (!doc || !*doc)
    return Fail(doc ? Errorf("cluster {} has no cluster document", s.ClusterName()) : doc.error());
  if (!addresses) return Fail(addresses.error());
  if (!read) return Fail(Wrapf(read.error(), "group {}", o.group));
  const ec::RepGroup rg = group->second;

  std::string to = o.to;
  // A keeper UID takes precedence over a node name. If neither matches, `to` stays as typed and
  // PlanSwitchover refuses it under that name.
  if (!to.empty() && !read->data.Keepers.contains(to)) {
    // A node name stands for the group's keeper on that node.
    if (auto k = (*ladle)->Keeper(to, o.group); k) to = k->UID();
  }
  QM_ASSIGN_OR_RETURN(SwitchoverPlan plan, PlanSwitchover(o.group, read->data, to));

  // Where the two instances are reached from here.
  auto endpoint = [&](const std::string& db_uid, const std::string& keeper) {
    const hac::DB& db = read->data.DBs.at(db_uid);
    const std::string node = NodeOfKeeper(**ladle, o.group, keeper);
    // The address belongs to the node, while the port is the one the database itself reports.
    return std::pair{node, SuperuserConnString(**doc, s.AddressOf(*addresses, node).Address, db.Status.Port)};
  };
  const auto [old_node, old_conn] = endpoint(plan.master_db, plan.master_keeper);
  const auto [new_node, new_conn] = endpoint(plan.target_db, plan.target_keeper);
  const auto connector = cs->GetConnector()->NoLogger();
  // Both probes start before the priority is raised: the old one needs an acknowledgement from
  // before the change, and the new one is expected to fail until its instance is promoted.
  WriteProbe old_probe(connector, old_conn);
  WriteProbe new_probe(connector, new_conn);
  // The old master's last acknowledgement before the change is the start of the pause.
  const auto wait_first = Clock::now() + std::chrono::seconds(3);
  while (!old_probe.Last() && Clock::now() < wait_first)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  if (!o.json) {
    s.Out() << fmt::format("group {}: switching the master from {} ({}) to {} ({})\n", o.group,
                           plan.master_keeper, old_node, plan.target_keeper, new_node);
  }
  // Taken before the wait for the meta lock, so that wait counts towards both the reported time
  // and the o.wait deadline.
  const auto requested = Clock::now();
  {
    // The lock covers only this edit and is released before the polling, which may last as long as
    // o.wait.
    QM_ASSIGN_OR_RETURN(store::LockPtr lock, s.MetaLock(bg, kLockWait));
    QM_TRY(EditPriorities(*cs, rg, [&](hac::ClusterData& cd) -> Status {
      // The group may have moved since it was judged: judge it again on what is written.
      QM_ASSIGN_OR_RETURN(SwitchoverPlan again, PlanSwitchover(o.group, cd, plan.target_keeper));
      // The old probe is attached to the planned master, so with a different one the measured
      // pause would mean nothing.
      if (again.master_db != plan.master_db)
        return Fail(Errorf("the master of group {} changed meanwhile", o.group));
      auto& k = cd.Keepers[plan.target_keeper];
      if (!k.Spec) k.Spec.emplace();
      // Uses the priority from the second plan, since other keepers' priorities may have gone up
      // after the first.
      k.Spec->Priority = again.priority;
      return Ok();
    }));
    lock->Unlock(bg);
  }

  // The sentinel names the new master; its keeper promotes it; it takes a write.
  const auto deadline = requested + std::chrono::nanoseconds(o.wait.Nanoseconds());
  bool named = false;
  while (Clock::now() < deadline) {
    if (!named) {
      // A failed or timed-out read only counts as "not named yet" and is repeated in the next
      // round.
      auto [c, cc] = WithTimeout(bg, Duration::Seconds(5));
      auto now = cs->GetHaClusterData(c, rg);
      cc();
      named = now && now->data.Cluster && now->data.Cluster->Status.Master == plan.target_db;
    }
    // Both are needed: the cluster data must name the target, and the target must have
    // acknowledged a write.
    if (named && new_probe.First()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Stopped before the results are judged, so that First, Last and LastError no longer change
  // underneath the code below.
  new_probe.Stop();
  old_probe.Stop();
  if (!named || !new_probe.First()) {
    // Nothing is left half done: the target's raised priority goes back, so that the change
    // does not happen later behind the operator's back.
    auto undo = EditPriorities(*cs, rg, [&](hac::ClusterData& cd) -> Status {
      // Once the target is the named master the edit is given up and its priority stays raised,
      // which the error message then says.
      if (cd.Cluster && cd.Cluster->Status.Master == plan.target_db)
        return Fail(Error::New("the change happened after all"));
      auto& k = cd.Keepers[plan.target_keeper];
      // Goes back to the ladle's value, not to whatever the priority was before the command.
      if (k.Spec) k.Spec->Priority = LadlePriority(**ladle, o.group, plan.target_keeper);
      return Ok();
    });
    return Fail(Errorf(
        "group {}: {} did not become a master that accepts writes within {} ({}); {}", o.group,
        plan.target_keeper, o.wait.String(),
        named ? "named master, last write error: " + new_probe.LastError() : "the sentinel did not name it",
        undo ? "its priority is back to the ladle's"
             : "its priority stays raised: " + undo.error().Message()));
  }
  const auto accepted = *new_probe.First();
  std::optional<double> pause;
  // A last acknowledgement at 10.0 s and a first at 11.5 s give a pause of 1.5 s. An overlap
  // counts as 0, and without any acknowledgement from the old master the pause stays unknown.
  if (auto last = old_probe.Last()) pause = std::max(0.0, Seconds(accepted - *last));

  // The ladle and the priorities agree with the new master, so no restart moves it back.
  ec::LadleData next = **ladle;
  // PreferOnly edits the copy, because `**ladle` is still needed below as the state to compare
  // with.
  const std::vector<std::string> restarted = PreferOnly(next, o.group, plan.target_keeper);
  {
    QM_ASSIGN_OR_RETURN(store::LockPtr lock, s.MetaLock(bg, kLockWait));
    if (!restarted.empty()) {
      auto [c, cc] = WithTimeout(bg, s.Settings().common.StoreTimeout * 2);
      auto current = cs->GetStore()->Get(c, cs->LadleDataStorePath());
      Status st = current ? Ok() : Status(Fail(current.error()));
      if (st) {
        auto now =
            *current ? json::Decode<ec::LadleData>((*current)->Value) : Result<ec::LadleData>(Fail("gone"));
        // `next` was derived from the ladle read at the start, so writing it over a ladle that
        // differs in any way would undo someone else's change.
        if (!now || *now != **ladle) st = Fail(Error::New("the ladle changed meanwhile"));
      }
      if (st) {
        // `*current` is not null here: a missing ladle has already set st to an error.
        auto put =
            cs->GetStore()->AtomicPutWithTTL(c, cs->LadleDataStorePath(), json::Encode(next), **current, 0);
        if (!put) st = Fail(put.error());
      }
      cc();
      // The master has already moved, so a failure here only warns.
      if (!st) {
        s.Err() << fmt::format(
            "quillmarctl: warning: the ladle's Preferred of group {} was not changed ({}); a restart "
            "of a preferred keeper may move the master back\n",
            o.group, st.error().Message());
        // Falls back to the ladle as read, so that the priorities below are not derived from a
        // change that was not stored.
        next = **ladle;
      }
    }
    auto st = EditPriorities(*cs, rg, [&](hac::ClusterData& cd) -> Status {
      for (auto& [uid, k] : cd.Keepers) {
        if (!k.Spec) k.Spec.emplace();
        // This also takes back the target's raised priority: it drops to 1 if the ladle prefers it
        // and to 0 otherwise.
        k.Spec->Priority = LadlePriority(next, o.group, uid);
      }
      return Ok();
    });
    if (!st) s.Err() << "quillmarctl: warning: keeper priorities not reset: " << st.error().Message() << "\n";
    lock->Unlock(bg);
  }

  if (o.json) {
    json::Value out = {{"group", o.group},
                       {"from", plan.master_keeper},
                       {"to", plan.target_keeper},
                       {"acceptedAfterSeconds", Seconds(accepted - requested)},
                       {"restartedKeepers", restarted}};
    // Null stands for an unknown pause, which keeps it apart from a measured 0.
    out["writesPausedSeconds"] = pause ? json::Value(*pause) : json::Value(nullptr);
    s.Out() << out.dump() << "\n";
    return Ok();
  }
  s.Out() << fmt::format("group {}: {} ({}) is the master and accepts writes, {:.2f} s after the request\n",
                         o.group, plan.target_keeper, new_node, Seconds(accepted - requested));
  if (pause) {
    s.Out() << fmt::format(
        "writes paused for {:.2f} s (from the old master's last acknowledged write to the new "
        "master's first)\n",
        *pause);
  } else {
    s.Out() << fmt::format("writes paused: unknown, the old master took no write from here ({})\n",
                           old_probe.LastError());
  }
  if (!restarted.empty()) {
    s.Out() << fmt::format("the ladle no longer prefers {}: their keepers restart as standbys\n",
                           fmt::join(restarted, ", "));
  }
  return Ok();
}

}  // namespace quillmar::ctl

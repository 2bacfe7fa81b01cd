// The sentinel's service loop, its election loop and the leader's check cycle: reading what the
// keepers and proxies published, turning it into status, and writing the next cluster data.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "core/channel.h"
#include "core/json.h"
#include "core/select.h"
#include "ha/sentinel/sentinel.h"

namespace quillmar::ha::sentinel {
namespace {

// How long the election loop waits before campaigning again after a failed campaign.
constexpr Duration kElectionRetryInterval = Duration::Seconds(10);

// The keeper's database status as written: the in-memory synchronous standbys never reach the
// document, so they must not make a database look changed.
bool SameDB(cluster::DB a, cluster::DB b) {
  a.Status.CurSynchronousStandbys.clear();
  b.Status.CurSynchronousStandbys.clear();
  return a == b;
}

// Stamps `now` on every record of next that is new or differs from the one in prev, and on the
// document itself. Unchanged records keep their times.
void StampChangeTimes(const cluster::ClusterData& prev, cluster::ClusterData& next, Time now) {
  next.ChangeTime = now;
  if (next.Cluster && (!prev.Cluster || *prev.Cluster != *next.Cluster)) next.Cluster->ChangeTime = now;
  for (auto& [uid, k] : next.Keepers) {
    auto it = prev.Keepers.find(uid);
    if (it == prev.Keepers.end() || it->second != k) k.ChangeTime = now;
  }
  for (auto& [uid, db] : next.DBs) {
    auto it = prev.DBs.find(uid);
    if (it == prev.DBs.end() || !SameDB(it->second, db)) db.ChangeTime = now;
  }
  if (next.Proxy && (!prev.Proxy || *prev.Proxy != *next.Proxy)) next.Proxy->ChangeTime = now;
}

}  // namespace

// ---- the service loop ----

void Sentinel::Start(const Context& ctx) {
  registerMetrics();
  if (!deps_.election && deps_.make_election) deps_.election = deps_.make_election(uid_);

  std::jthread election_task;
  if (deps_.election) election_task = std::jthread([this, &ctx] { electionLoop(ctx); });
  // Knowing when each publication arrived, rather than which cycle first read it, lets a
  // keeper that fell silent be failed an interval after its last word instead of up to two.
  // The watch also tells the leader when a keeper reports what its last cycle waits for.
  Channel<int> awaited_report(1);
  std::jthread watch_task;
  if (deps_.watch_keepers_info) {
    watch_task = std::jthread([this, &ctx, &awaited_report] {
      deps_.watch_keepers_info(ctx, [this, &awaited_report](std::string_view text) {
        auto info = json::Decode<cluster::KeeperInfo>(text);
        if (!info) return;
        NoteKeeperInfo(info->UID, info->InfoUID);
        // A keeper whose daemon stops in order is acted on at once: if it runs the master, its
        // daemon waits for the handover before it stops the server. A group still choosing its
        // first master chooses as soon as a keeper publishes.
        if (ReportsAwaitedGeneration(*info) || info->Stopping || choosing_first_master_)
          awaited_report.TrySend(0);
      });
    });
  }

  // One cycle at a time: the next is armed only once the previous has signalled its end. The
  // queue has room for that one signal, so a cycle never waits to report. Cycles run on one
  // long-lived task, which is handed each cycle (prompt or not) and ends with the context.
  Channel<int> cycle_ended(1);
  Channel<bool> cycle_due(1);
  std::jthread cycle_task([this, &ctx, &cycle_ended, &cycle_due] {
    while (auto prompt = cycle_due.Recv(ctx)) {
      clusterSentinelCheck(ctx, *prompt);
      cycle_ended.TrySend(0);
    }
  });
  Selector sel(ctx);
  const auto timer = sel.AddTimer();
  const auto ended = sel.Add(cycle_ended);
  const auto report = sel.Add(awaited_report);
  const auto led = sel.Add(led_);
  // A prompt cycle is an extra look between the regular ones, whose schedule it leaves as it
  // is. Whatever comes due while a cycle runs waits for its end.
  auto next_regular = Selector::Clock::now() + SleepInterval().Chrono();
  sel.ArmAfter(timer, SleepInterval());
  bool running = false, regular_due = false, prompt_due = false, last_prompt = false;
  auto launch = [&](bool prompt) {
    running = true;
    last_prompt = prompt;
    cycle_due.TrySend(prompt);  // the task has signalled the end of the last one: room for this
  };
  // A running cycle may have read the data before the reason for the next one arose.
  auto request = [&](bool prompt) {
    if (!running) {
      launch(prompt);
    } else {
      (prompt ? prompt_due : regular_due) = true;
    }
  };
  for (;;) {
    const auto id = sel.Wait();
    if (id == Selector::kDone) break;
    if (id == timer) {
      request(false);
    } else if (id == report) {
      (void)awaited_report.TryRecv();
      request(true);
    } else if (id == led) {
      (void)led_.TryRecv();
      request(false);
    } else if (id == ended) {
      (void)cycle_ended.TryRecv();
      running = false;
      if (!last_prompt) next_regular = Selector::Clock::now() + SleepInterval().Chrono();
      if (std::exchange(regular_due, false)) {
        prompt_due = false;  // the regular cycle reads everything anew
        launch(false);
        continue;
      }
      if (std::exchange(prompt_due, false)) {
        launch(true);
        continue;
      }
      // A keeper or database that turns unhealthy before the regular interval is acted on at
      // that moment: waiting for the interval would only delay the failover.
      auto wake = next_regular;
      if (const int64_t due = NextCheckDue(); due > 0)
        wake = std::min(
            wake, Selector::Clock::now() + std::chrono::nanoseconds(std::max<int64_t>(0, due - deps_.Now())));
      sel.Arm(timer, wake);
    }
  }
  log_->Info("stopping sentinel");
  // A running cycle ends soon: every store call it makes honours the ended context. Both tasks
  // use this object, so they are joined before Start returns.
  if (cycle_task.joinable()) cycle_task.join();
  if (election_task.joinable()) election_task.join();
  if (watch_task.joinable()) watch_task.join();
}

// ---- metrics ----

void Sentinel::registerMetrics() {
  if (!deps_.metrics || healthy_keepers_) return;
  const metric::Attributes group = {{"rep_group", cfg_.Common.ClusterName}};
  // Every group's sentinel of the process counts its own group's keepers. The series leaves
  // with this sentinel; its function holds the store only.
  auto store = deps_.store;
  auto healthy = deps_.metrics->IntGaugeCallbackSeries("healthy_keepers", group, [store]() -> int64_t {
    auto read = store->GetClusterData(Context::Background());
    if (!read || !read->data) return 0;
    int64_t n = 0;
    for (const auto& [uid, k] : read->data->Keepers) n += k.Status.Healthy ? 1 : 0;
    return n;
  });
  if (healthy) {
    healthy_keepers_ = std::move(*healthy);
  } else {
    log_->Warnf("cannot register healthy_keepers gauge: {}", healthy.error());
  }
  if (auto changes = deps_.metrics->IntCounter("master_changes_total"); changes) {
    master_changes_ = std::move(*changes);
  } else {
    log_->Warnf("cannot register master_changes_total counter: {}", changes.error());
  }
  // The duration shows once this sentinel has timed a change, and stays until it stops.
  last_failover_seconds_ = std::make_shared<std::atomic<double>>(std::numeric_limits<double>::quiet_NaN());
  auto last = deps_.metrics->Float64GaugeCallbackSeries(
      "last_failover_duration_seconds", group, [v = last_failover_seconds_]() -> std::optional<double> {
        const double seconds = v->load();
        if (std::isnan(seconds)) return std::nullopt;
        return seconds;
      });
  if (last) {
    last_failover_ = std::move(*last);
  } else {
    log_->Warnf("cannot register last_failover_duration_seconds gauge: {}", last.error());
  }
}

void Sentinel::timeMasterChanges(const cluster::ClusterData& prepared, const cluster::ClusterData& written) {
  FailoverTimer::Cycle cycle{.read = prepared, .written = written, .now = deps_.Now()};
  // The master's failure dates from the first error the leader recorded for it or its keeper.
  if (prepared.Cluster) {
    auto master = prepared.DBs.find(prepared.Cluster->Status.Master);
    if (master != prepared.DBs.end()) {
      auto consider = [&](const std::map<std::string, int64_t>& timers, const std::string& uid) {
        auto t = timers.find(uid);
        if (t != timers.end() && (!cycle.master_failing_since || t->second < *cycle.master_failing_since))
          cycle.master_failing_since = t->second;
      };
      consider(dbErrorTimers, master->first);
      if (master->second.Spec) consider(keeperErrorTimers, master->second.Spec->KeeperUID);
    }
  }
  const auto outcome = failover_timer_.Observe(cycle);
  if (outcome.master_changed && master_changes_)
    master_changes_->Add(1, {{"rep_group", cfg_.Common.ClusterName}});
  if (outcome.finished) {
    log_->Infow("master change complete: the new master is promoted", "db", written.Cluster->Status.Master,
                "seconds", outcome.finished->Seconds());
    if (last_failover_seconds_) last_failover_seconds_->store(outcome.finished->Seconds());
  }
}

// ---- the election loop ----

void Sentinel::electionLoop(const Context& ctx) {
  auto& election = *deps_.election;
  auto set_leader = [this](bool leading) {
    std::lock_guard lock(leader_mu_);
    if (leading) {
      log_->Info("sentinel leadership acquired");
      leader_ = true;
      ++leadership_count_;
      led_.TrySend(0);  // the first cycle as leader need not wait for the interval
    } else {
      if (leader_) log_->Info("sentinel leadership lost");
      leader_ = false;
    }
  };

  for (;;) {
    log_->Info("Trying to acquire sentinels leadership");
    std::optional<Error> failure;
    if (auto q = election.RunForElection(); !q) {
      failure = q.error();
    } else {
      Selector sel(ctx);
      const auto elected = sel.Add(*q->elected);
      const auto errors = sel.Add(*q->errors);
      (void)handover_.TryRecv();  // a request from an earlier leadership is void
      const auto handover = sel.Add(handover_);
      bool waiting = true;
      while (waiting) {
        const auto id = sel.Wait();
        if (id == Selector::kDone) {
          log_->Debug("stopping election loop");
          set_leader(false);
          { std::lock_guard cycle(update_mu_); }
          (void)election.Stop();
          return;
        }
        if (id == elected) {
          if (auto v = q->elected->TryRecv()) {
            set_leader(*v);
          } else {
            sel.Remove(elected);  // closed: the campaign is over, its error (if any) follows
          }
        } else if (id == errors) {
          if (auto err = q->errors->TryRecv()) failure = *err;
          waiting = false;
        } else if (id == handover) {
          (void)handover_.TryRecv();
          // Campaigning again only after the retry pause puts this candidate behind the others.
          if (leaderInfo().first) {
            log_->Info("handing the sentinels' leadership over: the master runs on this node");
            waiting = false;
          }
        }
      }
    }
    if (failure) log_->Errorf("election loop error: {}", *failure);
    // The campaign has ended (or never started): whatever it last said, we do not lead now.
    // The flag goes first, and a cycle under way as leader is waited for, before Stop revokes
    // the session: once it is revoked another sentinel leads, and two must never decide at once.
    set_leader(false);
    { std::lock_guard cycle(update_mu_); }
    // Stop also clears the election's running state so that the next campaign can start.
    (void)election.Stop();
    if (ctx.WaitFor(kElectionRetryInterval)) {
      log_->Debug("stopping election loop");
      return;
    }
  }
}

// ---- the check cycle ----

void Sentinel::clusterSentinelCheck(const Context& ctx, bool prompt) {
  std::lock_guard cycle(update_mu_);
  next_check_ns_ = 0;
  prompt_cycle_ = prompt;
  auto count_etcd_error = [this] {
    if (deps_.etcd_errors) deps_.etcd_errors->Add(1);
  };

  auto read = deps_.store->GetClusterData(ctx);
  if (!read) {
    count_etcd_error();
    log_->Errorf("error retrieving cluster data: {}", read.error());
    return;
  }
  if (!read->data) {
    if (initial_cluster_spec_) {
      auto cd = cluster::NewClusterData(cluster::NewCluster(deps_.UIDFn(), *initial_cluster_spec_));
      log_->Info("writing initial cluster data");
      // Without a previous pair: fails if another writer created the data meanwhile.
      if (auto put = deps_.store->AtomicPutClusterData(ctx, cd, std::nullopt); !put) {
        count_etcd_error();
        log_->Errorf("error saving cluster data: {}", put.error());
      }
    } else {
      log_->Info("no cluster data available, waiting for it to appear");
    }
    return;
  }
  const cluster::ClusterData& cd = *read->data;
  if (cd.FormatVersion != cluster::CurrentCDFormatVersion) {
    log_->Errorw("unsupported clusterdata format version", "version", cd.FormatVersion);
    return;
  }
  if (!cd.Cluster || !cd.Cluster->Spec) return;
  if (auto st = cd.Cluster->Spec->Validate(); !st) {
    log_->Errorf("clusterdata validation failed: {}", st.error());
    return;
  }
  const auto spec = cd.Cluster->DefSpec();
  sleep_interval_ns_ = spec.SleepInterval->Nanoseconds();
  request_timeout_ns_ = spec.RequestTimeout->Nanoseconds();

  if (auto st = deps_.store->SetSentinelInfo(ctx, cluster::SentinelInfo{uid_}, SleepInterval() * 2); !st) {
    log_->Errorf("cannot update sentinel info: {}", st.error());
    return;
  }
  // Followers stop here. Only the leader acts on the keepers' and proxies' information, and a
  // follower reading it each cycle would double the group's store load for nothing.
  const auto [leader, count] = leaderInfo();
  if (!leader) {
    choosing_first_master_ = false;
    std::lock_guard lock(awaited_mu_);
    awaited_generations_.clear();
    return;
  }

  // Both in one request to the store.
  auto [keepers, proxies] = deps_.store->GetKeepersAndProxiesInfo(ctx);
  if (!keepers) {
    log_->Errorf("cannot get keepers info: {}", keepers.error());
    return;
  }
  if (!proxies) {
    log_->Errorf("failed to get proxies info: {}", proxies.error());
    return;
  }

  // Every leadership starts afresh: timers and histories of an earlier one describe a past
  // that another leader may have acted on since.
  const bool first_cycle = count != last_leadership_count_;
  if (first_cycle) {
    last_leadership_count_ = count;
    keeperErrorTimers.clear();
    dbErrorTimers.clear();
    dbNotIncreasingXLogPos.clear();
    dbConvergenceInfos.clear();
    keeperInfoHistories.clear();
    proxyInfoHistories.clear();
    refreshConvergenceInfos(cd);
    failover_timer_.Reset();
    // The counter's series shows from this node's first leadership on, at 0 until a change.
    if (master_changes_) master_changes_->Add(0, {{"rep_group", cfg_.Common.ClusterName}});
  }

  choosing_first_master_ = cd.Cluster->Status.Phase == cluster::ClusterPhaseInitializing &&
                           cd.Cluster->Status.Master.empty();
  auto [prepared, histories] = updateKeepersStatus(cd, *keepers, first_cycle);
  prepared = activeProxiesInfos(prepared, *proxies);

  // A database whose generation another writer raised is waited for from now on: recorded
  // before deciding, so that its convergence is timed from this cycle rather than not at all.
  refreshConvergenceInfos(prepared);
  auto next = updateCluster(prepared);
  if (!next) {
    log_->Errorf("failed to update cluster data: {}", next.error());
    return;
  }
  StampChangeTimes(cd, *next, deps_.WallNow());
  // Noted before the write: a keeper may act on it and report before this cycle ends.
  {
    std::lock_guard lock(awaited_mu_);
    awaited_generations_.clear();
    for (const auto& [uid, db] : next->DBs) {
      if (db.Status.CurrentGeneration != db.Generation) awaited_generations_.emplace(uid, db.Generation);
    }
    // A master that waits for the placeholder standby waits for a standby's report: the
    // position of the fenced master in an asynchronous group's switchover, or the healthy
    // standby that a synchronous group names next. Any standby's next report may be the one.
    auto master = next->DBs.find(next->Cluster->Status.Master);
    if (master != next->DBs.end() && WaitsForThePlaceholder(master->second)) {
      for (const auto& [uid, db] : next->DBs) awaited_generations_.emplace(uid, db.Generation);
    }
  }
  // Compare-and-set against the read this cycle started from: a write lost to another writer
  // is retried from fresh data in the next cycle.
  if (auto put = deps_.store->AtomicPutClusterData(ctx, *next, read->pair); !put) {
    count_etcd_error();
    log_->Errorf("error saving clusterdata: {}", put.error());
  } else {
    timeMasterChanges(prepared, *next);
  }
  keeperInfoHistories = std::move(histories);
  refreshConvergenceInfos(*next);
  next_check_ns_ = nextHealthChange(*next);
  // A group that has just left its initialisation gets its standbys in the next cycle: it runs
  // at once rather than an interval later.
  if (cd.Cluster->Status.Phase != next->Cluster->Status.Phase) next_check_ns_ = deps_.Now();
  handOverIfMasterIsLocal(ctx, *next);
}

void Sentinel::handOverIfMasterIsLocal(const Context& ctx, const cluster::ClusterData& cd) {
  if (!deps_.is_local_keeper || !deps_.election || !cd.Cluster) return;
  // Only a settled group: a handover restarts the new leader's timers, which is cheap while the
  // master is healthy and costly while anything is being decided.
  if (cd.Cluster->Status.Phase != cluster::ClusterPhaseNormal) return;
  // Nor while a database has still to apply what it was last given: right after a failover the
  // new master is healthy, but its promotion and the standbys' moves are under way.
  for (const auto& [uid, db] : cd.DBs) {
    if (db.Status.CurrentGeneration != db.Generation) return;
  }
  auto master = cd.DBs.find(cd.Cluster->Status.Master);
  if (master == cd.DBs.end() || !master->second.Spec || !master->second.Status.Healthy) return;
  // Nor while the master's commits wait for the placeholder standby: naming its synchronous
  // standbys takes a cycle with the standbys' reports, which a new leader's first cycle does
  // not count.
  if (WaitsForThePlaceholder(master->second)) return;
  if (!deps_.is_local_keeper(master->second.Spec->KeeperUID)) return;
  // Alone, this sentinel would only win its own campaign again.
  auto candidates = deps_.election->Candidates(ctx);
  if (!candidates) {
    log_->Warnf("cannot count the sentinels' candidates: {}", candidates.error());
    return;
  }
  if (candidates->campaigning < 2 || candidates->next.empty()) return;
  if (!canTakeOver(ctx, *candidates)) return;
  handover_.TrySend(0);
}

// The leadership goes only to a candidate that shows it can act. Its session must be renewed:
// right after a failover the failed node's key is often next in line, and would hold the
// leadership until its lease runs out. And its cycles must run: each one renews the sentinel's
// published information, so a candidate whose cycles are stuck (a hung store call, a stalled
// node) while its session lives on shows an information that has not been renewed for two
// intervals, or none.
bool Sentinel::canTakeOver(const Context& ctx, const store::Candidacy& candidates) {
  if (candidates.next_lapsing) {
    log_->Debugw("not handing the sentinels' leadership over while the next candidate's session lapses", "next",
                 candidates.next);
    return false;
  }
  auto left = deps_.store->SentinelInfoTimeToLive(ctx, candidates.next);
  if (!left) {
    log_->Warnf("cannot read the next candidate's sentinel information: {}", left.error());
    return false;
  }
  const Duration interval = SleepInterval() * 2;
  const int64_t granted = store::LeaseSeconds(interval);
  // The store counts in whole seconds: a lease renewed a moment ago may already show one less.
  const int64_t second = Duration::Seconds(1).Nanoseconds();
  const int64_t allowed = std::max<int64_t>(2, (interval.Nanoseconds() + second - 1) / second);
  if (!*left || granted - **left > allowed) {
    log_->Debugw("not handing the sentinels' leadership over: the next candidate has not run a cycle lately",
                 "next", candidates.next);
    return false;
  }
  return true;
}

void Sentinel::NoteKeeperInfo(const std::string& keeper_uid, const std::string& info_uid) {
  std::lock_guard lock(arrivals_mu_);
  auto& [seen_uid, at] = keeper_info_arrivals_[keeper_uid];
  // A repeated event for the same publication keeps the time it first arrived.
  if (seen_uid == info_uid) return;
  seen_uid = info_uid;
  at = deps_.Now();
}

std::optional<int64_t> Sentinel::watchedArrival(const std::string& keeper_uid, const std::string& info_uid) const {
  std::lock_guard lock(arrivals_mu_);
  auto a = keeper_info_arrivals_.find(keeper_uid);
  if (a == keeper_info_arrivals_.end() || a->second.first != info_uid) return std::nullopt;
  return a->second.second;
}

bool Sentinel::ReportsAwaitedGeneration(const cluster::KeeperInfo& info) const {
  if (!info.PostgresState) return false;
  std::lock_guard lock(awaited_mu_);
  auto it = awaited_generations_.find(info.PostgresState->UID);
  return it != awaited_generations_.end() && it->second == info.PostgresState->Generation;
}

int64_t Sentinel::staleSince(const std::string& keeper_uid, const KeeperInfoHistories& histories) const {
  const int64_t now = deps_.Now();
  auto h = histories.find(keeper_uid);
  // Nothing new seen in this leadership: what was read at its start was already old, so the
  // loss counts from there.
  if (h == histories.end() || !h->second.Seen) return std::min(leadership_start_, now);
  int64_t seen = h->second.Timer;
  if (auto arrived = watchedArrival(keeper_uid, h->second.KeeperInfo.InfoUID)) seen = std::min(seen, *arrived);
  // What this sentinel watched before it led is its own observation, but a watch can lag or
  // break unnoticed: no leader fails a keeper sooner than failInterval after it began to lead.
  return std::clamp(seen + SleepInterval().Nanoseconds(), leadership_start_, now);
}

int64_t Sentinel::nextHealthChange(const cluster::ClusterData& cd) const {
  if (!cd.Cluster) return 0;
  const int64_t fail = cd.Cluster->DefSpec().FailInterval->Nanoseconds();
  const int64_t now = deps_.Now();
  int64_t next = 0;
  auto consider = [&](int64_t since) {
    // The health rule allows exactly failInterval; the change shows just after it.
    const int64_t at = since + fail + 1;
    if (at > now && (next == 0 || at < next)) next = at;
  };
  for (const auto& [uid, since] : keeperErrorTimers) consider(since);
  for (const auto& [uid, since] : dbErrorTimers) consider(since);
  return next;
}

void Sentinel::refreshConvergenceInfos(const cluster::ClusterData& cd) {
  for (const auto& [uid, db] : cd.DBs) {
    if (db.Status.CurrentGeneration == db.Generation) {
      dbConvergenceInfos.erase(uid);
      continue;
    }
    auto it = dbConvergenceInfos.find(uid);
    if (it == dbConvergenceInfos.end() || it->second.Generation != db.Generation) {
      dbConvergenceInfos[uid] = DBConvergenceInfo{db.Generation, deps_.Now()};
    }
  }
}

// ---- keeper and database status ----

std::pair<cluster::ClusterData, KeeperInfoHistories> Sentinel::updateKeepersStatus(
    const cluster::ClusterData& in, const cluster::KeepersInfo& in_infos, bool first_cycle) {
  cluster::ClusterData cd = in.DeepCopy();
  KeeperInfoHistories histories = keeperInfoHistories;
  const std::string cluster_uid = cd.Cluster ? cd.Cluster->UID : std::string();

  // Information of another incarnation of the group is not ours to act on.
  cluster::KeepersInfo infos;
  for (const auto& [uid, info] : in_infos) {
    if (info.ClusterUID == cluster_uid) infos.emplace(uid, info.DeepCopy());
  }

  const int64_t now = deps_.Now();
  const int64_t sleep_ns = SleepInterval().Nanoseconds();
  // A new leader does not know how old what it reads is: every keeper must publish once more
  // before its information counts. A group still being created has no master to protect, and
  // a publication this sentinel watched arrive within the last interval is known to be fresh:
  // it counts at once, so that the initial master is chosen without waiting for the keepers'
  // next interval.
  if (first_cycle) {
    leadership_start_ = now;
    const bool creating = cd.Cluster && cd.Cluster->Status.Phase == cluster::ClusterPhaseInitializing;
    bool any_fresh = false;
    for (const auto& [uid, info] : infos) {
      const std::optional<int64_t> arrived = creating ? watchedArrival(uid, info.InfoUID) : std::nullopt;
      const bool fresh = arrived && now - *arrived <= sleep_ns;
      any_fresh |= fresh;
      histories[uid] = KeeperInfoHistory{info, fresh, fresh ? *arrived : 0};
    }
    if (!any_fresh) return {std::move(cd), std::move(histories)};
  }

  cluster::KeepersInfo active;
  for (const auto& [uid, info] : infos) {
    auto it = histories.find(uid);
    if (it != histories.end() && it->second.KeeperInfo.InfoUID == info.InfoUID) {
      // Nothing new published: stale once the keeper has missed a whole interval.
      if (!it->second.Seen || now - it->second.Timer > sleep_ns) continue;
    } else {
      histories[uid] = KeeperInfoHistory{info, true, now};
    }
    active.emplace(uid, info);
  }

  for (const auto& [uid, info] : active) {
    if (!cd.Keepers.contains(uid)) cd.Keepers.emplace(uid, cluster::NewKeeperFromKeeperInfo(info));
    auto& k = cd.Keepers.at(uid);
    k.Status.CanBeMaster = info.CanBeMaster;
    k.Status.CanBeSynchronousReplica = info.CanBeSynchronousReplica;
    k.Status.Stopping = info.Stopping;
  }

  for (auto& [uid, k] : cd.Keepers) {
    auto it = active.find(uid);
    if (it == active.end()) {
      SetKeeperError(uid, staleSince(uid, histories));
      continue;
    }
    const auto& info = it->second;
    CleanKeeperError(uid);
    // A published priority takes effect only with a restarted keeper process, so that an
    // operator's change made in the cluster data is not undone by an old keeper's report.
    if (info.Priority && k.Status.BootUUID != info.BootUUID) {
      if (!k.Spec) k.Spec.emplace();
      k.Spec->Priority = *info.Priority;
    }
    k.Status.BootUUID = info.BootUUID;
    k.Status.PostgresBinaryVersion = info.PostgresBinaryVersion;
  }

  const Time wall_now = deps_.WallNow();
  for (auto& [uid, k] : cd.Keepers) {
    bool healthy = isKeeperHealthy(cd, uid);
    if (k.Status.ForceFail) {
      k.Status.ForceFail = false;
      healthy = false;
    }
    if (k.Status.LastHealthyTime.IsZero() || healthy) k.Status.LastHealthyTime = wall_now;
    k.Status.Healthy = healthy;
  }

  for (auto& [db_uid, db] : cd.DBs) {
    const std::string keeper_uid = db.Spec ? db.Spec->KeeperUID : std::string();
    auto it = active.find(keeper_uid);
    if (it == active.end()) {
      log_->Warnw("no keeper info available", "db", db_uid, "keeper", keeper_uid);
      SetDBError(db_uid);
      continue;
    }
    const auto& state = it->second.PostgresState;
    if (!state) {
      log_->Warnw("no db state available", "db", db_uid, "keeper", keeper_uid);
      SetDBError(db_uid);
      continue;
    }
    if (state->UID != db_uid) {
      log_->Warnw("received db state for unexpected db uid", "receivedDB", state->UID, "db", db_uid, "keeper",
                  keeper_uid);
      SetDBError(db_uid);
      continue;
    }
    // Counted in regular cycles only: extra cycles would make a standby look stuck sooner.
    if (!prompt_cycle_) {
      if (db.Status.XLogPos == state->XLogPos) {
        SetDBNotIncreasingXLogPos(db_uid);
      } else {
        CleanDBNotIncreasingXLogPos(db_uid);
      }
    }
    db.Status.ListenAddress = state->ListenAddress;
    db.Status.Port = state->Port;
    db.Status.CurrentGeneration = state->Generation;
    if (!state->Healthy) {
      // The other fields keep what the instance last reported while it was healthy.
      SetDBError(db_uid);
      continue;
    }
    CleanDBError(db_uid);
    db.Status.SystemID = state->SystemID;
    db.Status.TimelineID = state->TimelineID;
    db.Status.XLogPos = state->XLogPos;
    db.Status.TimelinesHistory = state->TimelinesHistory;
    db.Status.PGParameters = state->PGParameters;
    db.Status.CurSynchronousStandbys = state->SynchronousStandbys.value_or(std::vector<std::string>{});
    db.Status.OlderWalFile = state->OlderWalFile;
  }

  for (auto& [db_uid, db] : cd.DBs) {
    bool healthy = isDBHealthy(cd, db_uid);
    // A database is no better than the keeper that runs it (an unknown keeper vouches for
    // nothing).
    auto k = db.Spec ? cd.Keepers.find(db.Spec->KeeperUID) : cd.Keepers.end();
    if (k == cd.Keepers.end() || !k->second.Status.Healthy) healthy = false;
    db.Status.Healthy = healthy;
  }
  return {std::move(cd), std::move(histories)};
}

// ---- proxies ----

cluster::ClusterData Sentinel::activeProxiesInfos(const cluster::ClusterData& in,
                                                  const cluster::ProxiesInfo& infos) {
  ProxyInfoHistories histories = proxyInfoHistories;
  std::erase_if(histories, [&](const auto& h) { return !infos.contains(h.first); });

  const int64_t now = deps_.Now();
  cluster::ProxiesInfo active;
  for (const auto& [uid, info] : infos) {
    auto it = histories.find(uid);
    if (it != histories.end() && it->second.ProxyInfo.InfoUID == info.InfoUID) {
      if (now - it->second.Timer > (info.ProxyTimeout * 2).Nanoseconds()) continue;
    } else {
      histories[uid] = ProxyInfoHistory{info, now};
    }
    active.emplace(uid, info);
  }
  proxyInfoHistories = std::move(histories);

  cluster::ClusterData cd = in.DeepCopy();
  if (!cd.Proxy && active.empty()) return cd;
  if (!cd.Proxy) cd.Proxy.emplace();
  cd.Proxy->Status.clear();
  for (const auto& [uid, info] : active) {
    cd.Proxy->Status[uid] = cluster::ProxyStatus{info.ListenAddress, info.Port, info.Generation};
  }
  return cd;
}

}  // namespace quillmar::ha::sentinel

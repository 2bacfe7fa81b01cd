// One reconciliation pass: bring the node's services in line with the two cluster documents.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cluster/cluster_store.h"
#include "core/files.h"
#include "quillmard/spec_monitor.h"
#include "quillmard/state.h"
#include "store/store.h"

namespace quillmar::daemon {

using entities::cluster::ClusterData;
using entities::cluster::KeeperInfo;
using entities::cluster::LadleData;
using entities::cluster::NodeLayout;

namespace {

// A service this node should run, in the form reconfigure matches against the running ones: by
// name first, then by cluster UUID, and for those that match both, by config.
struct specUnit {
  std::string name;
  std::map<std::string, std::string> props;  // exactly one entry: "ClusterUUID"
  ServiceConfig config;
  // False means a sentinel. The flag decides between StartKeeper and StartSentinel in reconfigure.
  bool isKeeper = false;
  // Filled in for a sentinel too, with the keeper it was derived from: its start takes the
  // replication group from here.
  KeeperInfo keeperInfo;
};

constexpr const char* kPasswordMask = "******";

// A readable multi-line dump of a JSON-described record.
template <typename T>
std::string Dump(const T& v) {
  // Encoding and parsing again gives a tree that can be printed with an indent of two. If the
  // parse fails the caller gets a placeholder, so logging cannot fail a pass.
  auto j = json::Parse(json::Encode(v));
  return j ? j->dump(2) : std::string("<unprintable>");
}

std::string DumpCommon(const ha::common::CommonConfig& c) {
  return fmt::format(
      "  ClusterName: {}\n  StoreBackend: {}\n  StoreEndpoints: {}\n  StorePrefix: {}\n  StoreRemoteLogs: "
      "{}\n"
      "  StoreCAFile: {}\n  StoreCertFile: {}\n  StoreKeyFile: {}\n  StoreTimeout: {}\n  LogLevel: {}\n",
      c.ClusterName, c.StoreBackend, c.StoreEndpoints, c.StorePrefix, c.StoreRemoteLogs, c.StoreCAFile,
      c.StoreCertFile, c.StoreKeyFile, c.StoreTimeout, c.LogLevel);
}

// The unit as the "(re)starting unit" line shows it. Passwords never appear: only a mask.
std::string DumpUnit(const specUnit& u) {
  std::string out = fmt::format("name: {}\nprops: ClusterUUID={}\nisKeeper: {}\nkeeper: {} of {}\nconfig:\n",
                                u.name, u.props.count("ClusterUUID") ? u.props.at("ClusterUUID") : "",
                                u.isKeeper, u.keeperInfo.UID(), u.keeperInfo.Id.RepGroup);
  // The alternative held by config picks the fields shown, not isKeeper. A sentinel adds only the
  // common part.
  if (const auto* k = std::get_if<ha::keeper::Config>(&u.config)) {
    // An empty password stays empty, so the log still tells "not set" from "set". Any other
    // password gives the same mask, whatever its length.
    auto mask = [](const std::string& p) { return p.empty() ? std::string() : std::string(kPasswordMask); };
    out += DumpCommon(k->Common);
    out += fmt::format(
        "  Name: {}\n  UID: {}\n  DataDir: {}\n  Priority: {}\n  PgListenAddress: {}\n  PgAdvertiseAddress: "
        "{}\n"
        "  PgPort: {}\n  PgBinPath: {}\n  PgReplAuthMethod: {}\n  PgReplUsername: {}\n  PgReplPassword: {}\n"
        "  PgReplSSLKey: {}\n  PgReplSSLCert: {}\n  PgSUAuthMethod: {}\n  PgSUUsername: {}\n  PgSUPassword: "
        "{}\n"
        "  PgSUSSLKey: {}\n  PgSUSSLCert: {}\n  PgSSLRootCert: {}\n  PgSSLMode: {}\n  TarvPort: {}\n"
        "  QuillmarClusterUUID: {}\n  MasterDemotionEnabled: {}\n  MasterDemotionTimeout: {}\n"
        "  CanBeMaster: {}\n  CanBeSynchronousReplica: {}",
        k->Name, k->UID, k->DataDir, k->Priority, k->PgListenAddress, k->PgAdvertiseAddress, k->PgPort,
        k->PgBinPath, k->PgReplAuthMethod, k->PgReplUsername, mask(k->PgReplPassword), k->PgReplSSLKey,
        k->PgReplSSLCert, k->PgSUAuthMethod, k->PgSUUsername, mask(k->PgSUPassword), k->PgSUSSLKey,
        k->PgSUSSLCert, k->PgSSLRootCert, k->PgSSLMode, k->TarvPort, k->QuillmarClusterUUID,
        k->MasterDemotionEnabled, k->MasterDemotionTimeout, k->CanBeMaster, k->CanBeSynchronousReplica);
  } else if (const auto* s = std::get_if<ha::sentinel::Config>(&u.config)) {
    out += DumpCommon(s->Common);
  }
  return out;
}

// Derives the wanted units from this node's layout: each keeper entry yields a keeper unit
// followed by a sentinel unit for its replication group, so one entry gives two units. Without a
// layout or a keeper list the result is empty, which reconfigure takes as "nothing should run
// here".
std::vector<specUnit> getSpecUnits(const Node& node, const LadleData& ladle, const NodeLayout* layout,
                                   const ClusterData* cluster) {
  std::vector<specUnit> units;
  if (layout == nullptr || !layout->Keepers) return units;
  const std::string& cluster_name = node.settings.common.ClusterName;
  const ClusterData empty_cluster;
  const ClusterData& doc = cluster != nullptr ? *cluster : empty_cluster;
  for (const KeeperInfo& k : *layout->Keepers) {
    specUnit keeper;
    keeper.name = KeeperServiceName(cluster_name, k.Id.RepGroup, k.Id.Uid);
    keeper.props = {{"ClusterUUID", ladle.ClusterUUID}};
    // This config is what IsConfigChanged later compares with the running service, so a value that
    // differs from pass to pass without a real change would restart the keeper each time.
    keeper.config = MakeKeeperConfig(node.manager.Node(), ladle, doc, k.Id.RepGroup, k.Id.Uid, k.Preferred,
                                     k.PgPort, k.TarvPort, keeper.name);
    keeper.isKeeper = true;
    keeper.keeperInfo = k;
    units.push_back(std::move(keeper));

    specUnit sentinel;
    sentinel.name = SentinelServiceName(cluster_name, k.Id.RepGroup);
    sentinel.props = {{"ClusterUUID", ladle.ClusterUUID}};
    sentinel.config = MakeSentinelConfig(node.manager.Node(), k.Id.RepGroup);
    sentinel.keeperInfo = k;
    units.push_back(std::move(sentinel));
  }
  return units;
}

// Hands the cluster UUID to the pinger through the shared state, under the pinger's lock. Without
// a ladle the previous UUID stays, and an unchanged UUID causes no wake-up.
void saveClusterUUID(bowlState& st, const LadleData* ladle) {
  if (ladle == nullptr) return;
  std::lock_guard lock(st.pingerLock);
  if (st.clusterUUID == ladle->ClusterUUID) return;
  st.clusterUUID = ladle->ClusterUUID;
  st.pingerWake.Notify();  // published now rather than at the next renewal
}

// Removes a disabled keeper's traces from the store; a sentinel has none to remove here. The
// remote-log deletes are best effort and their results are dropped. Only the delete of the
// keeper's own key decides the returned status.
Status maybeCleanupStore(const Context& ctx, cluster::ClusterStore& cs, const ServiceInfo& svc, Node& node) {
  if (!svc.IsKeeper) return Ok();
  std::vector<std::string> parts;
  // Splits the key at its slashes. The last part has no slash after it: find returns npos, and
  // substr then takes all that remains.
  for (size_t start = 0;;) {
    const size_t slash = svc.StoreKey.find('/', start);
    parts.push_back(svc.StoreKey.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  auto kv = cs.GetStore();
  // The log key is built from the fourth part from the end and the last one, so at least four
  // parts are needed. For "a/b/c/d/e" these are "b" and "e", and the logs key ends in
  // "remoteLogs/b/e". A shorter key skips this step, and its own key is still deleted.
  if (parts.size() > 3) {
    const std::string logs = store::KeyJoin({fmt::format("quillmar/{}/ha/remoteLogs", cs.GetClusterName()),
                                             parts[parts.size() - 4], parts.back()});
    // That keeper's key and what lies under it - not every key that merely starts with the same
    // text: keeper_1 must not take keeper_10 along.
    (void)kv->Delete(ctx, logs, false);
    (void)kv->Delete(ctx, logs + "/", true);
  }
  node.log->Debugf("purging keeper key {} from store", svc.StoreKey);
  return kv->Delete(ctx, svc.StoreKey, false);
}

// Takes a service off this node for good: stop it, wait for its end, delete its store key, then
// for a keeper delete the tablespaces and the data directory. Each step runs only if the one
// before succeeded, so a store failure leaves the files on disk. This destroys data; a mere
// restart must go through KillService alone, as reconfigure does.
Status disableUnit(const Context& ctx, cluster::ClusterStore& cs, const ServiceInfo& svc, Node& node,
                   metric::IntCounter& etcd_errors) {
  auto& log = *node.log;
  log.Infof("stop {} service", svc.Name);
  auto end = node.manager.KillService(svc.Name);
  if (!end) {
    log.Errorf("stop {} service error: {}", svc.Name, end.error());
    return Fail(end.error());
  }
  (*end)->Wait();
  // Comes after the wait, so that the key and the files are not removed under a service that is
  // still shutting down.
  if (auto st = maybeCleanupStore(ctx, cs, svc, node); !st) {
    etcd_errors.Add(1);
    return st;
  }
  if (!svc.IsKeeper) return Ok();

  namespace fs = std::filesystem;
  const std::string tblspc = fmt::format("{}/postgres/pg_tblspc", svc.DataDir);
  std::error_code ec;
  fs::directory_iterator it(tblspc, ec);
  // A missing directory only means there are no tablespaces to purge, and the data directory is
  // still removed below. Any other error stops here, because going on would lose the links to
  // tablespaces that were never read.
  if (ec == std::errc::no_such_file_or_directory) {
    log.Debugf("directory {} doesn't exist", tblspc);
  } else if (ec) {
    auto err = Errorf("failed to read instance tablespace directoriy {}: {}", tblspc, ec.message());
    log.Error(err.Message());
    return Fail(err);
  } else {
    // The link targets lie outside the link directory, and these links are what leads to them.
    // They must be followed before the data directory is deleted, or the tablespace files would
    // stay behind with nothing pointing to them.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const auto& entry = *it;
      const std::string fname = entry.path().filename().string();
      if (fname.starts_with(".") || !entry.is_symlink(ec)) continue;
      const fs::path target = fs::read_symlink(entry.path(), ec);
      if (ec) {
        auto err = Errorf("failed to read tablespace symlink {}: {}", entry.path().string(), ec.message());
        log.Error(err.Message());
        return Fail(err);
      }
      log.Infof("disabling keeper: purging tablespace directory {}", target.string());
      if (auto st = RemoveAll(target.string()); !st) {
        auto err = Wrapf(st.error(), "failed to delete tablespace directory {}", target.string());
        log.Error(err.Message());
        return Fail(err);
      }
    }
    // A failed increment turns the iterator into the end iterator, so the loop finishes as if all
    // entries had been seen. Only ec tells the two cases apart.
    if (ec) {
      auto err = Errorf("failed to read instance tablespace directoriy {}: {}", tblspc, ec.message());
      log.Error(err.Message());
      return Fail(err);
    }
  }
  log.Infof("disabling keeper: purging datadir {}", svc.DataDir);
  if (auto st = RemoveAll(svc.DataDir); !st) {
    auto err = Wrap("failed to delete keeper dir", st.error());
    log.Error(err.Message());
    return Fail(err);
  }
  return Ok();
}

// Brings the running services to the wanted units in three steps: disable what no longer belongs,
// start the spec monitor if the cluster asks for it, then start or restart units. The first
// failure ends the pass, and bowlReconfigure arms a retry. With no units, every running service
// but the spec monitor is disabled, keeper data included.
Status reconfigure(const Context& ctx, const LadleData* ladle, const ClusterData* cluster, bowlState& st,
                   Node& node, const std::vector<ServiceInfo>& running, const std::vector<specUnit>& units) {
  auto& log = *node.log;
  auto& manager = node.manager;
  st.metrics.reconfigureCounter->Add(1);

  std::set<std::string> kept;
  std::vector<ServiceInfo> to_disable;
  for (const auto& s : running) {
    auto u = std::find_if(units.begin(), units.end(), [&](const specUnit& x) { return x.name == s.Name; });
    // The name alone is not enough. If a keeper runs with UUID A and the unit of the same name has
    // UUID B, the old one is disabled with its data and, not being in kept, is started anew below.
    // The spec monitor has no unit, so it is exempted by name; otherwise each pass would disable
    // it.
    if (u != units.end() && u->props.at("ClusterUUID") == s.ClusterUUID) {
      kept.insert(s.Name);
    } else if (!manager.IsSpecMonitor(s.Name)) {
      to_disable.push_back(s);
    }
  }
  // Disabling is finished before anything starts, so a replaced service does not share its name or
  // directory with its successor.
  for (const auto& s : to_disable) {
    QM_TRY(disableUnit(ctx, *st.cs, s, node, *st.metrics.etcdErrorsCounter));
  }

  static const LadleData kNoLadle;
  if (cluster != nullptr && cluster->Spec.HaSpec.MinSyncMonitorEnabled) {
    auto updates = node.metrics.IntCounter("min_sync_standbys_updates");
    Status started =
        updates ? manager.StartSpecMonitor(ladle != nullptr ? *ladle : kNoLadle, st.cs, *cluster, *updates,
                                           MakeSpecMonitorRunner(st.cs, node.log, node.hostname))
                : Status(Fail(updates.error()));
    // Each pass asks for the start again, so "already started" is the normal answer once the
    // monitor runs.
    if (!started && !started.error().Is(ErrAlreadyStarted)) {
      log.Errorf("failed to start spec monitor: {}", started.error());
      return started;
    }
  }

  const ClusterData empty_cluster;
  // Units exist only when the ladle does.
  for (const auto& u : units) {
    log.Debugf("ensuring unit {} is running", u.name);
    // Only a kept unit needs the config check. One that is not in kept is either new or was
    // disabled above, and goes straight to the start.
    if (kept.contains(u.name)) {
      log.Debug("checking config equality");
      auto changed = manager.IsConfigChanged(u.name, u.config);
      if (!changed) {
        log.Errorf("get service {} error: {}", u.name, changed.error());
        return Fail(changed.error());
      }
      if (!*changed) {
        log.Debugw("unit is already ok", "unit", u.name);
        continue;
      }
      // Stops the unit without disabling it, so its data directory and store key survive the
      // restart. A failed kill is taken to mean that it is no longer running, and the start goes
      // ahead.
      if (auto end = manager.KillService(u.name); !end) {
        log.Infow("unit already stopped", "unit", u.name);
      } else {
        (*end)->Wait();
      }
    }
    log.Debugf("(re)starting unit {}", DumpUnit(u));
    const auto& k = u.keeperInfo;
    Status started = u.isKeeper ? manager.StartKeeper(*ladle, cluster != nullptr ? *cluster : empty_cluster,
                                                      k.Id.RepGroup, k.Id.Uid, k.Preferred, k.PgPort,
                                                      k.TarvPort, &node.metrics, st.metrics.etcdErrorsCounter,
                                                      st.metrics.demotionsCounter, st.cs->GetStore())
                                : manager.StartSentinel(*ladle, k.Id.RepGroup, &node.metrics,
                                                        st.metrics.etcdErrorsCounter, st.cs->GetStore());
    if (!started) {
      log.Errorf("failed to start {} unit: {}", u.name, started.error());
      return started;
    }
  }
  // Reached only when all units are in place; after a failure above, the pinger keeps the UUID it
  // had.
  saveClusterUUID(st, ladle);
  return Ok();
}

}  // namespace

// Checks the directory the ladle names and, if it passes, makes it the process-wide data
// directory. So this is more than a check: it changes settings. With no ladle or an empty DataDir
// it succeeds and leaves the setting as it was.
Status checkDataDirValidity(const LadleData* ladle) {
  if (ladle == nullptr || ladle->Spec.DataDir.empty()) return Ok();
  const std::string& dir = ladle->Spec.DataDir;
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) != 0) {
    if (errno == ENOENT) return Fail(Errorf("DataDir {} does not exist", dir));
    return Fail(Errorf("stat {}: {}", dir, std::strerror(errno)));
  }
  if (!S_ISDIR(sb.st_mode)) return Fail(Errorf("DataDir {} is not a directory", dir));
  // The nine permission bits must be exactly 0700: 0750 is refused, and so is 0600. Bits outside
  // the mask, such as setgid in 02700, are not looked at.
  if ((sb.st_mode & 0777) != 0700) {
    return Fail(Errorf("DataDir {} has inappropriate permissions. It must be 'rwx------' (0700).", dir));
  }
  settings::SetQuillmarDataDir(dir);
  return Ok();
}

// Reads both documents, works out the wanted units and applies them. Store errors, a missing
// cluster document and failed reconfigurations are logged, arm the retry and return Ok; only an
// invalid data directory is returned as an error.
Status bowlReconfigure(const Context& ctx, bowlState& st, Node& node) {
  auto& log = *node.log;
  const Duration retry = node.settings.timers.retryStoreConnInterval;
  auto docs = st.cs->GetLadleAndClusterData(ctx);
  // A failed read must not look like absent documents: an absent ladle yields no units, and
  // reconfigure would then disable the running services and purge keeper data.
  if (!docs) {
    log.Error(docs.error().Message());
    st.metrics.etcdErrorsCounter->Add(1);
    st.ArmRetry(retry);
    return Ok();
  }
  const auto& [ladle_opt, cluster_opt] = *docs;
  const LadleData* ladle = ladle_opt ? &*ladle_opt : nullptr;
  const ClusterData* cluster = cluster_opt ? &*cluster_opt : nullptr;
  if (ladle != nullptr && cluster == nullptr) {
    log.Error("ladledata exists, but clusterdata not");
    st.ArmRetry(retry);
    return Ok();
  }
  // Stays null when there is no ladle, no layout, no entry for this host or an empty entry. All
  // four give no units.
  const NodeLayout* layout = nullptr;
  if (ladle != nullptr && ladle->Layout) {
    if (auto it = ladle->Layout->find(node.hostname); it != ladle->Layout->end() && it->second) {
      layout = &*it->second;
    }
  }
  if (auto valid = checkDataDirValidity(ladle); !valid) {
    return Fail(Wrap("couldn't update local ladle data", valid.error()));
  }
  const auto running = node.manager.GetServices();
  const auto units = ladle != nullptr ? getSpecUnits(node, *ladle, layout, cluster) : std::vector<specUnit>{};
  // Nothing runs and nothing is wanted, so the pass ends here, but the retry stays armed to pick
  // up a configuration that appears later.
  if (running.empty() && units.empty()) {
    saveClusterUUID(st, ladle);
    log.Info("configuration not found");
    st.ArmRetry(retry);
    return Ok();
  }
  // The arguments are evaluated before the call, so without this test both documents would be
  // dumped on each pass even with debug logging off.
  if (log.Enabled(logger::Level::kDebug)) {
    log.Debugf("ld is {}, l {}", ladle != nullptr ? Dump(*ladle) : "null",
               layout != nullptr ? Dump(*layout) : "null");
  }
  log.Debug("reconfiguring");
  if (auto st2 = reconfigure(ctx, ladle, cluster, st, node, running, units); !st2) {
    st.ArmRetry(retry);
    return Ok();
  }
  st.DisarmRetry();
  return Ok();
}

// Stops the services one after another, waiting for each. Unlike disableUnit it leaves data and
// store keys alone, and a failed kill does not keep the rest from being stopped.
void bowlStopServices(const Context&, Node& node) {
  auto& log = *node.log;
  for (const auto& s : node.manager.GetServices()) {
    log.Debugf("stop service: {{Name:{} StoreKey:{} DataDir:{} ClusterUUID:{} IsKeeper:{}}}", s.Name,
               s.StoreKey, s.DataDir, s.ClusterUUID, s.IsKeeper);
    auto end = node.manager.KillService(s.Name);
    if (!end) {
      log.Errorf("stop service {} error: {}", s.Name, end.error());
      continue;
    }
    (*end)->Wait();
  }
}

// The order matters: the node's info is deleted first, then the services stop, and the store
// closes last, because keepers and sentinels were started with a handle from it. The lock is not
// held while services stop, which may take long. The background context keeps a cancelled caller
// from cutting this short.
void bowlShutdown(bowlState& st, Node& node) {
  {
    std::lock_guard lock(st.pingerLock);
    if (st.cs) (void)st.cs->DeleteQuillmardInfo(Context::Background(), node.hostname);
  }
  bowlStopServices(Context::Background(), node);
  std::lock_guard lock(st.pingerLock);
  if (st.cs) {
    (void)st.cs->Close();
    // Leaves the pointer null under the lock, so later holders of the lock can see that the store
    // is gone; a repeated call skips the store steps.
    st.cs.reset();
  }
}

}  // namespace quillmar::daemon

/*
 * Runs each service of the node on a thread of its own and keeps a table of those still running. A
 * start method builds the name and the configuration, has the factory make the service object and
 * passes a task body to Launch, which records the entry and starts the thread. KillService only
 * cancels; the thread removes its own entry once the body has returned, then sets the end event.
 * mu_ guards the table, the logger and the spec monitor names, tasks_mu_ the threads; where both
 * are held, mu_ is taken first. Keeper names are also parsed back, so building and parsing must
 * agree.
 */
#include "quillmard/manager.h"

#include <exception>
#include <thread>

#include "logger/stub.h"

namespace quillmar::daemon {

// Both errors are returned wrapped with the service name, which gives "<name>: already started".
// Callers tell them apart with Is(), not by the text.
const Error ErrAlreadyStarted = Error::New("already started");
const Error ErrServiceNotFound = Error::New("not found");

namespace {
constexpr const char* kKeeperPrefix = "quillmar-keeper";

// The keeper-name expression: the cluster name is escaped so that any name is matched literally.
std::regex KeeperNameExpression(const std::string& cluster) {
  // A cluster named a.b becomes a\.b in the pattern, so the dot cannot match the x of a cluster
  // named axb.
  std::string escaped;
  for (char c : cluster) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) escaped.push_back('\\');
    escaped.push_back(c);
  }
  // The first group is greedy and the second takes digits only, so the split falls at the last
  // dash: for cluster c0, quillmar-keeper@c0-rg-a-1.service yields rg-a and 1.
  return std::regex("^quillmar-keeper@" + escaped + "-(.*)-(\\d+).service$");
}
}  // namespace

std::string ServiceName(std::string_view kind, std::string_view cluster, std::string_view third) {
  return fmt::format("quillmar-{}@{}-{}.service", kind, cluster, third);
}
// GetServices recovers the group and uid from this name through KeeperNameExpression, so a change
// of the format has to be made in both places.
std::string KeeperServiceName(std::string_view cluster, std::string_view rep_group, int64_t uid) {
  return ServiceName("keeper", cluster, fmt::format("{}-{}", rep_group, uid));
}
std::string SentinelServiceName(std::string_view cluster, std::string_view rep_group) {
  return ServiceName("sentinel", cluster, rep_group);
}
// The name depends only on cluster and host, so a node can run one spec monitor at a time: a
// second start meets the first one's entry.
std::string SpecMonitorServiceName(std::string_view cluster, std::string_view host) {
  return ServiceName("spec_monitor", cluster, host);
}
std::string KeeperDataDir(std::string_view cluster, std::string_view rep_group, int64_t uid) {
  // The root gets a slash only if it is not empty and lacks one; an empty root therefore gives a
  // relative path, not one at the top of the file system.
  std::string root = settings::QuillmarDataDir();
  if (!root.empty() && root.back() != '/') root.push_back('/');
  return fmt::format("{}keeper-{}-{}-{}", root, cluster, rep_group, uid);
}

// The daemon's own cluster name goes into the store paths only. ClusterName stays unset, because
// the callers put the replication group there.
ha::common::CommonConfig MakeCommonConfigWithoutClusterName(const NodeContext& node) {
  ha::common::CommonConfig c;
  const auto& f = node.flags;
  c.StoreBackend = "etcdv3";
  c.StorePrefix = fmt::format("quillmar/{}/ha/cluster", f.ClusterName);
  c.StoreRemoteLogs = fmt::format("quillmar/{}/ha/remoteLogs", f.ClusterName);
  c.StoreEndpoints = f.ConnInfo.Endpoints;
  c.StoreCAFile = f.ConnInfo.CAFile;
  c.StoreCertFile = f.ConnInfo.CertFile;
  c.StoreKeyFile = f.ConnInfo.Key;
  c.StoreTimeout = f.StoreTimeout;
  return c;
}

// The result must depend on the arguments and settings alone: IsConfigChanged compares it with the
// stored one field by field, so a value that varied between calls would make a running keeper look
// changed.
ha::keeper::Config MakeKeeperConfig(const NodeContext& node, const entities::cluster::LadleData& ladle,
                                    const entities::cluster::ClusterData& cluster,
                                    const std::string& rep_group, int64_t uid, bool preferred,
                                    int64_t pg_port, int64_t tarv_port, const std::string& name) {
  const auto& spec = cluster.Spec;
  ha::keeper::Config c;
  c.Common = MakeCommonConfigWithoutClusterName(node);
  c.Common.ClusterName = rep_group;
  c.Common.LogLevel = node.log_level;
  c.Name = name;
  c.UID = fmt::format("keeper_{}", uid);
  c.DataDir = KeeperDataDir(node.flags.ClusterName, rep_group, uid);
  c.Priority = preferred ? 1 : 0;
  // The server listens on all IPv4 interfaces, while its peers are given the host name.
  c.PgListenAddress = "0.0.0.0";
  c.PgAdvertiseAddress = node.hostname;
  c.PgPort = std::to_string(pg_port);
  c.PgBinPath = settings::QuillmarBinPath;
  c.PgReplAuthMethod = spec.PgReplAuthMethod;
  c.PgReplUsername = spec.PgReplUsername;
  c.PgReplSSLKey = spec.PgReplSSLKey;
  c.PgReplSSLCert = spec.PgReplSSLCert;
  c.PgReplPassword = spec.PgReplPassword;
  c.PgSUAuthMethod = spec.PgSuAuthMethod;
  c.PgSUUsername = spec.PgSuUsername;
  c.PgSUSSLKey = spec.PgSuSSLKey;
  c.PgSUSSLCert = spec.PgSuSSLCert;
  c.PgSUPassword = spec.PgSuPassword;
  c.PgSSLRootCert = spec.PgSSLRootCert;
  c.PgSSLMode = spec.PgSSLMode;
  c.TarvPort = std::to_string(tarv_port);
  // As part of the configuration, a new cluster UUID is enough to make IsConfigChanged report a
  // difference.
  c.QuillmarClusterUUID = ladle.ClusterUUID;
  c.MasterDemotionEnabled = spec.HaSpec.MasterDemotionEnabled;
  // With demotion off the timeout keeps its default, so editing it in the document does not count
  // as a change. With demotion on, a missing or zero timeout becomes 30 s, and 5 s stays 5 s.
  if (c.MasterDemotionEnabled) {
    const auto& t = spec.HaSpec.MasterDemotionTimeout;
    c.MasterDemotionTimeout = t && !t->IsZero() ? *t : Duration::Seconds(30);
  }
  c.CanBeMaster = true;
  c.CanBeSynchronousReplica = true;
  return c;
}

ha::sentinel::Config MakeSentinelConfig(const NodeContext& node, const std::string& rep_group) {
  ha::sentinel::Config c;
  c.Common = MakeCommonConfigWithoutClusterName(node);
  c.Common.ClusterName = rep_group;
  return c;
}

// The expression is built from node_, not from the parameter, which has been moved from by then;
// this relies on node_ being declared before keeper_name_re_. The roles are held by reference and
// must outlive the manager.
Manager::Manager(NodeContext node, std::shared_ptr<ServiceFactory> factory, ha::common::KeeperRoles& roles)
    : node_(std::move(node)),
      factory_(std::move(factory)),
      roles_(roles),
      keeper_name_re_(KeeperNameExpression(node_.flags.ClusterName)),
      log_(std::make_shared<logger::Stub>("debug")),
      ctx_(Context::Background()) {
  // Each service context derives from this one, so a single cancel reaches them all.
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Manager::~Manager() {
  // Every service task is joined before the manager goes: no service object outlives it.
  cancel_();
  // Ending tasks still use the mutexes, the table and the stop queue, so they have to be joined
  // before the members are destroyed.
  WaitAll();
}

// Since null is ignored and the constructor installs a stub, log_ is never null and is used
// without a check. A service gets its logger when it starts, so a later call does not hand it the
// new one.
Manager& Manager::WithLogger(logger::LoggerPtr log) {
  if (log) {
    std::unique_lock lock(mu_);
    log_ = std::move(log);
  }
  return *this;
}

logger::LoggerPtr Manager::Log() const {
  std::shared_lock lock(mu_);
  return log_;
}

std::vector<ServiceInfo> Manager::GetServices() const {
  std::shared_lock lock(mu_);
  std::vector<ServiceInfo> out;
  out.reserve(services_.size());
  for (const auto& [name, svc] : services_) {
    ServiceInfo info;
    info.Name = name;
    info.ClusterUUID = svc.cluster_uuid;
    info.IsKeeper = name.starts_with(kKeeperPrefix);
    std::smatch m;
    // A keeper whose name does not match is still listed, with StoreKey and DataDir left empty.
    if (info.IsKeeper && std::regex_match(name, m, keeper_name_re_)) {
      const std::string rg = m[1].str();
      int64_t uid = 0;
      try {
        uid = std::stoll(m[2].str());
      } catch (const std::exception&) {
        uid = 0;  // digits that overflow: no such keeper can exist
      }
      info.StoreKey =
          fmt::format("quillmar/{}/ha/cluster/{}/keepers/info/keeper_{}", node_.flags.ClusterName, rg, uid);
      info.DataDir = KeeperDataDir(node_.flags.ClusterName, rg, uid);
    }
    out.push_back(std::move(info));
  }
  return out;
}

void Manager::Launch(std::string name, ServiceConfig config, std::string cluster_uuid, EndKind kind,
                     std::function<void(const Context&)> body) {
  // Called with the write lock held.
  auto [ctx, cancel] = WithCancel(ctx_);
  auto end = std::make_shared<Event>();
  // A body may end at once, but its task needs mu_ to erase the entry, and the caller holds mu_
  // until Launch returns. So the erase cannot come before this insertion.
  services_.emplace(name, Service{name, std::move(config), cancel, end, std::move(cluster_uuid)});
  ReapTasks();
  // Locked only after ReapTasks, which takes the same non-recursive mutex itself.
  std::lock_guard tasks_lock(tasks_mu_);
  const uint64_t task_id = next_task_++;
  tasks_.emplace(task_id,
                 std::thread([this, task_id, name, ctx = ctx, end, kind, body = std::move(body)]() mutable {
                   // An exception from an announced service counts as an end: it is logged, and
                   // the cleanup and the notice below still follow.
                   if (kind == EndKind::kAnnounce) {
                     try {
                       body(ctx);
                     } catch (const std::exception& e) {
                       auto log = Log();
                       log->StackTrace("error");
                       log->Errorf("service {} failed: {}", name, e.what());
                     } catch (...) {
                       auto log = Log();
                       log->StackTrace("error");
                       log->Errorf("service {} failed", name);
                     }
                   } else {
                     // A quiet body has no handler here, so an exception that leaves it ends the
                     // process through std::terminate.
                     body(ctx);
                   }
                   // The service's objects (a keeper and its instance manager) go here, on the task, before
                   // anyone learns that it ended.
                   body = nullptr;
                   {
                     std::unique_lock lock(mu_);
                     services_.erase(name);
                     // Never block under the lock: a full queue already holds enough reasons to reconcile,
                     // and every pending pass sees this service gone.
                     if (kind == EndKind::kAnnounce && !stop_.TrySend(name)) {
                       // Uses log_ directly, since Log() would lock mu_ again on the thread that
                       // already holds it.
                       log_->Debugf("stop queue full, dropping end notice of {}", name);
                     }
                     // Set last: whoever waits for the end may tear down what the notice above reaches.
                     end->Set();
                   }
                   // Comes after mu_ is released: a listed id promises that its thread needs mu_
                   // no more, so ReapTasks can join it even while its caller holds that lock.
                   std::lock_guard tasks_lock(tasks_mu_);
                   finished_.push_back(task_id);
                 }));
}

void Manager::ReapTasks() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(tasks_mu_);
    for (uint64_t id : finished_) {
      auto it = tasks_.find(id);
      // WaitAll may have taken the thread out before its task listed the id; that thread is joined
      // there.
      if (it == tasks_.end()) continue;
      done.push_back(std::move(it->second));
      tasks_.erase(it);
    }
    finished_.clear();
  }
  // A finished task has at most its last statements left: the join is immediate.
  for (auto& t : done) t.join();
}

// Cancels nothing itself, so it blocks for as long as a service keeps running. The caller must not
// hold mu_, which each ending task needs.
void Manager::WaitAll() {
  std::map<uint64_t, std::thread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // The threads are moved out so that the joins run without tasks_mu_, which the tasks lock as
    // their last step.
    tasks.swap(tasks_);
    finished_.clear();
  }
  for (auto& [id, t] : tasks) t.join();
}

Status Manager::StartKeeper(const entities::cluster::LadleData& ladle,
                            const entities::cluster::ClusterData& cluster, const std::string& rep_group,
                            int64_t uid, bool preferred, int64_t pg_port, int64_t tarv_port,
                            metric::MetricService* metrics, std::shared_ptr<metric::IntCounter> etcd_errors,
                            std::shared_ptr<metric::IntCounter> demotions, std::shared_ptr<store::Store> kv) {
  const std::string name = KeeperServiceName(node_.flags.ClusterName, rep_group, uid);
  // Held from the duplicate check through Launch, so two starts of one name cannot both pass. If
  // the factory fails, nothing has been recorded and the name stays free.
  std::unique_lock lock(mu_);
  if (services_.contains(name)) return Fail(Wrap(name, ErrAlreadyStarted));
  auto config = MakeKeeperConfig(node_, ladle, cluster, rep_group, uid, preferred, pg_port, tarv_port, name);
  // Copied before the factory receives config, so later comparisons use exactly what the documents
  // produced.
  const ha::keeper::Config copy = config;
  QM_ASSIGN_OR_RETURN(
      std::shared_ptr<KeeperService> keeper,
      factory_->NewKeeper(config, KeeperDeps{log_->With("keeper", name), metrics, std::move(etcd_errors),
                                             std::move(demotions), std::move(kv)}));
  // The body shares ownership of the keeper, which lives until the task drops the body.
  Launch(name, copy, ladle.ClusterUUID, EndKind::kAnnounce,
         [keeper, &roles = roles_](const Context& ctx) { keeper->Start(ctx, roles); });
  return Ok();
}

Status Manager::StartSentinel(const entities::cluster::LadleData& ladle, const std::string& rep_group,
                              metric::MetricService* metrics, std::shared_ptr<metric::IntCounter> etcd_errors,
                              std::shared_ptr<store::Store> kv) {
  const std::string name = SentinelServiceName(node_.flags.ClusterName, rep_group);
  std::unique_lock lock(mu_);
  if (services_.contains(name)) return Fail(Wrap(name, ErrAlreadyStarted));
  auto config = MakeSentinelConfig(node_, rep_group);
  QM_ASSIGN_OR_RETURN(std::shared_ptr<SentinelService> sentinel,
                      factory_->NewSentinel(config, SentinelDeps{log_->With("sentinel", name), metrics,
                                                                 std::move(etcd_errors), std::move(kv)}));
  Launch(name, config, ladle.ClusterUUID, EndKind::kQuiet,
         [sentinel](const Context& ctx) { sentinel->Start(ctx); });
  return Ok();
}

Status Manager::StartSpecMonitor(const entities::cluster::LadleData& ladle,
                                 std::shared_ptr<cluster::ClusterStore> cs,
                                 const entities::cluster::ClusterData& cluster,
                                 std::shared_ptr<metric::IntCounter> updates, const SpecMonitorRunner& run) {
  const std::string name = SpecMonitorServiceName(node_.flags.ClusterName, node_.hostname);
  std::unique_lock lock(mu_);
  if (services_.contains(name)) return Fail(Wrap(name, ErrAlreadyStarted));
  // Names are not removed when the monitor ends, so IsSpecMonitor keeps answering true for them.
  spec_monitors_.insert(name);
  // Only an absent timeout becomes 30 s; a zero that is present is passed on.
  const auto& t = cluster.Spec.HaSpec.MinSyncMonitorUnhealthyTimeout;
  QM_ASSIGN_OR_RETURN(std::shared_ptr<SpecUpdater> updater,
                      factory_->NewSpecUpdater(SpecUpdaterDeps{
                          log_, std::move(cs), t ? *t : Duration::Seconds(30), std::move(updates)}));
  // The whole cluster document is stored as the configuration, so a difference in any part of it
  // counts as a change.
  Launch(name, cluster, ladle.ClusterUUID, EndKind::kAnnounce,
         [run, updater](const Context& ctx) { run(ctx, updater); });
  return Ok();
}

bool Manager::IsSpecMonitor(const std::string& name) const {
  std::shared_lock lock(mu_);
  return spec_monitors_.contains(name);
}

// The entry stays until the task has ended, so a start under the same name fails with
// ErrAlreadyStarted before that. To restart a service, wait for the returned event first.
Result<std::shared_ptr<const Event>> Manager::KillService(const std::string& name) {
  std::shared_lock lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return Fail(Wrap(name, ErrServiceNotFound));
  it->second.stop();
  if (std::holds_alternative<ha::keeper::Config>(it->second.config)) roles_.Delete(name);
  // Shared ownership keeps the event valid after the task has erased the entry.
  return std::shared_ptr<const Event>(it->second.end);
}

// A configuration of another kind counts as changed, while an unknown name is an error, not a
// change.
Result<bool> Manager::IsConfigChanged(const std::string& name, const ServiceConfig& config) {
  std::shared_lock lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return Fail(Wrap(name, ErrServiceNotFound));
  if (it->second.config == config) return false;
  log_->Infow("config changed", "service", name);
  return true;
}

}  // namespace quillmar::daemon

// The keeper on a steady replication group, against a local etcd and real PostgreSQL 15: a
// master and a streaming standby, set up from cluster data as a sentinel writes it, with the
// database extension loaded and installed as in a Quillmar cluster.
//
//   pass  One state-machine pass (Keeper::postgresKeeperSM) of the steady master and of the
//         steady standby, driven directly so that nothing else runs meanwhile: time per pass
//         (min/median), SQL statements and connections per pass, programs started per pass,
//         each with what they were. Measured with automaticPgRestart off (the group default)
//         and on (the cluster document's default).
//   idle  Both keepers running as the daemon runs them (Keeper::Start: passes, state
//         collection, publication): after a warm-up, the resident memory of this process and
//         its CPU time per minute, with the programs, statements and connections per minute.
//
// Statements are counted by a counting decorator of the PostgreSQL connector handed to the
// keepers and their instances. Programs are counted through a program directory of symbolic
// links to keeper_bench_wrapper, which logs each start and becomes the real program from
// /usr/lib/postgresql/15/bin: pass times include that detour (its cost per program is printed).
// Runs PostgreSQL, so not as root (bench/ha/run-keeper switches user). Figures go to the
// standard output; the keepers' log lines and the servers' output to the standard error.
//
// Usage: keeper_bench pass [--passes N]
//        keeper_bench idle [--seconds S] [--warmup S] [--sleep-interval D]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "ha/keeper/keeper.h"
#include "ha/keeper/pgconfig.h"
#include "ha/postgresql/manager.h"
#include "ha/storage/state/state.h"
#include "logger/structured.h"
#include "logger/stub.h"
#include "pg/client.h"
#include "pg/extension.h"
#include "store/store_test_util.h"
#include "support/etcd_fixture.h"
#include "support/ports.h"

namespace qm = quillmar;
namespace cluster = quillmar::ha::cluster;
namespace keeper = quillmar::ha::keeper;
namespace pgm = quillmar::ha::postgresql;
using Clock = std::chrono::steady_clock;

namespace {

// Sets up a two-node replication group from cluster data written by hand and measures its keepers
// once the group is steady. Group owns the store, the log, the connectors and the nodes, and gives
// the keepers a connector, a logger and a program directory that record their use. BenchPass calls
// the state machine itself on the main thread, while BenchIdle lets each keeper run on a thread of
// its own. Both read the counters, let the keepers work, read them again and print the difference.
// The cluster data has to be in the store before the keepers do their first pass.
constexpr const char* kRealBin = "/usr/lib/postgresql/15/bin";

// The figures go to the standard output the benchmark was started with; everything else
// (the keepers' log, the servers' output) to the standard error.
FILE* report = stdout;

// Throws instead of exiting, so that the stack unwinds: the nodes stop and join their keeper
// threads, and main can still delete the directory and return 1.
[[noreturn]] void Die(const std::string& what) { throw std::runtime_error(what); }
void Check(const qm::Status& st, const std::string& what) {
  if (!st) Die(what + ": " + st.error().Message());
}

// Works on its own copy, so the caller's list keeps its order. An even count gives the mean of the
// two middle values, an empty list 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Waits until cond holds, polling; dies with what after timeout.
template <typename F>
void WaitUntil(F cond, std::chrono::seconds timeout, const std::string& what) {
  // The condition is tested before the deadline on each turn, so it is tried at least once, and a
  // success that comes late still counts.
  const auto end = Clock::now() + timeout;
  while (!cond()) {
    if (Clock::now() > end) Die("timed out waiting: " + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// ---- statements: a counting decorator of the client layer ----

// A statement's text as shown in a breakdown: blanks collapsed, cut to a readable length.
std::string Shown(std::string_view sql) {
  std::string out;
  for (char c : sql) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    // Drops a blank at the start or after another blank, so "SELECT\n  1" becomes "SELECT 1" and
    // differently laid out copies of a statement share one entry.
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // A longer text is cut to 87 characters plus three dots, 90 in all. Long statements that differ
  // only after the cut are therefore counted under one text.
  return out.size() > 90 ? out.substr(0, 87) + "..." : out;
}

// The counts in texts add up to statements, because each statement raises both.
struct SqlCounts {
  int64_t statements = 0;
  int64_t connections = 0;
  std::map<std::string, int64_t> texts;
};

// Shared by the connections of both keepers, which run on separate threads in idle mode, hence the
// lock. Snapshot copies all the figures under one lock, so they belong to the same moment; callers
// subtract two snapshots and never reset the counter.
class SqlCounter {
 public:
  void Connection() {
    std::lock_guard lock(mu_);
    ++c_.connections;
  }
  void Statement(std::string_view sql) {
    std::lock_guard lock(mu_);
    ++c_.statements;
    ++c_.texts[Shown(sql)];
  }
  SqlCounts Snapshot() {
    std::lock_guard lock(mu_);
    return c_;
  }

 private:
  std::mutex mu_;
  SqlCounts c_;
};

// Counts every statement sent through a DML it stands in front of.
class CountingDML : public virtual qm::pg::DML {
 public:
  explicit CountingDML(SqlCounter& counter) : counter_(counter) {}
  qm::Status CopyFrom(const qm::Context& ctx, std::istream& in, std::string_view statement) override {
    // Counted before it is forwarded, here and in the methods below, so a statement that fails is
    // counted as well.
    counter_.Statement(statement);
    return Target().CopyFrom(ctx, in, statement);
  }
  qm::Status CopyTo(const qm::Context& ctx, std::ostream& out, std::string_view statement) override {
    counter_.Statement(statement);
    return Target().CopyTo(ctx, out, statement);
  }
  qm::Status ExecParams(const qm::Context& ctx, std::string_view statement,
                        const qm::pg::Params& args) override {
    counter_.Statement(statement);
    return Target().ExecParams(ctx, statement, args);
  }
  qm::Result<qm::pg::RowsPtr> QueryParams(const qm::Context& ctx, std::string_view statement,
                                          const qm::pg::Params& args) override {
    counter_.Statement(statement);
    return Target().QueryParams(ctx, statement, args);
  }
  qm::pg::RowPtr QueryRowParams(const qm::Context& ctx, std::string_view statement,
                                const qm::pg::Params& args) override {
    counter_.Statement(statement);
    return Target().QueryRowParams(ctx, statement, args);
  }

 protected:
  // Where the counted statement goes: the inner connection for CountingConnect, the transaction's
  // own DML for CountingFnDML.
  virtual qm::pg::DML& Target() = 0;
  SqlCounter& counter_;
};

// The DML a transaction function is handed.
class CountingFnDML final : public CountingDML {
 public:
  CountingFnDML(SqlCounter& counter, qm::pg::DML& target) : CountingDML(counter), target_(target) {}

 private:
  qm::pg::DML& Target() override { return target_; }
  // Borrowed from the inner BeginFunc, so the wrapper is valid only while the transaction function
  // runs.
  qm::pg::DML& target_;
};

// Stands for a connection and for the transaction opened on it. Begin returns this same object as
// the Tx, so statements in the transaction still pass through the counter. CountingDML takes DML
// as a virtual base, which lets its counting overrides serve for the Connect interface too.
class CountingConnect final : public CountingDML, public qm::pg::Connect, public qm::pg::Tx {
 public:
  CountingConnect(SqlCounter& counter, qm::pg::ConnectPtr inner)
      : CountingDML(counter), inner_(std::move(inner)) {}

  qm::Result<qm::pg::Tx*> Begin(const qm::Context& ctx) override {
    counter_.Statement("BEGIN");
    // Keeps the inner transaction for Commit, Rollback and PrepareTransaction; on failure the
    // error is returned and tx_ is not handed out.
    QM_ASSIGN_OR_RETURN(tx_, inner_->Begin(ctx));
    return static_cast<qm::pg::Tx*>(this);
  }
  qm::Status BeginFunc(const qm::Context& ctx, const qm::pg::TxFunc& fn) override {
    // The inner connection issues these two itself, out of this class's sight, so they are entered
    // by hand. The statements of fn are counted through the CountingFnDML it receives in place of
    // the real DML.
    counter_.Statement("BEGIN");
    counter_.Statement("COMMIT");
    return inner_->BeginFunc(ctx, [&](const qm::Context& c, qm::pg::DML& d) {
      CountingFnDML counted(counter_, d);
      return fn(c, counted);
    });
  }
  qm::Status Commit(const qm::Context& ctx) override {
    counter_.Statement("COMMIT");
    if (!tx_) return qm::Fail(qm::pg::ErrNoTransaction);
    return tx_->Commit(ctx);
  }
  qm::Status Rollback(const qm::Context& ctx) override {
    // With no transaction ever begun there is nothing to undo: this succeeds and counts nothing,
    // unlike Commit, which returns an error.
    if (!tx_) return qm::Ok();
    counter_.Statement("ROLLBACK");
    return tx_->Rollback(ctx);
  }
  qm::Status PrepareTransaction(const qm::Context& ctx, std::string_view gid) override {
    counter_.Statement("PREPARE TRANSACTION");
    if (!tx_) return qm::Fail(qm::pg::ErrNoTransaction);
    return tx_->PrepareTransaction(ctx, gid);
  }
  qm::Status Close(const qm::Context& ctx) override { return inner_->Close(ctx); }
  qm::pg::Config Config() const override { return inner_->Config(); }
  bool IsClosed() const override { return inner_->IsClosed(); }
  void Release() override { inner_->Release(); }
  qm::Result<std::string> EncryptPassword(std::string_view password, std::string_view user,
                                          std::string_view algorithm) override {
    return inner_->EncryptPassword(password, user, algorithm);
  }
  bool Reusable() override { return inner_->Reusable(); }

 private:
  qm::pg::DML& Target() override { return *inner_; }
  qm::pg::ConnectPtr inner_;
  // Not owned, and null until a Begin has succeeded.
  qm::pg::Tx* tx_ = nullptr;
};

// Puts a CountingConnect around each connection it opens, which is how the counter gets to see the
// statements. The connections share one SqlCounter, which has to outlive them.
class CountingConnector final : public qm::pg::Connector {
 public:
  CountingConnector(SqlCounter& counter, qm::pg::ConnectorPtr inner)
      : counter_(counter), inner_(std::move(inner)) {}
  qm::Result<qm::pg::ConnectPtr> Connect(const qm::Context& ctx, const std::string& connstr) override {
    QM_ASSIGN_OR_RETURN(qm::pg::ConnectPtr c, inner_->Connect(ctx, connstr));
    // Reached only when the connection was made, so failed attempts, common while a server starts,
    // are not counted.
    counter_.Connection();
    return qm::pg::ConnectPtr(std::make_unique<CountingConnect>(counter_, std::move(c)));
  }
  qm::pg::ConnectorPtr NoLogger() override {
    // Wrapped again around the same counter; otherwise statements sent through the quiet connector
    // would be missing from the figures.
    return std::make_shared<CountingConnector>(counter_, inner_->NoLogger());
  }

 private:
  SqlCounter& counter_;
  qm::pg::ConnectorPtr inner_;
};

// ---- the log: written as the daemon writes it, errors counted ----

class CountingLogger final : public qm::logger::Logger {
 public:
  CountingLogger(qm::logger::LoggerPtr inner, std::shared_ptr<std::atomic<int64_t>> errors)
      : inner_(std::move(inner)), errors_(std::move(errors)) {}
  bool Enabled(qm::logger::Level level) const override {
    // Claims errors as enabled even when the inner logger would drop them, because a caller that
    // asks first would otherwise never reach Write, and the error would go uncounted.
    return level >= qm::logger::Level::kError || inner_->Enabled(level);
  }
  void Write(qm::logger::Level level, std::string_view message, const qm::logger::Fields& fields,
             const std::source_location& loc) override {
    if (level >= qm::logger::Level::kError) ++*errors_;
    // Asked again because an error may have come this far only to be counted.
    if (inner_->Enabled(level)) inner_->Write(level, message, fields, loc);
  }
  [[noreturn]] void WriteFatal(std::string_view message, const qm::logger::Fields& fields,
                               const std::source_location& loc) override {
    inner_->WriteFatal(message, fields, loc);
    std::abort();  // not reached: the inner logger ends the process
  }
  std::string GetLevel() const override { return inner_->GetLevel(); }
  void SetLevel(std::string_view name) override { inner_->SetLevel(name); }
  qm::logger::LoggerPtr WithFields(qm::logger::Fields fields) override {
    // Passes the same counter on, so errors from loggers with extra fields go into one total.
    return std::make_shared<CountingLogger>(inner_->WithFields(std::move(fields)), errors_);
  }
  void StackTrace(std::string_view level, std::source_location loc) override {
    inner_->StackTrace(level, loc);
  }
  int64_t Errors() const { return *errors_; }

 private:
  qm::logger::LoggerPtr inner_;
  // Atomic because both keeper threads may log at once, and shared among the loggers made by
  // WithFields.
  std::shared_ptr<std::atomic<int64_t>> errors_;
};

// ---- programs: the wrapper directory and its log ----

class ProgramLog {
 public:
  explicit ProgramLog(std::string path) : path_(std::move(path)) {}
  // Lines appended since the offset, which moves past them.
  std::vector<std::string> Since(std::streamoff& offset) const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    // Without a log file the offset stays as it was and the result is empty.
    if (!in) return lines;
    in.seekg(offset);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    // Reading to the end leaves the stream in a failed state, in which tellg would return -1, so
    // the state is cleared first.
    in.clear();
    in.seekg(0, std::ios::end);
    offset = in.tellg();
    return lines;
  }
  // Reads the log from its beginning just to learn where it ends, and gives 0 when there is no
  // log. Later calls of Since with this offset return only newer starts.
  std::streamoff End() const {
    std::streamoff o = 0;
    (void)Since(o);
    return o;
  }

 private:
  std::string path_;
};

// What a logged program start is, for a breakdown: the program and its first word, with the
// server's own start named as such.
std::string ProgramKind(const std::string& line) {
  std::vector<std::string> words;
  size_t start = 0;
  // Takes at most the first two words: "pg_ctl start -w" is shown as "pg_ctl start" and "postgres
  // -D /x" as the server start.
  while (start < line.size() && words.size() < 2) {
    const size_t blank = line.find(' ', start);
    words.push_back(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    start = blank == std::string::npos ? line.size() : blank + 1;
  }
  // A second word that is a path is left out, so that starts of one program with different paths
  // share an entry. An empty line gives "?".
  if (words.size() < 2 || words[1].starts_with('/')) return words.empty() ? "?" : words[0];
  if (words[0] == "postgres" && words[1] == "-D") return "postgres (server start)";
  return words[0] + " " + words[1];
}

// Lists each entry with its count divided by per, which is passes or minutes: 100 starts in 50
// passes print as 2.00. Each entry begins with its own line break, so the result can follow
// directly after a total.
std::string Breakdown(const std::map<std::string, int64_t>& counts, double per) {
  std::string out;
  for (const auto& [what, n] : counts) {
    char num[32];
    std::snprintf(num, sizeof num, "%.2f", static_cast<double>(n) / per);
    out += "\n      " + std::string(num) + "  " + what;
  }
  return out.empty() ? " (none)" : out;
}

// The machine's 1-minute load average: pass times mean little on a machine that is busy with
// other work, so it is printed beside them.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "unknown" : one;
}

// The wrapper is looked for beside this executable, and the link in /proc finds that place
// whatever the working directory is.
std::string SelfDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) Die("cannot read /proc/self/exe: " + ec.message());
  return exe.parent_path().string();
}

// ---- the group ----

struct Node {
  keeper::Config cfg;
  int port = 0;
  std::unique_ptr<keeper::Keeper> keeper;
  std::thread thread;
  qm::Context::CancelFunc cancel;
  // The cancel has to come before the join, or the join would wait for a keeper that nobody told
  // to stop. The thread is then gone before the keeper it uses is destroyed. In pass mode neither
  // was set, and nothing happens here.
  ~Node() {
    if (cancel) cancel();
    if (thread.joinable()) thread.join();
  }
};

class Group {
 public:
  explicit Group(const std::string& dir)
      : dir_(dir),
        bin_(dir + "/bin"),
        programs_(bin_ + "/programs.log"),
        errors_(std::make_shared<std::atomic<int64_t>>(0)) {
    auto structured = qm::logger::Structured::NewWithLevel(true, "info");
    log_ = std::make_shared<CountingLogger>(structured, errors_);
    // A connector without a counter, used for the benchmark's own queries so that they do not show
    // up in the figures.
    plain_ = qm::pg::NewConnector(std::make_shared<qm::logger::Stub>("error"));
    connector_ = std::make_shared<CountingConnector>(sql_, qm::pg::NewConnector(log_));
    // Each keeper takes bin_ as its program directory, so the links are made before any keeper
    // exists.
    MakeProgramDir();
    kv_ = qm::store::OpenFast(qm::testing::SharedEtcd().Endpoints(), "cluster0", qm::Duration::Seconds(5), 2);
    if (!kv_) Die("cannot open the store");
    // The same prefix goes into each keeper's configuration in Add, so the keepers and store_ work
    // under one place in etcd.
    prefix_ = qm::store::KeyJoin({qm::store::UniquePrefix("keeper-bench"), "quillmar/cl/ha/cluster"});
    store_ = qm::ha::store::NewKVBackedStore(qm::store::KeyJoin({prefix_, "rg1"}), kv_, log_);
  }

  // Every server program as a link to the wrapper.
  void MakeProgramDir() {
    const std::string wrapper = SelfDir() + "/keeper_bench_wrapper";
    // Checked here because a link can be made to a missing target; the mistake would otherwise
    // surface only when a keeper starts its first program.
    if (::access(wrapper.c_str(), X_OK) != 0) Die("no " + wrapper + " (build the keeper_bench target)");
    std::filesystem::create_directories(bin_);
    for (const auto& e : std::filesystem::directory_iterator(kRealBin)) {
      // The link keeps the real program's name, so the wrapper can be called under the name of
      // each program it stands for.
      std::filesystem::create_symlink(wrapper, bin_ + "/" + e.path().filename().string());
    }
  }

  // Configures a keeper and builds it without starting it. The returned reference stays valid when
  // more nodes are added, because the vector holds pointers and only those move; the callers keep
  // the first node while they add the second.
  Node& Add(const std::string& uid, int port) {
    auto n = std::make_unique<Node>();
    n->port = port;
    keeper::Config& c = n->cfg;
    c.Common.ClusterName = "rg1";
    c.Common.StoreBackend = "etcdv3";
    c.Common.StorePrefix = prefix_;
    c.Common.StoreRemoteLogs = prefix_ + "-remoteLogs";
    c.Name = uid;
    c.UID = uid;
    c.DataDir = dir_ + "/" + uid;
    c.PgListenAddress = "127.0.0.1";
    c.PgPort = std::to_string(port);
    c.PgBinPath = bin_;
    c.PgReplAuthMethod = "md5";
    c.PgReplUsername = "repl";
    c.PgReplPassword = "repl pass";
    c.PgSUAuthMethod = "md5";
    c.PgSUUsername = "admin";
    c.PgSUPassword = "admin pass";
    c.CanBeMaster = true;
    c.CanBeSynchronousReplica = true;
    auto storage = qm::ha::storage::state::New(c.DataDir, log_);
    if (!storage) Die("state storage: " + storage.error().Message());
    keeper::KeeperDeps deps{
        .log = log_,
        .store = store_,
        .connector = connector_,
        .state_storage = std::shared_ptr<keeper::StateStorage>(std::move(*storage)),
        .make_instance = [this](const pgm::ManagerConfig& mc,
                                qm::logger::LoggerPtr log) -> std::unique_ptr<pgm::Instance> {
          // Used when the keeper makes its own instance. It passes the counting connector, so the
          // instance's statements are counted along with the keeper's. The function holds a
          // pointer to this Group, which therefore has to outlive the keeper.
          return std::make_unique<pgm::Manager>(mc, std::move(log), connector_);
        },
        .hostname = [] { return std::string("localhost"); }};
    auto k = keeper::Keeper::New(c, std::move(deps));
    if (!k) Die("keeper: " + k.error().Message());
    n->keeper = std::move(*k);
    nodes_.push_back(std::move(n));
    return *nodes_.back();
  }

  // The instance handle Keeper::Start would make, for passes driven without Start.
  void GiveInstance(Node& n) {
    pgm::ManagerConfig mc{.PgBinPath = n.cfg.PgBinPath,
                          .DataDir = n.cfg.DataDir,
                          .LocalConnParams = keeper::getLocalConnParams(n.cfg, "localhost"),
                          .ReplConnParams = keeper::getLocalReplConnParams(n.cfg, "localhost"),
                          .SUAuthMethod = n.cfg.PgSUAuthMethod,
                          .SUUsername = n.cfg.PgSUUsername,
                          .SUPassword = n.cfg.PgSUPassword,
                          .SSLMode = n.cfg.PgSSLMode,
                          .ReplAuthMethod = n.cfg.PgReplAuthMethod,
                          .ReplUsername = n.cfg.PgReplUsername,
                          .ReplPassword = n.cfg.PgReplPassword};
    // The counting connector again, so that directly driven passes are counted in the same way as
    // those of a started keeper.
    n.keeper->UseInstance(std::make_unique<pgm::Manager>(mc, log_, connector_));
  }

  void Run(Node& n) {
    auto [ctx, cancel] = qm::WithCancel(qm::Context::Background());
    // Stored before the thread starts, so the destructor of Node can stop it from then on.
    n.cancel = cancel;
    // The context is copied into the thread, which goes on after this function returns, while the
    // node is captured by reference and stays at a fixed address.
    n.thread = std::thread([this, &n, ctx = ctx] { n.keeper->Start(ctx, roles_); });
  }

  // What a sentinel writes for the group: db1 the master on the first node, db2 its streaming
  // standby on the second, both with the extension's libraries preloaded.
  void PutClusterData(Node& m, Node& s, bool automatic_restart, std::optional<qm::Duration> sleep) {
    cluster::ClusterSpec spec;
    spec.InitMode = cluster::ClusterInitModeNew;
    // An empty value leaves the interval unset in the spec.
    spec.SleepInterval = sleep;
    spec.AutomaticPgRestart = automatic_restart;
    auto cd = cluster::NewClusterData(cluster::NewCluster("c1", spec));
    cd.Cluster->Status.Phase = cluster::ClusterPhaseNormal;
    cd.Cluster->Status.Master = "db1";
    for (Node* n : {&m, &s}) {
      cluster::Keeper k{.UID = n->cfg.UID, .Generation = 1};
      k.Spec = cluster::KeeperSpec{.Priority = 0};
      // Taken from the keeper itself, so the document agrees with the running keeper about its
      // boot.
      k.Status.BootUUID = n->keeper->BootUUID();
      cd.Keepers[k.UID] = k;
    }
    // Shared by both databases, so the standby preloads the same libraries as the master.
    const cluster::PGParameters params{
        {"shared_preload_libraries", std::string(qm::pg::extension::kSharedPreloadLibraries)}};
    cluster::DB db1{.UID = "db1", .Generation = 1};
    db1.Spec = cluster::DBSpec{.KeeperUID = m.cfg.UID,
                               .MaxStandbys = 5,
                               .UsePgrewind = true,
                               .InitMode = "new",
                               .PGParameters = params,
                               .Role = "master",
                               .Followers = std::vector<std::string>{"db2"}};
    // No sentinel is started here to fill in addresses, so those of both servers are written in
    // advance.
    db1.Status.ListenAddress = "127.0.0.1";
    db1.Status.Port = std::to_string(m.port);
    cluster::DB db2{.UID = "db2", .Generation = 1};
    db2.Spec = cluster::DBSpec{.KeeperUID = s.cfg.UID,
                               .MaxStandbys = 5,
                               .UsePgrewind = true,
                               .InitMode = "resync",
                               .PGParameters = params,
                               .Role = "standby",
                               .FollowConfig = cluster::FollowConfig{.Type = "internal", .DBUID = "db1"}};
    db2.Status.ListenAddress = "127.0.0.1";
    db2.Status.Port = std::to_string(s.port);
    cd.DBs = {{"db1", db1}, {"db2", db2}};
    // Writes the whole document each time, so BenchPass can call this again to change only the
    // restart setting.
    Check(store_->PutClusterData(ctx_, cd), "write the cluster data");
  }

  // ---- the benchmark's own look at the servers (not counted) ----
  static std::string ConnStr(int port) {
    // The password contains a space, which a connection string needs escaped by a backslash.
    return "host=127.0.0.1 port=" + std::to_string(port) +
           " user=admin password=admin\\ pass dbname=postgres sslmode=disable connect_timeout=5";
  }
  qm::Status Sql(int port, const std::string& sql) {
    QM_ASSIGN_OR_RETURN(qm::pg::ConnectPtr c, plain_->Connect(ctx_, ConnStr(port)));
    auto st = c->Exec(ctx_, sql);
    (void)c->Close(ctx_);
    return st;
  }
  // Also false when the server cannot be reached or the query fails, which makes it fit for
  // polling a server that is still coming up.
  bool True(int port, const std::string& sql) {
    auto c = plain_->Connect(ctx_, ConnStr(port));
    if (!c) return false;
    bool v = false;
    auto st = (*c)->Get(ctx_, &v, sql);
    (void)(*c)->Close(ctx_);
    return st && v;
  }
  bool Streaming(int master_port) {
    // True only when exactly one connection under db2's application name is in the streaming
    // state, so a standby that is still catching up does not count.
    return True(master_port,
                "SELECT count(*) = 1 FROM pg_stat_replication WHERE application_name = 'quillmar_db2' AND "
                "state = 'streaming'");
  }
  // Installs the extension once the master answers: what the administration side does.
  void InstallExtension(int master_port) {
    Check(Sql(master_port, "CREATE EXTENSION IF NOT EXISTS quillmar CASCADE"), "create the extension");
  }

  const std::string dir_, bin_;
  ProgramLog programs_;
  std::shared_ptr<std::atomic<int64_t>> errors_;
  std::shared_ptr<CountingLogger> log_;
  // Declared before connector_, which keeps a reference to it.
  SqlCounter sql_;
  qm::pg::ConnectorPtr plain_;
  qm::pg::ConnectorPtr connector_;
  std::shared_ptr<qm::store::EtcdV3Store> kv_;
  std::string prefix_;
  std::shared_ptr<qm::ha::store::KVBackedStore> store_;
  qm::ha::common::KeeperRoles roles_;
  qm::Context ctx_ = qm::Context::Background();
  // Declared last and so destroyed first: the keeper threads are joined while the roles, the
  // store, the log and the counter they use still exist.
  std::vector<std::unique_ptr<Node>> nodes_;
};

// ---- pass ----

// How much the wrapper adds to one program start: the same quick program run through it and
// directly, in turn.
double WrapperCostMs(Group& g) {
  std::vector<double> via, direct;
  for (int i = 0; i < 20; ++i) {
    // Taking the two ways in turn spreads a change in the machine's speed over both. Asking for
    // the version does little work, so the time is mostly that of starting a program.
    for (bool wrapped : {true, false}) {
      const auto t = Clock::now();
      auto r = qm::RunProcess(
          g.ctx_, {.argv = {(wrapped ? g.bin_ : std::string(kRealBin)) + "/pg_ctl", "--version"}});
      if (!r || r->status != 0) Die("pg_ctl --version failed");
      (wrapped ? via : direct).push_back(Ms(Clock::now() - t));
    }
  }
  // The wrapped starts also land in the program log, but MeasurePasses begins reading at the log's
  // end, so they do not enter its figures.
  return Median(via) - Median(direct);
}

// Runs the passes on the calling thread, one after the other, so they are finished when it
// returns.
void Passes(Group& g, Node& n, int count) {
  for (int i = 0; i < count; ++i) n.keeper->postgresKeeperSM(g.ctx_, g.roles_);
}

void MeasurePasses(Group& g, Node& n, const std::string& what, int count) {
  std::vector<double> times;
  std::map<std::string, int64_t> programs;
  int64_t program_total = 0;
  const SqlCounts before = g.sql_.Snapshot();
  const int64_t errors_before = g.errors_->load();
  // Skips the programs already in the log, from the setup and from measurements before this one.
  std::streamoff offset = g.programs_.End();
  for (int i = 0; i < count; ++i) {
    const auto t = Clock::now();
    n.keeper->postgresKeeperSM(g.ctx_, g.roles_);
    // The time is taken before the log is read, so the benchmark's own bookkeeping is not part of
    // the pass.
    times.push_back(Ms(Clock::now() - t));
    for (const auto& line : g.programs_.Since(offset)) {
      ++programs[ProgramKind(line)];
      ++program_total;
    }
  }
  const SqlCounts after = g.sql_.Snapshot();
  std::map<std::string, int64_t> texts;
  for (const auto& [text, k] : after.texts) {
    const auto it = before.texts.find(text);
    // The counts only grow, so the texts in the later snapshot include those of the earlier one. A
    // text at 40 before and 140 after was sent 100 times, which over 50 passes prints as 2.00; a
    // text that is new counts from 0.
    const int64_t d = k - (it == before.texts.end() ? 0 : it->second);
    if (d > 0) texts[text] = d;
  }
  const double per = count;
  std::fprintf(
      report,
      "%s: %d passes\n"
      "  time per pass: min %.2f ms, median %.2f ms, max %.2f ms\n"
      "  programs started per pass: %.2f%s\n"
      "  SQL statements per pass: %.2f on %.2f connections%s\n"
      "  errors logged: %lld; load average %s\n",
      what.c_str(), count, *std::min_element(times.begin(), times.end()), Median(times),
      *std::max_element(times.begin(), times.end()), static_cast<double>(program_total) / per,
      Breakdown(programs, per).c_str(), static_cast<double>(after.statements - before.statements) / per,
      static_cast<double>(after.connections - before.connections) / per, Breakdown(texts, per).c_str(),
      static_cast<long long>(g.errors_->load() - errors_before), LoadAverage().c_str());
}

// Drives both keepers by hand: first the master until it answers, then the standby until it is in
// recovery and streams, then the measured rounds for each restart setting. With no keeper thread
// running, what the counters show during a measurement comes from the keeper being driven.
void BenchPass(Group& g, int count) {
  auto ports = qm::testing::FreeLoopbackPorts(2);
  if (!ports) Die("free ports: " + ports.error().Message());
  Node& m = g.Add("keeper_1", (*ports)[0]);
  Node& s = g.Add("keeper_2", (*ports)[1]);
  g.GiveInstance(m);
  g.GiveInstance(s);
  std::fprintf(report, "program wrapper: %.2f ms per program start (included in the pass times)\n",
               WrapperCostMs(g));

  g.PutClusterData(m, s, false, std::nullopt);
  // The group comes up pass by pass: the master (initialised, started, its follower's slot
  // made), then the standby (copied from it, started, streaming).
  for (int i = 0; i < 10 && !g.Sql(m.port, "SELECT 1"); ++i) Passes(g, m, 1);
  // The loop above stops after ten passes even without success, so this tells a master that is up
  // from one that never came.
  Check(g.Sql(m.port, "SELECT 1"), "the master did not come up");
  g.InstallExtension(m.port);
  // Gives the master a pass with the extension in place before the standby is copied from it.
  Passes(g, m, 1);
  for (int i = 0; i < 10 && !g.True(s.port, "SELECT pg_is_in_recovery()"); ++i) Passes(g, s, 1);
  // Recovery alone is not enough: the connection to the master is made by the servers themselves
  // and may take a while after the last pass.
  WaitUntil([&] { return g.Streaming(m.port); }, std::chrono::seconds(120), "the standby streams");

  for (bool automatic : {false, true}) {
    // Rewrites the document with only the restart setting changed; the passes that follow let both
    // keepers take it in before anything is measured.
    g.PutClusterData(m, s, automatic, std::nullopt);
    // Steady: several passes with nothing to do before the measured ones.
    Passes(g, m, 5);
    Passes(g, s, 5);
    const std::string spec = automatic ? " (automaticPgRestart on)" : " (automaticPgRestart off)";
    MeasurePasses(g, m, "steady master" + spec, count);
    MeasurePasses(g, s, "steady standby" + spec, count);
  }
  // Figures of a group whose replication broke on the way would not describe a steady one, so this
  // ends the run with an error.
  if (!g.Streaming(m.port)) Die("the standby no longer streams");
}

// ---- idle ----

struct Usage {
  double self_user = 0, self_sys = 0, children = 0;  // seconds
};
double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }
// The kernel adds a child to RUSAGE_CHILDREN only once it has ended and been waited for, so
// servers that are still running are not in that figure.
Usage ReadUsage() {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return {Seconds(self.ru_utime), Seconds(self.ru_stime),
          Seconds(children.ru_utime) + Seconds(children.ru_stime)};
}
// A "Vm..." or "Threads" figure of /proc/self/status (kB for the sizes).
int64_t ProcStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps the key from matching a longer name. The conversion skips the blanks before
    // the number and stops at the unit after it.
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
  }
  // Returned when the file has no such key.
  return -1;
}

// Starts both keepers on threads, waits until the group is steady and both roles are reported,
// lets the warm-up pass and then only sleeps between two readings of the counters. What happens in
// that window comes from the keepers and not from the main thread.
void BenchIdle(Group& g, int seconds, int warmup, std::optional<qm::Duration> sleep) {
  auto ports = qm::testing::FreeLoopbackPorts(2);
  if (!ports) Die("free ports: " + ports.error().Message());
  Node& m = g.Add("keeper_1", (*ports)[0]);
  Node& s = g.Add("keeper_2", (*ports)[1]);
  g.PutClusterData(m, s, false, sleep);
  // Read when the store client and both keepers exist but no keeper has started, so the later
  // difference shows what running them adds.
  const int64_t rss_before = ProcStatus("VmRSS");

  g.Run(m);
  g.Run(s);
  WaitUntil([&] { return g.Sql(m.port, "SELECT 1").has_value(); }, std::chrono::seconds(180),
            "the master comes up");
  g.InstallExtension(m.port);
  WaitUntil([&] { return g.Streaming(m.port); }, std::chrono::seconds(300), "the standby streams");
  // Streaming shows that the servers are ready; this also waits until each keeper has published
  // its own role.
  WaitUntil([&] { return g.roles_.Load("keeper_1") == "master" && g.roles_.Load("keeper_2") == "standby"; },
            std::chrono::seconds(120), "both roles reported");
  std::this_thread::sleep_for(std::chrono::seconds(warmup));

  // The starting values are taken after the warm-up and right before the wait, so the setup is
  // left out of them.
  std::streamoff offset = g.programs_.End();
  const SqlCounts sql0 = g.sql_.Snapshot();
  const int64_t errors0 = g.errors_->load();
  const Usage u0 = ReadUsage();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Usage u1 = ReadUsage();
  // Uses the time that really passed, since a sleep may last longer than asked. 0.6 s of CPU over
  // 2 minutes is then printed as 300 ms per minute.
  const double minutes = std::chrono::duration<double>(Clock::now() - t0).count() / 60;
  const SqlCounts sql1 = g.sql_.Snapshot();
  std::map<std::string, int64_t> programs;
  int64_t program_total = 0;
  for (const auto& line : g.programs_.Since(offset)) {
    ++programs[ProgramKind(line)];
    ++program_total;
  }
  const int64_t rss = ProcStatus("VmRSS");
  // Asked after the final readings, so that this query adds nothing to them.
  const bool streaming = g.Streaming(m.port);

  std::fprintf(
      report,
      "two keepers idle (steady master and standby, sleep interval %s) over %d s:\n"
      "  resident memory (VmRSS): %.1f MiB with the keepers running, %.1f MiB before they started "
      "(etcd client and benchmark), so %.1f MiB for the two; VmHWM %.1f MiB; %lld threads\n"
      "  CPU of this process: %.1f ms per minute (user %.1f, system %.1f)\n"
      "  CPU of the programs it started: %.1f ms per minute\n"
      "  programs started per minute: %.1f%s\n"
      "  SQL statements per minute: %.1f on %.1f connections\n"
      "  errors logged: %lld; standby still streaming: %s; load average %s\n",
      (sleep ? sleep->String() : std::string("5s")).c_str(), seconds, rss / 1024.0, rss_before / 1024.0,
      (rss - rss_before) / 1024.0, ProcStatus("VmHWM") / 1024.0,
      static_cast<long long>(ProcStatus("Threads")),
      (u1.self_user + u1.self_sys - u0.self_user - u0.self_sys) * 1000 / minutes,
      (u1.self_user - u0.self_user) * 1000 / minutes, (u1.self_sys - u0.self_sys) * 1000 / minutes,
      (u1.children - u0.children) * 1000 / minutes, static_cast<double>(program_total) / minutes,
      Breakdown(programs, minutes).c_str(), static_cast<double>(sql1.statements - sql0.statements) / minutes,
      static_cast<double>(sql1.connections - sql0.connections) / minutes,
      static_cast<long long>(g.errors_->load() - errors0), streaming ? "yes" : "NO", LoadAverage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: keeper_bench pass [--passes N] | idle [--seconds S] [--warmup S] [--sleep-interval D]\n");
    return 2;
  }
  const std::string mode = argv[1];
  int passes = 50, seconds = 60, warmup = 20;
  std::optional<qm::Duration> sleep;
  // Reads pairs of name and value. An unknown name ends the program with status 2, as a bad value
  // for the interval does, while a last name without a value is not looked at.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--passes") {
      passes = std::atoi(argv[i + 1]);
    } else if (flag == "--seconds") {
      seconds = std::atoi(argv[i + 1]);
    } else if (flag == "--warmup") {
      warmup = std::atoi(argv[i + 1]);
    } else if (flag == "--sleep-interval") {
      auto d = qm::Duration::Parse(argv[i + 1]);
      if (!d) {
        std::fprintf(stderr, "keeper_bench: bad --sleep-interval: %s\n", d.error().Message().c_str());
        return 2;
      }
      sleep = *d;
    } else {
      std::fprintf(stderr, "keeper_bench: unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  // At least one pass is needed because the smallest and largest times are read from the list, and
  // at least one second because the figures are divided by the elapsed time. A warm-up of 0 is
  // allowed.
  if (passes < 1 || seconds < 1 || warmup < 0) {
    std::fprintf(stderr, "keeper_bench: --passes and --seconds must be positive\n");
    return 2;
  }
  // Duplicated before the next line redirects descriptor 1, so the figures still reach the
  // original output while programs started later write to the standard error.
  report = ::fdopen(::dup(STDOUT_FILENO), "w");
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  std::setvbuf(report, nullptr, _IOLBF, 0);
  if (::geteuid() == 0) {
    std::fprintf(stderr, "keeper_bench: PostgreSQL does not run as root: use bench/ha/run-keeper\n");
    return 1;
  }
  // Started from the main thread, which lives as long as etcd must.
  (void)qm::testing::SharedEtcd();
  auto dir = qm::MakeTempDir("keeper-bench-");
  if (!dir) {
    std::fprintf(stderr, "keeper_bench: %s\n", dir.error().Message().c_str());
    return 1;
  }
  int rc = 0;
  try {
    // Lives inside the try block, so on success and on an exception alike the keepers are stopped
    // and joined before the directory is deleted below.
    Group g(*dir);
    if (mode == "pass") {
      BenchPass(g, passes);
    } else if (mode == "idle") {
      BenchIdle(g, seconds, warmup, sleep);
    } else {
      Die("unknown mode " + mode);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "keeper_bench: %s\n", e.what());
    rc = 1;
  }
  (void)qm::RemoveAll(*dir);
  return rc;
}

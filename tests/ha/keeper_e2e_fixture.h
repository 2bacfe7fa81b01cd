// Keepers against real etcd and real PostgreSQL, with the test acting as the group's sentinel:
// it writes the cluster data, runs keepers in threads (each keeper a "node" with its own data
// directory, port and log), and talks to their servers as the superuser.
//
//   Node& n1 = Add("keeper_1", port);
//   Run(n1);
//   Rewrite([](cluster::ClusterData& d) { ... });
//   ASSERT_TRUE(testing::Eventually([&] { return Rows(port) == "1,2"; }));
//
// Every node logs into its own recorder, so a test can tell which keeper said what; the
// recorders are printed (with the time since the test began) when the test fails, and as they
// are written when QUILLMAR_TEST_LOG is set in the environment.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "ha/keeper/keeper.h"
#include "ha/postgresql/manager.h"
#include "ha/storage/state/state.h"
#include "pg/client.h"
#include "store/store_test_util.h"
#include "support/etcd_fixture.h"
#include "support/eventually.h"
#include "support/ports.h"

namespace quillmar::ha::keeper::e2e {

// Records a node's log entries with their time; the test asks what was said.
class NodeLog final : public logger::Logger, public std::enable_shared_from_this<NodeLog> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::time_point at;
    logger::Level level;
    std::string message;
    logger::Fields fields;
  };

  NodeLog(std::string name, Clock::time_point epoch)
      : name_(std::move(name)), epoch_(epoch), echo_(std::getenv("QUILLMAR_TEST_LOG") != nullptr) {}

  bool Enabled(logger::Level) const override { return true; }
  void Write(logger::Level level, std::string_view message, const logger::Fields& fields,
             const std::source_location&) override {
    Entry e{Clock::now(), level, std::string(message), fields};
    if (echo_) std::cerr << Line(e) << std::flush;
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
  }
  [[noreturn]] void WriteFatal(std::string_view message, const logger::Fields&,
                               const std::source_location&) override {
    throw std::runtime_error("fatal: " + std::string(message));
  }
  std::string GetLevel() const override { return "debug"; }
  void SetLevel(std::string_view) override {}
  std::shared_ptr<logger::Logger> WithFields(logger::Fields) override { return shared_from_this(); }
  void StackTrace(std::string_view, std::source_location) override {}

  std::vector<Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // When each entry whose message begins with `text` was logged (at any level), in order; a
  // message with a cause ("error retrieving cluster data: <cause>") is found by its fixed part.
  std::vector<Clock::time_point> Times(std::string_view text) const {
    std::lock_guard lock(mu_);
    std::vector<Clock::time_point> out;
    for (const auto& e : entries_) {
      if (e.message.starts_with(text)) out.push_back(e.at);
    }
    return out;
  }
  int Count(std::string_view text) const { return static_cast<int>(Times(text).size()); }
  bool Logged(std::string_view text) const { return Count(text) > 0; }
  void Dump(std::ostream& out) const {
    for (const auto& e : Entries()) out << Line(e);
  }

 private:
  std::string Line(const Entry& e) const {
    std::string line = fmt::format("{:9.3f} {} {:5} {}", std::chrono::duration<double>(e.at - epoch_).count(),
                                   name_, logger::LevelText(e.level), e.message);
    for (const auto& f : e.fields) line += " " + f.key + "=" + f.json;
    return line + "\n";
  }

  const std::string name_;
  const Clock::time_point epoch_;
  const bool echo_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// A counter the test reads back (the demotion counter).
class TestCounter final : public metric::IntCounter {
 public:
  void Add(int64_t v, const metric::Attributes& = {}) override {
    if (v > 0) value_ += v;
  }
  int64_t Value() const { return value_.load(); }

 private:
  std::atomic<int64_t> value_{0};
};

// One keeper with its data directory and port; `keeper` is replaced when the node restarts.
struct Node {
  Config cfg;
  int port = 0;
  std::shared_ptr<NodeLog> log;
  std::shared_ptr<TestCounter> demotions = std::make_shared<TestCounter>();
  std::unique_ptr<Keeper> keeper;
  Context ctx = Context::Background();
  Context::CancelFunc cancel;
  std::thread thread;
};

class KeeperE2EFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = MakeTempDir("keeper-e2e-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    // The test's own polls fail routinely while servers start; their errors are not shown.
    connector_ = pg::NewConnector(std::make_shared<NodeLog>("test", epoch_));
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : logs_) l->Dump(std::cerr);
    }
    for (auto& n : nodes_) Stop(*n);
    (void)RemoveAll(dir_);
  }

  // The group's store on these etcd endpoints (the shared etcd unless a test has its own).
  void OpenStore(const std::string& endpoints) {
    kv_ = quillmar::store::OpenFast(endpoints, "cluster0", Duration::Seconds(2), 1);
    ASSERT_NE(kv_, nullptr);
    prefix_ = quillmar::store::KeyJoin({quillmar::store::UniquePrefix("keeper"), "quillmar/cl/ha/cluster"});
    store_ = ha::store::NewKVBackedStore(quillmar::store::KeyJoin({prefix_, "rg1"}), kv_, Log("store"));
  }

  std::shared_ptr<NodeLog> Log(const std::string& name) {
    logs_.push_back(std::make_shared<NodeLog>(name, epoch_));
    return logs_.back();
  }

  // A keeper on a fresh data directory; `adjust` may change its configuration first.
  Node& Add(const std::string& uid, int port, const std::function<void(Config&)>& adjust = {}) {
    auto n = std::make_unique<Node>();
    n->port = port;
    n->log = Log(uid);
    Config& c = n->cfg;
    c.Common.ClusterName = "rg1";
    c.Common.StoreBackend = "etcdv3";
    c.Common.StorePrefix = prefix_;
    c.Common.StoreRemoteLogs = prefix_ + "-remoteLogs";
    c.Name = uid;
    c.UID = uid;
    c.DataDir = dir_ + "/" + uid;
    c.PgListenAddress = "127.0.0.1";
    c.PgPort = std::to_string(port);
    c.PgBinPath = "/usr/lib/postgresql/15/bin";
    c.PgReplAuthMethod = "md5";
    c.PgReplUsername = "repl";
    c.PgReplPassword = "repl pass";
    c.PgSUAuthMethod = "md5";
    c.PgSUUsername = "admin";
    c.PgSUPassword = "admin's pass";
    c.CanBeMaster = true;
    c.CanBeSynchronousReplica = true;
    if (adjust) adjust(c);
    nodes_.push_back(std::move(n));
    Node& node = *nodes_.back();
    Renew(node);
    return node;
  }
  // The node's keeper restarts: a new keeper (a new boot UUID) on the same data directory.
  void Renew(Node& n) {
    Stop(n);
    n.keeper.reset();
    auto storage = ha::storage::state::New(n.cfg.DataDir, n.log);
    ASSERT_TRUE(storage) << storage.error().Message();
    KeeperDeps deps{
        .log = n.log,
        .store = store_,
        .connector = connector_,
        .state_storage = std::shared_ptr<StateStorage>(std::move(*storage)),
        .demotions = n.demotions,
        .make_instance = [this](const postgresql::ManagerConfig& mc,
                                logger::LoggerPtr log) -> std::unique_ptr<postgresql::Instance> {
          return std::make_unique<postgresql::Manager>(mc, std::move(log), connector_);
        },
        .hostname = [] { return std::string("localhost"); },
        .watch_cluster_data =
            [this](const Context& ctx, const std::function<void(std::string_view)>& on_change) {
              ha::store::FollowClusterData(ctx, *kv_, quillmar::store::KeyJoin({prefix_, "rg1"}), on_change);
            }};
    Config cfg = n.cfg;
    auto k = Keeper::New(cfg, std::move(deps));
    ASSERT_TRUE(k) << k.error().Message();
    n.keeper = std::move(*k);
  }
  void Run(Node& n) {
    std::tie(n.ctx, n.cancel) = WithCancel(Context::Background());
    n.thread = std::thread([this, &n] { n.keeper->Start(n.ctx, roles_); });
  }
  // Ends the keeper, which stops its server.
  // Whether the keeper has finished initialising its database uid (its local state says so): a
  // server that answers queries may still be in the middle of the keeper's initialisation, and a
  // keeper stopped then treats the initialisation as failed.
  bool Initialized(const Node& n, const std::string& uid) {
    auto state = ReadFile(n.cfg.DataDir + "/dbstate");
    return state && state->find("\"UID\":\"" + uid + "\"") != std::string::npos &&
           state->find("\"Initializing\":false") != std::string::npos;
  }
  void Stop(Node& n) {
    if (n.cancel) n.cancel();
    if (n.thread.joinable()) n.thread.join();
    n.cancel = nullptr;
  }

  // The superuser on the instance at that port (its password needs escaping).
  static std::string ConnStr(int port) {
    return "host=127.0.0.1 port=" + std::to_string(port) +
           " user=admin password=admin\\'s\\ pass dbname=postgres sslmode=disable connect_timeout=5";
  }
  Status Sql(int port, const std::string& sql) {
    QM_ASSIGN_OR_RETURN(pg::ConnectPtr c, connector_->Connect(ctx_, ConnStr(port)));
    auto st = c->Exec(ctx_, sql);
    (void)c->Close(ctx_);
    return st;
  }
  template <typename T>
  Result<T> Query(int port, const std::string& sql) {
    QM_ASSIGN_OR_RETURN(pg::ConnectPtr c, connector_->Connect(ctx_, ConnStr(port)));
    T v{};
    auto st = c->Get(ctx_, &v, sql);
    (void)c->Close(ctx_);
    QM_TRY(st);
    return v;
  }
  // Every value of t, in order, as text ("1,2"); an error text when the query fails.
  std::string Rows(int port) {
    auto r = Query<std::string>(port, "SELECT coalesce(string_agg(v::text, ',' ORDER BY v), '') FROM t");
    return r ? *r : "error: " + std::string(r.error().Message());
  }

  std::optional<cluster::ClusterData> Data() {
    auto read = store_->GetClusterData(ctx_);
    return read ? read->data : std::nullopt;
  }
  // Rewrites the group's data as a sentinel would: fn changes it.
  void Rewrite(const std::function<void(cluster::ClusterData&)>& fn) {
    auto cd = Data();
    ASSERT_TRUE(cd);
    fn(*cd);
    ASSERT_TRUE(store_->PutClusterData(ctx_, *cd));
  }
  // What the node's keeper last published about its instance.
  std::optional<cluster::PostgresState> Published(const std::string& uid) {
    auto infos = store_->GetKeepersInfo(ctx_);
    if (!infos || !infos->contains(uid)) return std::nullopt;
    return infos->at(uid).PostgresState;
  }

  const std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
  Context ctx_ = Context::Background();
  std::string dir_, prefix_;
  std::vector<std::shared_ptr<NodeLog>> logs_;
  std::shared_ptr<quillmar::store::EtcdV3Store> kv_;
  std::shared_ptr<ha::store::KVBackedStore> store_;
  pg::ConnectorPtr connector_;
  std::vector<std::unique_ptr<Node>> nodes_;
  common::KeeperRoles roles_;
};

}  // namespace quillmar::ha::keeper::e2e

// The cluster store's operations on replication groups' cluster data and its cluster-wide
// operations, against a real etcd and real PostgreSQL servers that preload the database
// extension stand-in (extension/) and carry it installed: its dictionary tables and its
// transaction-id function are what these operations read.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "cluster/cluster_store.h"
#include "core/ids.h"
#include "ha/cluster/cluster.h"
#include "pg/client.h"
#include "pg/extension.h"
#include "store/store_test_util.h"
#include "support/etcd_fixture.h"
#include "support/pg_fixture.h"
#include "support/recording_logger.h"

namespace quillmar::cluster {
namespace {

namespace hac = ::quillmar::ha::cluster;
using testing::SharedEtcd;

// The extension (postgres_fdw is a required extension of it) and a table of the test's own.
constexpr const char* kExtensionFixture = R"SQL(
CREATE EXTENSION IF NOT EXISTS quillmar CASCADE;
CREATE TABLE IF NOT EXISTS public.work (id int);
)SQL";

// A store that changes the key just before every compare-and-set, so that each one loses.
class ChangingStore final : public store::Store {
 public:
  // The wrapped store is shared, not copied, so a test can go on reading and writing the same keys
  // past this wrapper.
  explicit ChangingStore(std::shared_ptr<store::Store> inner) : inner_(std::move(inner)) {}
  // Counts attempts, lost ones included, so a test can tell how often the caller tried before
  // giving up.
  std::atomic<int> atomic_puts{0};

  // Rewrites the key through the wrapped store first and only then forwards the caller's
  // compare-and-set. The pair in previous was read before that rewrite, so it is out of date by
  // the time it is compared. A key that is absent or cannot be read is not rewritten, and the call
  // is then a plain forward.
  Result<store::KVPair> AtomicPutWithTTL(const Context& ctx, const std::string& key, std::string_view value,
                                         const std::optional<store::KVPair>& previous, int64_t ttl) override {
    ++atomic_puts;
    auto cur = inner_->Get(ctx, key);
    // The same value goes back, so only the key's index moves. The stored document stays as it
    // was, which lets a test check that nothing of the caller's write landed.
    if (cur && *cur) (void)inner_->Put(ctx, key, (*cur)->Value);
    return inner_->AtomicPutWithTTL(ctx, key, value, previous, ttl);
  }
  // From here on the calls are forwarded unchanged: they are not counted and do not disturb the
  // key. Close reaches the shared store too, so it ends the store for its other holders.
  Status Close() override { return inner_->Close(); }
  Status Delete(const Context& ctx, const std::string& key, bool prefix) override {
    return inner_->Delete(ctx, key, prefix);
  }
  Result<std::optional<store::KVPair>> Get(const Context& ctx, const std::string& key) override {
    return inner_->Get(ctx, key);
  }
  Result<std::shared_ptr<store::etcd::Watcher>> Watch(const Context& ctx, const std::string& key,
                                                      const store::WatchOptions& opts) override {
    return inner_->Watch(ctx, key, opts);
  }
  Result<std::unique_ptr<store::etcd::Session>> NewSession(const Context& ctx, int64_t ttl) override {
    return inner_->NewSession(ctx, ttl);
  }
  Result<std::optional<store::MetaLockInfo>> GetMetaLockInfo(const Context& ctx) override {
    return inner_->GetMetaLockInfo(ctx);
  }
  Result<std::vector<store::KVPair>> List(const Context& ctx, const std::string& prefix) override {
    return inner_->List(ctx, prefix);
  }
  Result<store::LockPtr> Lock(const Context& ctx, const std::string& name) override {
    return inner_->Lock(ctx, name);
  }
  Result<store::LockPtr> MetaLock(const Context& ctx) override { return inner_->MetaLock(ctx); }
  Status Put(const Context& ctx, const std::string& key, std::string_view value) override {
    return inner_->Put(ctx, key, value);
  }
  Status PutWithTTL(const Context& ctx, const std::string& key, std::string_view value,
                    int64_t ttl) override {
    return inner_->PutWithTTL(ctx, key, value, ttl);
  }
  Result<store::Lease> Grant(const Context& ctx, int64_t ttl) override { return inner_->Grant(ctx, ttl); }
  Result<int64_t> KeepAliveOnce(const Context& ctx, int64_t lease) override {
    return inner_->KeepAliveOnce(ctx, lease);
  }
  Result<int64_t> LeaseTimeToLive(const Context& ctx, int64_t lease) override {
    return inner_->LeaseTimeToLive(ctx, lease);
  }
  Status PutWithLease(const Context& ctx, const std::string& key, std::string_view value,
                      int64_t lease) override {
    return inner_->PutWithLease(ctx, key, value, lease);
  }
  Result<store::LockPtr> TryLock(const Context& ctx, const std::string& name) override {
    return inner_->TryLock(ctx, name);
  }
  Result<store::LockPtr> TryMetaLock(const Context& ctx) override { return inner_->TryMetaLock(ctx); }

 private:
  std::shared_ptr<store::Store> inner_;
};

// A replication group's cluster data whose primary listens on 127.0.0.1:port.
hac::ClusterData GroupData(int port, int64_t priority = 1) {
  // The records refer to each other by UID: db1 names keeper_1 as its keeper, and both the cluster
  // status and the proxy spec name db1 as master. A change to one of these UIDs has to be made in
  // all the places that use it.
  hac::ClusterSpec spec;
  spec.InitMode = hac::ClusterInitModeNew;
  hac::ClusterData cd = hac::NewClusterData(hac::NewCluster("c1", spec));
  hac::Keeper k;
  k.UID = "keeper_1";
  // The default priority of 1 equals the quillmar.keeper_priority that the suite's servers start
  // with; the online wait compares the two.
  k.Spec = hac::KeeperSpec{priority};
  cd.Keepers[k.UID] = k;
  hac::DB db;
  db.UID = "db1";
  db.Spec = hac::DBSpec{};
  db.Spec->KeeperUID = "keeper_1";
  db.Status.ListenAddress = "127.0.0.1";
  db.Status.Port = std::to_string(port);
  cd.DBs[db.UID] = db;
  cd.Cluster->Status.Master = "db1";
  cd.Proxy->Spec.MasterDBUID = "db1";
  return cd;
}

// Fixture with two PostgreSQL servers that live for the whole suite and a store, logger and
// cluster store made anew for each test. Whatever a test changes on a server outside the tables
// emptied in SetUp it has to undo itself, or later tests see it.
class ClusterOps : public ::testing::Test {
 protected:
  // Starts both servers once for the suite. A failed assertion here only leaves this function,
  // with the remaining pointers still null, so SetUp checks them again before a test uses them.
  static void SetUpTestSuite() {
    for (auto* slot : {&pg1_, &pg2_}) {
      // PostgreSQL refuses PREPARE TRANSACTION while max_prepared_transactions is 0, its default,
      // so the two-phase tests depend on this setting.
      auto pg = testing::PgServer::Start(
          {.settings = {{"max_prepared_transactions", "10"},
                        {"shared_preload_libraries", std::string(pg::extension::kSharedPreloadLibraries)},
                        {"quillmar.keeper_priority", "1"}}});
      ASSERT_TRUE(pg) << pg.error().Message();
      *slot = pg->release();
      auto conn = pg::New(Context::Background(), (*slot)->ConnString(), nullptr);
      ASSERT_TRUE(conn) << conn.error().Message();
      ASSERT_TRUE((*conn)->Exec(Context::Background(), kExtensionFixture));
      (void)(*conn)->Close(Context::Background());
    }
  }
  // Releases the servers that SetUpTestSuite took out of their smart pointers; a pointer left null
  // by a failed start is simply skipped by delete.
  static void TearDownTestSuite() {
    delete pg1_;
    delete pg2_;
  }

  void SetUp() override {
    ASSERT_TRUE(pg1_ && pg2_);
    // The process id and this counter give each test a cluster name of its own, such as ops4711x0
    // and then ops4711x1. The tests share one etcd, and the name is part of their keys, so they do
    // not meet each other's data.
    static std::atomic<int> n{0};
    name_ = fmt::format("ops{}x{}", ::getpid(), n++);
    kv_ = store::OpenFast(SharedEtcd().Endpoints(), name_, Duration::Seconds(3), 1);
    ASSERT_NE(kv_, nullptr);
    log_ = std::make_shared<testing::RecordingLogger>();
    cs_ = std::make_unique<ClusterStore>(kv_, name_, conn_info_, log_, pg::NewConnector(log_));
    // The cluster store gets a pointer to this stream and writes its waiting messages there. The
    // text adds up over a whole test and is not cleared between waits.
    cs_->SetProgressOutput(&progress_);
    // Short enough for several rounds of polling within the smallest limit used below, 400 ms.
    cs_->SetWaitInterval(Duration::Milliseconds(100));
    doc_.FormatVersion = 1;
    doc_.Spec.PgSuUsername = "postgres";
    doc_.Spec.PgSuAuthMethod = "trust";
    // The servers outlive the tests, so the rows of an earlier test are removed here. TRUNCATE
    // needs an exclusive lock on the tables and would wait for a prepared transaction that still
    // holds one of them.
    for (auto* c : {pg1_, pg2_})
      ASSERT_TRUE(
          Sql(*c, "TRUNCATE public.work, quillmar.sharded_tables, quillmar.parts, quillmar.global_tables"));
  }

  // The path is the prefix under which the group's data lies: for rg1 the full key becomes
  // quillmar/<name_>/ha/cluster/rg1/clusterdata.
  RepGroup Group(const std::string& ha_name) const {
    return RepGroup{0, ha_name, "quillmar/" + name_ + "/ha/cluster", 0};
  }

  // Stores the cluster document, the table of groups and each group's data (port 1: unreachable).
  void Publish(const std::vector<std::pair<std::string, int>>& groups) {
    // The order of the list matters: ids are given from 1 upwards, so the first group gets the
    // lowest one, and the tests expect it to act as the coordinator. The table is built from
    // scratch on each call, so a second call replaces the earlier groups instead of adding to
    // them.
    ASSERT_TRUE(cs_->PutClusterData(ctx_, doc_));
    RepGroups table;
    int64_t id = 1;
    for (const auto& [ha_name, port] : groups) {
      table[id++] = Group(ha_name);
      ASSERT_TRUE(cs_->PutHaClusterData(ctx_, Group(ha_name), GroupData(port)));
    }
    ASSERT_TRUE(cs_->PutRepGroups(ctx_, table));
  }

  // Runs the text on a connection of its own. Session settings and open transactions therefore do
  // not carry over from one call to the next.
  static Status Sql(const testing::PgServer& pg, const std::string& sql) {
    auto conn = pg::New(Context::Background(), pg.ConnString(), nullptr);
    if (!conn) return Fail(conn.error());
    // The status is kept rather than returned at once, so that the connection is closed after a
    // failure too.
    auto st = (*conn)->Exec(Context::Background(), sql);
    (void)(*conn)->Close(Context::Background());
    return st;
  }
  static int64_t Count(const testing::PgServer& pg, const std::string& sql) {
    auto conn = pg::New(Context::Background(), pg.ConnString(), nullptr);
    EXPECT_TRUE(conn);
    // No count is negative, so a failed connection cannot pass for an empty table.
    int64_t n = -1;
    if (conn) {
      auto st = (*conn)->Get(Context::Background(), &n, sql);
      EXPECT_TRUE(st) << st.error().Message();
      (void)(*conn)->Close(Context::Background());
    }
    return n;
  }
  // Prepares a transaction with one row on the server, under gid.
  static void Prepare(const testing::PgServer& pg, const std::string& gid) {
    // Plays the part of another participant in a two-phase commit. It inserts the value 2, while
    // the coordinator's own work in these tests inserts 1.
    auto conn = pg::New(Context::Background(), pg.ConnString(), nullptr);
    ASSERT_TRUE(conn);
    auto tx = (*conn)->Begin(Context::Background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(Context::Background(), "INSERT INTO public.work VALUES (2)"));
    // A prepared transaction no longer belongs to its session: it survives the closing of the
    // connection and keeps its locks until someone commits or rolls it back by gid. The test that
    // calls this has to see to that.
    ASSERT_TRUE((*tx)->PrepareTransaction(Context::Background(), gid));
    (void)(*conn)->Close(Context::Background());
  }

  // Owned by the suite from SetUpTestSuite to TearDownTestSuite; null when the start failed.
  static testing::PgServer* pg1_;
  static testing::PgServer* pg2_;
  std::string name_;
  settings::StoreConnInfo conn_info_;
  Context ctx_ = Context::Background();
  // The same store that cs_ works on. Tests use it to write raw values, such as broken documents,
  // that the cluster store itself would not produce.
  std::shared_ptr<store::EtcdV3Store> kv_;
  std::shared_ptr<testing::RecordingLogger> log_;
  std::unique_ptr<ClusterStore> cs_;
  std::ostringstream progress_;
  // SetUp only fills this in and does not store it, so a test can first check what happens when
  // the cluster has no document.
  ClusterData doc_;
};
testing::PgServer* ClusterOps::pg1_ = nullptr;
testing::PgServer* ClusterOps::pg2_ = nullptr;

// ---- a group's cluster data ----

TEST_F(ClusterOps, HaClusterDataReadWriteDelete) {
  const RepGroup rg = Group("rg1");
  auto missing = cs_->GetHaClusterData(ctx_, rg);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrClusterDataNotFound));
  EXPECT_EQ(missing.error().Message(), "clusterdata not found");

  const std::string key = "quillmar/" + name_ + "/ha/cluster/rg1/clusterdata";
  auto first = cs_->AtomicPutHaClusterData(ctx_, rg, GroupData(5432), std::nullopt);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Key, key);
  auto read = cs_->GetHaClusterData(ctx_, rg);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->data.DBs.at("db1").Status.Port, "5432");
  // The index returned by the write and the one seen by the read agree, so the pair that was read
  // can serve as the previous value of the next compare-and-set.
  EXPECT_EQ(read->pair.LastIndex, first->LastIndex);

  auto next = GroupData(5433);
  ASSERT_TRUE(cs_->AtomicPutHaClusterData(ctx_, rg, next, read->pair));
  // The write just above used the same pair and moved the key's index on, so this one must lose,
  // and the port must stay 5433 rather than become 5434.
  auto stale = cs_->AtomicPutHaClusterData(ctx_, rg, GroupData(5434), read->pair);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(store::ErrKeyModified));
  EXPECT_EQ(cs_->GetHaClusterData(ctx_, rg)->data.DBs.at("db1").Status.Port, "5433");

  // A document that does not decode is an error for the reader.
  ASSERT_TRUE(kv_->Put(ctx_, key, R"({"cluster":{"spec":{"sleepInterval":"5"}}})"));
  EXPECT_FALSE(cs_->GetHaClusterData(ctx_, rg));

  // The plain put compares nothing and does not need the current value to decode, so it replaces
  // the broken document.
  ASSERT_TRUE(cs_->PutHaClusterData(ctx_, rg, next));
  // This key begins with the full name of the one being deleted. A delete by prefix would take
  // both, and the check at the end of the test would find the sibling gone.
  ASSERT_TRUE(kv_->Put(ctx_, key + "_sibling", "x"));
  ASSERT_TRUE(cs_->DeleteHaClusterData(ctx_, rg));
  EXPECT_TRUE(cs_->GetHaClusterData(ctx_, rg).error().Is(ErrClusterDataNotFound));
  EXPECT_TRUE(*kv_->Get(ctx_, key + "_sibling"));
}

TEST_F(ClusterOps, HaClusterDataRefusedGroups) {
  // The same cause is wrapped differently: reading reports "init ha store error", while the two
  // writes and the delete report "get ha store error". The cause can still be recognised through
  // Is.
  const RepGroup nameless = Group("");
  auto got = cs_->GetHaClusterData(ctx_, nameless);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "init ha store error: invalid repgroup name");
  EXPECT_TRUE(got.error().Is(ErrInvalidRepGroupName));
  EXPECT_EQ(cs_->PutHaClusterData(ctx_, nameless, GroupData(1)).error().Message(),
            "get ha store error: invalid repgroup name");
  EXPECT_EQ(cs_->AtomicPutHaClusterData(ctx_, nameless, GroupData(1), std::nullopt).error().Message(),
            "get ha store error: invalid repgroup name");
  EXPECT_EQ(cs_->DeleteHaClusterData(ctx_, nameless).error().Message(),
            "get ha store error: invalid repgroup name");

  ClusterStore unnamed(kv_, "", conn_info_, log_, nullptr);
  EXPECT_EQ(unnamed.GetHaClusterData(ctx_, Group("rg1")).error().Message(),
            "init ha store error: invalid cluster name");
  EXPECT_TRUE(ha::Store::New(nullptr, "c", "rg").error().Is(ErrInvalidStoreValue));
  // The key is normalised as a path: in quillmar/c/ha/cluster/rg/../x/clusterdata the step up
  // cancels rg, which leaves x as the group.
  EXPECT_EQ(ha::Store::New(kv_, "c", "rg/../x")->ClusterDataKey(), "quillmar/c/ha/cluster/x/clusterdata");
}

// ---- spec creation and update ----

TEST_F(ClusterOps, HaInitAndUpdate) {
  const RepGroup rg = Group("rg1");
  entities::ha::HaSpec spec;
  spec.FailInterval = Duration::Seconds(40);
  spec.MasterDemotionEnabled = true;  // not part of a group's own spec: dropped
  // The spec has no init mode yet, and that alone is enough to refuse it; the same spec with a
  // mode is accepted further down.
  auto refused = cs_->HaInit(ctx_, rg, spec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid cluster spec: initMode undefined");

  spec.InitMode = entities::ha::kClusterInitModeNew;
  spec.PGHBA = std::vector<std::string>{"host all all 0.0.0.0/0 md5"};
  ASSERT_TRUE(cs_->HaInit(ctx_, rg, spec));
  auto read = cs_->GetHaClusterData(ctx_, rg);
  ASSERT_TRUE(read) << read.error().Message();
  const auto& cd = read->data;
  EXPECT_EQ(cd.FormatVersion, 1u);
  ASSERT_TRUE(cd.Cluster && cd.Cluster->Spec);
  EXPECT_EQ(cd.Cluster->UID.size(), 8u);
  EXPECT_EQ(cd.Cluster->Generation, 1);
  EXPECT_EQ(cd.Cluster->Status.Phase, hac::ClusterPhaseInitializing);
  EXPECT_EQ(cd.Cluster->Spec->FailInterval, Duration::Seconds(40));
  EXPECT_TRUE(cd.Keepers.empty() && cd.DBs.empty());
  ASSERT_TRUE(cd.Proxy);
  // Checked on the raw value, because a decoded document would look the same whether the empty
  // maps were written as {} or left out.
  EXPECT_NE(read->pair.Value.find(R"("keepers":{},"dbs":{})"), std::string::npos) << read->pair.Value;

  // A merge patch keeps what the patch does not mention and sets the group's number.
  entities::ha::HaSpec patch;
  patch.InitMode = entities::ha::kClusterInitModeNew;
  patch.SleepInterval = Duration::Seconds(7);
  patch.PGHBA = std::vector<std::string>{"host all all 10.0.0.0/8 md5"};
  ASSERT_TRUE(cs_->HaUpdate(ctx_, rg, 3, true, patch));
  auto patched = cs_->GetHaClusterData(ctx_, rg)->data.Cluster->Spec;
  EXPECT_EQ(patched->FailInterval, Duration::Seconds(40));
  EXPECT_EQ(patched->SleepInterval, Duration::Seconds(7));
  EXPECT_EQ(patched->PGParameters.at("quillmar.rgid"), "3");
  EXPECT_EQ(patched->PGHBA, patch.PGHBA);
  // An update changes the spec within the existing cluster. A new UID would mean that the cluster
  // had been created again.
  EXPECT_EQ(cs_->GetHaClusterData(ctx_, rg)->data.Cluster->UID, cd.Cluster->UID);

  // Without the patch flag the spec is replaced.
  ASSERT_TRUE(cs_->HaUpdate(ctx_, rg, 4, false, patch));
  auto replaced = cs_->GetHaClusterData(ctx_, rg)->data.Cluster->Spec;
  EXPECT_FALSE(replaced->FailInterval);
  // The whole map is compared, so the number from the patch before must have given way to 4 and no
  // other parameter may have been added.
  EXPECT_EQ(replaced->PGParameters, (hac::PGParameters{{"quillmar.rgid", "4"}}));

  // Refused changes and missing data.
  entities::ha::HaSpec other = patch;
  other.InitMode = entities::ha::kClusterInitModeExisting;
  other.ExistingConfig = entities::ha::ExistingConfig{"keeper_1"};
  auto changed = cs_->HaUpdate(ctx_, rg, 4, false, other);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "cannot update cluster spec: cannot change cluster init mode");
  auto none = cs_->HaUpdate(ctx_, Group("rg9"), 9, true, patch);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "failed to get ha cluster data: clusterdata not found");
  // Failures are logged as well as returned to the caller.
  EXPECT_FALSE(log_->Messages(logger::Level::kError).empty());
}

TEST_F(ClusterOps, HaUpdateGivesUpAgainstAKeyThatKeepsChanging) {
  const RepGroup rg = Group("rg1");
  ASSERT_TRUE(cs_->PutHaClusterData(ctx_, rg, GroupData(5432)));
  // Only the second cluster store goes through the wrapper. The fixture's own cs_ still works on
  // kv_ directly, so its writes are not counted and its reads show what is really stored.
  auto changing = std::make_shared<ChangingStore>(kv_);
  ClusterStore cs(changing, name_, conn_info_, log_, nullptr);
  entities::ha::HaSpec spec;
  spec.InitMode = entities::ha::kClusterInitModeNew;
  auto st = cs.HaUpdate(ctx_, rg, 1, true, spec);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to put ha data, max retries has been reached");
  // The first attempt counts towards the limit: three compare-and-sets in all, not one and three
  // retries.
  EXPECT_EQ(changing->atomic_puts.load(), 3);
  // Every successful update sets this parameter, so its absence shows that none of the three
  // attempts was stored.
  EXPECT_FALSE(cs_->GetHaClusterData(ctx_, rg)->data.Cluster->Spec->PGParameters.contains("quillmar.rgid"));
}

// ---- two-phase commit ----

TEST_F(ClusterOps, TwoPhaseCommitAndRollback) {
  // There are two separate refusals before any group exists: without a cluster document the data
  // cannot be read, and with the document but no table of groups there is no coordinator to ask.
  auto empty = cs_->GetTwophaseGID(ctx_);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrGetClusterData)) << empty.error().Message();
  ASSERT_TRUE(cs_->PutClusterData(ctx_, doc_));
  EXPECT_TRUE(cs_->GetTwophaseGID(ctx_).error().Is(ErrNoRepGroups));

  Publish({{"rg1", pg1_->Port()}, {"rg2", pg2_->Port()}});
  // Commit: the coordinator's own work and the participant's prepared work both land. The
  // coordinator hands out an id with a quote in it, which is no problem.
  ASSERT_TRUE(Sql(*pg1_, R"SQL(
    ALTER FUNCTION quillmar.get_twophase_gid() RENAME TO get_twophase_gid_plain;
    CREATE FUNCTION quillmar.get_twophase_gid() RETURNS text LANGUAGE sql
      AS $$ SELECT 'qm''' || quillmar.get_twophase_gid_plain() $$;
  )SQL"));
  auto tx = cs_->GetTwophaseGID(ctx_);
  ASSERT_TRUE(Sql(*pg1_, R"SQL(
    DROP FUNCTION quillmar.get_twophase_gid();
    ALTER FUNCTION quillmar.get_twophase_gid_plain() RENAME TO get_twophase_gid;
  )SQL"));
  // Checked only after the original function is back in place, so that a failure here does not
  // leave the shared server with the replacement.
  ASSERT_TRUE(tx) << tx.error().Message();
  EXPECT_EQ(tx->gid.rfind("qm'quillmar_", 0), 0u) << tx->gid;
  // Runs in the transaction that GetTwophaseGID left open on the coordinator; the row stays
  // invisible to other sessions until CommitTx.
  ASSERT_TRUE(tx->tx->Exec(ctx_, "INSERT INTO public.work VALUES (1)"));
  Prepare(*pg2_, tx->gid);
  EXPECT_EQ(Count(*pg2_, "SELECT count(*) FROM pg_prepared_xacts"), 1);
  // Ends the coordinator's transaction and sends the decision for the gid to the groups. The
  // connection remains with the caller, who closes it afterwards.
  ASSERT_TRUE(cs_->CommitTx(ctx_, doc_, *tx->tx, tx->gid));
  (void)tx->conn->Close(ctx_);
  EXPECT_EQ(Count(*pg1_, "SELECT count(*) FROM public.work"), 1);
  EXPECT_EQ(Count(*pg2_, "SELECT count(*) FROM public.work"), 1);
  EXPECT_EQ(Count(*pg2_, "SELECT count(*) FROM pg_prepared_xacts"), 0);
  // rg1 had nothing prepared under that id: its "commit prepared" failed, was logged, and did
  // not fail the commit.
  const auto errors = log_->Messages(logger::Level::kError);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "commit prepared failed"), errors.end());

  // Rollback: nothing lands anywhere. The extension's own id this time.
  tx = cs_->GetTwophaseGID(ctx_);
  // The assertion also guards the reuse of tx, which now holds a new transaction and connection in
  // place of those closed above.
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->gid.rfind("quillmar_", 0), 0u) << tx->gid;
  ASSERT_TRUE(tx->tx->Exec(ctx_, "INSERT INTO public.work VALUES (1)"));
  // This time the first server holds prepared work under the gid, and the second holds some under
  // a longer id that merely begins with it. Only an exact match may be rolled back.
  Prepare(*pg1_, tx->gid);
  Prepare(*pg2_, tx->gid + "_other");
  ASSERT_TRUE(cs_->RollbackTx(ctx_, doc_, *tx->tx, tx->gid));
  (void)tx->conn->Close(ctx_);
  // The one row is left from the commit in the first half; neither the open insert nor the
  // prepared one added to it.
  EXPECT_EQ(Count(*pg1_, "SELECT count(*) FROM public.work"), 1);
  EXPECT_EQ(Count(*pg1_, "SELECT count(*) FROM pg_prepared_xacts"), 0);
  EXPECT_EQ(Count(*pg2_, "SELECT count(*) FROM pg_prepared_xacts"), 1);  // another id: untouched
  // Left in place, it would keep its lock on public.work, and the TRUNCATE in the next SetUp would
  // wait for it.
  ASSERT_TRUE(Sql(*pg2_, fmt::format("ROLLBACK PREPARED {}", pg::QL(tx->gid + "_other"))));
}

TEST_F(ClusterOps, TwoPhaseCommitWithAnUnreachableGroup) {
  Publish({{"rg1", pg1_->Port()}, {"rg2", pg2_->Port()}, {"rg3", 1}});
  auto tx = cs_->GetTwophaseGID(ctx_);
  ASSERT_TRUE(tx) << tx.error().Message();
  // The coordinator's transaction does no work here, so the only row to look for afterwards is the
  // participant's.
  Prepare(*pg2_, tx->gid);
  auto st = cs_->CommitTx(ctx_, doc_, *tx->tx, tx->gid);
  (void)tx->conn->Close(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("connect to rg3 error: ", 0), 0u) << st.error().Message();
  // The reachable participant still committed.
  EXPECT_EQ(Count(*pg2_, "SELECT count(*) FROM public.work"), 1);
  EXPECT_EQ(Count(*pg2_, "SELECT count(*) FROM pg_prepared_xacts"), 0);

  // The function that hands out ids is missing: the transaction is rolled back and the error
  // returned.
  ASSERT_TRUE(Sql(*pg1_, "ALTER FUNCTION quillmar.get_twophase_gid() RENAME TO get_twophase_gid_away"));
  auto broken = cs_->GetTwophaseGID(ctx_);
  // The name is restored before the result is checked, because later tests need the function on
  // this shared server.
  ASSERT_TRUE(Sql(*pg1_, "ALTER FUNCTION quillmar.get_twophase_gid_away() RENAME TO get_twophase_gid"));
  ASSERT_FALSE(broken);
  const auto errors = log_->Messages(logger::Level::kError);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().rfind("failed SELECT quillmar.get_twophase_gid(): ", 0), 0u) << errors.back();
}

// ---- the extension's dictionary ----

TEST_F(ClusterOps, ExtensionDictionary) {
  EXPECT_EQ(cs_->GetExtensionDictionary(ctx_).error().Message(), "Data for cluster " + name_ + " not found");
  ASSERT_TRUE(cs_->PutClusterData(ctx_, doc_));
  EXPECT_TRUE(cs_->GetExtensionDictionary(ctx_).error().Is(ErrNoRepGroups));
  // For this caller a missing table of groups is not an error but an empty list of relations.
  EXPECT_EQ(*cs_->FormRelationsOpt(ctx_), "");

  ASSERT_TRUE(Sql(*pg1_, R"SQL(
    CREATE TABLE IF NOT EXISTS public.orders (id int);
    CREATE TABLE IF NOT EXISTS public.items (id int);
    CREATE SCHEMA IF NOT EXISTS "My Schema";
    CREATE TABLE IF NOT EXISTS "My Schema"."Ref" (id int);
    CREATE TABLE IF NOT EXISTS public.dict (id int);
    INSERT INTO quillmar.sharded_tables VALUES ('public.orders', 4, NULL), ('public.items', 2, 'public.orders');
    INSERT INTO quillmar.parts VALUES ('public.orders', 2, 7);
    INSERT INTO quillmar.global_tables VALUES ('public.dict'), ('"My Schema"."Ref"');
  )SQL"));
  // The dictionary rows were written on the first server only, which becomes rg1 and so the
  // coordinator that is read.
  Publish({{"rg1", pg1_->Port()}, {"rg2", pg2_->Port()}});
  auto d = cs_->GetExtensionDictionary(ctx_);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->ShardedTables.size(), 2u);
  // The result is ordered by name and not by insertion: items comes before orders, although orders
  // was inserted first.
  const auto& items = d->ShardedTables[0];
  const auto& orders = d->ShardedTables[1];
  // The row (public.orders, 2, 7) puts 7 at index 2 of a map with four entries. Partitions without
  // a row keep 0, which gives {0, 0, 7, 0}.
  EXPECT_EQ(orders, (entities::cluster::ShardedTable{"public", "orders", 4, {0, 0, 7, 0}, "", ""}));
  EXPECT_EQ(items, (entities::cluster::ShardedTable{"public", "items", 2, {0, 0}, "public", "orders"}));
  ASSERT_EQ(d->GlobalTables.size(), 2u);
  // The stored text is a quoted SQL name, while the dictionary holds the bare parts: "My
  // Schema"."Ref" becomes My Schema and Ref.
  EXPECT_EQ(d->GlobalTables[0], (entities::cluster::GlobalTable{"My Schema", "Ref"}));
  EXPECT_EQ(d->GlobalTables[1], (entities::cluster::GlobalTable{"public", "dict"}));

  auto tables = cs_->GetTables(ctx_);
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->first, d->ShardedTables);
  EXPECT_EQ(tables->second, d->GlobalTables);
  // Only the global tables are listed, and quotes are put back just where a name needs them, so
  // public.dict stays bare.
  EXPECT_EQ(*cs_->FormRelationsOpt(ctx_), R"("My Schema"."Ref", public.dict)");

  // A parts row past the table's partitions is reported, not written past the map.
  ASSERT_TRUE(Sql(*pg1_, "INSERT INTO quillmar.parts VALUES ('public.items', 2, 9)"));
  // With two partitions the valid indexes are 0 and 1, so a row for partition 2 lies one past the
  // end and the whole read fails.
  auto bad = cs_->GetExtensionDictionary(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "partition 2 of public.items is out of range: the table has 2 partitions");
  EXPECT_EQ(*cs_->FormRelationsOpt(ctx_), "");

  // An unreachable coordinator.
  Publish({{"rg3", 1}});
  EXPECT_EQ(cs_->GetExtensionDictionary(ctx_).error().Message().rfind("Unable to connect to database: ", 0),
            0u);
}

// ---- a new group coming online ----

TEST_F(ClusterOps, WaitRepGroupGoingOnline) {
  ASSERT_TRUE(cs_->PutClusterData(ctx_, doc_));
  const RepGroup rg = Group("rg1");
  // Each wait gets a deadline of its own, so one that never succeeds ends by its context and does
  // not hang the test.
  auto wait = [&](const std::string& check, Duration limit) {
    auto [ctx, cancel] = WithTimeout(ctx_, limit);
    auto st = cs_->WaitRepGroupGoingOnline(ctx, doc_, rg, check);
    cancel();
    return st;
  };

  // No primary yet: keeps waiting until the context ends.
  auto st = wait("", Duration::Milliseconds(400));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded));
  EXPECT_NE(progress_.str().find("Waiting for replication group daemons of rg rg1\nno masters found\n"),
            std::string::npos)
      << progress_.str();

  // A primary whose keeper has the wrong priority.
  ASSERT_TRUE(cs_->PutHaClusterData(ctx_, rg, GroupData(pg1_->Port(), 0)));
  // The server itself would do; the wait stops at the keeper's priority of 0 and goes on polling
  // until the limit.
  st = wait("", Duration::Seconds(2));
  ASSERT_FALSE(st);
  EXPECT_NE(progress_.str().find("Found master has wrong priority 0"), std::string::npos);

  ASSERT_TRUE(cs_->PutHaClusterData(ctx_, rg, GroupData(pg1_->Port(), 1)));
  // Now both sides agree: the keeper's priority is 1, and the server was started with
  // quillmar.keeper_priority 1.
  ASSERT_TRUE(wait("", Duration::Seconds(10)));
  EXPECT_NE(progress_.str().rfind("success\n"), std::string::npos);
  // The check is a query that must yield true on the new primary before the wait counts as done;
  // the empty string used above asks for no such check.
  ASSERT_TRUE(wait("SELECT true", Duration::Seconds(10)));

  // The configuration was seen but never applied. (Windows long enough for a connection on a
  // loaded machine: what is waited for must happen at least once within them.)
  st = wait("SELECT false", Duration::Seconds(6));
  ASSERT_FALSE(st);
  // Running out of time at this stage gives an error of its own, so a caller can tell an unapplied
  // configuration from a group that never came up.
  EXPECT_TRUE(st.error().Is(ErrConfigNotChanged)) << st.error().Message();
  EXPECT_NE(progress_.str().find("apply configuration"), std::string::npos);

  // The instance runs with another priority than its keeper's.
  // (A per-database setting overrides the server's command line for new connections.)
  auto altered = Sql(*pg2_, "ALTER DATABASE postgres SET quillmar.keeper_priority = '2'");
  ASSERT_TRUE(altered) << altered.error().Message();
  ASSERT_TRUE(cs_->PutHaClusterData(ctx_, rg, GroupData(pg2_->Port(), 1)));
  st = wait("", Duration::Seconds(2));
  // Reset before the assertions, so that a failed check does not leave the shared server with the
  // wrong priority.
  ASSERT_TRUE(Sql(*pg2_, "ALTER DATABASE postgres RESET quillmar.keeper_priority"));
  ASSERT_FALSE(st);
  EXPECT_NE(progress_.str().find("postgres master instance started with wrong priority '2'"),
            std::string::npos)
      << progress_.str();

  // A store error other than a missing primary ends the wait.
  ASSERT_TRUE(kv_->Put(ctx_, ClusterStore::RepGroupClusterDataPath(rg), "{"));
  // The stored text is cut-off JSON. Polling again would not mend it, so the error comes back with
  // its cause instead of being treated like a primary that is still missing.
  st = wait("", Duration::Seconds(5));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("failed to check connstring of new rg: ", 0), 0u)
      << st.error().Message();
}

}  // namespace
}  // namespace quillmar::cluster

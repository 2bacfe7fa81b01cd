// The cluster store against a real etcd (and a real PostgreSQL for the connection paths).
#include "cluster/cluster_store.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "support/etcd_fixture.h"
#include "support/pg_fixture.h"
#include "support/recording_logger.h"

namespace quillmar::cluster {
namespace {

using entities::cluster::ErrNoData;
using entities::cluster::ErrNoMastersFound;

// One etcd serves the whole suite, while each test opens its own ClusterStore and starts from an
// emptied quillmar/ tree. Tests can therefore use the same fixed keys without seeing what another
// test wrote, as long as they do not run at once against the same etcd.
class ClusterStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto etcd = testing::EtcdCluster::Start();
    ASSERT_TRUE(etcd) << etcd.error().Message();
    // The static raw pointer takes ownership here and TearDownTestSuite deletes it. If the start
    // failed, the assertion above has already returned, the pointer stays null and SetUp stops
    // each test before using it.
    etcd_ = etcd->release();
  }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(etcd_, nullptr);
    flags_.ClusterName = "cluster0";
    flags_.ConnInfo.Endpoints = etcd_->Endpoints();
    flags_.StoreTimeout = Duration::Seconds(5);
    flags_.Retries = 1;  // a lost compare-and-set reports at once
    flags_.SessionTimeout = 30;
    log_ = std::make_shared<testing::RecordingLogger>();
    auto cs = NewClusterStore(flags_, log_);
    ASSERT_TRUE(cs) << cs.error().Message();
    cs_ = *cs;
    // Removes the whole tree through the client just opened, so keys left by an earlier test
    // cannot satisfy a check or break an expected miss.
    ASSERT_TRUE(cs_->GetStore()->Delete(ctx_, "quillmar/", true));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so cs_ can still be null here.
    if (cs_) {
      EXPECT_TRUE(cs_->Close());
    }
  }
  // Returns the stored bytes undecoded, so that a test can pin the exact JSON. A missing key gives
  // "<missing>"; a failed read gives the same text and also marks the test as failed.
  std::string Raw(const std::string& key) {
    auto kv = cs_->GetStore()->Get(ctx_, key);
    EXPECT_TRUE(kv);
    return kv && *kv ? (*kv)->Value : "<missing>";
  }
  // Writes past the typed Put methods, which is how the tests plant documents that those methods
  // would not produce.
  void PutRaw(const std::string& key, const std::string& value) {
    ASSERT_TRUE(cs_->GetStore()->Put(ctx_, key, value));
  }

  static testing::EtcdCluster* etcd_;
  settings::CommonFlags flags_;
  Context ctx_ = Context::Background();
  std::shared_ptr<testing::RecordingLogger> log_;
  std::shared_ptr<ClusterStore> cs_;
};
testing::EtcdCluster* ClusterStoreTest::etcd_ = nullptr;

// Pins the key layout without etcd. The store pointer is null, so only calls that build strings
// belong in this test.
TEST(ClusterStoreKeys, Layout) {
  settings::StoreConnInfo info;
  ClusterStore cs(nullptr, "cluster0", info, std::make_shared<testing::RecordingLogger>(), nullptr);
  EXPECT_EQ(cs.CalcClusterPrefix(), "quillmar/cluster0");
  EXPECT_EQ(cs.CalcKeyName({"a", "b"}), "quillmar/cluster0/data/a/b");
  EXPECT_EQ(cs.LadleDataStorePath(), "quillmar/cluster0/data/ladle");
  EXPECT_EQ(cs.ClusterDataStorePath(), "quillmar/cluster0/data/cluster");
  EXPECT_EQ(cs.RepGroupsDataStorePath(), "quillmar/cluster0/data/repgroups");
  EXPECT_EQ(cs.QuillmardInfoPath("node1"), "quillmar/cluster0/data/quillmard/node1");
  EXPECT_EQ(cs.CalcSpecTemplatePath(), "quillmar/cluster0/data/template");
  // An empty name selects the separate params_global key rather than an entry under params/.
  EXPECT_EQ(cs.CalcSpecParamsPath(""), "quillmar/cluster0/data/params_global");
  EXPECT_EQ(cs.CalcSpecParamsPath("big"), "quillmar/cluster0/data/params/big");
  EXPECT_EQ(cs.CalcTablePartMovePath(), "quillmar/cluster0/data/partmove");
  EXPECT_EQ(cs.CalcHaKey({"rg1", "clusterdata"}), "quillmar/cluster0/ha/cluster/rg1/clusterdata");
  EXPECT_EQ(cs.CalcRemoteLogsKey(), "quillmar/cluster0/ha/remoteLogs");
  EXPECT_EQ(HaClusterPrefix("cluster0", "rg1"), "quillmar/cluster0/ha/cluster/rg1");
  // The prefix ends in a slash here, and the joined path still has only one slash before rg1.
  EXPECT_EQ(ClusterStore::RepGroupClusterDataPath(RepGroup{0, "rg1", "quillmar/cluster0/ha/cluster/", 0}),
            "quillmar/cluster0/ha/cluster/rg1/clusterdata");
  // The plain joins clean nothing; KeyJoin does.
  EXPECT_EQ(cs.CalcKeyName({"a/", "b"}), "quillmar/cluster0/data/a//b");
  // The join resolves dot segments: p/q/../rg2/clusterdata becomes p/rg2/clusterdata, so a group
  // name can climb out of its prefix.
  EXPECT_EQ(ClusterStore::RepGroupClusterDataPath(RepGroup{0, "../rg2", "p/q", 0}), "p/rg2/clusterdata");
}

// Both calls use the same unreachable endpoint. The first must still fail on the null logger,
// which shows that parameters are checked before a connection failure is reported; the second gets
// past that check and fails on the cluster.
TEST(ClusterStoreOpen, Errors) {
  settings::CommonFlags flags;
  flags.ClusterName = "cluster0";
  flags.ConnInfo.Endpoints = "http://127.0.0.1:1";
  flags.StoreTimeout = Duration::Milliseconds(300);
  flags.Retries = 1;
  auto cs = NewClusterStore(flags, nullptr);
  ASSERT_FALSE(cs);
  EXPECT_EQ(cs.error().Message(), "empty logger: invalid param");
  EXPECT_TRUE(cs.error().Is(ErrInvalidParam));
  cs = NewClusterStore(flags, std::make_shared<testing::RecordingLogger>());
  ASSERT_FALSE(cs);
  EXPECT_TRUE(cs.error().Is(store::ErrClusterUnavailable)) << cs.error().Message();
}

// Takes the ladle, cluster and replication group documents through three states: missing, written
// and read back, and undecodable.
TEST_F(ClusterStoreTest, DocumentsRoundTrip) {
  auto none = cs_->GetLadleAndClusterData(ctx_);
  // Missing documents are no error: the read succeeds and both optionals are empty.
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->ladle);
  EXPECT_FALSE(none->cluster);

  LadleData ladle;
  ladle.FormatVersion = 1;
  ladle.AddKeeper("node1", "rg1");
  ladle.ClusterUUID = "uuid-1";
  ClusterData cd;
  cd.FormatVersion = 1;
  cd.Spec.PgSuUsername = "postgres";
  cd.Spec.HaSpec.FailInterval = Duration::Seconds(90);
  ASSERT_TRUE(cs_->PutLadleData(ctx_, ladle));
  ASSERT_TRUE(cs_->PutClusterData(ctx_, cd));
  // The stored value is exactly the encoder's output, with no wrapper around it.
  EXPECT_EQ(Raw("quillmar/cluster0/data/ladle"), json::Encode(ladle));
  EXPECT_EQ(Raw("quillmar/cluster0/data/cluster"), json::Encode(cd));
  auto both = cs_->GetLadleAndClusterData(ctx_);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->ladle, ladle);
  EXPECT_EQ(both->cluster, cd);

  RepGroups groups{{1, RepGroup{0, "rg1", "quillmar/cluster0/ha/cluster", 42}}};
  ASSERT_TRUE(cs_->PutRepGroups(ctx_, groups));
  // JSON object keys are strings, so the integer group id 1 is stored as "1" and parsed back on
  // reading.
  EXPECT_EQ(Raw("quillmar/cluster0/data/repgroups"),
            R"({"1":{"Status":0,"HaName":"rg1","StorePrefix":"quillmar/cluster0/ha/cluster","SysId":42}})");
  EXPECT_EQ(*cs_->GetRepGroups(ctx_), groups);

  // A document that does not decode is an error and changes nothing.
  PutRaw("quillmar/cluster0/data/ladle", R"({"Clovers":{"x":[]}})");
  // Clovers is a map keyed by int64_t, so the key "x" cannot be decoded.
  auto broken = cs_->GetLadleAndClusterData(ctx_);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("error retrieving ladle data: "), std::string::npos);
  PutRaw("quillmar/cluster0/data/cluster", "{not json");
  broken = cs_->GetLadleAndClusterData(ctx_);
  ASSERT_FALSE(broken);
  // Calling rfind with position 0 matches only at the start of the message. The ladle document is
  // still broken from the step above, so this also shows that the cluster data error is the one
  // reported when both fail.
  EXPECT_EQ(broken.error().Message().rfind("error retrieving cluster data: ", 0), 0u);
  // The key "one" is no integer group id, so the whole document is refused.
  PutRaw("quillmar/cluster0/data/repgroups", R"({"one":{}})");
  EXPECT_FALSE(cs_->GetRepGroups(ctx_));

  auto kv = cs_->GetKeyFromStore(ctx_, "quillmar/cluster0/data/repgroups");
  ASSERT_TRUE(kv && *kv);
  EXPECT_GT((*kv)->LastIndex, 0u);
  // The dereference opens the Result, so the check is on the optional inside: a missing key is a
  // successful read without a pair.
  EXPECT_FALSE(*cs_->GetKeyFromStore(ctx_, "quillmar/cluster0/data/none"));
}

// Covers a node's info key: written under a TTL, read back, deleted by exact name, and gone by
// itself once the lease ends.
TEST_F(ClusterStoreTest, Heartbeat) {
  EXPECT_FALSE(*cs_->GetQuillmardInfo(ctx_, "node1"));
  ASSERT_TRUE(cs_->PutQuillmardInfo(ctx_, "node1", QuillmardInfo{"uuid-1"}, 30));
  EXPECT_EQ(Raw("quillmar/cluster0/data/quillmard/node1"), R"({"ClusterUUID":"uuid-1"})");
  EXPECT_EQ((*cs_->GetQuillmardInfo(ctx_, "node1"))->ClusterUUID, "uuid-1");
  // The name node10 begins with node1, so a delete by prefix would take this key as well.
  ASSERT_TRUE(cs_->PutQuillmardInfo(ctx_, "node10", QuillmardInfo{"x"}, 30));
  ASSERT_TRUE(cs_->DeleteQuillmardInfo(ctx_, "node1"));
  EXPECT_FALSE(*cs_->GetQuillmardInfo(ctx_, "node1"));
  EXPECT_TRUE(*cs_->GetQuillmardInfo(ctx_, "node10"));  // exact key only
  // The key is bound to a lease.
  ASSERT_TRUE(cs_->PutQuillmardInfo(ctx_, "short", QuillmardInfo{"y"}, 1));
  // Polls up to 60 times 100 ms, about 6 seconds, for a key written with a TTL of 1. The margin is
  // needed because etcd may grant a longer lease than requested and removes expired keys some time
  // after the deadline.
  bool gone = false;
  for (int i = 0; i < 60 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone = !*cs_->GetQuillmardInfo(ctx_, "short");
  }
  EXPECT_TRUE(gone);
}

// Plants keys for three clovers and three nodes, then checks that each cleanup removes its own
// subtrees and leaves the neighbours alone.
TEST_F(ClusterStoreTest, CleanupAndNodeLogs) {
  for (const char* k :
       {"quillmar/cluster0/ha/cluster/clover-1-n1/keepers/info/a",
        "quillmar/cluster0/ha/cluster/clover-1-n1/clusterdata",
        "quillmar/cluster0/ha/cluster/clover-2-n2/clusterdata",
        "quillmar/cluster0/ha/cluster/clover-3-n3/clusterdata", "quillmar/cluster0/ha/remoteLogs/n1/keeper_0",
        "quillmar/cluster0/ha/remoteLogs/n2/keeper_0", "quillmar/cluster0/ha/remoteLogs/n10/keeper_0"}) {
    PutRaw(k, "x");
  }
  // A null ladle is accepted. The clover-3 key that survives to the end shows that null does not
  // mean deleting everything.
  ASSERT_TRUE(cs_->CleanupHaData(ctx_, nullptr));
  LadleData ladle;
  // Clover id and node name form the directory name: id 1 with n1 gives clover-1-n1, whose
  // keepers/info/a and clusterdata keys both go. Clover 3 is not in this ladle, so its data stays.
  ladle.Clovers = std::map<int64_t, entities::cluster::CloverNodeList>{{1, std::vector<std::string>{"n1"}},
                                                                       {2, std::vector<std::string>{"n2"}}};
  ASSERT_TRUE(cs_->CleanupHaData(ctx_, &ladle));
  auto left = cs_->GetStore()->List(ctx_, "quillmar/cluster0/ha/cluster/");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().Key, "quillmar/cluster0/ha/cluster/clover-3-n3/clusterdata");

  ASSERT_TRUE(cs_->DeleteNodeLogs(ctx_, "n1"));
  auto logs = cs_->GetStore()->List(ctx_, "quillmar/cluster0/ha/remoteLogs/");
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 2u);  // n10 is another node, not a key under n1
  // Keys come back in byte order, so n10 sorts before n2.
  EXPECT_EQ(logs->at(0).Key, "quillmar/cluster0/ha/remoteLogs/n10/keeper_0");
  EXPECT_EQ(logs->at(1).Key, "quillmar/cluster0/ha/remoteLogs/n2/keeper_0");
}

TEST_F(ClusterStoreTest, TemplateParamsAndPartMove) {
  // Here a missing document is ErrNoData, unlike the ladle and cluster data, where it is an empty
  // optional.
  EXPECT_TRUE(cs_->GetSpecTemplate(ctx_).error().Is(ErrNoData));
  // The explicit length of 9 keeps the embedded zero byte: three characters, the zero, then five
  // more. Without it the string would end after "raw", and the test would not show that templates
  // are stored as plain bytes.
  ASSERT_TRUE(cs_->PutSpecTemplate(ctx_, std::string("raw\0bytes", 9)));
  EXPECT_EQ(*cs_->GetSpecTemplate(ctx_), std::string("raw\0bytes", 9));

  EXPECT_TRUE(cs_->GetSpecParams(ctx_, "").error().Is(ErrNoData));
  std::map<std::string, json::Value> params{{"work_mem", "4MB"}, {"n", 3}, {"nested", {{"a", true}}}};
  ASSERT_TRUE(cs_->PutSpecParams(ctx_, "", params));
  ASSERT_TRUE(cs_->PutSpecParams(ctx_, "big", {{"x", 1}}));
  // Keys are written in sorted order, which makes the stored text predictable whatever order the
  // parameters were given in.
  EXPECT_EQ(Raw("quillmar/cluster0/data/params_global"), R"({"n":3,"nested":{"a":true},"work_mem":"4MB"})");
  EXPECT_EQ(*cs_->GetSpecParams(ctx_, ""), params);
  EXPECT_EQ(cs_->GetSpecParams(ctx_, "big")->at("x"), 1);
  // This is valid JSON but an array, while the parameters must be an object.
  PutRaw("quillmar/cluster0/data/params/bad", "[1]");
  auto bad = cs_->GetSpecParams(ctx_, "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("GetSpecParams unmarshal error: ", 0), 0u);

  // Before anything is stored the result is an empty map, not ErrNoData.
  EXPECT_TRUE(cs_->GetPartMoveTables(ctx_)->empty());
  ASSERT_TRUE(cs_->PutPartMoveTables(ctx_, {{"b", true}, {"a", true}, {"c", false}}));
  // Only the names mapped to true are stored, as a sorted array. The entry c is false and is
  // dropped, so the map read back is not the one written: it holds a and b alone.
  EXPECT_EQ(Raw("quillmar/cluster0/data/partmove"), R"(["a","b"])");
  EXPECT_EQ(*cs_->GetPartMoveTables(ctx_), (std::map<std::string, bool>{{"a", true}, {"b", true}}));
}

// A replication group's cluster data as the sentinel writes it: db1 is the primary on keeper k1,
// db2 and db3 follow it (db3 has no address yet).
std::string GroupData(const std::string& host, int port, const std::string& master = "db1") {
  // Doubled braces are literal braces for fmt, and {0}, {1} and {2} take host, port and master.
  // The master argument changes only the proxy's masterDbUid; the cluster status keeps naming db1,
  // so a test can make the two disagree. The follower ghost has no entry under dbs, and unknownKey
  // checks that unlisted keys are ignored.
  return fmt::format(
      R"({{"formatVersion":1,"changeTime":"2026-12-16T06:00:00Z",)"
      R"("cluster":{{"uid":"c1","generation":3,"changeTime":"2026-12-16T06:00:00Z",)"
      R"("spec":{{"failInterval":"20s","pgHBA":null,"masterDemotionEnabled":false}},"status":{{"phase":"normal","master":"db1"}}}},)"
      R"("keepers":{{"k1":{{"uid":"k1","spec":{{"priority":1}},"status":{{"healthy":true}}}},"k2":{{"uid":"k2","status":{{}}}}}},)"
      R"("dbs":{{"db1":{{"uid":"db1","spec":{{"keeperUID":"k1","role":"master","followers":["db3","db2","ghost"]}},)"
      R"("status":{{"healthy":true,"listenAddress":"{0}","port":"{1}","pgParameters":{{"quillmar.tarv_use_port":"7001"}}}}}},)"
      R"("db2":{{"uid":"db2","spec":{{"keeperUID":"k2","role":"standby"}},"status":{{"listenAddress":"10.0.0.2","port":"5433"}}}},)"
      R"("db3":{{"uid":"db3","spec":{{"keeperUID":"k2","role":"standby"}},"status":{{}}}}}},)"
      R"("proxy":{{"uid":"p","spec":{{"masterDbUid":"{2}"}},"status":{{}}}},"unknownKey":1}})",
      host, port, master);
}

// Follows one group through missing, valid and broken data, and changes the cluster spec between
// reads to show which settings reach the connection parameters. The steps build on each other
// through cd and the stored key, so their order matters.
TEST_F(ClusterStoreTest, ConnectionStringsFromAStoredGroup) {
  const RepGroup rg{0, "rg1", "quillmar/cluster0/ha/cluster", 7};
  const std::string key = ClusterStore::RepGroupClusterDataPath(rg);
  ClusterData cd;
  cd.Spec.PgSuUsername = "postgres";
  cd.Spec.PgSuAuthMethod = "trust";
  cd.Spec.PgSuPassword = "secret";

  // No data yet: no primary.
  EXPECT_TRUE(cs_->GetSuConnstrMap(ctx_, rg, cd).error().Is(ErrNoMastersFound));
  // Without data the standby list is empty and no error, while the primary and the spec are
  // reported as errors.
  EXPECT_TRUE(cs_->GetSlaves(ctx_, rg)->empty());
  EXPECT_EQ(cs_->GetHaSpec(ctx_, rg).error().Message(), "no current HaSpec found for replication group rg1");

  PutRaw(key, GroupData("10.0.0.1", 5432));
  auto m = cs_->GetSuConnstrMap(ctx_, rg, cd);
  ASSERT_TRUE(m) << m.error().Message();
  // The priority comes from the keeper: the proxy names db1, db1 names k1, and the spec of k1
  // holds 1.
  EXPECT_EQ(m->priority, 1);
  // The tarv_port entry comes from the quillmar.tarv_use_port parameter of db1. No password
  // appears although the spec holds one, because the method is trust.
  EXPECT_EQ(m->params, (std::map<std::string, std::string>{{"application_name", "quillmar_management"},
                                                           {"dbname", "postgres"},
                                                           {"host", "10.0.0.1"},
                                                           {"port", "5432"},
                                                           {"tarv_port", "7001"},
                                                           {"user", "postgres"}}));
  // The string form lists its keys in sorted order and leaves out tarv_port, which the map above
  // does contain.
  EXPECT_EQ(*cs_->GetSuConnstr(ctx_, rg, cd),
            "application_name=quillmar_management dbname=postgres host=10.0.0.1 port=5432 user=postgres");
  EXPECT_EQ(cs_->GetSuPassword(ctx_, rg, cd)->second, false);
  // The 20 seconds come from the group's stored spec, not from the cd used for the credentials.
  EXPECT_EQ(cs_->GetHaSpec(ctx_, rg)->FailInterval, Duration::Seconds(20));

  // A password method; FDW options win over connection parameters.
  cd.Spec.PgSuAuthMethod = "md5";
  cd.Spec.PgSuPassword = "it's";
  cd.Spec.FDWOptions = std::map<std::string, std::string>{{"host", "fdw-host"}, {"fetch_size", "100"}};
  m = cs_->GetSuConnstrMap(ctx_, rg, cd);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->params.at("password"), "it's");
  EXPECT_EQ(m->params.at("host"), "fdw-host");
  EXPECT_EQ(m->params.at("fetch_size"), "100");
  // The quote in the password is escaped only in the string form; the map keeps it as it is. The
  // option fetch_size is in the map but not in the string, whereas the overriding host appears in
  // both.
  EXPECT_EQ(
      *cs_->GetSuConnstr(ctx_, rg, cd),
      R"(application_name=quillmar_management dbname=postgres host=fdw-host password=it\'s port=5432 user=postgres)");
  EXPECT_EQ(*cs_->GetSuPassword(ctx_, rg, cd), (std::pair<std::string, bool>{"it's", true}));
  auto with_priority = cs_->GetSuConnstrWithPriority(ctx_, rg, cd);
  ASSERT_TRUE(with_priority);
  EXPECT_EQ(with_priority->second, 1);

  // A certificate replaces the password.
  cd.Spec.FDWOptions.reset();
  cd.Spec.PgSuSSLCert = "/c/su.crt";
  cd.Spec.PgSuSSLKey = "/c/su.key";
  cd.Spec.PgSSLRootCert = "/c/root.crt";
  cd.Spec.PgSSLMode = "verify-full";
  m = cs_->GetSuConnstrMap(ctx_, rg, cd);
  ASSERT_TRUE(m);
  // The method is still md5 and the spec still holds a password, so its absence here is due to the
  // certificate alone.
  EXPECT_FALSE(m->params.contains("password"));
  EXPECT_EQ(m->params.at("sslcert"), "/c/su.crt");
  EXPECT_EQ(m->params.at("sslkey"), "/c/su.key");
  EXPECT_EQ(m->params.at("sslrootcert"), "/c/root.crt");
  EXPECT_EQ(m->params.at("sslmode"), "verify-full");

  // The standbys: the primary's followers that name a listening database, in its order.
  auto slaves = cs_->GetSlaves(ctx_, rg);
  ASSERT_TRUE(slaves);
  // The primary lists db3, db2 and ghost. Of these db3 has no address and ghost no entry, so db2
  // is the only one left.
  EXPECT_EQ(*slaves, (std::vector<Endpoint>{{"10.0.0.2", "5433", "", 0}}));
  auto slave_strs = cs_->GetSlavesConnstrs(ctx_, rg, cd);
  ASSERT_TRUE(slave_strs);
  ASSERT_EQ(slave_strs->size(), 1u);
  EXPECT_NE(slave_strs->front().find("host=10.0.0.2 port=5433"), std::string::npos);

  // The proxy points at a database without an address: no primary.
  PutRaw(key, GroupData("10.0.0.1", 5432, "db3"));
  // The cluster status still names db1 with a valid address, so this error shows that the proxy's
  // choice decides and that there is no fallback.
  EXPECT_TRUE(cs_->GetSuConnstr(ctx_, rg, cd).error().Is(ErrNoMastersFound));
  PutRaw(key, "{broken");
  // Undecodable data must stay distinct from a group that has no primary.
  EXPECT_FALSE(cs_->GetSuConnstr(ctx_, rg, cd).error().Is(ErrNoMastersFound));

  // All groups at once.
  cd.Spec.PgSuSSLCert.clear();
  // GetSuConnstrs takes neither a spec nor a group and reads both from the store, so they have to
  // be stored first.
  ASSERT_TRUE(cs_->PutClusterData(ctx_, cd));
  ASSERT_TRUE(cs_->PutRepGroups(ctx_, RepGroups{{3, rg}}));
  // Replaces the broken document left by the step above.
  PutRaw(key, GroupData("10.0.0.1", 5432));
  auto all = cs_->GetSuConnstrs(ctx_);
  ASSERT_TRUE(all) << all.error().Message();
  // The result is keyed by the replication group id, 3 here.
  EXPECT_EQ(all->at(3), *cs_->GetSuConnstr(ctx_, rg, cd));
}

// Replays two writers racing on a group's data and checks that a connection reader sees the
// winner's host.
TEST_F(ClusterStoreTest, CompareAndSetOfAGroupsData) {
  const RepGroup rg{0, "rg1", "quillmar/cluster0/ha/cluster", 7};
  const std::string key = ClusterStore::RepGroupClusterDataPath(rg);
  ClusterData cd;
  cd.Spec.PgSuUsername = "postgres";
  cd.Spec.PgSuAuthMethod = "trust";
  // With nullopt as the previous pair the write succeeds only if the key does not exist, and a TTL
  // of 0 attaches no lease.
  auto kv = cs_->GetStore()->AtomicPutWithTTL(ctx_, key, GroupData("10.0.0.1", 5432), std::nullopt, 0);
  ASSERT_TRUE(kv) << kv.error().Message();
  // A failover: the writer that read the current revision wins, a stale one loses.
  auto next = cs_->GetStore()->AtomicPutWithTTL(ctx_, key, GroupData("10.0.0.9", 5432), *kv, 0);
  ASSERT_TRUE(next);
  // The pair in kv still carries the revision of the first write, which the second write has
  // replaced, so this attempt must be refused.
  auto stale = cs_->GetStore()->AtomicPutWithTTL(ctx_, key, GroupData("10.0.0.5", 5432), *kv, 0);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(store::ErrKeyModified));
  // The host is that of the second write, so the refused one left no trace.
  EXPECT_EQ(cs_->GetSuConnstrMap(ctx_, rg, cd)->params.at("host"), "10.0.0.9");
}

// First lets a lagging node catch up while the wait is running, then waits for a node that never
// reports, so that only the context can end the wait.
TEST_F(ClusterStoreTest, WaitQuillmardApplyConfigs) {
  // With 50 ms between checks the wait looks at n2 several times before the applier updates it
  // after 300 ms, so the progress text for the lagging state gets written.
  cs_->SetWaitInterval(Duration::Milliseconds(50));
  std::ostringstream progress;
  cs_->SetProgressOutput(&progress);
  ASSERT_TRUE(cs_->PutQuillmardInfo(ctx_, "n1", QuillmardInfo{"cfg-2"}, 30));
  ASSERT_TRUE(cs_->PutQuillmardInfo(ctx_, "n2", QuillmardInfo{"cfg-1"}, 30));
  std::thread applier([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)cs_->PutQuillmardInfo(ctx_, "n2", QuillmardInfo{"cfg-2"}, 30);
  });
  auto st = cs_->WaitQuillmardApplyConfigs(ctx_, "cfg-2", {"n1", "n2"});
  // Joined before any fatal assertion, because an early return would destroy a joinable thread and
  // terminate the process.
  applier.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_NE(progress.str().find("Waiting for quillmard on node n2 to apply current configuration"),
            std::string::npos);
  EXPECT_NE(progress.str().find("node applied config with id cfg-1, current config id is cfg-2"),
            std::string::npos);
  EXPECT_EQ(log_->Messages(logger::Level::kInfo).front(),
            "Checking if quillmard on all nodes have applied current cluster configuration");

  auto [ctx, cancel] = WithTimeout(ctx_, Duration::Milliseconds(300));
  // No info was ever stored for n3, so the wait runs until the 300 ms deadline and returns the
  // context's error.
  st = cs_->WaitQuillmardApplyConfigs(ctx, "cfg-2", {"n1", "n3"});
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded));
  EXPECT_NE(progress.str().find("didn't get quillmard info"), std::string::npos);
}

// Stores group data that points at a live PostgreSQL, so the path from the stored document to an
// open connection is exercised in full.
TEST_F(ClusterStoreTest, RecoveryInfoAndConnectionFromAStoredGroup) {
  auto pg = testing::PgServer::Start();
  ASSERT_TRUE(pg) << pg.error().Message();
  ClusterData cd;
  cd.Spec.PgSuUsername = "postgres";
  cd.Spec.PgSuAuthMethod = "trust";
  ASSERT_TRUE(cs_->PutClusterData(ctx_, cd));
  const RepGroup rg{0, "rg1", "quillmar/cluster0/ha/cluster", 7311};
  ASSERT_TRUE(cs_->PutRepGroups(ctx_, RepGroups{{1, rg}}));
  PutRaw(ClusterStore::RepGroupClusterDataPath(rg), GroupData("127.0.0.1", (*pg)->Port()));

  auto conn = cs_->GetSuConnection(ctx_, rg, cd);
  ASSERT_TRUE(conn) << conn.error().Message();
  std::string app;
  // The server itself is asked, which proves that the parameter arrived with the connection.
  ASSERT_TRUE((*conn)->Get(ctx_, &app, "SHOW application_name"));
  EXPECT_EQ(app, "quillmar_management");
  EXPECT_TRUE((*conn)->Close(ctx_));

  auto info = cs_->GetRepGroupsRecoveryInfo(ctx_);
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_EQ(info->size(), 1u);
  // The map is keyed by the group's SysId, 7311, while the Id field holds the group's key in the
  // RepGroups document, 1.
  const auto& r = info->at(7311);
  EXPECT_EQ(r.Id, 1);
  EXPECT_EQ(r.HaName, "rg1");
  EXPECT_EQ(r.Host, "127.0.0.1");
  // The stored group data names no data directory, so this value has to come from the running
  // server.
  EXPECT_EQ(r.PgData, (*pg)->DataDir());
  EXPECT_EQ(r.ConnStr, *cs_->GetSuConnstr(ctx_, rg, cd));

  // An unreachable primary ends the query; its password stays out of the message.
  cd.Spec.PgSuAuthMethod = "md5";
  cd.Spec.PgSuPassword = "hunter2";
  // The recovery query reads the spec from the store, so the changed credentials take effect only
  // once they are written.
  ASSERT_TRUE(cs_->PutClusterData(ctx_, cd));
  (*pg)->Stop();
  info = cs_->GetRepGroupsRecoveryInfo(ctx_);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message().rfind("failed to connect to ", 0), 0u);
  // With md5 the password is part of the connection parameters, so an error text that quoted them
  // whole would reveal it.
  EXPECT_EQ(info.error().Message().find("hunter2"), std::string::npos) << info.error().Message();
}

}  // namespace
}  // namespace quillmar::cluster

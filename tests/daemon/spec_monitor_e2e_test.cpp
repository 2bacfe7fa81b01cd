// The spec monitor in three real quillmard nodes against a real etcd. The layout places the
// watched replication group on three other nodes (db1..db3) whose keepers exist only as the
// group's cluster data written here, with the last healthy times the test chooses, so that what
// the monitor's updater does to that data can be watched without PostgreSQL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "cluster/cluster_store.h"
#include "core/process.h"
#include "support/etcd_fixture.h"
#include "support/eventually.h"
#include "support/node_harness.h"
#include "support/ports.h"
#include "support/recording_logger.h"

namespace quillmar {
namespace {

using entities::cluster::KeeperInfo;
using entities::cluster::NodeLayout;
using entities::cluster::RepGroup;
using testing::EtcdCluster;
using testing::Eventually;
using testing::NodeHarness;

const std::vector<std::string> kNodes = {"node1", "node2", "node3"};
const RepGroup kRg1{.HaName = "rg1", .StorePrefix = "quillmar"};

class SpecMonitorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NodeHarness::Supported()) GTEST_SKIP() << "the node harness needs root (namespaces)";
    auto etcd = EtcdCluster::Start();
    ASSERT_TRUE(etcd) << etcd.error().Message();
    etcd_ = std::move(*etcd);
    auto h = NodeHarness::Create(kNodes);
    ASSERT_TRUE(h) << h.error().Message();
    harness_ = std::move(*h);
    data_ = harness_->Dir() + "/data";
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    flags_.ClusterName = "c1";
    flags_.ConnInfo.Endpoints = etcd_->Endpoints();
    flags_.StoreTimeout = Duration::Seconds(5);
    flags_.Retries = 1;
    flags_.SessionTimeout = 30;
    auto cs = cluster::NewClusterStore(flags_, std::make_shared<testing::RecordingLogger>());
    ASSERT_TRUE(cs) << cs.error().Message();
    cs_ = *cs;
  }
  void TearDown() override {
    if (cs_) {
      EXPECT_TRUE(cs_->Close());
    }
  }

  std::vector<std::string> Args(int port) {
    return {"--cluster-name", "c1",         "--store-endpoints",  etcd_->Endpoints(), "--log-level",
            "debug",          "--api-port", std::to_string(port), "--monitor-port",   std::to_string(port)};
  }
  // node1..3 run the daemons; db1..db3 form the clover of rg1.
  void PublishDocuments() {
    entities::cluster::LadleData l;
    l.FormatVersion = 1;
    l.ClusterUUID = "uuid-monitor";
    l.Spec.DataDir = data_;
    l.Spec.PlacementPolicy.Value = "clover";
    l.Layout.emplace();
    // A node runs the spec monitor once it has services at all, so the daemons' nodes host
    // keepers of a group that has no cluster data: its keepers and sentinels only wait for it.
    for (int k = 0; k < 3; ++k) {
      (*l.Layout)[kNodes[k]] = NodeLayout{.Keepers = std::vector<KeeperInfo>{KeeperInfo{
                                              .Id = {"idle", k}, .PgPort = 6432 + k, .TarvPort = 7432 + k}}};
    }
    std::vector<std::string> clover;
    for (int k = 0; k < 3; ++k) {
      const std::string db = "db" + std::to_string(k + 1);
      (*l.Layout)[db] = NodeLayout{.Keepers = std::vector<KeeperInfo>{KeeperInfo{.Id = {"rg1", k}}}};
      clover.push_back(db);
    }
    l.Clovers.emplace();
    (*l.Clovers)[0] = clover;
    (*l.Clovers)[1] = kNodes;
    ASSERT_TRUE(cs_->PutLadleData(ctx_, l));
    ASSERT_TRUE(cs_->PutRepGroups(ctx_, {{1, kRg1}}));

    entities::cluster::ClusterData cd;
    cd.FormatVersion = 1;
    cd.Spec.PgSuAuthMethod = "trust";
    cd.Spec.PgSuUsername = "postgres";
    cd.Spec.PgReplAuthMethod = "trust";
    cd.Spec.PgReplUsername = "repl";
    cd.Spec.HaSpec.SynchronousReplication = true;
    cd.Spec.HaSpec.MinSynchronousStandbys = 2;
    cd.Spec.HaSpec.MinSyncMonitorEnabled = true;
    // Long enough that a keeper stamped healthy by the test stays so for the whole test.
    cd.Spec.HaSpec.MinSyncMonitorUnhealthyTimeout = Duration::Minutes(10);
    ASSERT_TRUE(cs_->PutClusterData(ctx_, cd));

    // db3's keeper was last seen an hour ago: db3 is down.
    ha::cluster::ClusterSpec spec;
    spec.InitMode = "new";
    spec.SynchronousReplication = true;
    spec.MinSynchronousStandbys = 2;
    spec.MaxSynchronousStandbys = 2;  // a group spec that validates: the monitor writes no other
    auto group = ha::cluster::NewClusterData(ha::cluster::NewCluster("rg1-uid", spec));
    for (int k = 0; k < 3; ++k) {
      const std::string uid = "keeper_" + std::to_string(k);
      group.Keepers[uid].UID = uid;
      group.Keepers[uid].Status.LastHealthyTime = k == 2 ? Time::Now().Add(-Duration::Hours(1)) : Time::Now();
    }
    group.ChangeTime = Time::Now();  // as its leading sentinel writes it
    ASSERT_TRUE(cs_->PutHaClusterData(ctx_, kRg1, group));
  }
  std::optional<ha::cluster::ClusterData> Group() {
    auto r = cs_->GetHaClusterData(ctx_, kRg1);
    if (!r) return std::nullopt;
    return r->data;
  }
  bool GroupIs(uint16_t min_sync, bool marked) {
    auto g = Group();
    return g && g->Cluster && g->Cluster->Spec && g->Cluster->Spec->MinSynchronousStandbys == min_sync &&
           g->Cluster->Status.MinSyncStandbysModified == marked;
  }
  std::string Holder() {
    auto kv = cs_->GetStore()->Get(ctx_, "quillmar/c1/data/monitor");
    return kv && *kv ? (*kv)->Value : "";
  }
  // The node's "min_sync_standbys_updates" counter; -1 when it has no series yet.
  static int Updates(int port) {
    auto r =
        RunProcess(Context::Background(),
                   ProcessOptions{.argv = {"curl", "-s", fmt::format("http://127.0.0.1:{}/metrics", port)},
                                  .search_path = true});
    std::smatch m;
    const std::string text = r ? r->output : "";
    return std::regex_search(text, m, std::regex(R"(quillmard_min_sync_standbys_updates\w*\{[^}]*\} (\d+))"))
               ? std::stoi(m[1].str())
               : -1;
  }

  std::unique_ptr<EtcdCluster> etcd_;
  std::unique_ptr<NodeHarness> harness_;
  std::string data_;
  settings::CommonFlags flags_;
  Context ctx_ = Context::Background();
  std::shared_ptr<cluster::ClusterStore> cs_;
};

TEST_F(SpecMonitorE2E, OneNodeAdjustsTheGroupAndAnotherTakesOverWhenItStops) {
  PublishDocuments();
  std::map<std::string, int> ports;
  for (const auto& n : kNodes) {
    ports[n] = testing::FreeLoopbackPort().value_or(0);
    ASSERT_TRUE(harness_->Start(n, Args(ports[n])));
  }

  // The first tick claims the monitor key, the second runs the updater on its holder: db3 is
  // down, so rg1 keeps one synchronous standby, marked as lowered.
  ASSERT_TRUE(Eventually([&] { return GroupIs(1, true); }, std::chrono::seconds(60)))
      << harness_->Node("node1")->Output();
  const std::string holder = Holder();
  ASSERT_TRUE(std::find(kNodes.begin(), kNodes.end(), holder) != kNodes.end()) << holder;
  for (const auto& n : kNodes) {
    if (n == holder) {
      // Counted right after the writes, exposed at the metrics' next collection.
      EXPECT_TRUE(Eventually([&] { return Updates(ports[n]) >= 1; }, std::chrono::seconds(10))) << n;
    } else {
      EXPECT_LE(Updates(ports[n]), 0) << n;  // its updater never ran
    }
  }

  // The holder stops and ends cleanly; then db3 comes back (in that order, so that the restore
  // cannot be the old holder's last pass). Once the old key has run out another node takes the
  // role over and restores the configured value.
  const auto stopped_at = std::chrono::steady_clock::now();
  auto status = harness_->Stop(holder, SIGTERM);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 0) << harness_->Node(holder)->Output();
  EXPECT_NE(harness_->Node(holder)->Output().find("stopping spec monitor pinger"), std::string::npos);
  auto back = Group();
  ASSERT_TRUE(back);
  back->Keepers["keeper_2"].Status.LastHealthyTime = Time::Now();
  back->ChangeTime = Time::Now();
  ASSERT_TRUE(cs_->PutHaClusterData(ctx_, kRg1, *back));

  ASSERT_TRUE(Eventually([&] { return !Holder().empty() && Holder() != holder; }, std::chrono::seconds(50)));
  EXPECT_LE(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(45));
  ASSERT_TRUE(Eventually([&] { return GroupIs(2, false); }, std::chrono::seconds(30)))
      << "holder " << Holder();
  // Read only now: the two nodes left tick on nearly the same grid, and when both find the key
  // gone both claim it; the later write wins, and only its node's updater runs.
  const std::string next = Holder();
  ASSERT_TRUE(next != holder && harness_->Node(next) != nullptr) << "holder " << next;
  EXPECT_TRUE(Eventually([&] { return Updates(ports[next]) >= 1; }, std::chrono::seconds(10)))
      << harness_->Node(next)->Output();
  // No pass left the meta lock behind.
  auto lock_keys = cs_->GetStore()->List(ctx_, "quillmar/c1/data/metalock/");
  ASSERT_TRUE(lock_keys);
  EXPECT_TRUE(lock_keys->empty());
}

}  // namespace
}  // namespace quillmar

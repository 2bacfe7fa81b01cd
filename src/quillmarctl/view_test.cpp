/*
 * Snapshots are built by hand here and passed to BuildView, and the resulting rows, or the text
 * RenderView makes of them, are compared with what an operator should see. No store or daemon is
 * involved. Ladle and Snap supply a healthy starting point with one group on three nodes, and each
 * test then changes the part it is about. Row finds a database by its keeper, so that the checks
 * do not depend on the sort order.
 */
#include "quillmarctl/view.h"

#include <gtest/gtest.h>

#include "quillmarctl/group_fixture_test.h"

namespace quillmar::ctl {
namespace {

namespace ec = entities::cluster;
namespace hac = ha::cluster;

// One keeper of rg1 per node, node1 to node3, so that a keeper's number is also its node's.
// "uuid-now" is the configuration that the heartbeats are compared with.
ec::LadleData Ladle() {
  ec::LadleData l;
  l.ClusterUUID = "uuid-now";
  l.Layout.emplace();
  for (int i = 1; i <= 3; ++i) {
    (*l.Layout)["node" + std::to_string(i)] = ec::NodeLayout{
        .Keepers = std::vector<ec::KeeperInfo>{ec::KeeperInfo{.Id = {"rg1", i}, .PgPort = 5432}}};
  }
  return l;
}

// Neither publications nor nodes are filled in, so positions come from the cluster data unless a
// test adds infos.
Snapshot Snap(hac::ClusterData cd) {
  Snapshot s{.cluster = "c1", .ladle = Ladle()};
  s.groups.push_back(GroupSnapshot{.name = "rg1", .number = 1, .data = std::move(cd), .leader = "abcd1234"});
  return s;
}

// The reference points into the view, which must therefore outlive it. A missing row throws and so
// fails the test at once, with the keeper's name.
const DatabaseView& Row(const ClusterView& v, const std::string& keeper) {
  for (const auto& d : v.groups.at(0).databases) {
    if (d.keeper == keeper) return d;
  }
  throw std::runtime_error("no row for " + keeper);
}

TEST(View, ASteadyGroupShowsItsMasterStandbysLagAndSynchronousSet) {
  auto cd = testing::SteadyGroup(true);
  // db3 is wanted synchronous but the master has not confirmed it yet.
  cd.DBs["db1"].Status.SynchronousStandbys = std::vector<std::string>{"db2"};
  auto snap = Snap(cd);
  // Fresher than the cluster data: what the keepers published a moment ago.
  hac::KeeperInfo info{.UID = "keeper_2"};
  // The UID has to be the database keeper_2 runs and Healthy has to be true, or BuildView would
  // disregard this publication.
  info.PostgresState = hac::PostgresState{.UID = "db2", .Healthy = true, .TimelineID = 2, .XLogPos = 950};
  snap.groups[0].infos["keeper_2"] = info;

  const ClusterView v = BuildView(snap);
  ASSERT_EQ(v.groups.size(), 1u);
  const GroupView& g = v.groups[0];
  EXPECT_EQ(g.master, "keeper_1");
  EXPECT_EQ(g.leader, "abcd1234");
  EXPECT_TRUE(g.synchronous);
  EXPECT_EQ(g.databases.at(0).keeper, "keeper_1");  // the master first
  EXPECT_EQ(Row(v, "keeper_1").role, "master");
  EXPECT_EQ(Row(v, "keeper_1").node, "node1");
  EXPECT_EQ(Row(v, "keeper_1").address, "node1:5432");
  EXPECT_FALSE(Row(v, "keeper_1").lag);
  EXPECT_EQ(Row(v, "keeper_2").state, "healthy");
  EXPECT_EQ(Row(v, "keeper_2").wal, 950u);
  // The master has published nothing here, so its position is the 1000 of the cluster data: 1000 -
  // 950 = 50.
  EXPECT_EQ(Row(v, "keeper_2").lag, 50);
  EXPECT_EQ(Row(v, "keeper_2").synchronous, "sync");
  // keeper_3 has no publication either; its 200 comes from the cluster data alone, where it stands
  // at 800.
  EXPECT_EQ(Row(v, "keeper_3").lag, 200);
  EXPECT_EQ(Row(v, "keeper_3").synchronous, "sync (unconfirmed)");
  // The literal is above 32 bits, so both halves are exercised, and the low one shows that no
  // zeros are padded in.
  EXPECT_EQ(LsnText(0x1'0000'00A0), "1/A0");
}

// Every case alters only keeper_2 or its database db2 and looks at that one row. The group is
// asynchronous, so the row must say "async" whatever its state.
TEST(View, EachStateOfADatabase) {
  struct Case {
    std::string name;
    // Gets the group's snapshot as well as its cluster data, because mirrored errors are kept in
    // the snapshot.
    std::function<void(hac::ClusterData&, GroupSnapshot&)> change;
    std::string state;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"steady", [](auto&, auto&) {}, "healthy", ""},
      {"told something new", [](auto& cd, auto&) { cd.DBs["db2"].Generation = 4; }, "converging", ""},
      {"a new standby copying the master",
       [](auto& cd, auto&) {
         auto& d = cd.DBs["db2"];
         // Unhealthy on its own would give "unhealthy"; it is generation 0 with a keeper still
         // healthy that makes this "initialising".
         d.Generation = 1, d.Status.CurrentGeneration = 0, d.Status.Healthy = false;
         d.Spec->InitMode = hac::DBInitModeResync;
       },
       "initialising", ""},
      {"an instance that does not answer", [](auto& cd, auto&) { cd.DBs["db2"].Status.Healthy = false; },
       "unhealthy", "its instance does not answer"},
      {"a keeper gone", [](auto& cd, auto&) { cd.Keepers["keeper_2"].Status.Healthy = false; }, "unhealthy",
       "its keeper publishes nothing (down or cut off)"},
      {"a keeper that mirrored its error",
       [](auto& cd, auto& g) {
         // The same failure as in the case before, but with a mirrored error present, which has to
         // replace the general text.
         cd.Keepers["keeper_2"].Status.Healthy = false;
         g.last_errors["keeper_2"] = "failed to start postgres: port taken";
       },
       "unhealthy", "failed to start postgres: port taken"},
  };
  for (const auto& c : cases) {
    auto snap = Snap(testing::SteadyGroup(false));
    // The change works on the snapshot's own copy, so it has to be made before BuildView reads it.
    c.change(*snap.groups[0].data, snap.groups[0]);
    const ClusterView v = BuildView(snap);
    EXPECT_EQ(Row(v, "keeper_2").state, c.state) << c.name;
    EXPECT_EQ(Row(v, "keeper_2").error, c.error) << c.name;
    EXPECT_EQ(Row(v, "keeper_2").synchronous, "async") << c.name;
  }
}

TEST(View, GroupsWithoutDataAndNodesThatLagBehindAreShownWithTheReason) {
  Snapshot s{.cluster = "c1", .ladle = Ladle()};
  s.groups.push_back(GroupSnapshot{.name = "rg1", .number = 1});
  // The two groups differ in why there is no data: rg1 was read and found empty, rg2 carries a
  // read error that must come through unchanged.
  s.groups.push_back(GroupSnapshot{.name = "rg2", .number = 2, .data_error = "cluster data: json: bad"});
  s.nodes.push_back(NodeSnapshot{.name = "node1",
                                 .api_url = "http://10.0.0.1:15432",
                                 .heartbeat = ec::QuillmardInfo{.ClusterUUID = "uuid-now"},
                                 .heartbeat_age = 2,
                                 .daemon_answers = true});
  // This node lags in two ways: its heartbeat names an older configuration and its daemon gives no
  // answer. Its heartbeat age is left unset.
  s.nodes.push_back(NodeSnapshot{.name = "node2",
                                 .heartbeat = ec::QuillmardInfo{.ClusterUUID = "uuid-old"},
                                 .daemon_error = "connection refused"});
  const ClusterView v = BuildView(s);
  EXPECT_EQ(v.groups[0].error, "the group has no cluster data");
  EXPECT_EQ(v.groups[1].error, "cluster data: json: bad");
  EXPECT_TRUE(v.nodes[0].current);
  EXPECT_FALSE(v.nodes[1].current);
  const std::string text = RenderView(v, false);
  EXPECT_NE(text.find("no sentinel leads"), std::string::npos) << text;
  EXPECT_NE(text.find("uuid-old (not the current one)"), std::string::npos) << text;
  EXPECT_NE(text.find("no answer: connection refused"), std::string::npos) << text;
  // "\033[" opens every colour escape, so its absence shows that the text is plain; the next check
  // makes sure that colour does appear when asked for.
  EXPECT_EQ(text.find("\033["), std::string::npos) << "colour without a terminal";
  EXPECT_NE(RenderView(v, true).find("\033["), std::string::npos);
}

}  // namespace
}  // namespace quillmar::ctl

/*
 * These tests pin down how a switchover is planned and how the ladle's keeper preferences follow
 * it. Most of them start from the fixture's steady group, change one or two fields of its cluster
 * data, call PlanSwitchover and check either the plan or the text of the refusal. The last test
 * builds a small ladle of its own and checks PreferOnly and LadlePriority. Nothing here reads a
 * store, so each test is decided by the values set in its body.
 */
#include "quillmarctl/switchover.h"

#include <gtest/gtest.h>

#include "quillmarctl/group_fixture_test.h"

namespace quillmar::ctl {
namespace {

namespace ec = entities::cluster;
namespace hac = ha::cluster;

// The highest priority is put on keeper_3, which is neither the master nor the target, so the
// result shows that bystanders count too: the highest is 7, and the target gets 7 + 1 = 8.
TEST(Switchover, TheTargetGetsAPriorityAboveEveryKeeper) {
  auto cd = testing::SteadyGroup(true);
  cd.Keepers["keeper_3"].Spec->Priority = 7;
  auto plan = PlanSwitchover("rg1", cd, "keeper_2");
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->master_db, "db1");
  EXPECT_EQ(plan->master_keeper, "keeper_1");
  EXPECT_EQ(plan->target_db, "db2");
  EXPECT_EQ(plan->priority, 8);
}

TEST(Switchover, WithoutATargetTheStandbyFurthestInTheWalIsChosen) {
  auto cd = testing::SteadyGroup(false);
  cd.DBs["db3"].Status.XLogPos = 990;
  // An empty target leaves the choice to the planner; 990 puts db3, which belongs to keeper_3,
  // ahead of the other standby.
  auto plan = PlanSwitchover("rg1", cd, "");
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->target_keeper, "keeper_3");
  // In a synchronous group only a confirmed synchronous standby counts.
  auto sync = testing::SteadyGroup(true);
  // db3 is again the furthest ahead, but only db2 is confirmed below, so the choice has to fall on
  // keeper_2 in spite of its WAL position.
  sync.DBs["db3"].Status.XLogPos = 990;
  sync.DBs["db1"].Status.SynchronousStandbys = std::vector<std::string>{"db2"};
  plan = PlanSwitchover("rg1", sync, "");
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->target_keeper, "keeper_2");
}

// Each case breaks one thing in a steady group, so the refusal can only come from that change. The
// last case gives no target: the error then has to say that nobody can take over and also carry
// the reason a candidate was turned down.
TEST(Switchover, RefusalsNameTheReason) {
  struct Case {
    std::string name;
    bool synchronous;
    std::function<void(hac::ClusterData&)> change;
    std::string to;
    // A fragment that the message must contain, not the whole message; the timeline case leaves
    // out the start of its sentence.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"initialising", false, [](auto& cd) { cd.Cluster->Status.Phase = hac::ClusterPhaseInitializing; },
       "keeper_2", "group rg1 is still initialising"},
      {"master unhealthy", false, [](auto& cd) { cd.DBs["db1"].Status.Healthy = false; }, "keeper_2",
       "the master of group rg1 (keeper keeper_1) is unhealthy"},
      {"unknown keeper", false, [](auto&) {}, "keeper_9", "keeper keeper_9 is not a keeper of group rg1"},
      {"already master", false, [](auto&) {}, "keeper_1", "keeper keeper_1 is already the master"},
      {"keeper unhealthy", false, [](auto& cd) { cd.Keepers["keeper_2"].Status.Healthy = false; }, "keeper_2",
       "keeper keeper_2 is unhealthy"},
      {"database unhealthy", false, [](auto& cd) { cd.DBs["db2"].Status.Healthy = false; }, "keeper_2",
       "keeper keeper_2's database is unhealthy"},
      {"converging", false, [](auto& cd) { cd.DBs["db2"].Generation = 4; }, "keeper_2",
       "keeper keeper_2's database is still converging"},
      {"no database", false, [](auto& cd) { cd.DBs.erase("db2"); }, "keeper_2",
       "keeper keeper_2 has no database"},
      {"other timeline", false, [](auto& cd) { cd.DBs["db2"].Status.TimelineID = 1; }, "keeper_2",
       "is on timeline 1, the master on 2"},
      {"cannot be master", false, [](auto& cd) { cd.Keepers["keeper_2"].Status.CanBeMaster = false; },
       "keeper_2", "keeper keeper_2 cannot be master"},
      {"not confirmed synchronous", true,
       [](auto& cd) { cd.DBs["db1"].Status.SynchronousStandbys = std::vector<std::string>{"db3"}; },
       "keeper_2", "keeper keeper_2 is not a confirmed synchronous standby of the synchronous group rg1"},
      {"no candidate at all", true,
       [](auto& cd) { cd.DBs["db1"].Status.SynchronousStandbys = std::vector<std::string>{}; }, "",
       "no standby of group rg1 can take over: keeper keeper_2 is not a confirmed synchronous standby"},
  };
  for (const auto& c : cases) {
    // The group is built anew for every case, so that one case's change cannot leak into the next.
    auto cd = testing::SteadyGroup(c.synchronous);
    c.change(cd);
    auto plan = PlanSwitchover("rg1", cd, c.to);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_NE(plan.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << plan.error().Message();
  }
}

// Builds one node per flag, numbered from 1: {true, false, false} gives node1 to node3, where only
// node1's keeper of rg1 is preferred. Each node also hosts a keeper of the group "other" that is
// always preferred, which shows up any change that reaches beyond rg1.
ec::LadleData Ladle(std::vector<bool> preferred) {
  ec::LadleData l;
  l.Layout.emplace();
  for (size_t i = 0; i < preferred.size(); ++i) {
    (*l.Layout)["node" + std::to_string(i + 1)] = ec::NodeLayout{
        .Keepers = std::vector<ec::KeeperInfo>{
            ec::KeeperInfo{.Id = {"rg1", static_cast<int64_t>(i + 1)}, .Preferred = preferred[i]},
            ec::KeeperInfo{.Id = {"other", static_cast<int64_t>(i + 1)}, .Preferred = true}}};
  }
  return l;
}

TEST(Switchover, TheLadleStopsPreferringAnyKeeperButANewMaster) {
  // A new master that is not preferred: the old preferred one stops being preferred, so that
  // its restart cannot take the master role back. Other groups are untouched.
  auto l = Ladle({true, false, false});
  // PreferOnly edits the ladle in place and returns the keepers that lost their preference, so
  // both the return value and the ladle are checked.
  EXPECT_EQ(PreferOnly(l, "rg1", "keeper_2"), std::vector<std::string>{"keeper_1"});
  EXPECT_EQ(l.Keeper("node1", "rg1")->Preferred, false);
  EXPECT_EQ(l.Keeper("node1", "other")->Preferred, true);
  // With the preference gone, the old master's keeper has no priority left from the ladle.
  EXPECT_EQ(LadlePriority(l, "rg1", "keeper_1"), 0);
  // A preferred new master keeps the ladle as it is: nothing outranks it.
  l = Ladle({true, true, false});
  // keeper_1 and keeper_2 are both preferred here, and keeper_1 stays so: an equal is not demoted.
  // Comparing with a freshly built ladle shows that nothing else changed either.
  EXPECT_TRUE(PreferOnly(l, "rg1", "keeper_2").empty());
  EXPECT_EQ(l, Ladle({true, true, false}));
}

}  // namespace
}  // namespace quillmar::ctl

// The spec updater's decisions over layouts and keeper health built here: no store, a fixed
// "now".
#include "monitor/decisions.h"

#include <gtest/gtest.h>

namespace quillmar::monitor {
namespace {

using entities::cluster::KeeperInfo;
using entities::cluster::LadleData;
using entities::cluster::NodeLayout;

const Time kNow = Time::FromUnixNanos(1'700'000'000'000'000'000);

// Clovers of three nodes, each clover hosting one replication group whose keeper N sits on the
// clover's N-th node: clover 0 is n1..n3 with rg1, clover 1 is n4..n6 with rg2, and so on.
LadleData Layout(int clovers) {
  LadleData l;
  l.Layout.emplace();
  l.Clovers.emplace();
  for (int c = 0; c < clovers; ++c) {
    const std::string rg = "rg" + std::to_string(c + 1);
    std::vector<std::string> nodes;
    for (int k = 0; k < 3; ++k) {
      const std::string node = "n" + std::to_string(c * 3 + k + 1);
      nodes.push_back(node);
      (*l.Layout)[node] = NodeLayout{.Keepers = std::vector<KeeperInfo>{KeeperInfo{.Id = {rg, k}}}};
    }
    (*l.Clovers)[c] = nodes;
  }
  return l;
}

// The group's cluster data: keeper_0..keeper_2, healthy just now unless given an age.
ha::cluster::ClusterData Group(const std::map<std::string, Duration>& ages = {}) {
  ha::cluster::ClusterData cd;
  for (const char* uid : {"keeper_0", "keeper_1", "keeper_2"}) {
    auto it = ages.find(uid);
    cd.Keepers[uid].Status.LastHealthyTime =
        kNow.Add(-(it != ages.end() ? it->second : Duration::Seconds(1)));
  }
  return cd;
}

TEST(IsUnhealthy, AgeAgainstTimeout) {
  struct Case {
    const char* name;
    Time last;
    Duration timeout;
    bool unhealthy;
  };
  const Case cases[] = {
      {"29s with the default", kNow.Add(-Duration::Seconds(29)), kDefaultUnhealthyTimeout, false},
      {"just under 30s", kNow.Add(-Duration::Seconds(30) + Duration(1)), kDefaultUnhealthyTimeout, false},
      {"30s with the default", kNow.Add(-Duration::Seconds(30)), kDefaultUnhealthyTimeout, true},
      {"an hour", kNow.Add(-Duration::Hours(1)), kDefaultUnhealthyTimeout, true},
      {"10s with a 10s timeout", kNow.Add(-Duration::Seconds(10)), Duration::Seconds(10), true},
      {"10s with a 1m timeout", kNow.Add(-Duration::Seconds(10)), Duration::Minutes(1), false},
      {"never healthy", Time(), kDefaultUnhealthyTimeout, true},
      {"ahead of this clock", kNow.Add(Duration::Seconds(5)), kDefaultUnhealthyTimeout, false},
      {"far ahead",
       Time::FromUnixNanos(0).Add(Duration::Hours(24 * 365 * 250)).Add(Duration::Hours(24 * 365 * 250)),
       kDefaultUnhealthyTimeout, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUnhealthy(c.last, kNow, c.timeout), c.unhealthy) << c.name;
}

// From keeper health to what is written, through every decision in turn.
TEST(Lowering, FromKeeperHealthToTheWrite) {
  const auto stale = Duration::Seconds(30);
  struct Case {
    const char* name;
    int clovers;
    std::map<std::string, std::map<std::string, Duration>> ages;  // group -> keeper -> age
    std::set<std::string> down;
    std::set<std::string> groups;
    int64_t target;  // when some group is affected
    std::optional<uint16_t> current;
    std::optional<uint16_t> configured;
    LowerAction action;
  };
  // clang-format off
  const Case cases[] = {
      {"all healthy", 1, {}, {}, {}, 0, 2, 2, LowerAction::kNone},
      {"a keeper 29s old is not down", 1, {{"rg1", {{"keeper_2", Duration::Seconds(29)}}}},
       {}, {}, 0, 2, 2, LowerAction::kNone},
      {"one of three down", 1, {{"rg1", {{"keeper_2", stale}}}},
       {"n3"}, {"rg1"}, 1, 2, 2, LowerAction::kWrite},
      {"one of three down, already 1", 1, {{"rg1", {{"keeper_2", stale}}}},
       {"n3"}, {"rg1"}, 1, 1, 1, LowerAction::kNone},
      {"two of three down", 1, {{"rg1", {{"keeper_1", stale}, {"keeper_2", stale}}}},
       {"n2", "n3"}, {"rg1"}, 0, 2, 2, LowerAction::kWrite},
      {"one back after two: raised again", 1, {{"rg1", {{"keeper_2", stale}}}},
       {"n3"}, {"rg1"}, 1, 0, 2, LowerAction::kWrite},
      {"never above the configured value", 1, {{"rg1", {{"keeper_2", stale}}}},
       {"n3"}, {"rg1"}, 1, 0, 0, LowerAction::kNone},
      {"group without a minimum", 1, {{"rg1", {{"keeper_2", stale}}}},
       {"n3"}, {"rg1"}, 1, std::nullopt, 2, LowerAction::kNoGroupMinimum},
      {"no configured minimum", 1, {{"rg1", {{"keeper_2", stale}}}},
       {"n3"}, {"rg1"}, 1, 2, std::nullopt, LowerAction::kNoConfiguredMinimum},
      // Keeper UIDs repeat from group to group: keeper_0 down in both clovers is two nodes down.
      {"same keeper UID down in two clovers", 2, {{"rg1", {{"keeper_0", stale}}}, {"rg2", {{"keeper_0", stale}}}},
       {"n1", "n4"}, {"rg1", "rg2"}, 1, 2, 2, LowerAction::kWrite},
      // The smallest clover decides for every affected group.
      {"one clover loses two, another one", 2,
       {{"rg1", {{"keeper_0", stale}, {"keeper_1", stale}}}, {"rg2", {{"keeper_2", stale}}}},
       {"n1", "n2", "n6"}, {"rg1", "rg2"}, 0, 2, 2, LowerAction::kWrite},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LadleData ladle = Layout(c.clovers);
    UnhealthyByGroup unhealthy;
    for (int g = 1; g <= c.clovers; ++g) {
      const std::string rg = "rg" + std::to_string(g);
      auto it = c.ages.find(rg);
      auto bad = UnhealthyKeepers(Group(it != c.ages.end() ? it->second : std::map<std::string, Duration>{}),
                                  kNow, kDefaultUnhealthyTimeout);
      if (!bad.empty()) unhealthy[rg] = bad;
    }
    const DownNodes down = TakeNodesAsDown(ladle, unhealthy);
    EXPECT_EQ(down.nodes, c.down);
    EXPECT_EQ(down.rep_groups, c.groups);
    if (down.rep_groups.empty()) continue;
    auto target = CalcMinTarget(ladle, down.nodes);
    ASSERT_TRUE(target) << target.error().Message();
    EXPECT_EQ(*target, c.target);
    // The groups here carry values the monitor itself wrote, if it changed them at all.
    EXPECT_EQ(DecideLowering(c.current, *target, c.configured, /*lowered=*/true), c.action);
  }
}

TEST(DecideLowering, RaisesOnlyWhatTheMonitorLowered) {
  struct Case {
    const char* name;
    std::optional<uint16_t> current;
    int64_t target;
    std::optional<uint16_t> ceiling;
    bool lowered;
    LowerAction action;
  };
  const Case cases[] = {
      {"group's own minimum below the cluster's", 1, 2, 2, false, LowerAction::kNone},
      {"lowered by the monitor, raised again", 1, 2, 2, true, LowerAction::kWrite},
      {"raised no higher than it was lowered from", 1, 2, 1, true, LowerAction::kNone},
      {"first lowering", 2, 1, 2, false, LowerAction::kWrite},
      {"lowered further", 1, 0, 2, true, LowerAction::kWrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecideLowering(c.current, c.target, c.ceiling, c.lowered), c.action);
  }
}

TEST(TakeNodesAsDown, EveryKeeperOfTheNodeMustBeUnhealthy) {
  LadleData ladle;
  ladle.Layout.emplace();
  (*ladle.Layout)["a"] =
      NodeLayout{.Keepers = std::vector<KeeperInfo>{{.Id = {"rg1", 0}}, {.Id = {"rg2", 0}}}};
  (*ladle.Layout)["empty"] = NodeLayout{.Keepers = std::vector<KeeperInfo>{}};
  (*ladle.Layout)["null"] = std::nullopt;
  // keeper_0 unhealthy in rg1 and in some unrelated group, healthy in rg2: "a" still serves rg2.
  auto down = TakeNodesAsDown(ladle, {{"rg1", {"keeper_0"}}, {"rg9", {"keeper_0"}}});
  EXPECT_TRUE(down.nodes.empty());
  EXPECT_TRUE(down.rep_groups.empty());
  down = TakeNodesAsDown(ladle, {{"rg1", {"keeper_0"}}, {"rg2", {"keeper_0"}}});
  EXPECT_EQ(down.nodes, std::set<std::string>{"a"});
  EXPECT_EQ(down.rep_groups, (std::set<std::string>{"rg1", "rg2"}));
  // A ladle without a layout takes nothing as down.
  EXPECT_TRUE(TakeNodesAsDown(LadleData{}, {{"rg1", {"keeper_0"}}}).nodes.empty());
}

TEST(CalcMinTarget, LayoutsItCannotUse) {
  LadleData ladle = Layout(1);
  (*ladle.Layout)["stray"] = NodeLayout{.Keepers = std::vector<KeeperInfo>{{.Id = {"rg1", 3}}}};
  auto t = CalcMinTarget(ladle, {"stray"});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "node stray is taken as down but is in no clover");

  LadleData no_clovers = Layout(1);
  no_clovers.Clovers.reset();
  EXPECT_FALSE(CalcMinTarget(no_clovers, {"n1"}));

  // A clover stored as null has no live node; a clover that lists a node twice (adding a
  // keeper appends the node even when it is listed) counts it twice.
  LadleData odd = Layout(1);
  (*odd.Clovers)[7] = std::nullopt;
  (*odd.Clovers)[8] = std::vector<std::string>{"n1", "n1", "n2"};
  EXPECT_EQ(LiveNodesPerClover(odd, {"n2"}), (std::map<int64_t, int64_t>{{0, 2}, {7, 0}, {8, 2}}));
  auto zero = CalcMinTarget(odd, {});
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0);
}

TEST(DecideRestore, Table) {
  struct Case {
    bool marked, healthy;
    std::optional<uint16_t> configured;
    RestoreAction action;
  };
  const Case cases[] = {
      {true, true, 2, RestoreAction::kWrite},
      {true, false, 2, RestoreAction::kNone},
      {false, true, 2, RestoreAction::kNone},
      {true, true, std::nullopt, RestoreAction::kNoConfiguredMinimum},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideRestore(c.marked, c.healthy, c.configured), c.action)
        << c.marked << c.healthy << c.configured.has_value();
  }
  // A group with no keepers at all is healthy; one stale keeper is enough to wait.
  EXPECT_TRUE(AllKeepersHealthy(ha::cluster::ClusterData{}, kNow, kDefaultUnhealthyTimeout));
  EXPECT_TRUE(AllKeepersHealthy(Group(), kNow, kDefaultUnhealthyTimeout));
  EXPECT_FALSE(
      AllKeepersHealthy(Group({{"keeper_1", Duration::Seconds(30)}}), kNow, kDefaultUnhealthyTimeout));
}

// The next moment a keeper that its sentinel declared unhealthy reaches the timeout: only such
// keepers count, and only until they reach it.
TEST(NextUnhealthyAt, EarliestDeclaredKeeperNotYetPastTheTimeout) {
  auto group = [](std::map<std::string, std::pair<bool, Duration>> keepers) {
    ha::cluster::ClusterData cd;
    for (const auto& [uid, k] : keepers) {
      cd.Keepers[uid].Status.Healthy = k.first;
      cd.Keepers[uid].Status.LastHealthyTime = kNow.Add(-k.second);
    }
    return cd;
  };
  const auto at = [](Duration age) { return kNow.Add(kDefaultUnhealthyTimeout - age); };
  struct Case {
    const char* name;
    ha::cluster::ClusterData cd;
    std::optional<Time> want;
  } cases[] = {
      {"no keepers", {}, std::nullopt},
      {"all healthy", group({{"keeper_0", {true, Duration::Seconds(1)}}}), std::nullopt},
      {"declared unhealthy 10s ago", group({{"keeper_0", {false, Duration::Seconds(10)}}}),
       at(Duration::Seconds(10))},
      {"already past the timeout", group({{"keeper_0", {false, Duration::Seconds(30)}}}), std::nullopt},
      {"the earliest of two",
       group({{"keeper_0", {false, Duration::Seconds(5)}}, {"keeper_1", {false, Duration::Seconds(12)}}}),
       at(Duration::Seconds(12))},
      {"a healthy one with an old time is not on its way",
       group({{"keeper_0", {true, Duration::Seconds(25)}}, {"keeper_1", {false, Duration::Seconds(2)}}}),
       at(Duration::Seconds(2))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NextUnhealthyAt(c.cd, kNow, kDefaultUnhealthyTimeout), c.want) << c.name;
}

}  // namespace
}  // namespace quillmar::monitor

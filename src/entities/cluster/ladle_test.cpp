/*
 * Pins down the JSON form and the editing rules of LadleData. Layout maps a node to its keepers
 * and Clovers maps a number to node names, so a node is recorded in two places and the edit tests
 * look at both after a change. The first tests go through json::Encode and json::Decode; the later
 * ones mostly start from Sample(), which builds a fresh value on each call, so one test's edits
 * cannot reach another.
 */
#include "entities/cluster/ladle.h"

#include <gtest/gtest.h>

namespace quillmar::entities::cluster {
namespace {

// The default ports differ from the initial ports in Sample(), so a keeper that shows 6500 and
// 7500 took them from the spec and not from this helper.
KeeperInfo K(const std::string& rg, int64_t uid, bool preferred = true, int64_t pg = 6432,
             int64_t tarv = 7432) {
  return KeeperInfo{KeeperId{rg, uid}, preferred, pg, tarv};
}

// node1: rg1/0, node2: rg1/2 (not preferred), node3: rg2/0; clover 1 = node1,node2; 2 = node3.
LadleData Sample() {
  LadleData l;
  l.FormatVersion = 1;
  l.Spec.PlacementPolicy.Value = "clover";
  l.Spec.PGsInitialPort = 6500;
  l.Spec.TarvInitialPort = 7500;
  // Layout is optional and starts absent; it must hold a map before the lines below dereference
  // it.
  l.Layout.emplace();
  (*l.Layout)["node1"] = NodeLayout{std::vector{K("rg1", 0)}};
  (*l.Layout)["node2"] = NodeLayout{std::vector{K("rg1", 2, false)}};
  (*l.Layout)["node3"] = NodeLayout{std::vector{K("rg2", 0)}};
  l.Clovers = std::map<int64_t, CloverNodeList>{{1, std::vector<std::string>{"node1", "node2"}},
                                                {2, std::vector<std::string>{"node3"}}};
  return l;
}

TEST(Ladle, EncodesExactBytes) {
  LadleData l;
  l.FormatVersion = 1;
  l.Spec.PlacementPolicy.Value = "clover";
  l.Spec.PGsInitialPort = 6432;
  l.Spec.TarvInitialPort = 7432;
  // The angle brackets exercise escaping, and node2 has a key but no value, which must come out as
  // null and not vanish.
  l.Layout = std::map<std::string, std::optional<NodeLayout>>{
      {"node1", NodeLayout{std::vector{K("rg<1>", 0)}}}, {"node2", std::nullopt}};
  // Given as 10 then 1; the map sorts its integer keys, so "1" is written first.
  l.Clovers = std::map<int64_t, CloverNodeList>{{10, std::vector<std::string>{"node2"}},
                                                {1, std::vector<std::string>{"node1"}}};
  l.CloverSeq = 10;
  l.ClusterUUID = "9b1f4b0e-2f54-4a55-9d43-3c1e0b6a7f00";
  const std::string want =
      R"({"FormatVersion":1,"Spec":{"Repfactor":null,"PlacementPolicy":"clover","PGsInitialPort":6432,)"
      R"("TarvInitialPort":7432},"Layout":{"node1":{"Keepers":[{"Id":{"RepGroup":"rg\u003c1\u003e","Uid":0},)"
      R"("Preferred":true,"PgPort":6432,"TarvPort":7432}]},"node2":null},"Clovers":{"1":["node1"],)"
      R"("10":["node2"]},"CloverSeq":10,"ClusterUUID":"9b1f4b0e-2f54-4a55-9d43-3c1e0b6a7f00"})";
  EXPECT_EQ(json::Encode(l), want);

  auto back = json::Decode<LadleData>(want);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, l);
  EXPECT_FALSE(back->Spec.Repfactor.has_value());

  l.Spec.Repfactor = 3;
  l.Spec.DataDir = "/data";
  // The fragment also fixes the position of DataDir, straight after PlacementPolicy, once it is
  // not empty.
  EXPECT_NE(json::Encode(l).find(R"("Repfactor":3,"PlacementPolicy":"clover","DataDir":"/data",)"),
            std::string::npos);
  // A ladle that was never given a layout writes null maps.
  EXPECT_EQ(json::Encode(LadleData{}),
            R"({"FormatVersion":0,"Spec":{"Repfactor":null,"PlacementPolicy":"","PGsInitialPort":0,)"
            R"("TarvInitialPort":0},"Layout":null,"Clovers":null,"CloverSeq":0,"ClusterUUID":""})");
}

TEST(Ladle, DecodeRules) {
  // Keys match whatever their case ("formatversion", "LAYOUT"), and unknown keys are skipped both
  // at the top level and inside Spec.
  auto l = json::Decode<LadleData>(
      R"({"formatversion":2,"spec":{"repfactor":2,"Unknown":true},"LAYOUT":{"n":{"keepers":null}},)"
      R"("Clovers":{"3":[],"4":null},"extra":[1,2]})");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->FormatVersion, 2u);
  EXPECT_EQ(l->Spec.Repfactor, 2);
  // Both levels are optional: the layout itself and the node's entry. The assertion guards the
  // dereferences that follow.
  ASSERT_TRUE(l->Layout && l->Layout->at("n"));
  // A node whose Keepers is null is still a present node, unlike a node that is null itself.
  EXPECT_FALSE(l->Layout->at("n")->Keepers.has_value());
  EXPECT_EQ(json::Encode(*l->Layout->at("n")), R"({"Keepers":null})");
  EXPECT_TRUE(l->Clovers->at(3)->empty());
  // A null list and an empty one are different documents: each is written back as it came.
  EXPECT_FALSE(l->Clovers->at(4).has_value());
  EXPECT_NE(json::Encode(*l).find(R"("Clovers":{"3":[],"4":null})"), std::string::npos) << json::Encode(*l);

  struct Case {
    const char* doc;
    const char* want;
  } bad[] = {
      {R"({"Clovers":{"one":["n"]}})", "invalid map key \"one\""},
      {R"({"Clovers":{"1.5":["n"]}})", "invalid map key"},
      {R"({"Spec":{"PGsInitialPort":"6432"}})", "Spec: PGsInitialPort: cannot decode string"},
      {R"({"Layout":[]})", "Layout: cannot decode array into object"},
      {R"({"FormatVersion":1,)", "invalid document"},
  };
  for (const auto& c : bad) {
    auto r = json::Decode<LadleData>(c.doc);
    ASSERT_FALSE(r) << c.doc;
    // Only a fragment is compared. For a nested member the fragment includes the path, as in
    // "Spec: PGsInitialPort:", so the message has to lead to the failing key.
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
}

TEST(Ladle, PlacementPolicyDisplay) {
  // Only the display text differs: the JSON form of the same value stays "clover", as the encoding
  // test shows.
  EXPECT_EQ(PlacementPolicy{"clover"}.String(), "cross");
  EXPECT_EQ(PlacementPolicy{"spread"}.String(), "spread");
}

TEST(Ladle, Maps) {
  LadleData l = Sample();
  (*l.Layout)["idle"] = std::nullopt;
  (*l.Clovers)[2]->push_back("ghost");  // not in the layout: ignored
  const LadleMaps m = l.LadleMaps();
  // Keepers are gathered across nodes, 0 from node1 and 2 from node2, whether preferred or not.
  EXPECT_EQ(m.CloverKeeperUIDs.at("rg1"), (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(m.CloverNodes.at("rg1"), (std::vector<std::string>{"node1", "node2"}));
  EXPECT_EQ(m.NodeCloverIDs.at("node3"), 2);
  // A node that is in the layout but in no clover is listed with clover 0.
  EXPECT_EQ(m.NodeCloverIDs.at("idle"), 0);
  EXPECT_FALSE(m.NodeCloverIDs.contains("ghost"));

  // Sok answers for the group and Nok for the node. Here rg2 is known and node9 is not; the call
  // below reverses the two. The name lists come back even when a check fails.
  NodeClover nc = m.CheckNodeClover("rg2", "node9");
  EXPECT_TRUE(nc.Sok);
  EXPECT_FALSE(nc.Nok);
  EXPECT_EQ(nc.NodeNames, (std::vector<std::string>{"idle", "node1", "node2", "node3"}));
  EXPECT_EQ(nc.CloverNames, (std::vector<std::string>{"rg1", "rg2"}));
  nc = m.CheckNodeClover("rg9", "idle");
  EXPECT_FALSE(nc.Sok);
  EXPECT_TRUE(nc.Nok);
}

TEST(Ladle, Keeper) {
  const LadleData l = Sample();
  auto k = l.Keeper("node2", "rg1");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->UID(), "keeper_2");
  // node3 exists but holds only rg2, and nowhere does not exist; both give the same message, which
  // names the group and not the node.
  for (auto [node, rg] : {std::pair{"node3", "rg1"}, std::pair{"nowhere", "rg1"}}) {
    auto r = l.Keeper(node, rg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "clover rg1 not found");
  }
}

TEST(Ladle, AddKeeper) {
  LadleData l = Sample();
  // rg1 has keepers 0 and 2, one of them not preferred; node4 joins rg1's clover 1.
  l.AddKeeper("node4", "rg1");
  auto k = l.Keeper("node4", "rg1");
  ASSERT_TRUE(k);
  // Uid 1 fills the gap between 0 and 2, so numbers are not simply counted on from the highest.
  // One non-preferred keeper in the group is enough to make the new one non-preferred.
  EXPECT_EQ(*k, K("rg1", 1, false, 6500, 7500));
  EXPECT_EQ(l.Clovers->at(1), (std::vector<std::string>{"node1", "node2", "node4"}));

  // All of rg2's keepers are preferred: the new one is too.
  l.AddKeeper("node5", "rg2");
  EXPECT_EQ(*l.Keeper("node5", "rg2"), K("rg2", 1, true, 6500, 7500));
  EXPECT_EQ(l.Clovers->at(2)->back(), "node5");

  // A new group on an empty ladle: keeper 0, preferred, clover 0, maps created.
  LadleData empty;
  empty.AddKeeper("n", "rg");
  // The ports are 0 because the empty ladle's spec has 0 for both initial ports.
  EXPECT_EQ(*empty.Keeper("n", "rg"), K("rg", 0, true, 0, 0));
  EXPECT_EQ(empty.Clovers->at(0), std::vector<std::string>{"n"});
  // Adding twice lists the node twice in its clover.
  empty.AddKeeper("n", "rg");
  EXPECT_EQ(empty.Clovers->at(0), (std::vector<std::string>{"n", "n"}));
  // The second keeper goes to the end of the same node's list and takes the next number, as 0 is
  // in use.
  EXPECT_EQ(empty.Layout->at("n")->Keepers->back().Id.Uid, 1);
}

TEST(Ladle, RemoveKeeper) {
  LadleData l = Sample();
  // node2 held a single keeper, so its layout entry goes with it, and its name leaves clover 1
  // while node1 stays.
  ASSERT_TRUE(l.RemoveKeeper("node2", "rg1"));
  EXPECT_FALSE(l.Layout->contains("node2"));
  EXPECT_EQ(l.Clovers->at(1), std::vector<std::string>{"node1"});

  auto r = l.RemoveKeeper("node2", "rg1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "keeper node2 not found in cluster nodes");

  // The group's clover (0: no keepers left anywhere) is not in Clovers: the entry is removed
  // all the same and the error says so.
  LadleData m = Sample();
  (*m.Layout)["lonely"] = NodeLayout{std::vector{K("rg9", 0)}};
  r = m.RemoveKeeper("lonely", "rg9");
  // A caller must not read this failure as "nothing changed".
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "node lonely not found in cluster layout");
  EXPECT_FALSE(m.Layout->contains("lonely"));
}

TEST(Ladle, ShardExists) {
  LadleData l = Sample();
  (*l.Layout)["empty"] = NodeLayout{std::vector<KeeperInfo>{}};
  (*l.Layout)["mixed"] = NodeLayout{std::vector{K("rg2", 1), K("rg1", 3)}};
  struct Case {
    const char* rg;
    const char* node;
    // A success is marked by an empty text, which the loop recognises by its first character.
    const char* want;  // empty: success
  } cases[] = {
      {"rg1", "node1", ""},
      {"rg1", "empty", ""},
      {"rg1", "mixed", ""},  // the last keeper decides
      {"rg2", "mixed", "node mixed belongs to another clover - rg1"},
      {"rg2", "node1", "node node1 belongs to another clover - rg1"},
      {"rg1", "nowhere", "node nowhere is not found in cluster nodes"},
  };
  for (const auto& c : cases) {
    auto st = l.ShardExists(c.rg, c.node);
    if (*c.want == '\0') {
      // The streamed text is evaluated only if the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(st) << c.node << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.node;
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace quillmar::entities::cluster

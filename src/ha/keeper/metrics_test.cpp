// The database's series as a scrape reads them, and where a database stands in its group's data.
#include "ha/keeper/metrics.h"

#include <gtest/gtest.h>

#include "metric/meter.h"
#include "support/prometheus_parser.h"
#include "support/recording_logger.h"

namespace quillmar::ha::keeper {
namespace {

using testing::SampleValue;

// Master d1 at WAL position 1000 naming d2 and d3 as synchronous standbys, having confirmed d2
// only; d2 at 900, d3 at 1200 (reported after the master), d4 never reported.
cluster::ClusterData Group() {
  auto cd = cluster::NewClusterData(cluster::NewCluster("c1", cluster::ClusterSpec{}));
  cd.Cluster->Status.Master = "d1";
  auto db = [&](const std::string& uid, uint64_t pos) -> cluster::DB& {
    cluster::DB& d = cd.DBs[uid];
    d.UID = uid;
    d.Spec = cluster::DBSpec{.KeeperUID = "k-" + uid};
    d.Status.XLogPos = pos;
    return d;
  };
  auto& m = db("d1", 1000);
  m.Spec->SynchronousStandbys = std::vector<std::string>{"d2", "d3"};
  m.Status.SynchronousStandbys = std::vector<std::string>{"d2", "d4"};
  db("d2", 900);
  db("d3", 1200);
  db("d4", 0);
  return cd;
}

TEST(Placement, InTheGroupsData) {
  const auto cd = Group();
  struct Case {
    std::string db;
    std::optional<int64_t> lag;
    std::optional<bool> synchronous;
  };
  const std::vector<Case> cases = {
      {"d1", 0, false},                      // the master
      {"d2", 100, true},                     // named and confirmed
      {"d3", 0, false},                      // ahead of the master's older report; named, not confirmed
      {"d4", std::nullopt, false},           // confirmed but not named; no position yet
      {"none", std::nullopt, std::nullopt},  // no database assigned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    auto it = cd.DBs.find(c.db);
    const Placement p = PlacementOf(cd, it == cd.DBs.end() ? nullptr : &it->second);
    EXPECT_EQ(p.lag, c.lag);
    EXPECT_EQ(p.synchronous, c.synchronous);
  }
  auto no_master = cd;
  no_master.Cluster->Status.Master = "gone";
  const Placement p = PlacementOf(no_master, &cd.DBs.at("d2"));
  EXPECT_FALSE(p.lag || p.synchronous);
}

// What a scrape shows through the keeper's life: the role it reports, what a collection found
// (nothing of an instance that did not answer), where the data places it; nothing once it ends.
TEST(DatabaseMetrics, ScrapedSeries) {
  auto options = metric::DaemonOptions();
  options.push_back(metric::WithCollectPeriod(Duration(1)));  // every scrape collects afresh
  auto meter = metric::New(options);
  ASSERT_TRUE(meter);
  auto scrape = [&] {
    auto text = (*(*meter)->Scraper())();
    auto fams = testing::ParsePrometheus(text);
    EXPECT_TRUE(fams) << text;
    return fams.value_or(std::map<std::string, testing::PromFamily>{});
  };
  const std::map<std::string, std::string> labels = {{"rep_group", "rg1"}, {"keeper", "k1"}};
  auto value = [&](const std::map<std::string, testing::PromFamily>& fams, const std::string& family,
                   std::map<std::string, std::string> extra = {}) {
    auto l = labels;
    l.insert(extra.begin(), extra.end());
    return SampleValue(fams, "quillmard_" + family, "quillmard_" + family, l);
  };

  testing::RecordingLogger log;
  DatabaseMetrics m;
  m.Register(meter->get(), "rg1", "k1", log);
  auto fams = scrape();
  EXPECT_EQ(value(fams, "database_role", {{"role", "undefined"}}), 1);
  EXPECT_EQ(value(fams, "database_role", {{"role", "master"}}), 0);
  EXPECT_EQ(value(fams, "database_healthy"), 0);
  EXPECT_FALSE(value(fams, "database_timeline"));
  EXPECT_FALSE(value(fams, "database_replication_lag_bytes"));

  m.SetRole("standby");
  m.SetCollected(cluster::PostgresState{.Healthy = true, .TimelineID = 3, .XLogPos = 123456789});
  m.SetPlacement({.lag = 4096, .synchronous = true});
  fams = scrape();
  EXPECT_EQ(value(fams, "database_role", {{"role", "standby"}}), 1);
  EXPECT_EQ(value(fams, "database_role", {{"role", "undefined"}}), 0);
  EXPECT_EQ(value(fams, "database_healthy"), 1);
  EXPECT_EQ(value(fams, "database_timeline"), 3);
  EXPECT_EQ(value(fams, "database_wal_position_bytes"), 123456789);
  EXPECT_EQ(value(fams, "database_replication_lag_bytes"), 4096);
  EXPECT_EQ(value(fams, "database_synchronous"), 1);

  m.SetCollected(cluster::PostgresState{.Healthy = false});
  m.SetPlacement({});
  fams = scrape();
  EXPECT_EQ(value(fams, "database_healthy"), 0);
  EXPECT_FALSE(value(fams, "database_timeline"));
  EXPECT_FALSE(value(fams, "database_wal_position_bytes"));
  EXPECT_FALSE(value(fams, "database_synchronous"));

  m.Unregister();
  fams = scrape();
  for (const char* family : {"database_role", "database_healthy"}) {
    EXPECT_FALSE(fams.contains(std::string("quillmard_") + family)) << family;
  }
}

}  // namespace
}  // namespace quillmar::ha::keeper

// The keeper's reporting and checks over a test double of its instance.
#include "ha/keeper/report.h"

#include <gtest/gtest.h>

#include "support/fake_instance.h"
#include "support/recording_logger.h"

namespace quillmar::ha::keeper {
namespace {

using testing::FakeInstance;
using testing::RecordingLogger;

class ReportTest : public ::testing::Test {
 protected:
  Context ctx_ = Context::Background();
  FakeInstance instance_;
  RecordingLogger log_;
};

TEST_F(ReportTest, ReplicationSlotsFollowTheFollowers) {
  // Followers A and B (B is the database itself) and one additional slot x: a stale quillmar
  // slot goes, a foreign slot stays.
  instance_.slots = {"quillmar_c", "backup_tool", "quillmar_a"};
  ASSERT_TRUE(updateReplSlots(ctx_, instance_, instance_.slots, "b", {"a", "b"}, {"x"}, log_));
  EXPECT_EQ(instance_.Calls(),
            (std::vector<std::string>{"DropReplicationSlot quillmar_c", "CreateReplicationSlot quillmar_x"}));
  EXPECT_EQ(instance_.slots, (std::vector<std::string>{"backup_tool", "quillmar_a", "quillmar_x"}));

  // A slot that cannot be dropped is skipped; one that cannot be created fails the call.
  instance_.ClearCalls();
  instance_.slots = {"quillmar_old"};
  instance_.failures = {{"DropReplicationSlot quillmar_old", "in use"},
                        {"CreateReplicationSlot quillmar_a", "full"}};
  cluster::DB db{.UID = "b"};
  db.Spec = cluster::DBSpec{.Followers = std::vector<std::string>{"a", "d"}};
  auto st = refreshReplicationSlots(ctx_, instance_, db, log_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "full");
  EXPECT_EQ(instance_.Calls(), (std::vector<std::string>{"DropReplicationSlot quillmar_old",
                                                         "CreateReplicationSlot quillmar_a"}));
}

TEST_F(ReportTest, TimelineBranches) {
  auto followed = [](uint64_t tl, cluster::PostgresTimelinesHistory h) {
    cluster::DB db;
    db.Status.TimelineID = tl;
    db.Status.TimelinesHistory = std::move(h);
    return db;
  };
  auto state = [](uint64_t tl, uint64_t pos, cluster::PostgresTimelinesHistory h = {}) {
    return cluster::PostgresState{.TimelineID = tl, .XLogPos = pos, .TimelinesHistory = std::move(h)};
  };
  struct Case {
    const char* name;
    cluster::DB followed;
    cluster::PostgresState own;
    bool different;
  };
  const Case cases[] = {
      {"followed behind", followed(1, {}), state(2, 10), true},
      {"forked before our position", followed(3, {{2, 100, ""}}), state(2, 150), true},
      {"forked at our position", followed(3, {{2, 100, ""}}), state(2, 100), false},
      {"no entry for our timeline", followed(3, {{1, 50, ""}}), state(2, 150), false},
      {"same timeline, different switch", followed(4, {{3, 70, ""}}), state(4, 90, {{3, 80, ""}}), true},
      {"same timeline, same switch", followed(4, {{3, 70, ""}}), state(4, 90, {{3, 70, ""}}), false},
      {"timeline 1", followed(1, {}), state(1, 10), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isDifferentTimelineBranch(c.followed, c.own, log_), c.different) << c.name;
  }
}

TEST_F(ReportTest, CollectedState) {
  cluster::PostgresState base{.UID = "db1", .Generation = 3, .ListenAddress = "10.0.0.1", .Port = "5432"};

  // Not initialised: only what the keeper knows itself, and no error.
  instance_.initialized = false;
  auto s = base;
  ASSERT_TRUE(CollectPGState(ctx_, instance_, s, log_));
  EXPECT_EQ(s, base);

  // A stopped instance answers nothing: not healthy, and the first failure is logged.
  instance_.initialized = true;
  instance_.failures = {{"GetConfigFilePGParameters", "connection refused"}};
  s = base;
  ASSERT_TRUE(CollectPGState(ctx_, instance_, s, log_));
  EXPECT_FALSE(s.Healthy);
  EXPECT_EQ(log_.Messages(logger::Level::kError).back(), "cannot get configured pg parameters");

  // A healthy one: managed parameters and foreign standbys left out, the newest two history
  // entries.
  instance_.failures.clear();
  instance_.config_file_parameters = {{"work_mem", "8MB"},
                                      {"port", "5432"},
                                      {"primary_conninfo", "x"},
                                      {"synchronous_standby_names", "quillmar_db2"}};
  instance_.sync_standbys = {"quillmar_db2", "outside", "quillmar_db3"};
  instance_.system_data = {.SystemID = "42", .TimelineID = 5, .XLogPos = 900};
  instance_.history = {{1, 10, "a"}, {2, 20, "b"}, {3, 30, "c"}, {4, 40, "d"}};
  s = base;
  ASSERT_TRUE(CollectPGState(ctx_, instance_, s, log_));
  EXPECT_TRUE(s.Healthy);
  EXPECT_EQ(s.PGParameters, (cluster::PGParameters{{"work_mem", "8MB"}}));
  EXPECT_EQ(s.SynchronousStandbys, (std::vector<std::string>{"db2", "db3"}));
  EXPECT_EQ(s.SystemID, "42");
  EXPECT_EQ(s.TimelinesHistory, (cluster::PostgresTimelinesHistory{{3, 30, "c"}, {4, 40, "d"}}));
  EXPECT_EQ(s.OlderWalFile, instance_.older_wal_file);

  // Timeline 1 has no history to ask for.
  instance_.system_data.TimelineID = 1;
  instance_.failures = {{"GetTimelinesHistory", "must not be asked"}};
  s = base;
  ASSERT_TRUE(CollectPGState(ctx_, instance_, s, log_));
  EXPECT_TRUE(s.Healthy);
  EXPECT_TRUE(s.TimelinesHistory.empty());
}

}  // namespace
}  // namespace quillmar::ha::keeper

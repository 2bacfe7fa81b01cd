// The configuration files the manager writes, compared whole, for servers before 12 and from
// 12 on (the server's version comes from a stand-in "postgres -V" program).
#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.h"
#include "ha/postgresql/manager.h"
#include "support/fake_bin.h"
#include "support/recording_logger.h"

namespace quillmar::ha::postgresql {
namespace {

namespace fs = std::filesystem;
using testing::FakeBin;
using testing::RecordingLogger;

class ConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = MakeTempDir("conf-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    fs::create_directories(dir_ + "/keeper/postgres");
  }
  void TearDown() override { (void)RemoveAll(dir_); }

  std::unique_ptr<Manager> NewManager(const std::string& version) {
    const std::string bin = dir_ + "/bin-" + version;
    FakeBin(bin).Version(version);
    log_ = std::make_shared<RecordingLogger>();
    return std::make_unique<Manager>(ManagerConfig{.PgBinPath = bin, .DataDir = dir_ + "/keeper"}, log_,
                                     nullptr);
  }
  std::string Read(const std::string& name) {
    auto text = ReadFile(dir_ + "/keeper/postgres/" + name);
    return text ? *text : "<missing>";
  }
  bool Exists(const std::string& name) { return fs::exists(dir_ + "/keeper/postgres/" + name); }
  void Write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(WriteFileAtomic(dir_ + "/keeper/postgres/" + name, text));
  }

  Context ctx_ = Context::Background();
  std::string dir_;
  std::shared_ptr<RecordingLogger> log_;
};

// Values with quotes, backslashes and blanks reach the server as given: the configuration
// reader undoes doubled quotes and backslashes.
const common::Parameters kParams = {{"application_name", "it's"}, {"search_path", R"(a\b, "c d")"}};
const common::Parameters kRecovery = {{"primary_conninfo", R"(host=h user=a\ b password=x\'y)"},
                                      {"primary_slot_name", "quillmar_db1"}};
constexpr const char* kParamLines = "application_name = 'it''s'\nsearch_path = 'a\\\\b, \"c d\"'\n";
constexpr const char* kRecoveryLines =
    "primary_conninfo = 'host=h user=a\\\\ b password=x\\\\''y'\nprimary_slot_name = 'quillmar_db1'\n";

TEST_F(ConfTest, FilesByVersionAndRecoveryMode) {
  struct Case {
    std::string version;
    RecoveryMode mode;
    std::string conf;  // postgresql.conf
    std::string recovery_conf;
    bool standby_signal;
    bool recovery_signal;
  };
  const std::string params = kParamLines;
  const std::string recovery = kRecoveryLines;
  const Case cases[] = {
      {"15.5", RecoveryMode::None, params, "<missing>", false, false},
      {"15.5", RecoveryMode::Standby, params + recovery, "<missing>", true, false},
      {"15.5", RecoveryMode::Recovery, params + recovery, "<missing>", false, true},
      {"12.0", RecoveryMode::Standby, params + recovery, "<missing>", true, false},
      {"11.22", RecoveryMode::None, params, "<missing>", false, false},
      {"11.22", RecoveryMode::Standby, params, "standby_mode = 'on'\n" + recovery, false, false},
      {"11.22", RecoveryMode::Recovery, params, recovery, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " mode " + std::to_string(int(c.mode)));
    for (const char* f : {kPostgresqlConf, kRecoveryConf, kStandbySignal, kRecoverySignal}) {
      fs::remove(dir_ + "/keeper/postgres/" + f);
    }
    auto m = NewManager(c.version);
    m->SetParameters(kParams);
    m->SetRecoveryOptions({.Mode = c.mode, .RecoveryParameters = kRecovery});
    m->SetHba({"local all all trust", "host all all 127.0.0.1/32 md5"});
    ASSERT_TRUE(m->writeConfs(ctx_, false));
    EXPECT_EQ(Read(kPostgresqlConf), c.conf);
    EXPECT_EQ(Read(kRecoveryConf), c.recovery_conf);
    EXPECT_EQ(Exists(kStandbySignal), c.standby_signal);
    EXPECT_EQ(Exists(kRecoverySignal), c.recovery_signal);
    EXPECT_EQ(Read(kPgHbaConf), "local all all trust\nhost all all 127.0.0.1/32 md5\n");
    EXPECT_EQ(fs::status(dir_ + "/keeper/postgres/" + kPostgresqlConf).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Writing the files never changes what counts as applied.
    EXPECT_TRUE(m->CurParameters().empty());
  }

  // Recovery mode none leaves an old signal file to the server, and empty inputs give empty files.
  auto m = NewManager("15.5");
  Write(kStandbySignal, "");
  ASSERT_TRUE(m->writeConfs(ctx_, false));
  EXPECT_TRUE(Exists(kStandbySignal));
  EXPECT_EQ(Read(kPostgresqlConf), "");
  EXPECT_EQ(Read(kPgHbaConf), "");
  // Nothing but the targets is left in the directory: no temporary file survives.
  for (const auto& e : fs::directory_iterator(dir_ + "/keeper/postgres")) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(ConfTest, TemporaryMergedFile) {
  auto m = NewManager("15.5");
  m->SetParameters({{"work_mem", "8MB"}});
  // Without a postgresql.conf there is nothing to include.
  ASSERT_TRUE(m->writeConfs(ctx_, true));
  EXPECT_EQ(Read(kTempPostgresqlConf), "work_mem = '8MB'\n");
  EXPECT_FALSE(Exists(kPostgresqlConf));
  Write(kPostgresqlConf, "shared_buffers = '16MB'\n");
  ASSERT_TRUE(m->writeConfs(ctx_, true));
  EXPECT_EQ(Read(kTempPostgresqlConf), "include 'postgresql.conf'\nwork_mem = '8MB'\n");
  EXPECT_EQ(Read(kPostgresqlConf), "shared_buffers = '16MB'\n");
}

TEST_F(ConfTest, AutoConfCleanupAndPrePromoteFlag) {
  auto m = NewManager("15.5");
  // Without the file there is nothing to clean and the guard is off by default; turning it on
  // makes the file, since the guard must not silently stay off.
  ASSERT_TRUE(m->cleanupPostgresqlAutoConf());
  ASSERT_TRUE(m->setPrePromoteFlagPostgresqlAutoConf(false));
  EXPECT_FALSE(Exists(kPostgresqlAutoConf));
  ASSERT_TRUE(m->setPrePromoteFlagPostgresqlAutoConf(true));
  EXPECT_EQ(Read(kPostgresqlAutoConf),
            "# Do not edit this file manually!\n# It will be overwritten by the ALTER SYSTEM command.\n\n"
            "quillmar.pre_promote_mode = 'on'\n");
  fs::remove(dir_ + "/keeper/postgres/" + kPostgresqlAutoConf);

  Write(kPostgresqlAutoConf,
        "# Do not edit this file manually!\n"
        "primary_conninfo = 'host=old'\n"
        "primary_conninfo='host=kept'\n"
        "work_mem = '4MB'\n"
        "primary_slot_name = 'x'\n"
        "restore_command = 'cp'\n"
        "recovery_target_lsn = '0/1'\n"
        "recovery_target_timeline = 'latest'\n"
        "recovery_target_action = 'promote'\n");
  ASSERT_TRUE(m->cleanupPostgresqlAutoConf());
  EXPECT_EQ(Read(kPostgresqlAutoConf),
            "# Do not edit this file manually!\nprimary_conninfo='host=kept'\nwork_mem = '4MB'\n");

  // Off without a flag line writes the file back as it was; on appends the flag.
  ASSERT_TRUE(m->setPrePromoteFlagPostgresqlAutoConf(false));
  EXPECT_EQ(Read(kPostgresqlAutoConf),
            "# Do not edit this file manually!\nprimary_conninfo='host=kept'\nwork_mem = '4MB'\n");
  ASSERT_TRUE(m->setPrePromoteFlagPostgresqlAutoConf(true));
  const std::string with_flag =
      "# Do not edit this file manually!\nprimary_conninfo='host=kept'\nwork_mem = '4MB'\n\n"
      "quillmar.pre_promote_mode = 'on'\n";
  EXPECT_EQ(Read(kPostgresqlAutoConf), with_flag);
  // The log shows the new content without connection strings.
  bool logged = false;
  for (const auto& e : log_->Entries()) logged = logged || e.message == " -> postgresql.auto.conf";
  EXPECT_TRUE(logged);

  // An existing line is changed in place, never duplicated.
  ASSERT_TRUE(m->setPrePromoteFlagPostgresqlAutoConf(false));
  EXPECT_EQ(Read(kPostgresqlAutoConf),
            "# Do not edit this file manually!\nprimary_conninfo='host=kept'\nwork_mem = '4MB'\n\n"
            "quillmar.pre_promote_mode = 'off'\n");
  ASSERT_TRUE(m->setPrePromoteFlagPostgresqlAutoConf(true));
  EXPECT_EQ(Read(kPostgresqlAutoConf), with_flag);
}

TEST_F(ConfTest, FailedWriteKeepsThePreviousFile) {
  auto m = NewManager("15.5");
  m->SetParameters({{"work_mem", "8MB"}});
  ASSERT_TRUE(m->writeConfs(ctx_, false));
  // The version cannot be read: nothing is written.
  auto broken = std::make_unique<Manager>(
      ManagerConfig{.PgBinPath = dir_ + "/no-such-bin", .DataDir = dir_ + "/keeper"}, log_, nullptr);
  broken->SetParameters({{"work_mem", "16MB"}});
  auto st = broken->writeConfs(ctx_, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("error fetching pg version: ", 0), 0u) << st.error().Message();
  EXPECT_EQ(Read(kPostgresqlConf), "work_mem = '8MB'\n");
  // A directory where pg_hba.conf should be: postgresql.conf is replaced, the hba write fails
  // and says which file.
  fs::remove(dir_ + "/keeper/postgres/pg_hba.conf");
  fs::create_directory(dir_ + "/keeper/postgres/pg_hba.conf");
  m->SetParameters({{"work_mem", "32MB"}});
  st = m->writeConfs(ctx_, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("error writing pg_hba.conf file: ", 0), 0u) << st.error().Message();
  EXPECT_EQ(Read(kPostgresqlConf), "work_mem = '32MB'\n");
}

}  // namespace
}  // namespace quillmar::ha::postgresql

/*
 * Exercises the data directory code on real files, with a fresh temporary root for each test. Most
 * tests go through OpenKeeperFiles by way of Open and then check three things: the returned state,
 * the exact bytes left on disk, and the messages logged. Locks live as long as the returned
 * KeeperFiles, so inner scopes in the tests decide when a directory becomes free for the next
 * open. The last two tests set lock holders against each other, first within one process and then
 * across two.
 */
#include "ha/keeper/local_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/process.h"
#include "support/eventually.h"
#include "support/recording_logger.h"

namespace quillmar::ha::keeper {
namespace {

using logger::Level;
using testing::RecordingLogger;

class LocalStateTest : public ::testing::Test {
 protected:
  // Only the root is created. The data directory itself is left missing, so that Open has to
  // create it unless a test does so first.
  void SetUp() override {
    auto d = MakeTempDir("qm-keeper-");
    ASSERT_TRUE(d);
    root_ = *d;
    dir_ = root_ + "/data";
  }
  void TearDown() override { (void)RemoveAll(root_); }

  // A configuration that passes the common checks. The UID is empty unless given, which stands for
  // "not configured".
  Config Cfg(std::string uid = "") {
    Config c;
    c.Common.ClusterName = "rg1";
    c.Common.StoreBackend = "etcdv3";
    c.DataDir = dir_;
    c.UID = std::move(uid);
    return c;
  }
  // Takes the configuration by value, so whatever OpenKeeperFiles changes in it stays out of the
  // caller's copy.
  Result<KeeperFiles> Open(Config cfg) { return OpenKeeperFiles(cfg, log_); }
  // Accepts an existing directory, so a test can plant several files one after another.
  void Put(const char* name, const std::string& content) {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700) == 0 || errno == EEXIST, true);
    ASSERT_TRUE(WriteFileAtomic(dir_ + "/" + name, content));
  }

  std::string root_, dir_;
  RecordingLogger log_;
};

TEST_F(LocalStateTest, FilesHoldExactlyTheFields) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  ASSERT_TRUE(SaveKeeperLocalState(dir_, KeeperLocalState{"a1b2c3d4", "c<1>"}));
  EXPECT_EQ(*ReadFile(dir_ + "/keeperstate"), R"({"UID":"a1b2c3d4","ClusterUID":"c\u003c1\u003e"})");
  ASSERT_TRUE(SaveDBLocalState(dir_, DBLocalState{}));
  EXPECT_EQ(*ReadFile(dir_ + "/dbstate"),
            R"({"UID":"","Generation":0,"Initializing":false,"InitPGParameters":null})");
  // The parameters are given with "max_connections" first but are expected on disk in key order,
  // "a&b" before it, so equal maps give equal files.
  DBLocalState db{"db1", 7, true, common::Parameters{{"max_connections", "100"}, {"a&b", ""}}};
  ASSERT_TRUE(SaveDBLocalState(dir_, db));
  EXPECT_EQ(*ReadFile(dir_ + "/dbstate"), R"({"UID":"db1","Generation":7,"Initializing":true,)"
                                          R"("InitPGParameters":{"a\u0026b":"","max_connections":"100"}})");
  for (const char* name : {"keeperstate", "dbstate"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/" + name).c_str(), &st), 0);
    // The mask strips the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  auto back = LoadDBLocalState(dir_);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, db);
  // An empty map stays an empty map, not an absent one.
  db.InitPGParameters = common::Parameters{};
  ASSERT_TRUE(SaveDBLocalState(dir_, db));
  back = LoadDBLocalState(dir_);
  ASSERT_TRUE(back && back->has_value());
  ASSERT_TRUE((*back)->InitPGParameters.has_value());
  EXPECT_TRUE((*back)->InitPGParameters->empty());
}

TEST_F(LocalStateTest, GeneratedUidIsSavedAndReused) {
  std::string uid;
  {
    // This first keeper lives in its own scope. Leaving it releases the lock, without which the
    // second open below would be refused.
    auto files = Open(Cfg());
    ASSERT_TRUE(files) << files.error().Message();
    uid = files->keeper_state.UID;
    // A generated UID is eight lowercase hexadecimal digits.
    ASSERT_EQ(uid.size(), 8u);
    EXPECT_EQ(uid.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(files->data_dir, dir_);
    EXPECT_TRUE(files->lock && files->lock->Held());
    EXPECT_EQ(files->db_state, DBLocalState{});
    EXPECT_EQ(*ReadFile(dir_ + "/keeperstate"), R"({"UID":")" + uid + R"(","ClusterUID":""})");
    EXPECT_EQ(log_.Messages(Level::kInfo),
              (std::vector<std::string>{"exclusive lock on data dir taken", "uid generated", "keeper uid"}));
    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  RecordingLogger again_log;
  // Calls OpenKeeperFiles directly because Open always logs to log_, and this run needs a log
  // without the first run's entries. The named variable is needed as the function takes a
  // non-const reference.
  Config cfg = Cfg();
  auto again = OpenKeeperFiles(cfg, again_log);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->keeper_state.UID, uid);
  // "uid generated" is missing this time, which shows that the UID came from the file.
  EXPECT_EQ(again_log.Messages(Level::kInfo),
            (std::vector<std::string>{"exclusive lock on data dir taken", "keeper uid"}));
  ASSERT_EQ(again_log.Entries().back().fields.size(), 1u);
  // The last entry is "keeper uid". Its one field holds the JSON form of the UID, quotes included,
  // hence the Encode.
  EXPECT_EQ(again_log.Entries().back().fields[0].json, json::Encode(uid));
}

TEST_F(LocalStateTest, SavedUidWinsAndAnotherConfiguredOneIsRefused) {
  Put("keeperstate", R"({"UID":"keeper_1","ClusterUID":"c9"})");
  Put("dbstate", R"({"UID":"db3","Generation":4,"Initializing":false,"InitPGParameters":{"a":"1"}})");
  {
    auto files = Open(Cfg());  // nothing configured: the saved one
    ASSERT_TRUE(files) << files.error().Message();
    EXPECT_EQ(files->keeper_state, (KeeperLocalState{"keeper_1", "c9"}));
    EXPECT_EQ(files->db_state, (DBLocalState{"db3", 4, false, common::Parameters{{"a", "1"}}}));
  }
  {
    auto files = Open(Cfg("keeper_1"));
    ASSERT_TRUE(files) << files.error().Message();
  }
  auto refused = Open(Cfg("keeper_2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), R"(saved uid "keeper_1" differs from configuration uid: "keeper_2")");
  EXPECT_EQ(log_.Messages(Level::kError), std::vector<std::string>{refused.error().Message()});
  // A refused keeper leaves the saved identity as it was.
  EXPECT_EQ(*ReadFile(dir_ + "/keeperstate"), R"({"UID":"keeper_1","ClusterUID":"c9"})");
  // The refusal let go of the lock.
  auto files = Open(Cfg("keeper_1"));
  EXPECT_TRUE(files) << files.error().Message();
}

TEST_F(LocalStateTest, ConfiguredUidIsTakenWhenNoneIsSaved) {
  // The file exists but names no UID, so the configured one is taken, while "c9" has to survive
  // the rewrite.
  Put("keeperstate", R"({"UID":"","ClusterUID":"c9"})");
  auto files = Open(Cfg("keeper_7"));
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->keeper_state, (KeeperLocalState{"keeper_7", "c9"}));
  EXPECT_EQ(*ReadFile(dir_ + "/keeperstate"), R"({"UID":"keeper_7","ClusterUID":"c9"})");
  EXPECT_TRUE(log_.Messages(Level::kInfo) ==
              (std::vector<std::string>{"exclusive lock on data dir taken", "keeper uid"}));
}

TEST_F(LocalStateTest, CorruptStateFilesStopTheKeeper) {
  struct Case {
    const char* file;
    std::string content;
    std::string want_prefix;
  };
  // An empty file is a decoding error, not a missing file. The other rows cover a cut-off object,
  // bytes that are not JSON, and valid JSON with a wrong type in a field. Only a prefix is
  // compared, which leaves the decoder's further detail open.
  const std::vector<Case> cases = {
      {"keeperstate", "", "failed to load keeper local state file: json: invalid document"},
      {"keeperstate", R"({"UID":"keeper_1")",
       "failed to load keeper local state file: json: invalid document"},
      {"keeperstate", R"({"UID":5})", "failed to load keeper local state file: json"},
      {"dbstate", "\x01garbage", "failed to load db local state file: json: invalid document"},
      {"dbstate", R"({"UID":"db","Generation":"seven"})", "failed to load db local state file: json"},
      {"dbstate", R"({"InitPGParameters":["a"]})", "failed to load db local state file: json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.content);
    (void)RemoveAll(dir_);
    // A good keeper state goes in first. The "keeperstate" rows overwrite it on the next line; the
    // "dbstate" rows need it to get past the UID step and reach the database state.
    Put("keeperstate", R"({"UID":"keeper_1","ClusterUID":""})");
    Put(c.file, c.content);
    auto files = Open(Cfg("keeper_1"));
    ASSERT_FALSE(files);
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(files.error().Message().rfind(c.want_prefix, 0), 0u) << files.error().Message();
    // The file is left for an operator to look at.
    EXPECT_EQ(*ReadFile(dir_ + "/" + c.file), c.content);
  }
  // Only the keeper state refusals are logged here; the caller reports the rest.
  EXPECT_EQ(log_.Messages(Level::kError).size(), 3u);
}

TEST_F(LocalStateTest, DataDirectoryChecks) {
  Config none = Cfg();
  none.DataDir.clear();
  auto r = Open(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "data dir required");

  Config no_backend = Cfg();
  no_backend.Common.StoreBackend.clear();
  r = Open(no_backend);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "store backend type required");

  ASSERT_TRUE(WriteFileAtomic(root_ + "/file", "x"));
  Config under_file = Cfg();
  // The parent is a regular file, so the error names "file", the part that is in the way, and not
  // the "data" below it.
  under_file.DataDir = root_ + "/file/data";
  r = Open(under_file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cannot create data dir: mkdir " + root_ + "/file: Not a directory");

  // Missing parents are created; a relative path becomes absolute and clean.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  Config relative = Cfg();
  // Creation follows the path as written, making a, a/b and a/c, while the returned path is
  // cleaned to "<root>/a/c".
  relative.DataDir = "./a/b/../c/";
  r = Open(relative);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->data_dir, root_ + "/a/c");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/a").c_str(), &st), 0);
  // Created parents get the same mode as the data directory itself.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Steps out of the temporary root before TearDown removes it, so the process is not left in a
  // deleted working directory.
  ASSERT_EQ(::chdir("/"), 0);

  Config unlocked = Cfg();
  unlocked.DisableDataDirLocking = true;
  r = Open(unlocked);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->lock.has_value());
}

TEST_F(LocalStateTest, SecondKeeperInTheSameProcessIsRefused) {
  auto first = Open(Cfg());
  ASSERT_TRUE(first) << first.error().Message();
  // This attempt opens its own descriptor of the lock file and closes it when refused. With a
  // per-process lock it would have been granted, and that close would have dropped the first
  // keeper's lock.
  auto second = Open(Cfg());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "cannot take exclusive lock on data dir \"" + dir_ + "\": Resource temporarily unavailable");
  // Closing another descriptor of the lock file (the refused keeper's) did not drop the lock.
  auto third = DataDirLock::Take(dir_, log_);
  ASSERT_FALSE(third);
  // The first keeper's files object is still alive here; releasing the lock alone is enough to let
  // the next one in.
  first->lock->Release();
  third = DataDirLock::Take(dir_, log_);
  EXPECT_TRUE(third) << third.error().Message();
}

// Another program holding a classic record lock (fcntl F_SETLK, as Python's lockf takes it) on the
// lock file keeps the keeper out, and the keeper's lock keeps that program out.
TEST_F(LocalStateTest, LockConflictsWithAnotherProcess) {
  auto python = FindExecutable("python3");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  // Needed because Take creates the lock file but not its directory.
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  const std::string lock_file = dir_ + "/lock";
  // Takes the lock without waiting and reports the outcome twice: as a printed word, and as exit
  // status 3 when refused or 0 when granted. With "hold" it sleeps on, keeping the lock until it
  // is killed. Mode 'a+' creates a missing file and does not truncate an existing one.
  const char* script =
      "import fcntl, sys, time\n"
      "f = open(sys.argv[1], 'a+')\n"
      "try:\n"
      "    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
      "except OSError:\n"
      "    print('refused', flush=True)\n"
      "    sys.exit(3)\n"
      "print('locked', flush=True)\n"
      "if sys.argv[2] == 'hold':\n"
      "    time.sleep(300)\n";
  {
    auto holder = Process::Start({.argv = {*python, "-c", script, lock_file, "hold"}});
    ASSERT_TRUE(holder) << holder.error().Message();
    // Until the script has printed "locked" it may not have the lock yet, and Take below could win
    // the race.
    ASSERT_TRUE(testing::Eventually([&] { return (*holder)->Output().find("locked") != std::string::npos; }))
        << (*holder)->Output();
    auto refused = DataDirLock::Take(dir_, log_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "cannot take exclusive lock on data dir \"" + dir_ + "\": Resource temporarily unavailable");
  }  // the holder is killed and reaped here
  // Succeeds because the kernel drops a process's record locks when it ends.
  auto lock = DataDirLock::Take(dir_, log_);
  ASSERT_TRUE(lock) << lock.error().Message();
  auto probe = RunProcess(Context::Background(), {.argv = {*python, "-c", script, lock_file, "probe"}});
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 3) << probe->output;
  lock->Release();
  // The same probe now gets the lock, so its earlier refusal was due to the keeper's lock and
  // nothing else.
  probe = RunProcess(Context::Background(), {.argv = {*python, "-c", script, lock_file, "probe"}});
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 0) << probe->output;
}

}  // namespace
}  // namespace quillmar::ha::keeper

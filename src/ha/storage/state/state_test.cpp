/*
 * Runs the storage against a real temporary directory and checks both of its copies, the file and
 * the one in memory. A test saves through one Storage, then reads either through the same one,
 * where memory can stand in for the file, or through a newly opened one, which has only the file.
 * Whether a save rewrote the file is judged by its inode number, since equal contents could not
 * tell. The fixture's recording logger shows which errors were logged.
 */
#include "ha/storage/state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.h"
#include "support/recording_logger.h"

namespace quillmar::ha::storage::state {
namespace {

using testing::RecordingLogger;

class StateStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = MakeTempDir("qm-state-");
    ASSERT_TRUE(d);
    dir_ = *d;
    log_ = std::make_shared<RecordingLogger>();
  }
  void TearDown() override { (void)RemoveAll(dir_); }

  // The parameter value holds <, & and > so that a saved sample also shows how the encoder escapes
  // them.
  static cluster::ClusterData Sample(const std::string& uid) {
    cluster::ClusterSpec spec;
    spec.PGParameters = {{"application_name", "<a&b>"}};
    return cluster::NewClusterData(cluster::NewCluster(uid, spec));
  }
  // Each call builds a new Storage with an empty memory copy, so Open()->Get() can return only
  // what is on disk, as after a restart.
  std::unique_ptr<Storage> Open() {
    auto s = New(dir_, log_);
    EXPECT_TRUE(s) << s.error().Message();
    return std::move(*s);
  }

  std::string dir_;
  std::shared_ptr<RecordingLogger> log_;
  Context ctx_ = Context::Background();
};

TEST_F(StateStorageTest, NewRefusesMissingParameters) {
  auto no_path = New("", log_);
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().Message(), "empty pgdata path: invalid param");
  EXPECT_TRUE(no_path.error().Is(ErrInvalidParam));
  auto no_log = New(dir_, nullptr);
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error().Message(), "empty logger: invalid param");
}

TEST_F(StateStorageTest, SaveWritesIndentedJsonAndGetReadsItBack) {
  auto s = Open();
  EXPECT_EQ(s->FilePath(), dir_ + "/cluster_state.json");
  auto none = s->Get(ctx_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const auto cd = Sample("c1");
  s->Save(ctx_, cd);
  auto text = ReadFile(s->FilePath());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, json::EncodeIndent(cd, "  ") + "\n");
  // The 22 characters are the brace, the newline, two spaces, the quoted 15-character key, the
  // colon, a space and the 1; they pin the indent and the leading field.
  EXPECT_EQ(text->substr(0, 22), "{\n  \"formatVersion\": 1");
  EXPECT_NE(text->find(R"("application_name": "\u003ca\u0026b\u003e")"), std::string::npos) << *text;
  struct stat st {};
  ASSERT_EQ(::stat(s->FilePath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A later process reads what an earlier one saved.
  auto again = Open()->Get(ctx_);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(**again, cd);

  // The same data saved again leaves the file alone (each write replaces it with a new one);
  // other data replaces it.
  s->Save(ctx_, cd);
  struct stat same {};
  ASSERT_EQ(::stat(s->FilePath().c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, st.st_ino);
  // So does data whose only news are the times that the leading sentinel stamps on every write:
  // the file keeps the older ones.
  auto next = cd.DeepCopy();
  next.Keepers["k1"].Status.Healthy = true;  // a new keeper is news
  s->Save(ctx_, next);
  struct stat renewed {};
  ASSERT_EQ(::stat(s->FilePath().c_str(), &renewed), 0);
  EXPECT_NE(renewed.st_ino, st.st_ino);
  // This is 1.9e9 seconds after the epoch, in 2030, so it cannot be mistaken for the time already
  // in the file.
  const Time later = Time::FromUnixNanos(1'900'000'000'000'000'000);
  next.ChangeTime = later;
  next.Cluster->ChangeTime = later;
  next.Keepers["k1"].ChangeTime = later;
  next.Keepers["k1"].Status.LastHealthyTime = later;
  s->Save(ctx_, next);
  ASSERT_EQ(::stat(s->FilePath().c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, renewed.st_ino);
  // Read through a new storage: the one that saved has the later times in memory, and only the
  // file shows that they were not written.
  auto kept = Open()->Get(ctx_);
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_NE((*kept)->ChangeTime, later);
  EXPECT_TRUE((*kept)->Keepers.at("k1").Status.Healthy);
  next.Keepers["k1"].Status.Healthy = false;
  s->Save(ctx_, next);
  ASSERT_EQ(::stat(s->FilePath().c_str(), &same), 0);
  EXPECT_NE(same.st_ino, renewed.st_ino);
  const auto other = Sample("c2");
  s->Save(ctx_, other);
  struct stat changed {};
  ASSERT_EQ(::stat(s->FilePath().c_str(), &changed), 0);
  EXPECT_NE(changed.st_ino, st.st_ino);
  auto read = Open()->Get(ctx_);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, other);
}

TEST_F(StateStorageTest, UnreadableFileFallsBackToTheLastSavedCopy) {
  auto s = Open();
  const auto cd = Sample("c2");
  s->Save(ctx_, cd);
  // The array is left open, so decoding fails. The write goes around the storage, which still
  // holds cd in memory.
  ASSERT_TRUE(WriteFileAtomic(s->FilePath(), "{\"formatVersion\": 1, \"keepers\": ["));
  auto got = s->Get(ctx_);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, cd);
  // A storage that saved nothing itself has nothing to fall back on.
  auto fresh = Open()->Get(ctx_);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->has_value());
}

TEST_F(StateStorageTest, FailedWriteIsLoggedAndTheCopyKept) {
  // New checks only that the path is not empty, so a directory that does not exist shows up first
  // when Save writes.
  auto s = New(dir_ + "/missing", log_);
  ASSERT_TRUE(s);
  const auto cd = Sample("c3");
  (*s)->Save(ctx_, cd);
  EXPECT_EQ(log_->Messages(logger::Level::kError),
            std::vector<std::string>{"save cluster state into pg data"});
  auto got = (*s)->Get(ctx_);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, cd);
}

}  // namespace
}  // namespace quillmar::ha::storage::state

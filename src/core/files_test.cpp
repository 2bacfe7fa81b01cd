#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/ids.h"

namespace quillmar {
namespace {

TEST(Files, WriteFileAtomicReplacesWithMode) {
  auto dir = MakeTempDir("qm-files-");
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0644));
  ASSERT_TRUE(WriteFileAtomic(path, "two"));
  EXPECT_EQ(*ReadFile(path), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A failed write leaves the file and no temporary behind.
  EXPECT_FALSE(WriteFileAtomic(*dir + "/missing/state.json", "x"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(*dir)) ++entries;
  EXPECT_EQ(entries, 1u);
  ASSERT_TRUE(RemoveAll(*dir));
  EXPECT_TRUE(RemoveAll(*dir));  // already gone
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A crash between the temporary file and the rename leaves the temporary file behind; the
// next write of the same file replaces it, so such files never pile up. Failed writes and
// writers of the same file from several threads leave nothing either.
TEST(Files, WriteFileAtomicLeavesNoTemporaryFiles) {
  auto dir = MakeTempDir("qm-files-");
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/state.json";
  EXPECT_EQ(AtomicWriteTempPath(path), *dir + "/.state.json.tmp");
  EXPECT_EQ(AtomicWriteTempPath("state.json"), "./.state.json.tmp");

  // What an earlier life left: a half-written temporary file, also one that this user cannot
  // write to any more.
  { std::ofstream(AtomicWriteTempPath(path)) << "half"; }
  ASSERT_EQ(::chmod(AtomicWriteTempPath(path).c_str(), 0400), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "one"));
  EXPECT_EQ(*ReadFile(path), "one");
  EXPECT_EQ(Entries(*dir), std::vector<std::string>{"state.json"});

  // A directory where the file should be: the rename fails, the directory stays as it was.
  ASSERT_TRUE(std::filesystem::create_directory(*dir + "/sub"));
  EXPECT_FALSE(WriteFileAtomic(*dir + "/sub", "x"));
  EXPECT_TRUE(std::filesystem::is_directory(*dir + "/sub"));
  EXPECT_EQ(Entries(*dir), (std::vector<std::string>{"state.json", "sub"}));

  // Writers of one file take turns: every write succeeds and the file holds one whole value.
  std::vector<std::thread> writers;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (!WriteFileAtomic(path, std::string(1000, static_cast<char>('a' + t)))) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  ASSERT_EQ(text->size(), 1000u);
  EXPECT_EQ(text->find_first_not_of(text->front()), std::string::npos);
  EXPECT_EQ(Entries(*dir), (std::vector<std::string>{"state.json", "sub"}));
  ASSERT_TRUE(RemoveAll(*dir));
}

TEST(Ids, Shapes) {
  const std::string uid = UID();
  EXPECT_EQ(uid.size(), 8u);
  EXPECT_EQ(uid.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(UID(), UID());
  const std::string uuid = UUID();
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  EXPECT_TRUE(Hostname());
}

}  // namespace
}  // namespace quillmar

#include "core/files.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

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

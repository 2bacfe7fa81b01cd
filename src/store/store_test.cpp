/*
 * Pins exact texts: joined keys, meta-lock keys, the JSON of the lock information and the error
 * messages. No store is opened; only key functions, JSON coding and error values run.
 */
#include "store/store.h"

#include <gtest/gtest.h>

namespace quillmar::store {
namespace {

TEST(KeyJoin, CleansLikeAPath) {
  struct Case {
    std::vector<std::string> elems;
    std::string want;
  };
  // Elements that cancel out give ".", while a list with nothing but empty elements gives "". The
  // rooted row shows a surplus ".." being dropped, the relative one shows it being kept.
  const Case cases[] = {
      {{"quillmar", "cluster0", "", "data/", "ladle"}, "quillmar/cluster0/data/ladle"},
      {{"a/b", "../c"}, "a/c"},
      {{"a//b", "./c/"}, "a/b/c"},
      {{"/a", "..", "..", "b"}, "/b"},
      {{"..", "a"}, "../a"},
      {{"a", ".."}, "."},
      {{"a\\b", "c"}, "a/b/c"},
      {{"a\\..", "b"}, "a/../b"},  // backslashes are turned into "/" only after cleaning
      {{"", ""}, ""},
      {{}, ""},
      {{"quillmar/", "cluster0/data/repgroup"}, "quillmar/cluster0/data/repgroup"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyJoin(c.elems), c.want) << ::testing::PrintToString(c.elems);
  }
  // A braced list of literals picks the initializer_list overload, while the table passes vectors,
  // so both are covered.
  EXPECT_EQ(KeyJoin({"x", "y"}), "x/y");
}

TEST(MetaLock, KeysAndInfoDocument) {
  EXPECT_EQ(MetaLockName("cluster0"), "quillmar/cluster0/data/metalock");
  EXPECT_EQ(MetaLockInfoKey("cluster0"), "quillmar/cluster0/data/metalock_info");
  // The half second and the +02:00 offset would expose an encoder that drops fractions or converts
  // to UTC.
  MetaLockInfo info{"c0", R"(["/bin/x","-a"])", "node1", *Time::ParseRFC3339("2024-05-01T10:00:00.5+02:00")};
  const std::string text = json::Encode(info);
  EXPECT_EQ(text, R"({"cluster":"c0","command":"[\"/bin/x\",\"-a\"]","host":"node1",)"
                  R"("lock_time":"2024-05-01T10:00:00.5+02:00"})");
  auto back = json::Decode<MetaLockInfo>(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Command, info.Command);
  EXPECT_EQ(back->LockTime, info.LockTime);
}

TEST(Errors, TextsAndIdentity) {
  EXPECT_EQ(ErrKeyModified.Message(), "unable to complete atomic operation, key modified");
  EXPECT_EQ(ErrLockAlreadyAcquired.Message(), "lock already acquired");
  EXPECT_EQ(ErrGetMetaLockInfo.Message(), "get meta lock info");
  EXPECT_EQ(ErrClusterUnavailable.Message(), "etcd cluster unavailable");
  // A wrapped error must still be recognised by Is, while two separate error values must not match
  // each other.
  EXPECT_TRUE(Wrap("failed to commit tx", ErrKeyModified).Is(ErrKeyModified));
  EXPECT_FALSE(ErrKeyModified.Is(ErrLockAlreadyAcquired));
}

}  // namespace
}  // namespace quillmar::store

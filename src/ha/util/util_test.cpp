/*
 * Checks that the list comparison ignores order but not repetition.
 */
#include "ha/util/util.h"

#include <gtest/gtest.h>

namespace quillmar::ha::util {
namespace {

TEST(CompareStringSliceNoOrder, CountsDuplicates) {
  EXPECT_TRUE(CompareStringSliceNoOrder({"a", "b", "a"}, {"a", "a", "b"}));
  EXPECT_FALSE(CompareStringSliceNoOrder({"a", "b"}, {"a", "b", "b"}));
  // Same length and same distinct strings, so only the counts tell them apart.
  EXPECT_FALSE(CompareStringSliceNoOrder({"a", "a", "b"}, {"a", "b", "b"}));
  EXPECT_TRUE(CompareStringSliceNoOrder({}, {}));
}

}  // namespace
}  // namespace quillmar::ha::util

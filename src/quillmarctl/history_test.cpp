/*
 * Checks that the history parser skips comments and blank lines, and fails on malformed ones.
 */
#include "quillmarctl/history.h"

#include <gtest/gtest.h>

namespace quillmar::ctl {
namespace {

TEST(History, ATimelineHistoryFileReadsAsItsSwitches) {
  auto h = ParseTimelineHistory(
      "1\t0/3000060\tno recovery target specified\n"
      "# a comment\n"
      "\n"
      "2\t1/A0000028\tno recovery target specified\n");
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].parent, 1u);
  EXPECT_EQ((*h)[0].switch_point, 0x3000060u);
  EXPECT_EQ((*h)[0].reason, "no recovery target specified");
  // High half 1 shifted by 32 bits, or'ed with A0000028.
  EXPECT_EQ((*h)[1].switch_point, 0x1'A000'0028u);
  // In turn: no timeline number, no slash, no hexadecimal digits.
  for (const char* bad : {"x\t0/1\tr\n", "2\t01\tr\n", "2\tzz/1\tr\n"}) {
    EXPECT_FALSE(ParseTimelineHistory(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillmar::ctl

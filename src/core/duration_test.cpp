/*
 * Checks the text form in both directions and the rounding rules. Formatting and parsing have
 * separate tables, because Parse accepts spellings that String does not produce, such as "+2h45m"
 * or ".5s".
 */
#include "core/duration.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

TEST(Duration, TextForm) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xc2\xb5s"},
      {500'000'000, "500ms"},
      {1'500'000'000, "1.5s"},
      {5'000'000'000, "5s"},
      {90'000'000'000, "1m30s"},
      {3600'000'000'000, "1h0m0s"},
      {48 * 3600'000'000'000, "48h0m0s"},
      {-1'500'000'000, "-1.5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  // The minimum int64_t in the table covers a magnitude that has no positive int64_t counterpart.
  for (const auto& c : cases) EXPECT_EQ(Duration(c.ns).String(), c.text) << c.ns;
}

TEST(Duration, Parse) {
  struct Case {
    const char* text;
    int64_t ns;
  } ok[] = {
      {"0", 0},          {"5s", 5'000'000'000}, {"1m30s", 90'000'000'000}, {"1.5s", 1'500'000'000},
      {"500ms", 500'000'000}, {"10us", 10'000}, {"10\xc2\xb5s", 10'000}, {"10\xce\xbcs", 10'000},
      {"-1.5h", -5400'000'000'000}, {"+2h45m", 9900'000'000'000}, {".5s", 500'000'000},
      {"1h0m0s", 3600'000'000'000}, {"100ns", 100},
  };
  for (const auto& c : ok) {
    auto d = Duration::Parse(c.text);
    // Stops the test on a failed parse, since the next line dereferences d.
    ASSERT_TRUE(d) << c.text << ": " << d.error().Message();
    EXPECT_EQ(d->Nanoseconds(), c.ns) << c.text;
  }
  // "1.s5" reads as one second followed by a 5 without a unit, and "5 s" fails because the space
  // becomes part of the unit. The long hour count fits uint64_t but exceeds the signed maximum.
  for (const char* bad : {"", "5", "s", "1x", "1.s5", ".", "-", "1e3s", "9999999999999999999h", "5 s"}) {
    EXPECT_FALSE(Duration::Parse(bad)) << bad;
  }
  EXPECT_EQ(Duration::Parse("5").error().Message(), "time: missing unit in duration \"5\"");
}

// 1750ms lies past the half, so Truncate and Round differ; the negated value shows that rounding
// goes away from zero.
TEST(Duration, Rounding) {
  const Duration d = Duration::Milliseconds(1750);
  EXPECT_EQ(d.Truncate(Duration::Seconds(1)), Duration::Seconds(1));
  EXPECT_EQ(d.Round(Duration::Seconds(1)), Duration::Seconds(2));
  EXPECT_EQ((-d).Round(Duration::Seconds(1)), Duration::Seconds(-2));
  EXPECT_EQ((-d).Abs(), d);
  EXPECT_DOUBLE_EQ(d.Seconds(), 1.75);
}

}  // namespace
}  // namespace quillmar

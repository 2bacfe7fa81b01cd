/*
 * Checks Time through its text forms and its arithmetic, with expected values written out so that
 * no test depends on the clock or the local zone.
 */
#include "core/time.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

TEST(Time, RFC3339RoundTrip) {
  EXPECT_EQ(Time().RFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
  // Covers a leap day, offsets on both sides of UTC, an instant before 1970 with leading zeros in
  // its fraction, and the zero Time.
  for (const char* text : {"2026-12-16T06:16:55.1234Z", "2024-02-29T23:59:59+05:30",
                           "1969-07-20T20:17:40.000000001-04:00", "0001-01-01T00:00:00Z"}) {
    auto t = Time::ParseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->RFC3339Nano(), text);
  }
  auto t = Time::ParseRFC3339("2026-12-16T06:16:55.500Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->RFC3339Nano(), "2026-12-16T06:16:55.5Z");  // trailing zeros dropped
  EXPECT_EQ(t->LogFormat(), "2026-12-16T06:16:55.500Z");
  EXPECT_EQ(t->In(3600).LogFormat(), "2026-12-16T07:16:55.500+0100");
  EXPECT_EQ(t->UnixNanos(), 1797401815'500'000'000);
  for (const char* bad : {"", "2026-12-16", "2026-13-01T00:00:00Z", "2026-12-16T06:16:55", "2026-12-16T06:16:55.Z"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad)) << bad;
  }
}

TEST(Time, Arithmetic) {
  const Time a = Time::FromUnixNanos(1'000'000'000'500);
  // Borrows from the seconds, as a has only 500 ns to give.
  const Time b = a.Add(Duration::Milliseconds(-1));
  EXPECT_EQ(a.Sub(b), Duration::Milliseconds(1));
  EXPECT_LT(b, a);
  EXPECT_EQ(a.In(7200), a);
}

}  // namespace
}  // namespace quillmar

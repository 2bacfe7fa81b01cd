/*
 * Checks the pure helpers on literal inputs, with no server involved. Most cases sit in tables
 * that pair an input with either the expected value or the full error text, so rewording a message
 * in the helpers breaks them. The connection parameter test instead changes two objects step by
 * step, and its later checks depend on the earlier edits. Only the file check touches the disk,
 * through the system's temporary directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ha/postgresql/queries.h"

namespace quillmar::ha::postgresql {
namespace {

TEST(ConnParams, OperationsAndConnString) {
  ConnParams p{{"host", "/tmp"}, {"port", "5432"}, {"user", "a b"}, {"password", ""}};
  // The empty password is left out of the string, yet the next checks show that it is still set.
  EXPECT_EQ(p.ConnString(), R"(host=/tmp port=5432 user=a\ b)");
  EXPECT_TRUE(p.Isset("password"));
  EXPECT_EQ(p.Get("password"), "");
  EXPECT_FALSE(p.Isset("dbname"));
  EXPECT_EQ(p.Get("dbname"), "");

  ConnParams c = p.Copy();
  EXPECT_TRUE(c.Equals(p));
  c.Set("password", R"(it's a\b)");
  EXPECT_FALSE(c.Equals(p));  // the copy is independent
  EXPECT_EQ(p.Get("password"), "");
  // The quote, the blank and the backslash in the password each gain one backslash, and the new
  // pair lands between host and port by sort order.
  EXPECT_EQ(c.ConnString(), R"(host=/tmp password=it\'s\ a\\b port=5432 user=a\ b)");
  c.Del("password");
  // Deleting a name that is not there must change nothing.
  c.Del("absent");
  EXPECT_FALSE(c.Equals(p));  // p still has the empty password entry
  p.Del("password");
  EXPECT_TRUE(c.Equals(p));

  // Whole pairs sort by their bytes; other white space cannot end a value early either.
  ConnParams w{{"user", "x\tdbname=other"}, {"application_name", "k"}, {"app", "z"}};
  // The tab is escaped, so the text after it stays part of the user value instead of being read as
  // a dbname setting.
  EXPECT_EQ(w.ConnString(), "app=z application_name=k user=x\\\tdbname=other");
  EXPECT_EQ(ConnParams().ConnString(), "");
}

TEST(Helpers, PositionsNamesAndVersions) {
  struct LsnCase {
    const char* in;
    uint64_t want;
    const char* err;  // nullptr when it parses
  } lsns[] = {
      {"0/0", 0, nullptr},
      {"1/2A000028", 0x12A000028, nullptr},
      {"FFFFFFFF/FFFFFFFF", ~uint64_t{0}, nullptr},
      {"12345", 0, "bad pg_lsn: 12345"},
      {"1/2/3", 0, "bad pg_lsn: 1/2/3"},
      {"G/0", 0, R"(parsing "G": invalid syntax)"},
      {"100000000/0", 0, R"(parsing "100000000": value out of range)"},
      {"0/", 0, R"(parsing "": invalid syntax)"},
  };
  // The rows cover both ends of the 64-bit range. "100000000" has nine hex digits, one more than
  // 32 bits can hold, so it is reported as out of range, not as bad syntax; "0/" reaches the
  // number parser with empty text.
  for (const auto& c : lsns) {
    SCOPED_TRACE(c.in);
    auto r = PGLsnToInt(c.in);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }

  EXPECT_EQ(XlogPosToWalFileNameNoTimeline(0x12A000028), "000000010000002A");
  // The low 24 bits, 123456, are the offset within the segment and leave no trace in the name; the
  // FF above them is the segment number.
  EXPECT_EQ(XlogPosToWalFileNameNoTimeline(0xABCDEF01FF123456), "ABCDEF01000000FF");
  EXPECT_EQ(WalFileNameNoTimeLine("000000010000000A000000FF"), "0000000A000000FF");
  // In turn: a lower-case digit, one character too few, one too many, and no text at all.
  for (const char* bad :
       {"000000010000000a000000FF", "000000010000000A000000F", "000000010000000A000000FF0", ""}) {
    auto r = WalFileNameNoTimeLine(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "bad wal file name");
  }

  struct VersionCase {
    const char* in;
    bool binary;
    Version want;
    const char* err;
  } versions[] = {
      {"postgres (PostgreSQL) 14.7", true, {14, 7}, nullptr},
      {"postgres (PostgreSQL) 15.5 (Debian 15.5-0+deb12u1)\n", true, {15, 5}, nullptr},
      {"postgres (PostgreSQL) 9.6.24", true, {9, 6}, nullptr},
      {"postgres 14.7", true, {}, R"(failed to parse postgres binary version: "postgres 14.7")"},
      {"(PostgreSQL) 14.7", true, {}, R"(failed to parse postgres binary version: "(PostgreSQL) 14.7")"},
      {"14.7", false, {14, 7}, nullptr},
      {"9.6.24", false, {9, 6}, nullptr},
      {"15", false, {15, 0}, nullptr},
      {"x.1", false, {}, R"(failed to parse major "x": parsing "x": invalid syntax)"},
      {"15.beta", false, {}, R"(failed to parse minor "beta": parsing "beta": invalid syntax)"},
      {"15.", false, {}, R"(failed to parse minor "": parsing "": invalid syntax)"},
  };
  for (const auto& c : versions) {
    SCOPED_TRACE(c.in);
    // The binary flag picks the parser: program output needs a program name and the "(PostgreSQL)"
    // marker before the number, while a bare version goes straight to ParseVersion.
    auto r = c.binary ? ParseBinaryVersion(c.in) : ParseVersion(c.in);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Helpers, ExpandAndFileExists) {
  EXPECT_EQ(expand("cp %d/%f %%", "/data"), "cp /data/%f %");
  // Two placeholders side by side are both replaced, while the unknown %x and the final % stay as
  // they are.
  EXPECT_EQ(expand("%d%d %x %", "D"), "DD %x %");
  EXPECT_EQ(expand("%%d", "D"), "%d");  // one pass: the "%%" is consumed first
  EXPECT_EQ(expand("", "D"), "");

  const auto dir = std::filesystem::temp_directory_path();
  EXPECT_EQ(fileExists(dir.string()), true);
  EXPECT_EQ(fileExists((dir / "quillmar-no-such-file").string()), false);
  // A path through a regular file cannot be inspected: an error, not "absent".
  const auto file = dir / ("quillmar-file-exists-" + std::to_string(::getpid()));
  { std::ofstream(file) << "x"; }
  auto r = fileExists((file / "below").string());
  // Removed before the assertions, because a failing ASSERT leaves the test at once and the file
  // would stay behind.
  std::filesystem::remove(file);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("Not a directory"), std::string::npos) << r.error().Message();
}

TEST(Helpers, TimelineHistoryContent) {
  // Mixes the accepted forms: tabs or blanks between fields, a CRLF ending, and a reason with
  // blanks and quotes. The empty line and the two-word line must vanish without an error, and the
  // last entry has an empty reason.
  const std::string content =
      "1\t0/3000000\tno recovery target specified\r\n"
      "\n"
      "short line\n"
      "2\t1/2A000028\tat restore point \"before upgrade\"\n"
      "3 0/5000000 \n";
  auto r = ParseTimelinesHistory(content);
  ASSERT_TRUE(r) << r.error().Message();
  const std::vector<TimelineHistory> want = {
      {1, 0x3000000, "no recovery target specified"},
      {2, 0x12A000028, "at restore point \"before upgrade\""},
      {3, 0x5000000, ""},
  };
  EXPECT_EQ(*r, want);
  EXPECT_EQ(ParseTimelinesHistory("")->size(), 0u);

  // The second row has a good first line and no final line feed, so it shows that one bad line
  // fails the whole content and that an unterminated last line is still read. The third shows that
  // a timeline cannot be negative.
  struct Case {
    const char* content;
    const char* err;
  } bad[] = {
      {"x\t0/1\treason\n",
       R"(cannot parse timelineID in timeline history line "x\t0/1\treason": parsing "x": invalid syntax)"},
      {"1\t0/1\tok\n2 0-1 reason",
       R"(cannot parse start lsn in timeline history line "2 0-1 reason": bad pg_lsn: 0-1)"},
      {"-1 0/1 reason",
       R"(cannot parse timelineID in timeline history line "-1 0/1 reason": parsing "-1": invalid syntax)"},
  };
  for (const auto& c : bad) {
    auto e = ParseTimelinesHistory(c.content);
    ASSERT_FALSE(e) << c.content;
    EXPECT_EQ(e.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace quillmar::ha::postgresql

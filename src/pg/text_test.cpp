/*
 * Compares the connection-string, quoting and boolean-word helpers with exact expected text. The
 * escaping cases matter most: each one holds a character that could end a value early and let the
 * rest be read as something else.
 */
#include "pg/text.h"

#include <gtest/gtest.h>

namespace quillmar::pg {
namespace {

TEST(ConnString, KeepsConnectionParametersSortedAndEscaped) {
  EXPECT_EQ(ConnString({{"host", "h"}, {"port", "5432"}, {"user", "o'neil"}, {"application_name", "x"},
                        {"tarv_port", "7000"}}),
            R"(application_name=x host=h port=5432 user=o\'neil)");
  // The empty dbname and the unlisted fetch_size both vanish, so only the password remains.
  EXPECT_EQ(ConnString({{"password", R"(a\b'c)"}, {"dbname", ""}, {"fetch_size", "100"}}), R"(password=a\\b\'c)");
  EXPECT_EQ(ConnString({}), "");
  // Values that could run into another parameter stay one value.
  EXPECT_EQ(ConnString({{"user", "x dbname=other"}, {"host", "h"}}), R"(host=h user='x dbname=other')");
  // A port stands unquoted only while it is digits and commas; the space here brings the quotes
  // back.
  EXPECT_EQ(ConnString({{"port", "5432 dbname=other"}}), R"(port='5432 dbname=other')");
  EXPECT_EQ(ConnString({{"host", "a,b"}, {"port", "5432,5433"}}), "host=a,b port=5432,5433");
}

TEST(Quoting, IdentifiersAndLiterals) {
  struct Case {
    const char* in;
    const char* qi;
    const char* ql;
  } cases[] = {
      {"tbl_1", "tbl_1", "'tbl_1'"},
      {"Tbl", "\"Tbl\"", "'Tbl'"},
      {"a\"b", "\"a\"\"b\"", "'a\"b'"},
      {"it's", "\"it's\"", "'it''s'"},
      {"", "", "''"},
      {"x; DROP TABLE t", "\"x; DROP TABLE t\"", "'x; DROP TABLE t'"},
      {"a\\'; --", "\"a\\'; --\"", "E'a\\\\''; --'"},
  };
  // Each input goes through both helpers, because a double quote matters only to QI and a single
  // quote only to QL.
  for (const auto& c : cases) {
    EXPECT_EQ(QI(c.in), c.qi) << c.in;
    EXPECT_EQ(QL(c.in), c.ql) << c.in;
  }
  // Names from outside are always quoted: a reserved word or a leading digit stays a name.
  EXPECT_EQ(QuoteIdent("user"), "\"user\"");
  EXPECT_EQ(QuoteIdent("1st"), "\"1st\"");
  EXPECT_EQ(QuoteIdent("a\"b"), "\"a\"\"b\"");
}

TEST(PostgresBool, Words) {
  for (const char* w : {"yes", "true", "1", "on", "ON", "True"}) EXPECT_EQ(PostgresBool{w}.ToBool(), true) << w;
  for (const char* w : {"no", "false", "0", "off", "OFF"}) EXPECT_EQ(PostgresBool{w}.ToBool(), false) << w;
  // "t" is an error here although ValueDecoder<bool> accepts it: the decoder compares with "t" and
  // "f" itself before it turns to ToBool.
  for (const char* w : {"", "maybe", "t", "2"}) EXPECT_FALSE(PostgresBool{w}.ToBool()) << w;
}

}  // namespace
}  // namespace quillmar::pg

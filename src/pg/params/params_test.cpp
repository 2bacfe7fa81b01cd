/*
 * Loads small YAML texts through a string stream and checks what the accessors then return, or how
 * the error message begins. The tables outlive a single test, so the fixture empties them before
 * and after each one; without that, appended options would carry over into the next test's counts.
 */
#include "pg/params/params.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quillmar::pg::params {
namespace {

class ParamsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }
  static Status Load(const std::string& text) {
    std::istringstream in(text);
    return LoadPgOptions(in);
  }
  // Reduces a list to its names so that one comparison checks both which options were loaded and
  // their order.
  static std::vector<std::string> Names(const std::vector<Option>& list) {
    std::vector<std::string> out;
    for (const auto& o : list) out.push_back(o.Name);
    return out;
  }
};

// Sections and lists with unknown names are ignored, odd_usage reaches neither transport list, and
// other_kind is skipped for its kind.
TEST_F(ParamsTest, KindsAndTransportUsages) {
  ASSERT_TRUE(Load(R"(
other:
  ignored: [{name: x}]
options:
  extra: [{name: y}]
  fdwoptions:
    - {name: both_sample, value: "1", kind: sample}
    - {name: on_only, kind: global, tarv_usage: "on", forced: true}
    - {name: off_only, tarv_usage: "off", hidden: true}
    - {name: always, tarv_usage: always}
    - {name: odd_usage, tarv_usage: sometimes}
    - {name: other_kind, kind: internal}
  pgoptions:
    - {name: max_connections, value: 200, forced: true}
    - {name: no_value, value: null}
)"));
  EXPECT_EQ(Names(FdwOptions(true)), (std::vector<std::string>{"both_sample", "on_only", "always"}));
  EXPECT_EQ(Names(FdwOptions(false)), (std::vector<std::string>{"both_sample", "off_only", "always"}));
  // The expected lists above fix the indexes used here: [1] is on_only in the list for true but
  // off_only in the list for false.
  EXPECT_EQ(FdwOptions(true)[0].Value, "1");
  EXPECT_TRUE(FdwOptions(true)[1].Forced);
  EXPECT_FALSE(FdwOptions(true)[1].Value.has_value());
  EXPECT_TRUE(FdwOptions(false)[1].Hidden);
  ASSERT_EQ(PgOptions(true).size(), 2u);
  // The template has an unquoted 200; values are read as text whatever they look like in YAML.
  EXPECT_EQ(PgOptions(false)[0].Value, "200");
  EXPECT_FALSE(PgOptions(false)[1].Value.has_value());
  // Loading again appends.
  ASSERT_TRUE(Load("options:\n  pgoptions:\n    - {name: again}\n"));
  // Two options from the first load plus one from the second.
  EXPECT_EQ(PgOptions(true).size(), 3u);
}

TEST_F(ParamsTest, MissingSectionLoadsEmpty) {
  ASSERT_TRUE(Load("something: {}\n"));
  EXPECT_TRUE(FdwOptions(true).empty());
  EXPECT_TRUE(PgOptions(false).empty());
}

// `want` holds only the start of the message where the rest is yaml-cpp's own wording, or where
// the exact cause doesn't matter to the case.
TEST_F(ParamsTest, Failures) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "error parsing options config to maps: EOF"},
      {"options: [1, 2]\n", "error parsing options config to maps: "},
      {"options:\n  pgoptions: {name: x}\n", "error parsing options config to maps: pgoptions: "},
      {"options:\n  pgoptions:\n    - {name: x, forced: maybe}\n", "error parsing options config to maps: "},
      {"options: {pgoptions: [\n", "error parsing options config to maps: "},
      // The cluster document could not carry these bytes as they are.
      {"options:\n  pgoptions:\n    - {name: work_mem, value: \"16\xff\xfeMB\"}\n",
       "error parsing options config to maps: pgoptions: option 1: value not valid UTF-8"},
      {"options:\n  fdwoptions:\n    - {name: a}\n    - {name: \"b\xc3\"}\n",
       "error parsing options config to maps: fdwoptions: option 2: not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto st = Load(c.text);
    ASSERT_FALSE(st) << c.text;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(st.error().Message().rfind(c.want, 0), 0u) << st.error().Message();
  }
  // The check stops before the system's error text, which follows the path in the message.
  auto st = LoadPgOptionsFile("/nonexistent/config_template.yml");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("couldn't open PGOptions file: open /nonexistent", 0), 0u);
}

}  // namespace
}  // namespace quillmar::pg::params

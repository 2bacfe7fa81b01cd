/*
 * Checks the parsing and applying of `set` assignments on plain JSON values, without a store or a
 * session. One test runs a mixed list through ParseAssignments and ApplyAssignments and inspects
 * the resulting object; the other feeds malformed texts to the parser and looks for a telling part
 * of the error.
 */
#include "quillmarctl/set.h"

#include <gtest/gtest.h>

namespace quillmar::ctl {
namespace {

const std::set<std::string> kFields = {"failInterval", "synchronousReplication", "maxStandbys",
                                       "pgParameters", "pgHBA"};
// Must be a subset of kFields, since the parser checks a dotted key against both sets.
const std::set<std::string> kMaps = {"pgParameters"};

TEST(Set, ValuesAreTakenAsTheirJsonKindOrAsText) {
  auto as = ParseAssignments({"failInterval=5s", "synchronousReplication=false", "maxStandbys=3",
                              "pgHBA=[\"host all all 0.0.0.0/0 md5\"]", "pgParameters.work_mem=64MB",
                              "pgParameters.port_x=5432", "maxStandbys=null"},
                             kFields, kMaps);
  ASSERT_TRUE(as) << as.error().Message();
  // Starts with values to replace, to unset and to keep: entry "a" must survive the additions to
  // its map.
  json::Value spec = {{"failInterval", "20s"}, {"maxStandbys", 2}, {"pgParameters", {{"a", "1"}}}};
  ApplyAssignments(spec, *as);
  EXPECT_EQ(spec["failInterval"], "5s");
  EXPECT_EQ(spec["synchronousReplication"], false);
  EXPECT_EQ(spec["pgHBA"], json::Value::array({"host all all 0.0.0.0/0 md5"}));
  EXPECT_EQ(spec["pgParameters"], (json::Value{{"a", "1"}, {"work_mem", "64MB"}, {"port_x", "5432"}}));
  EXPECT_FALSE(spec.contains("maxStandbys"));  // the last word on it unset it
}

TEST(Set, MalformedAssignmentsAreRefusedByName) {
  struct Case {
    std::vector<std::string> texts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "nothing to set"},
      {{"failInterval"}, "expected key=value"},
      {{"=5s"}, "expected key=value"},
      {{"failIntervall=5s"}, "failIntervall: unknown field"},
      {{"failInterval.x=5s"}, "only pgParameters take an entry"},
      {{"pgParameters.=1"}, "only pgParameters take an entry"},
  };
  for (const auto& c : cases) {
    auto as = ParseAssignments(c.texts, kFields, kMaps);
    ASSERT_FALSE(as);
    // Matches a fragment, so the rest of the wording may change freely.
    EXPECT_NE(as.error().Message().find(c.error), std::string::npos) << as.error().Message();
  }
}

}  // namespace
}  // namespace quillmar::ctl

/*
 * Pins down the exact error texts of CheckCommonConfig, the shape of generated identifiers and the
 * order of names that Diff returns. The configuration test walks a table, building a new
 * CommonConfig for each row because the check may rewrite the backend in place. Identifiers are
 * random, so they are tested by length, alphabet and fixed positions, and by how many of 64 draws
 * are distinct.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "ha/common/config.h"
#include "ha/common/ids.h"
#include "ha/common/parameters.h"

namespace quillmar::ha::common {
namespace {

TEST(CheckCommonConfig, Backends) {
  struct Case {
    std::string cluster, backend, kind;
    std::string want_error;    // empty: accepted
    std::string want_backend;  // the backend after the check
  };
  // Rows with an error also state the backend, since a refusal must leave it as given. Only "etcd"
  // changes, to "etcdv2". The last row shows that the message escapes a line feed as \n.
  const Case cases[] = {
      {"", "etcdv3", "", "cluster name required", "etcdv3"},
      {"rg", "", "", "store backend type required", ""},
      {"rg", "etcdv3", "", "", "etcdv3"},
      {"rg", "etcdv2", "", "", "etcdv2"},
      {"rg", "consul", "", "", "consul"},
      {"rg", "etcd", "", "", "etcdv2"},
      {"rg", "kubernetes", "", "unspecified kubernetes resource kind", "kubernetes"},
      {"rg", "kubernetes", "configmap", "", "kubernetes"},
      {"rg", "kubernetes", "secret", "wrong kubernetes resource kind: \"secret\"", "kubernetes"},
      {"rg", "zookeeper\n", "", "Unknown store backend: \"zookeeper\\n\"", "zookeeper\n"},
  };
  for (const auto& c : cases) {
    CommonConfig cfg;
    cfg.ClusterName = c.cluster;
    cfg.StoreBackend = c.backend;
    cfg.KubeResourceKind = c.kind;
    auto st = CheckCommonConfig(cfg);
    SCOPED_TRACE(c.backend);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // Ends the test on an unexpected success, because the next line reads an error that would
      // not exist.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want_error);
    }
    EXPECT_EQ(cfg.StoreBackend, c.want_backend);
  }
}

TEST(Ids, FormsAndFreshness) {
  std::set<std::string> uids;
  for (int i = 0; i < 64; ++i) {
    const std::string uid = UID();
    ASSERT_EQ(uid.size(), 8u);
    EXPECT_EQ(uid.find_first_not_of("0123456789abcdef"), std::string::npos) << uid;
    uids.insert(uid);
    const std::string uuid = UUID();
    ASSERT_EQ(uuid.size(), 36u);
    // Index 14 opens the third group: 8 digits, a dash, 4 digits and another dash come before it.
    EXPECT_EQ(uuid[14], '4') << uuid;  // version 4
    for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[dash], '-') << uuid;
  }
  EXPECT_GT(uids.size(), 60u);  // 32 random bits: a repeat among 64 is a one in a million event
}

TEST(Parameters, EqualsAndDiff) {
  const Parameters a{{"a", "1"}, {"b", "2"}, {"only_a", "x"}};
  const Parameters b{{"a", "1"}, {"b", "3"}, {"c", "4"}};
  auto diff = Diff(a, b);
  // Names of b first (b differs, c is new), then the receiver's own leftovers.
  ASSERT_EQ(diff.size(), 3u);
  // Compared as a set, so the order among b's own names is left open; only their place before
  // "only_a" is fixed.
  EXPECT_EQ(std::set<std::string>(diff.begin(), diff.begin() + 2), (std::set<std::string>{"b", "c"}));
  EXPECT_EQ(diff[2], "only_a");
  EXPECT_TRUE(Diff(a, a).empty());

  EXPECT_TRUE(Equals(a, Parameters(a)));
  EXPECT_FALSE(Equals(a, b));
  EXPECT_TRUE(Equals(Parameters{}, Parameters{}));
  // A never-set map is not an empty one.
  EXPECT_NE(std::optional<Parameters>(), std::optional<Parameters>(Parameters{}));
}

}  // namespace
}  // namespace quillmar::ha::common

/*
 * Checks that HaSpec reports missing members in a fixed order, copies without sharing nested
 * values, and reads and writes durations in their text form.
 */
#include "entities/ha/ha_spec.h"

#include <gtest/gtest.h>

namespace quillmar::entities::ha {
namespace {

TEST(HaSpec, ValidateSpecOrder) {
  HaSpec s;
  const char* want[] = {"PGParameters is not set", "PGHBA is not set", "ProxyTimeout is not set",
                        "AutomaticPgRestart is not set", "SynchronousReplication is not set"};
  // Entry i supplies just the member that want[i] names, so each pass moves the check on by one.
  // The false values and empty containers show that presence alone is tested.
  std::function<void()> fix[] = {
      [&] { s.PGParameters.emplace(); },          [&] { s.PGHBA.emplace(); },
      [&] { s.ProxyTimeout = Duration::Seconds(1); }, [&] { s.AutomaticPgRestart = false; },
      [&] { s.SynchronousReplication = false; },
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    auto st = s.ValidateSpec();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), want[i]);
    fix[i]();
  }
  EXPECT_TRUE(s.ValidateSpec());
}

TEST(HaSpec, DeepCopyIsIndependent) {
  HaSpec s;
  s.PGParameters = PGParameters{{"a", "1"}};
  s.PITRConfig = ha::PITRConfig{.RecoveryTargetSettings = RecoveryTargetSettings{.RecoveryTarget = "immediate"}};
  HaSpec c = s.DeepCopy();
  EXPECT_EQ(c, s);
  (*c.PGParameters)["a"] = "2";
  // Changes a value two optionals deep, where a shared nested object would show up in the source.
  c.PITRConfig->RecoveryTargetSettings->RecoveryTarget = "latest";
  EXPECT_EQ(s.PGParameters->at("a"), "1");
  EXPECT_EQ(s.PITRConfig->RecoveryTargetSettings->RecoveryTarget, "immediate");
}

TEST(HaSpec, Durations) {
  auto s = json::Decode<HaSpec>(R"({"failInterval":"1m30s","syncTimeout":"0.5s","proxyTimeout":0})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->FailInterval, Duration::Seconds(90));
  // failInterval came first in the input but is written after syncTimeout, following JsonFields.
  EXPECT_EQ(json::Encode(*s),
            R"({"syncTimeout":"500ms","failInterval":"1m30s","proxyTimeout":"0s","pgHBA":null,"masterDemotionEnabled":false})");
  auto bad = json::Decode<HaSpec>(R"({"failInterval":"90"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("failInterval"), std::string::npos);
}

}  // namespace
}  // namespace quillmar::entities::ha

/*
 * Pins the exact JSON text, validation messages and small operations of the cluster data types.
 * SpecFromJson turns short JSON literals into specs, and FullClusterData builds a linked
 * two-keeper, two-db record that the round-trip, master lookup, consistency and small-operation
 * tests start from. Table-driven tests feed one row at a time through a decode, a validation or a
 * mutation, then compare the outcome, often as a complete error message. Encoded text is compared
 * as a whole string in many places, so member order, null against absent, and number formatting
 * are part of the contract. State is not shared between tests: the fixtures return fresh values.
 */
#include "ha/cluster/cluster.h"

#include <gtest/gtest.h>

#include <functional>

#include "ha/common/slot_name.h"

namespace quillmar::ha::cluster {
namespace {

// Decodes a spec without validating it, so callers can pass specs that Validate is expected to
// refuse. A decoding failure is recorded together with its input, and an empty spec is returned so
// the test can go on.
ClusterSpec SpecFromJson(std::string_view text) {
  auto s = json::Decode<ClusterSpec>(text);
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_TRUE(s) << text << ": " << s.error().Message();
  return s ? *s : ClusterSpec{};
}

// ---- JSON forms ----

TEST(ClusterSpecJson, DefaultsOfANewSpec) {
  // Only initMode is given, so every other value in the first expected text comes from
  // WithDefaults. A changed default or a reordered member breaks the comparison.
  ClusterSpec spec = SpecFromJson(R"({"initMode":"new"})");
  ASSERT_TRUE(spec.Validate());
  // WithDefaults returns a completed spec instead of filling in its receiver, which the second
  // comparison below confirms. Even after defaulting, lists without a default such as pgHBA stay
  // null.
  EXPECT_EQ(
      json::Encode(spec.WithDefaults()),
      R"({"sleepInterval":"5s","requestTimeout":"10s","convergenceTimeout":"30s","initTimeout":"5m0s",)"
      R"("syncTimeout":"0s","dbWaitReadyTimeout":"1m0s","failInterval":"20s",)"
      R"("deadKeeperRemovalInterval":"48h0m0s","proxyCheckInterval":"5s","proxyTimeout":"15s",)"
      R"("maxStandbys":20,"maxStandbysPerSender":3,"maxStandbyLag":1232896,"synchronousReplication":false,)"
      R"("minSynchronousStandbys":1,"maxSynchronousStandbys":1,"additionalWalSenders":5,)"
      R"("additionalMasterReplicationSlots":null,"usePgrewind":false,"initMode":"new",)"
      R"("mergePgParameters":true,"role":"master","defaultSUReplAccessMode":"all","pgHBA":null,)"
      R"("strictUserHBA":false,"automaticPgRestart":false})");
  // The receiver keeps its absent members; only the always-written ones appear.
  EXPECT_EQ(json::Encode(spec),
            R"({"additionalWalSenders":null,"additionalMasterReplicationSlots":null,"initMode":"new",)"
            R"("pgHBA":null,"automaticPgRestart":null})");
}

TEST(ClusterSpecJson, Durations) {
  // Covers three accepted spellings: a compound string (1m30s is 60 + 30 = 90 seconds), a bare
  // zero, and a string whose content itself carries quotes. In the last, the JSON string decodes
  // to "1.5s" with the quotes included, and the duration parser still reads 1500 milliseconds.
  ClusterSpec spec = SpecFromJson(R"({"requestTimeout":"1m30s","syncTimeout":0,"failInterval":"\"1.5s\""})");
  EXPECT_EQ(spec.RequestTimeout, Duration::Seconds(90));
  EXPECT_EQ(spec.SyncTimeout, Duration(0));
  EXPECT_EQ(spec.FailInterval, Duration::Milliseconds(1500));
  // Encoding normalises the spelling: the numeric 0 that was read for syncTimeout comes back as
  // "0s". An explicit zero is also kept, so it remains distinct from an absent member.
  const std::string out = json::Encode(spec);
  EXPECT_NE(out.find(R"("requestTimeout":"1m30s")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("syncTimeout":"0s")"), std::string::npos) << out;

  // A duration without a unit fails the whole document, as a string or as a number.
  for (const char* bad :
       {R"({"requestTimeout":"90"})", R"({"requestTimeout":90})", R"({"requestTimeout":"1x"})",
        R"({"requestTimeout":true})", R"({"requestTimeout":""})"}) {
    // The number 90 is refused although the number 0 was accepted above, since zero means the same
    // in every unit. An empty string is an error too, not a zero duration.
    auto s = json::Decode<ClusterSpec>(bad);
    EXPECT_FALSE(s) << bad;
  }
  // The bad duration sits three levels down, yet the error must still name the member, so that a
  // user can find the mistake in a large document.
  auto cd = json::Decode<ClusterData>(R"({"formatVersion":1,"cluster":{"spec":{"sleepInterval":"5"}}})");
  ASSERT_FALSE(cd);
  EXPECT_NE(cd.error().Message().find("sleepInterval"), std::string::npos) << cd.error().Message();
}

TEST(ClusterDataJson, EmptyMapsAndUnfilledStatus) {
  // Builds the record through the constructors, so the text below also pins what they set: format
  // version 1, generation 1, phase initializing, and a proxy that is present but has an empty
  // spec.
  ClusterData cd = NewClusterData(NewCluster("0a1b2c3d", SpecFromJson(R"({"initMode":"new"})")));
  // Fixes the time so the exact comparison does not depend on when the test runs. The nine
  // fractional digits must survive: 1700000000 seconds is 22:13:20 UTC on 2023-11-14, followed by
  // .123456789.
  cd.Cluster->ChangeTime = Time::FromUnixNanos(1700000000123456789);
  EXPECT_EQ(
      json::Encode(cd),
      R"({"formatVersion":1,"changeTime":"0001-01-01T00:00:00Z","cluster":{"uid":"0a1b2c3d","generation":1,)"
      R"("changeTime":"2023-11-14T22:13:20.123456789Z","spec":{"additionalWalSenders":null,)"
      R"("additionalMasterReplicationSlots":null,"initMode":"new","pgHBA":null,"automaticPgRestart":null},)"
      R"("status":{"phase":"initializing","minSyncStandbysModified":false}},"keepers":{},"dbs":{},)"
      R"("proxy":{"changeTime":"0001-01-01T00:00:00Z","spec":{}}})");

  // A zero generation and an absent spec leave no key behind, whereas the unset
  // synchronousStandbys is written as null and the zero time as year 1.
  DB db;
  db.UID = "db1";
  EXPECT_EQ(json::Encode(db),
            R"({"uid":"db1","changeTime":"0001-01-01T00:00:00Z","status":{"synchronousStandbys":null}})");

  // Absent cluster and proxy are written as null, but empty maps as {}. Readers of the JSON can
  // therefore tell a missing record from an empty collection.
  ClusterData none;
  EXPECT_EQ(json::Encode(none),
            R"({"formatVersion":0,"changeTime":"0001-01-01T00:00:00Z","cluster":null,"keepers":{},"dbs":{},)"
            R"("proxy":null})");
}

// Builds a consistent record: db1 on keeper_1 is the master and db2 on keeper_2 follows it.
// CheckConsistency must accept it unchanged, so a new db, keeper or link has to resolve in both
// directions. Several values are there to exercise encoding edges, such as false, zero, empty
// lists, escaped characters and a number above 32 bits.
ClusterData FullClusterData() {
  ClusterData cd;
  cd.FormatVersion = 1;
  // The second argument is a zone offset in seconds. Three hours moves 22:13:20 UTC to 01:13:20 on
  // the next day with +03:00, and the single nanosecond shows that precision is not lost.
  cd.ChangeTime = Time::FromUnixNanos(1700000000000000001, 3 * 3600);
  // Validate would refuse this spec, because it combines the standby role with
  // recoveryTargetSettings. That does not matter here: decoding and CheckConsistency do not apply
  // the spec rules, and the combination fills more nested members for the round trip.
  ClusterSpec spec = SpecFromJson(
      R"({"initMode":"pitr","role":"standby","synchronousReplication":true,"minSynchronousStandbys":0,)"
      R"("additionalMasterReplicationSlots":[],"pgHBA":["host all all 0.0.0.0/0 md5"],)"
      R"("pgParameters":{"work_mem":"4MB","a<b":"x&y"},"pitrConfig":{"dataRestoreCommand":"cp %d",)"
      R"("recoveryTargetSettings":{"recoveryTargetLsn":"0/3000000"}},"standbyConfig":{"standbySettings":)"
      R"({"primaryConninfo":"host=10.0.0.1"}},"automaticPgRestart":true})");
  Cluster c = NewCluster("c1", spec);
  c.ChangeTime = Time::FromUnixNanos(1700000000500000000);
  c.Status.CurrentGeneration = 1;
  c.Status.Phase = ClusterPhaseNormal;
  c.Status.Master = "db1";
  c.Status.MinSyncStandbysModified = true;
  cd.Cluster = c;
  for (int i = 1; i <= 2; ++i) {
    Keeper k;
    k.UID = fmt::format("keeper_{}", i);
    k.Generation = i;
    // keeper_2 gets priority 0 inside a present spec, which differs from having no spec.
    k.Spec = KeeperSpec{i == 1 ? 1 : 0};
    k.Status.Healthy = i == 1;
    k.Status.LastHealthyTime = Time::FromUnixNanos(1700000001000000000);
    k.Status.BootUUID = "boot";
    k.Status.PostgresBinaryVersion = {15, 4};
    k.Status.CanBeMaster = i == 1;
    cd.Keepers[k.UID] = k;

    DB db;
    db.UID = fmt::format("db{}", i);
    db.Generation = 3;
    DBSpec s;
    s.KeeperUID = k.UID;
    s.RequestTimeout = Duration::Seconds(10);
    s.MaxStandbys = 20;
    s.AdditionalWalSenders = 5;
    // A db may have the resync init mode, although a cluster spec with that value is refused as
    // unknown.
    s.InitMode = i == 1 ? DBInitModeNew : DBInitModeResync;
    s.Role = i == 1 ? RoleMaster : RoleStandby;
    s.PGParameters = {{"max_connections", "100"}};
    // Present but empty, so it is written as [] and must not come back as null.
    s.PGHBA = std::vector<std::string>{};
    if (i == 1) {
      // The follower list on db1 and the follow config on db2 describe the same link from both
      // ends. CheckConsistency looks up the db named at either end.
      s.Followers = std::vector<std::string>{"db2"};
      s.SynchronousStandbys = std::vector<std::string>{"db2"};
      s.ExternalSynchronousStandbys = std::vector<std::string>{"quillmarfakestandby"};
    } else {
      s.FollowConfig = FollowConfig{FollowTypeInternal, "db1", std::nullopt, std::nullopt};
    }
    db.Spec = s;
    db.Status.Healthy = true;
    db.Status.CurrentGeneration = 3;
    db.Status.ListenAddress = "127.0.0.1";
    // The port is stored as text. db1 gets 5432 + 1 = "5433", which GetMasterInfo later has to
    // parse.
    db.Status.Port = fmt::format("{}", 5432 + i);
    db.Status.SystemID = "7301234567890123456";
    db.Status.TimelineID = 2;
    // 4294967296 + 5 = 4294967301 does not fit in 32 bits, so a narrowing anywhere in the encoder
    // or decoder would show up.
    db.Status.XLogPos = (uint64_t{1} << 32) + 5;
    db.Status.TimelinesHistory = {{1, 50331648, "no recovery target specified"}};
    db.Status.SynchronousStandbys = std::vector<std::string>{};
    db.Status.OlderWalFile = "000000020000000000000003";
    cd.DBs[db.UID] = db;
  }
  Proxy p;
  p.Generation = 2;
  p.Spec.MasterDBUID = "db1";
  p.Spec.EnabledProxies = {"p1"};
  p.Status["p1"] = ProxyStatus{"127.0.0.1", "6432", 2};
  cd.Proxy = p;
  return cd;
}

TEST(ClusterDataJson, RoundTrip) {
  const ClusterData cd = FullClusterData();
  const std::string text = json::Encode(cd);
  auto back = json::Decode<ClusterData>(text);
  ASSERT_TRUE(back) << back.error().Message();
  // Comparing values catches a member that is written but not read back. Comparing the text again
  // then shows that encoding the decoded record is stable.
  EXPECT_EQ(*back, cd);
  EXPECT_EQ(json::Encode(*back), text);
  // Spot checks of the particular keys.
  EXPECT_NE(text.find(R"("systemdID":"7301234567890123456")"), std::string::npos);
  EXPECT_NE(text.find(R"("xLogPos":4294967301)"), std::string::npos);
  EXPECT_EQ(text.find(R"("includePreviousConfig")"), std::string::npos);  // false: left out
  EXPECT_NE(text.find(R"("a\u003cb":"x\u0026y")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("changeTime":"2023-11-15T01:13:20.000000001+03:00")"), std::string::npos) << text;
  // Matches keeper_2. This false is written out, unlike includePreviousConfig, so omission is
  // decided per member and not by value alone.
  EXPECT_NE(text.find(R"("canBeMaster":false)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("minSynchronousStandbys":0)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("additionalMasterReplicationSlots":[])"), std::string::npos) << text;
  // The in-memory list is never written.
  ClusterData with_cur = cd;
  // Changes only the copy. The text must equal the one encoded from the original, which proves the
  // member leaves no trace, not even an empty key.
  with_cur.DBs["db1"].Status.CurSynchronousStandbys = {"db2"};
  EXPECT_EQ(json::Encode(with_cur), text);

  // Unknown keys are ignored; keys match regardless of letter case.
  auto loose = json::Decode<ClusterData>(R"({"FormatVersion":1,"extra":{"x":1},"dbs":{"d":{"UID":"d"}}})");
  ASSERT_TRUE(loose) << loose.error().Message();
  EXPECT_EQ(loose->FormatVersion, 1u);
  EXPECT_EQ(loose->DBs.at("d").UID, "d");
}

// A single bad value, however deep, must fail the whole decode instead of being skipped or
// coerced. The rows cover broken or wrongly shaped documents, a sign or a fraction where an
// unsigned or whole number belongs, strings in place of numbers, lists and objects swapped, and
// 70000, a valid JSON integer too large for maxStandbys.
TEST(ClusterDataJson, DecodingFailures) {
  for (const char* bad : {
           "",
           "{",
           "[]",
           R"({"formatVersion":-1})",
           R"({"formatVersion":"1"})",
           R"({"changeTime":"yesterday"})",
           R"({"keepers":[]})",
           R"({"keepers":{"k":{"status":{"postgresBinaryVersion":{"Maj":"15"}}}}})",
           R"({"dbs":{"d":{"spec":{"maxStandbys":70000}}}})",
           R"({"dbs":{"d":{"spec":{"requestTimeout":"10"}}}})",
           R"({"dbs":{"d":{"status":{"timelinesHistory":{}}}}})",
           R"({"proxy":{"status":{"p":{"generation":1.5}}}})",
       }) {
    auto cd = json::Decode<ClusterData>(bad);
    EXPECT_FALSE(cd) << "accepted: " << bad;
  }
}

TEST(PublishedJson, KeeperSentinelProxyInfo) {
  KeeperInfo ki;
  ki.InfoUID = "i1";
  ki.UID = "keeper_1";
  ki.ClusterUID = "c1";
  ki.PostgresBinaryVersion = {15, 2};
  // A priority explicitly set to zero still appears in the text.
  ki.Priority = 0;
  PostgresState ps;
  ps.UID = "db1";
  ps.Healthy = true;
  ps.SystemID = "42";
  ki.PostgresState = ps;
  const std::string text = json::Encode(ki);
  EXPECT_EQ(
      text,
      R"({"infoUID":"i1","uid":"keeper_1","clusterUID":"c1","postgresBinaryVersion":{"Maj":15,"Min":2},)"
      R"("priority":0,"postgresState":{"uid":"db1","healthy":true,"systemID":"42","synchronousStandbys":null}})");
  EXPECT_EQ(*json::Decode<KeeperInfo>(text), ki);

  EXPECT_EQ(json::Encode(SentinelInfo{}), R"({"UID":""})");

  ProxyInfo pi;
  pi.UID = "p1";
  pi.ProxyTimeout = Duration::Seconds(15);
  // Here the duration is a plain count of nanoseconds, 15 * 1000000000, while ClusterSpec writes
  // the same span as "15s". The two forms are not interchangeable: the string is refused below.
  EXPECT_EQ(json::Encode(pi), R"({"UID":"p1","Generation":0,"ProxyTimeout":15000000000})");
  auto back = json::Decode<ProxyInfo>(R"({"UID":"p1","ProxyTimeout":15000000000})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ProxyTimeout, Duration::Seconds(15));
  EXPECT_FALSE(json::Decode<ProxyInfo>(R"({"ProxyTimeout":"15s"})"));

  // The port is a number here, although the db status holds it as text.
  EXPECT_EQ(json::Encode(MasterInfo{"keeper_1", "db1", "10.0.0.1", 5432}),
            R"({"keeper_uid":"keeper_1","db_uid":"db1","host":"10.0.0.1","port":5432})");
}

// ---- validation ----

TEST(ClusterSpecValidate, Rules) {
  // A row pairs a spec with the complete message expected from Validate. Since Validate reports
  // one error, the order of its checks decides which message a spec with several mistakes gets.
  struct Case {
    const char* spec;
    const char* want;  // nullptr: valid
  };
  // Limits are checked against defaulted values. A proxyCheckInterval of 15s alone fails because
  // proxyTimeout defaults to 15s and equality is not enough; minSynchronousStandbys of 2 alone
  // fails because the maximum defaults to 1, while 2 and 2 pass. An absent initMode is
  // "undefined", but an empty string is an "unknown" mode.
  const Case cases[] = {
      {R"({"initMode":"new"})", nullptr},
      {R"({})", "initMode undefined"},
      {R"({"initMode":"new","sleepInterval":"-1s"})", "sleepInterval must be positive"},
      {R"({"initMode":"new","requestTimeout":"-1ns"})", "requestTimeout must be positive"},
      {R"({"initMode":"new","convergenceTimeout":"-1s"})", "convergenceTimeout must be positive"},
      {R"({"initMode":"new","initTimeout":"-1s"})", "initTimeout must be positive"},
      {R"({"initMode":"new","syncTimeout":"-1s"})", "syncTimeout must be positive"},
      {R"({"initMode":"new","syncTimeout":"0s"})", nullptr},
      {R"({"initMode":"new","dbWaitReadyTimeout":"-1s"})", "dbWaitReadyTimeout must be positive"},
      {R"({"initMode":"new","failInterval":"-1s"})", "failInterval must be positive"},
      {R"({"initMode":"new","deadKeeperRemovalInterval":"-1s"})",
       "deadKeeperRemovalInterval must be positive"},
      {R"({"initMode":"new","proxyCheckInterval":"-1s"})", "proxyCheckInterval must be positive"},
      {R"({"initMode":"new","proxyTimeout":"-1s"})", "proxyTimeout must be positive"},
      // Negative durations are reported in the fixed order, before anything else.
      {R"({"failInterval":"-1s","sleepInterval":"-1s"})", "sleepInterval must be positive"},
      {R"({"initMode":"new","proxyCheckInterval":"15s"})",
       "proxyCheckInterval should be less than proxyTimeout"},
      {R"({"initMode":"new","proxyCheckInterval":"16s"})",
       "proxyCheckInterval should be less than proxyTimeout"},
      {R"({"initMode":"new","maxStandbys":0})", "maxStandbys must be at least 1"},
      {R"({"initMode":"new","maxStandbysPerSender":0})", "maxStandbysPerSender must be at least 1"},
      {R"({"initMode":"new","maxSynchronousStandbys":0})", "maxSynchronousStandbys must be at least 1"},
      {R"({"initMode":"new","minSynchronousStandbys":2})",
       "maxSynchronousStandbys must be greater or equal to minSynchronousStandbys"},
      {R"({"initMode":"new","minSynchronousStandbys":2,"maxSynchronousStandbys":2})", nullptr},
      {R"({"initMode":"new","additionalMasterReplicationSlots":["slot_1","abc"]})", nullptr},
      {R"({"initMode":"new","additionalMasterReplicationSlots":["ok","Bad"]})",
       R"(wrong replication slot name: "Bad")"},
      {R"({"initMode":"new","additionalMasterReplicationSlots":["a-b"]})",
       R"(wrong replication slot name: "a-b")"},
      {R"({"initMode":"new","additionalMasterReplicationSlots":[""]})", R"(wrong replication slot name: "")"},
      {R"({"initMode":"new","additionalMasterReplicationSlots":["a\"b"]})",
       R"(wrong replication slot name: "a\"b")"},
      {R"({"initMode":"new","additionalMasterReplicationSlots":["quillmar_x"]})",
       R"(replication slot name is reserved: "quillmar_x")"},
      {R"({"initMode":"new","pgHBA":["host all all 0.0.0.0/0 md5","local all\nall trust"]})",
       "pgHBA entries cannot contain newline characters"},
      {R"({"initMode":"new","role":"standby","standbyConfig":{}})",
       R"(invalid cluster role standby when initMode is "new")"},
      {R"({"initMode":"pitr"})", R"(pitrConfig undefined. Required when initMode is "pitr")"},
      {R"({"initMode":"pitr","pitrConfig":{}})", "pitrConfig.DataRestoreCommand undefined"},
      {R"({"initMode":"pitr","pitrConfig":{"dataRestoreCommand":"x"}})", nullptr},
      {R"({"initMode":"pitr","role":"standby","standbyConfig":{},"pitrConfig":{"dataRestoreCommand":"x",)"
       R"("recoveryTargetSettings":{}}})",
       "cannot define pitrConfig.RecoveryTargetSettings when required cluster role is standby"},
      {R"({"initMode":"pitr","role":"standby","standbyConfig":{},"pitrConfig":{"dataRestoreCommand":"x"}})",
       nullptr},
      {R"({"initMode":"existing"})", R"(existingConfig undefined. Required when initMode is "existing")"},
      {R"({"initMode":"existing","existingConfig":{}})", "existingConfig.keeperUID undefined"},
      {R"({"initMode":"existing","existingConfig":{"keeperUID":"k"}})", nullptr},
      {R"({"initMode":"resync"})", R"(unknown initMode: "resync")"},
      {R"({"initMode":""})", R"(unknown initMode: "")"},
      {R"({"initMode":"new","defaultSUReplAccessMode":"none"})",
       R"(unknown defaultSUReplAccessMode: "none")"},
      {R"({"initMode":"existing","existingConfig":{"keeperUID":"k"},"role":"standby"})",
       R"(standbyConfig undefined. Required when cluster role is "standby")"},
      {R"({"initMode":"existing","existingConfig":{"keeperUID":"k"},"role":"replica"})",
       R"(unknown role: "replica")"},
  };
  for (const auto& c : cases) {
    auto st = SpecFromJson(c.spec).Validate();
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.spec << ": " << st.error().Message();
    } else {
      // Fatal, so the error is not read from a successful result. It also ends the test, and the
      // rows after a wrongly accepted spec do not run.
      ASSERT_FALSE(st) << c.spec;
      EXPECT_EQ(st.error().Message(), c.want) << c.spec;
    }
  }
}

// A name needs at least one character and may hold lower-case ASCII letters, digits and
// underscores. The accented letter checks that bytes outside ASCII are not taken for letters.
TEST(ReplSlotName, Rule) {
  EXPECT_TRUE(common::IsValidReplSlotName("abc_123"));
  EXPECT_TRUE(common::IsValidReplSlotName("_"));
  for (const char* bad : {"", "Abc", "a-b", "a b", "a.b", "é", "a;drop"}) {
    EXPECT_FALSE(common::IsValidReplSlotName(bad)) << bad;
  }
}

TEST(ClusterUpdateSpec, AllowedAndRefusedChanges) {
  struct Case {
    const char* current;  // nullptr: no spec yet
    const char* next;
    const char* want;  // nullptr: accepted
  };
  // A new spec must be valid on its own, keep the init mode, and not turn a master cluster into a
  // standby; the reverse change is allowed. A missing role counts as master, as the third row
  // shows. With no stored spec there is no init mode to match, so even a valid spec is refused.
  const Case cases[] = {
      {R"({"initMode":"new"})", R"({"initMode":"new","failInterval":"40s"})", nullptr},
      {R"({"initMode":"new"})", R"({"initMode":"new","role":"standby","standbyConfig":{}})",
       R"(invalid cluster spec: invalid cluster role standby when initMode is "new")"},
      {R"({"initMode":"existing","existingConfig":{"keeperUID":"k"}})",
       R"({"initMode":"existing","existingConfig":{"keeperUID":"k"},"role":"standby","standbyConfig":{}})",
       "cannot update a cluster from master role to standby role"},
      {R"({"initMode":"existing","existingConfig":{"keeperUID":"k"},"role":"standby","standbyConfig":{}})",
       R"({"initMode":"existing","existingConfig":{"keeperUID":"k"},"role":"master"})", nullptr},
      {R"({"initMode":"new"})", R"({"initMode":"existing","existingConfig":{"keeperUID":"k"}})",
       "cannot change cluster init mode"},
      {nullptr, R"({"initMode":"new"})", "cannot change cluster init mode"},
      {R"({"initMode":"new"})", R"({"initMode":"new","maxStandbys":0})",
       "invalid cluster spec: maxStandbys must be at least 1"},
  };
  for (const auto& c : cases) {
    Cluster cl = NewCluster("c1", ClusterSpec{});
    if (c.current) {
      cl.Spec = SpecFromJson(c.current);
    } else {
      // Removes the spec that NewCluster stored, to reach the state with no spec at all.
      cl.Spec.reset();
    }
    // A recognisable non-default value, so that an update which reset the status would be noticed.
    cl.Status.CurrentGeneration = 7;
    const Cluster before = cl;
    const ClusterSpec next = SpecFromJson(c.next);
    auto st = cl.UpdateSpec(next);
    if (c.want == nullptr) {
      ASSERT_TRUE(st) << c.next << ": " << st.error().Message();
      EXPECT_EQ(cl.Spec, next);  // stored as given, not completed
      EXPECT_EQ(cl.Status, before.Status);
      // UpdateSpec leaves the generation alone, so a caller cannot rely on it to signal the
      // change.
      EXPECT_EQ(cl.Generation, before.Generation);
    } else {
      ASSERT_FALSE(st) << c.next;
      EXPECT_EQ(st.error().Message(), c.want);
      // Compares the whole record: a refused update must not leave a partial change behind.
      EXPECT_EQ(cl, before);
    }
  }
}

// ---- operations ----

TEST(ClusterData, GetMasterInfo) {
  ClusterData cd = FullClusterData();
  auto mi = cd.GetMasterInfo();
  ASSERT_TRUE(mi) << mi.error().Message();
  // The lookup goes from the cluster status to "db1", from that db's spec to keeper_1, and from
  // its status to the address and the text "5433", which becomes the number 5433.
  EXPECT_EQ(*mi, (MasterInfo{"keeper_1", "db1", "127.0.0.1", 5433}));

  struct Case {
    std::function<void(ClusterData&)> change;
    const char* want;
  };
  // A break at any step of the lookup after the cluster itself gives the same "master not found".
  // Port errors quote the raw text, whether it has trailing letters, is empty, or has 20 digits
  // and exceeds 64 bits.
  const Case cases[] = {
      {[](ClusterData& d) { d.Cluster.reset(); }, "cluster unavailable"},
      {[](ClusterData& d) { d.Cluster->Status.Master.clear(); }, "master not found"},
      {[](ClusterData& d) { d.Cluster->Status.Master = "db9"; }, "master not found"},
      {[](ClusterData& d) { d.DBs.clear(); }, "master not found"},
      {[](ClusterData& d) { d.Keepers.erase("keeper_1"); }, "master not found"},
      {[](ClusterData& d) { d.DBs["db1"].Spec.reset(); }, "master not found"},
      {[](ClusterData& d) { d.DBs["db1"].Status.Port = "54x"; }, "invalid master db port: 54x"},
      {[](ClusterData& d) { d.DBs["db1"].Status.Port = ""; }, "invalid master db port: "},
      {[](ClusterData& d) { d.DBs["db1"].Status.Port = "99999999999999999999"; },
       "invalid master db port: 99999999999999999999"},
  };
  for (const auto& c : cases) {
    // A fresh copy per row, so one row's damage does not carry over and hide the error the next
    // row expects.
    ClusterData d = cd;
    c.change(d);
    auto r = d.GetMasterInfo();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(ClusterData, CheckConsistency) {
  EXPECT_TRUE(FullClusterData().CheckConsistency());
  struct Case {
    std::function<void(ClusterData&)> change;
    const char* want;
  };
  // One reference is broken per row, which makes the expected message unambiguous. In the last row
  // the map key stays db1, so links to db1 still resolve and only the mismatch between key and UID
  // is left to report.
  const Case cases[] = {
      {[](ClusterData& d) { d.FormatVersion = 2; }, "unsupported clusterdata format version 2"},
      {[](ClusterData& d) { d.DBs["db2"].Spec->KeeperUID = "keeper_9"; },
       "db db2 names unknown keeper keeper_9"},
      {[](ClusterData& d) { d.DBs["db2"].Spec->FollowConfig->DBUID = "db9"; },
       "db db2 follows unknown db db9"},
      {[](ClusterData& d) { d.DBs["db1"].Spec->Followers->push_back("db9"); },
       "db db1 names unknown follower db9"},
      {[](ClusterData& d) { d.Cluster->Status.Master = "db9"; }, "cluster master names unknown db db9"},
      {[](ClusterData& d) { d.Proxy->Spec.MasterDBUID = "db9"; }, "proxy names unknown master db db9"},
      {[](ClusterData& d) { d.DBs["db1"].UID = "dbX"; }, "db dbX is stored under key db1"},
  };
  for (const auto& c : cases) {
    ClusterData d = FullClusterData();
    c.change(d);
    auto st = d.CheckConsistency();
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST(ClusterData, SmallOperations) {
  ClusterData cd = FullClusterData();
  Keeper k2;
  k2.UID = "keeper_2";
  // Only the UID of the keeper is set, which shows that FindDB matches it against the KeeperUID in
  // the db specs. No match gives a null pointer, so callers have to check.
  ASSERT_NE(cd.FindDB(k2), nullptr);
  EXPECT_EQ(cd.FindDB(k2)->UID, "db2");
  k2.UID = "keeper_9";
  EXPECT_EQ(cd.FindDB(k2), nullptr);

  // Keys sort by unsigned byte value: B is 0x42, a is 0x61, b is 0x62 and the accented letter
  // starts with 0xC3. A comparison using signed chars would put that last key first.
  Keepers ks{{"b", {}}, {"a", {}}, {"B", {}}, {"\xc3\xa9", {}}};
  EXPECT_EQ(SortedKeys(ks), (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));

  const auto& hist = cd.DBs["db1"].Status.TimelinesHistory;
  ASSERT_NE(GetTimelineHistory(hist, 1), nullptr);
  EXPECT_EQ(GetTimelineHistory(hist, 1)->SwitchPoint, 50331648u);
  // Timeline 2 is the db's current one and has no history entry, so the lookup returns null.
  EXPECT_EQ(GetTimelineHistory(hist, 2), nullptr);

  KeeperInfo info;
  info.UID = "keeper_3";
  info.BootUUID = "boot-3";
  // Taken before the call, so the keeper's last healthy time can be equal or later but not
  // earlier.
  const Time before = Time::Now();
  Keeper k = NewKeeperFromKeeperInfo(info);
  EXPECT_EQ(k.UID, "keeper_3");
  EXPECT_EQ(k.Generation, 1);
  ASSERT_TRUE(k.Spec);
  EXPECT_EQ(k.Spec->Priority, 0);
  EXPECT_TRUE(k.Status.Healthy);
  EXPECT_GE(k.Status.LastHealthyTime, before);
  EXPECT_EQ(k.Status.BootUUID, "boot-3");
  // The constructor leaves the change time at zero, though it does stamp the last healthy time.
  EXPECT_TRUE(k.ChangeTime.IsZero());
  // Without a reported priority the keeper got 0; a reported one is carried over unchanged.
  info.Priority = 4;
  EXPECT_EQ(NewKeeperFromKeeperInfo(info).Spec->Priority, 4);

  // Copies are deep: changing the copy leaves the original alone.
  ClusterData copy = cd.DeepCopy();
  // These lists sit inside optional members of nested records, where a copy that shared storage
  // would let the change reach the original.
  copy.DBs["db1"].Spec->Followers->push_back("x");
  copy.Cluster->Spec->PGHBA->clear();
  EXPECT_EQ(cd.DBs["db1"].Spec->Followers->size(), 1u);
  EXPECT_EQ(cd.Cluster->Spec->PGHBA->size(), 1u);

  SentinelsInfo si{{"s2"}, {"s1"}, {"S3"}};
  SortByUID(si);
  EXPECT_EQ(si, (SentinelsInfo{{"S3"}, {"s1"}, {"s2"}}));
  ProxiesInfo pis{{"p2", ProxyInfo{"", "p2", 0, {}, "", ""}}, {"p1", ProxyInfo{"", "p1", 0, {}, "", ""}}};
  auto slice = ToSlice(pis);
  ASSERT_EQ(slice.size(), 2u);
  // Sorting follows ToSlice, so the check does not depend on the order in which the map yields its
  // entries.
  SortByUID(slice);
  EXPECT_EQ(slice[0].UID, "p1");

  // The spec of a cluster record without one reads as the defaults.
  Cluster bare;
  EXPECT_EQ(bare.DefSpec(), ClusterSpec{}.WithDefaults());
  EXPECT_EQ(bare.DefSpec().SleepInterval, DefaultSleepInterval);
}

}  // namespace
}  // namespace quillmar::ha::cluster

/*
 * The tests pin the JSON bytes of the cluster-level records and the rules by which ValidateAndFix
 * completes and checks a specification. FullDocument supplies one well-filled document, which is
 * encoded, compared with a literal text, decoded and compared again. The ValidateAndFix tests each
 * build a small ClusterSpec, run it with a recording logger and then look at the changed record,
 * the returned status or the logged lines. Explicit option lists keep them independent of the
 * loaded template; the last test alone goes through that process-wide state and resets it on both
 * sides.
 */
#include "entities/cluster/cluster.h"

#include <gtest/gtest.h>

#include "support/recording_logger.h"

namespace quillmar::entities::cluster {
namespace {

using logger::Level;
using pg::params::Option;

// Builds the input of the exact-bytes test. Some members are left unset on purpose of the
// comparison: the certificate and key strings, for example, must not show up in the encoded text,
// while present zero and false values must. Changing a value here means changing the literal in
// that test too.
ClusterData FullDocument() {
  ClusterData d;
  d.FormatVersion = 1;
  auto& s = d.Spec;
  s.PgSuAuthMethod = "md5";
  s.PgSuPassword = "su-secret";
  s.PgSuUsername = "postgres";
  s.PgSSLMode = "verify-full";
  s.PgReplAuthMethod = "trust";
  s.PgReplUsername = "repluser";
  auto& h = s.HaSpec;
  h.SleepInterval = Duration::Seconds(5);
  // Durations are written in normalized units, so 90 seconds becomes "1m30s" and the 48 hours
  // below become "48h0m0s".
  h.FailInterval = Duration::Seconds(90);
  h.ProxyTimeout = Duration::Milliseconds(500);
  h.DeadKeeperRemovalInterval = Duration::Hours(48);
  h.MaxStandbys = 0;  // present zero: written
  h.MaxStandbyLag = 1232896;
  h.SynchronousReplication = false;  // present false: written
  h.AdditionalMasterReplicationSlots = std::vector<std::string>{"slot_a"};
  h.InitMode = "new";
  h.NewConfig = ha::NewConfig{"C", "UTF8", true};
  h.PITRConfig = ha::PITRConfig{"restore <x> & y", ha::ArchiveRecoverySettings{"cp %f %p"},
                                ha::RecoveryTargetSettings{.RecoveryTargetLsn = "0/3000000"}, "", false};
  h.StandbyConfig = ha::StandbyConfig{ha::StandbySettings{.PrimarySlotName = "s1"}, std::nullopt};
  // Given in reverse key order, as are the FDW options below; the encoded objects list
  // max_connections before wal_level and fetch_size before use_remote_estimate, so output does not
  // depend on insertion order.
  h.PGParameters = ha::PGParameters{{"wal_level", "logical"}, {"max_connections", "100"}};
  h.PGHBA = std::vector<std::string>{"host all all 0.0.0.0/0 md5"};
  h.MasterDemotionEnabled = true;
  h.MinSyncMonitorEnabled = true;
  h.MinSyncMonitorUnhealthyTimeout = Duration::Seconds(30);
  s.FDWOptions = std::map<std::string, std::string>{{"use_remote_estimate", "true"}, {"fetch_size", "100"}};
  return d;
}

TEST(ClusterDocument, EncodesExactBytes) {
  const std::string want =
      R"({"FormatVersion":1,"Spec":{"PgSuAuthMethod":"md5","PgSuPassword":"su-secret","PgSuUsername":"postgres",)"
      R"("PgSSLMode":"verify-full","PgReplAuthMethod":"trust","PgReplUsername":"repluser","HaSpec":{)"
      R"("sleepInterval":"5s","failInterval":"1m30s","deadKeeperRemovalInterval":"48h0m0s","proxyTimeout":"500ms",)"
      R"("maxStandbys":0,"maxStandbyLag":1232896,"synchronousReplication":false,)"
      R"("additionalMasterReplicationSlots":["slot_a"],"initMode":"new",)"
      R"("newConfig":{"locale":"C","encoding":"UTF8","dataChecksums":true},)"
      R"("pitrConfig":{"dataRestoreCommand":"restore \u003cx\u003e \u0026 y","archiveRecoverySettings":)"
      R"({"restoreCommand":"cp %f %p"},"recoveryTargetSettings":{"recoveryTargetLsn":"0/3000000"}},)"
      R"("standbyConfig":{"standbySettings":{"primarySlotName":"s1"}},)"
      R"("pgParameters":{"max_connections":"100","wal_level":"logical"},"pgHBA":["host all all 0.0.0.0/0 md5"],)"
      R"("masterDemotionEnabled":true,"minSyncMonitorEnabled":true,"minSyncMonitorUnhealthyTimeout":"30s"},)"
      R"("FDWOptions":{"fetch_size":"100","use_remote_estimate":"true"}}})";
  const ClusterData d = FullDocument();
  EXPECT_EQ(json::Encode(d), want);
  // Decoding the expected text, not the encoder's output, checks the reader on its own. The
  // whole-record comparison then catches a member that is written but not read back.
  auto back = json::Decode<ClusterData>(want);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, d);

  // The least document: always-written members only.
  EXPECT_EQ(json::Encode(ClusterData{}),
            R"({"FormatVersion":0,"Spec":{"PgSuAuthMethod":"","PgSuUsername":"","PgReplAuthMethod":"",)"
            R"("PgReplUsername":"","HaSpec":{"pgHBA":null,"masterDemotionEnabled":false},"FDWOptions":null}})");
}

// Covers what the reader tolerates and what it rejects. Keys match without regard to case, an
// unknown key is skipped, and null leaves an optional list unset.
TEST(ClusterDocument, DecodeRules) {
  auto d = json::Decode<ClusterData>(
      R"({"formatVersion":1,"spec":{"pgsuusername":"admin","PgSuUsername":"exact","NoSuchKey":1,)"
      R"("HaSpec":{"SLEEPINTERVAL":"\"1.5h\"","pgHBA":[],"pgParameters":{},"additionalMasterReplicationSlots":null},)"
      R"("FDWOptions":{}}})");
  ASSERT_TRUE(d) << d.error().Message();
  // Two spellings of the same key are present; the exactly spelled one, which also comes last,
  // supplies the value.
  EXPECT_EQ(d->Spec.PgSuUsername, "exact");
  // The string holds an inner pair of quotes around 1.5h. They are accepted, and 1.5 hours equals
  // 90 minutes.
  EXPECT_EQ(d->Spec.HaSpec.SleepInterval, Duration::Minutes(90));
  ASSERT_TRUE(d->Spec.HaSpec.PGHBA.has_value());  // an empty list is a set list
  EXPECT_TRUE(d->Spec.HaSpec.PGHBA->empty());
  EXPECT_FALSE(d->Spec.HaSpec.AdditionalMasterReplicationSlots.has_value());
  ASSERT_TRUE(d->Spec.FDWOptions.has_value());
  // Empty optional maps and lists are left out, except pgHBA and FDWOptions which are always written.
  EXPECT_NE(json::Encode(*d).find(R"("HaSpec":{"sleepInterval":"1h30m0s","pgHBA":[],)"), std::string::npos)
      << json::Encode(*d);
  EXPECT_NE(json::Encode(*d).find(R"("FDWOptions":{})"), std::string::npos);

  // Each text breaks one rule: a duration that does not parse, a duration given as a bare number,
  // a standby count of 70000 (past 65535, the largest 16-bit value), a number where a string
  // option value belongs, and an array in place of an object.
  for (const char* bad : {R"({"Spec":{"HaSpec":{"failInterval":"soon"}}})",
                          R"({"Spec":{"HaSpec":{"failInterval":20}}})",
                          R"({"Spec":{"HaSpec":{"maxStandbys":70000}}})",
                          R"({"Spec":{"FDWOptions":{"a":1}}})", R"({"Spec":[]})"}) {
    auto r = json::Decode<ClusterData>(bad);
    EXPECT_FALSE(r) << bad;
  }
}

TEST(RepGroups, EncodesExactBytes) {
  // The map iterates 2 before 10, but the expected text has "10" first: integer keys are written
  // as strings and sorted as strings. The large SysId lies beyond 2^53, so a path through a double
  // would lose its last digits, and -7 checks the sign.
  RepGroups groups{{10, RepGroup{1, "rg10", "quillmar/cluster0/ha/cluster", -7}},
                   {2, RepGroup{0, "rg2", "quillmar/cluster0/ha/cluster", 7311000000000000001}}};
  const std::string want =
      R"({"10":{"Status":1,"HaName":"rg10","StorePrefix":"quillmar/cluster0/ha/cluster","SysId":-7},)"
      R"("2":{"Status":0,"HaName":"rg2","StorePrefix":"quillmar/cluster0/ha/cluster","SysId":7311000000000000001}})";
  EXPECT_EQ(json::Encode(groups), want);
  auto back = json::Decode<RepGroups>(want);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, groups);
  // A key that is not a decimal number cannot become a group number, so the whole table is
  // refused.
  EXPECT_FALSE(json::Decode<RepGroups>(R"({"rg1":{"HaName":"x"}})"));
}

TEST(QuillmardInfo, EncodesExactBytes) {
  // The & escape applies to this small record as well, not only to the cluster document.
  EXPECT_EQ(json::Encode(QuillmardInfo{"a&b"}), R"({"ClusterUUID":"a\u0026b"})");
  // A differently cased key is still read and the extra Node key is ignored, so a heartbeat with
  // additional members remains readable.
  auto back = json::Decode<QuillmardInfo>(R"({"clusteruuid":"x","Node":"n1"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ClusterUUID, "x");
}

// A null pointer stands for an absent dictionary and must give empty lists instead of being
// dereferenced.
TEST(ExtensionDictionary, AbsentDictionaryHasEmptyLists) {
  EXPECT_TRUE(GetShardedTables(nullptr).empty());
  EXPECT_TRUE(GetGlobalTables(nullptr).empty());
  ExtensionDictionary d{{ShardedTable{.Schema = "s", .Relname = "t", .Nparts = 2, .Partmap = {1, 2}}},
                        {GlobalTable{"s", "g"}}};
  EXPECT_EQ(GetShardedTables(&d).size(), 1u);
  EXPECT_EQ(GetGlobalTables(&d).front().Relname, "g");
}

// ---- defaults and validation ----

const std::vector<Option> kFdw = {
    {"use_remote_estimate", "true", false, false},
    {"fetch_size", "5000", true, false},
    {"tarv_port", std::nullopt, true, false},
    {"host", std::nullopt, false, true},
};
// The same rules show in kFdw above: fetch_size is forced to 5000, use_remote_estimate is only a
// default, and tarv_port has no value, so it is not added to the result.
const std::vector<Option> kPg = {
    {"wal_level", "replica", true, false},    // forced: replaces the default
    {"work_mem", "64MB", false, false},       // a default
    {"max_connections", std::nullopt, true, false},  // no value: changes nothing
};

// With both option lists empty, whatever appears in the record afterwards comes from the built-in
// defaults and the replication factor of 2.
TEST(ValidateAndFix, DefaultsOfAnEmptySpecification) {
  testing::RecordingLogger log;
  ClusterSpec s;
  ASSERT_TRUE(s.ValidateAndFix(log, 2, {}, {}));
  EXPECT_EQ(s.PgSuUsername, "postgres");
  EXPECT_EQ(s.PgSuAuthMethod, "trust");
  EXPECT_EQ(s.PgReplUsername, "repluser");
  EXPECT_EQ(s.PgReplAuthMethod, "trust");
  const auto& h = s.HaSpec;
  EXPECT_EQ(h.PGHBA, (std::vector<std::string>{"host all postgres 0.0.0.0/0 trust", "host all postgres ::0/0 trust"}));
  EXPECT_EQ(h.InitMode, "new");
  EXPECT_EQ(h.ProxyCheckInterval, Duration::Seconds(5));
  EXPECT_EQ(h.ProxyTimeout, Duration::Seconds(30));
  EXPECT_EQ(h.AutomaticPgRestart, true);
  EXPECT_EQ(h.UsePgrewind, true);
  EXPECT_EQ(h.SynchronousReplication, true);
  // Synchronous replication on: both bounds become the replication factor.
  EXPECT_EQ(h.MaxSynchronousStandbys, 2);
  EXPECT_EQ(h.MinSynchronousStandbys, 2);
  // Master demotion is off here, so its timeout stays unset; the next test turns it on and gets 30
  // seconds.
  EXPECT_FALSE(h.MasterDemotionTimeout.has_value());
  ASSERT_TRUE(h.PGParameters);
  const auto& p = *h.PGParameters;
  // The exact count catches an unexpected extra parameter: the eight fixed ones checked below plus
  // the generated quillmar.config_uuid make nine.
  EXPECT_EQ(p.size(), 9u);
  EXPECT_EQ(p.at("log_statement"), "all");
  EXPECT_EQ(p.at("log_line_prefix"), "%m [%r][%p]");
  EXPECT_EQ(p.at("log_min_messages"), "INFO");
  EXPECT_EQ(p.at("wal_level"), "logical");
  EXPECT_EQ(p.at("shared_preload_libraries"), "postgres_fdw, quillmar");
  EXPECT_EQ(p.at("default_transaction_isolation"), "repeatable read");
  EXPECT_EQ(p.at("postgres_fdw.use_repeatable_read"), "on");
  EXPECT_EQ(p.at("max_prepared_transactions"), "200");
  // The value differs on each run, so only its length is checked: 32 hexadecimal digits and 4
  // hyphens in the usual UUID text form.
  EXPECT_EQ(p.at("quillmar.config_uuid").size(), 36u);
  // An absent map would not compare equal to an empty one, so this also proves that FDWOptions has
  // been set.
  EXPECT_EQ(s.FDWOptions, (std::map<std::string, std::string>{}));
  // The fixed record passes the replication group's own checks.
  EXPECT_TRUE(h.ValidateSpec());

  // Every run is a new configuration.
  ClusterSpec again;
  ASSERT_TRUE(again.ValidateAndFix(log, 2, {}, {}));
  EXPECT_NE(again.HaSpec.PGParameters->at("quillmar.config_uuid"), p.at("quillmar.config_uuid"));
}

// Values already in the document are kept, with two exceptions checked below: the initialization
// mode and a zero demotion timeout.
TEST(ValidateAndFix, DocumentValuesWinOverDefaults) {
  testing::RecordingLogger log;
  ClusterSpec s;
  s.PgSuUsername = "admin";
  s.HaSpec.PGParameters = ha::PGParameters{{"wal_level", "replica"}, {"quillmar.config_uuid", "old"}};
  s.HaSpec.InitMode = "existing";
  // A list that is present but empty counts as set, so the default access lines must not be put
  // in.
  s.HaSpec.PGHBA = std::vector<std::string>{};
  s.HaSpec.ProxyTimeout = Duration::Seconds(7);
  s.HaSpec.UsePgrewind = false;
  s.HaSpec.MasterDemotionEnabled = true;
  // With demotion enabled, zero is treated like a missing timeout and becomes 30 seconds, whereas
  // the 3 seconds of the sync monitor below are kept.
  s.HaSpec.MasterDemotionTimeout = Duration(0);
  s.HaSpec.MinSyncMonitorEnabled = true;
  s.HaSpec.MinSyncMonitorUnhealthyTimeout = Duration::Seconds(3);
  ASSERT_TRUE(s.ValidateAndFix(log, 1, {}, {}));
  EXPECT_EQ(s.HaSpec.PGParameters->at("wal_level"), "replica");
  // A configuration identifier already in the document survives; a new one is generated just when
  // it is missing.
  EXPECT_EQ(s.HaSpec.PGParameters->at("quillmar.config_uuid"), "old");
  // The document said "existing", yet the result is "new": this field is overwritten, not
  // defaulted.
  EXPECT_EQ(s.HaSpec.InitMode, "new");
  EXPECT_TRUE(s.HaSpec.PGHBA->empty());
  EXPECT_EQ(s.HaSpec.ProxyTimeout, Duration::Seconds(7));
  EXPECT_EQ(s.HaSpec.UsePgrewind, false);
  EXPECT_EQ(s.HaSpec.MasterDemotionTimeout, Duration::Seconds(30));
  EXPECT_EQ(s.HaSpec.MinSyncMonitorUnhealthyTimeout, Duration::Seconds(3));
}

// Runs with a replication factor of 2. Filling an unset bound logs nothing, while correcting a set
// one logs a debug line. In the first row max goes from 1 to 2 with one line, and the unset min
// becomes 2 silently.
TEST(ValidateAndFix, SynchronousStandbyBounds) {
  struct Case {
    std::optional<bool> sync;
    std::optional<uint16_t> min, max;
    std::optional<uint16_t> want_min, want_max;
    size_t debug_lines;
  } cases[] = {
      {true, std::nullopt, 1, 2, 2, 1},     // max raised to the replication factor
      {true, 3, std::nullopt, 2, 2, 1},     // min lowered to the replication factor
      {true, 1, 5, 1, 5, 0},                // within bounds: kept
      {false, 3, 1, 3, 1, 0},               // asynchronous: untouched
  };
  for (const auto& c : cases) {
    // A fresh logger for each row keeps the line counts from adding up.
    testing::RecordingLogger log;
    ClusterSpec s;
    s.HaSpec.SynchronousReplication = c.sync;
    s.HaSpec.MinSynchronousStandbys = c.min;
    s.HaSpec.MaxSynchronousStandbys = c.max;
    ASSERT_TRUE(s.ValidateAndFix(log, 2, {}, {}));
    EXPECT_EQ(s.HaSpec.MinSynchronousStandbys, c.want_min);
    EXPECT_EQ(s.HaSpec.MaxSynchronousStandbys, c.want_max);
    EXPECT_EQ(log.Messages(Level::kDebug).size(), c.debug_lines);
  }
  testing::RecordingLogger log;
  ClusterSpec s;
  // SynchronousReplication is left unset here. The bound is still raised, which shows that the
  // default of true is filled in before the bounds are adjusted.
  s.HaSpec.MaxSynchronousStandbys = 1;
  ASSERT_TRUE(s.ValidateAndFix(log, 2, {}, {}));
  EXPECT_EQ(log.Messages(Level::kDebug),
            std::vector<std::string>{"MaxSynchronousStandbys should be >= Repfactor, setting it to 2"});
}

// Shows how option lists meet existing values: a forced option replaces the value, a plain one
// fills a gap only.
TEST(ValidateAndFix, OptionRules) {
  testing::RecordingLogger log;
  ClusterSpec s;
  s.FDWOptions = std::map<std::string, std::string>{{"fetch_size", "10"}, {"use_remote_estimate", "false"}};
  ASSERT_TRUE(s.ValidateAndFix(log, 1, kFdw, kPg));
  EXPECT_EQ(*s.FDWOptions, (std::map<std::string, std::string>{{"fetch_size", "5000"}, {"use_remote_estimate", "false"}}));
  const auto& p = *s.HaSpec.PGParameters;
  // The built-in default "logical" was filled in first and then replaced by the forced option, so
  // the rules must run after the defaults.
  EXPECT_EQ(p.at("wal_level"), "replica");
  EXPECT_EQ(p.at("work_mem"), "64MB");
  EXPECT_FALSE(p.contains("max_connections"));
  // Each replacement logs two lines, the rejected value and then the one used. FDW options are
  // handled before PostgreSQL parameters, and the exact list fixes that order.
  EXPECT_EQ(log.Messages(Level::kWarn),
            (std::vector<std::string>{"failed to set value 10 for option fetch_size", "set default: 5000",
                                      "failed to set value logical for option wal_level", "set default: replica"}));

  ClusterSpec unknown;
  unknown.FDWOptions = std::map<std::string, std::string>{{"fetch_size", "1"}, {"bogus", "1"}};
  auto st = unknown.ValidateAndFix(log, 1, kFdw, kPg);
  ASSERT_FALSE(st);
  // fetch_size is known and raises no complaint; the message names the unknown key and carries the
  // prefix of the step that failed.
  EXPECT_EQ(st.error().Message(), "failed to apply rules: invalid fdw option: bogus");
  // An empty template knows no FDW option at all.
  EXPECT_FALSE(unknown.CheckAvailableFdwOptions({}));
  // With FDWOptions unset there is no key to look up, so even an empty list passes.
  EXPECT_TRUE(ClusterSpec{}.CheckAvailableFdwOptions({}));
}

TEST(ValidateAndFix, ValidationRules) {
  const ha::PGParameters ssl_params{{"ssl", "on"}, {"ssl_cert_file", "c"}, {"ssl_key_file", "k"}, {"ssl_ca_file", "a"}};
  // Turns a specification into a complete, valid superuser certificate setup. A case then removes
  // or spoils one part, so the error it gets can come from that part alone.
  auto with_cert = [&](ClusterSpec s) {
    s.PgSuSSLCert = "su.crt";
    s.PgSuSSLKey = "su.key";
    s.PgSSLRootCert = "root.crt";
    s.PgSSLMode = "verify-ca";
    s.HaSpec.PGParameters = ssl_params;
    s.HaSpec.StrictUserHBA = true;
    return s;
  };
  // Some cases also fix the order of the checks. When both passwords are missing, the replication
  // error is reported first, and a replication certificate without its key fails on the key
  // although the root certificate is missing too. The "ssl off" case shows that "true" is not
  // accepted in place of "on".
  struct Case {
    const char* name;
    std::function<void(ClusterSpec&)> edit;
    const Error* want;  // nullptr: valid
  } cases[] = {
      {"trust everywhere", [](ClusterSpec&) {}, nullptr},
      {"su md5 without password", [](ClusterSpec& s) { s.PgSuAuthMethod = "md5"; }, &ErrSuPasswordNotProvided},
      {"repl rule first", [](ClusterSpec& s) { s.PgSuAuthMethod = "md5"; s.PgReplAuthMethod = "md5"; },
       &ErrReplPasswordNotProvided},
      {"su md5 with password", [](ClusterSpec& s) { s.PgSuAuthMethod = "md5"; s.PgSuPassword = "p"; }, nullptr},
      {"su md5 with certificate", [&](ClusterSpec& s) { s = with_cert(s); s.PgSuAuthMethod = "cert"; }, nullptr},
      {"su cert without key", [&](ClusterSpec& s) { s = with_cert(s); s.PgSuSSLKey.clear(); }, &ErrSuSSLKeyNotSpecified},
      {"repl cert without key", [](ClusterSpec& s) { s.PgReplSSLCert = "r.crt"; }, &ErrReplSSLKeyNotSpecified},
      {"no root cert", [&](ClusterSpec& s) { s = with_cert(s); s.PgSSLRootCert.clear(); }, &ErrSSLRootCertNotSpecified},
      {"weak ssl mode", [&](ClusterSpec& s) { s = with_cert(s); s.PgSSLMode = "require"; }, &ErrInvalidSSLMode},
      {"ssl off", [&](ClusterSpec& s) { s = with_cert(s); (*s.HaSpec.PGParameters)["ssl"] = "true"; }, &ErrSSLParameterNotOn},
      {"no cert file", [&](ClusterSpec& s) { s = with_cert(s); s.HaSpec.PGParameters->erase("ssl_cert_file"); },
       &ErrSSLCertFileNotSpecified},
      {"no key file", [&](ClusterSpec& s) { s = with_cert(s); s.HaSpec.PGParameters->erase("ssl_key_file"); },
       &ErrSSLKeyFileNotSpecified},
      {"no ca file", [&](ClusterSpec& s) { s = with_cert(s); s.HaSpec.PGParameters->erase("ssl_ca_file"); },
       &ErrSSLCAFileNotSpecified},
      {"hba not strict", [&](ClusterSpec& s) { s = with_cert(s); s.HaSpec.StrictUserHBA = false; }, &ErrStrictUserHBANotSet},
      {"repl cert", [&](ClusterSpec& s) {
         s = with_cert(s);
         // The superuser certificate is cleared but its key stays, and that is still valid: the
         // key is demanded because of a certificate, not the reverse.
         s.PgSuSSLCert.clear();
         s.PgReplSSLCert = "r.crt";
         s.PgReplSSLKey = "r.key";
       }, nullptr},
  };
  for (const auto& c : cases) {
    testing::RecordingLogger log;
    ClusterSpec s;
    c.edit(s);
    auto st = s.ValidateAndFix(log, 1, {}, {});
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // This has to be an ASSERT, because the next line reads the error, which exists only when
      // the status has failed.
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().Message();
    }
  }
}

// Having both a certificate and a password is allowed and only warned about, first for the
// superuser and then for the replication user. The remaining SSL settings must be complete, or
// validation would fail instead.
TEST(ValidateAndFix, CertificateAndPasswordWarn) {
  testing::RecordingLogger log;
  ClusterSpec s;
  s.PgSuSSLCert = "su.crt";
  s.PgSuSSLKey = "su.key";
  s.PgSuPassword = "p";
  s.PgReplSSLCert = "r.crt";
  s.PgReplSSLKey = "r.key";
  s.PgReplPassword = "p";
  s.PgSSLRootCert = "root.crt";
  s.PgSSLMode = "verify-full";
  s.HaSpec.PGParameters = ha::PGParameters{{"ssl", "on"}, {"ssl_cert_file", "c"}, {"ssl_key_file", "k"}, {"ssl_ca_file", "a"}};
  s.HaSpec.StrictUserHBA = true;
  ASSERT_TRUE(s.ValidateAndFix(log, 1, {}, {}));
  EXPECT_EQ(log.Messages(Level::kWarn),
            (std::vector<std::string>{"ssl certificate and password for SuUser are specified, using ssl",
                                      "ssl certificate and password for ReplUser are specified, using ssl"}));
}

TEST(ValidateAndFix, UsesTheLoadedTemplate) {
  // The template is process-wide state, so anything loaded earlier is dropped before this test
  // loads its own.
  pg::params::ResetForTesting();
  std::istringstream in(R"(
options:
  fdwoptions:
    - {name: fetch_size, value: "100", kind: global, tarv_usage: "on"}
  pgoptions:
    - {name: work_mem, value: "8MB", kind: sample}
)");
  ASSERT_TRUE(pg::params::LoadPgOptions(in));
  testing::RecordingLogger log;
  ClusterSpec s;
  // The overload without option lists takes them from the loaded template. The specification is
  // empty, so both values checked below can only have come from there.
  ASSERT_TRUE(s.ValidateAndFix(log, 1));
  EXPECT_EQ(s.FDWOptions->at("fetch_size"), "100");
  EXPECT_EQ(s.HaSpec.PGParameters->at("work_mem"), "8MB");
  pg::params::ResetForTesting();
}

}  // namespace
}  // namespace quillmar::entities::cluster

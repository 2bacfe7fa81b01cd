/*
 * Checks how a database's specification, the keeper's own configuration and the server version are
 * turned into PostgreSQL settings, pg_hba lines, recovery options and connection parameters. Each
 * test builds plain input values, calls one of the generating functions directly and compares the
 * result; no server is started. Tables of cases cover boundaries and malformed input, while the
 * longer tests change one input at a time and call again, so the order of their steps matters. The
 * fixture supplies a configuration and a recording logger, through which tests also check what was
 * warned about.
 */
#include "ha/keeper/pgconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/recording_logger.h"

namespace quillmar::ha::keeper {
namespace {

using postgresql::ConnParams;
using postgresql::RecoveryMode;
using postgresql::Version;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using Lines = std::vector<std::string>;

// The superuser and the replication user differ in name, authentication method and password, so a
// value taken from the wrong one shows up in an expected line or entry. No client certificate is
// set, which makes passwords the starting point; tests that need a certificate add it to their own
// cfg_.
Config TestConfig() {
  Config c;
  c.PgListenAddress = "0.0.0.0";
  c.PgPort = "5433";
  c.PgSUUsername = "su";
  c.PgSUAuthMethod = "md5";
  c.PgSUPassword = "supass";
  c.PgReplUsername = "repl";
  c.PgReplAuthMethod = "scram-sha-256";
  c.PgReplPassword = "replpass";
  c.PgSSLRootCert = "/certs/root.crt";
  c.PgSSLMode = "verify-full";
  return c;
}

cluster::DB MakeDB(std::string uid, cluster::DBSpec spec = {}) {
  cluster::DB db;
  db.UID = std::move(uid);
  db.Spec = std::move(spec);
  return db;
}

// The uid is "self", the same one that HbaTest uses for the local database. Only PGParameters is
// filled in, so every other spec field keeps its default.
cluster::DB WithParams(cluster::PGParameters params) {
  cluster::DBSpec spec;
  spec.PGParameters = std::move(params);
  return MakeDB("self", spec);
}

// Both helpers return a Result, so a case table can hold a known version and a failed lookup in
// the same column.
Result<Version> V(int major, int minor) { return Version{major, minor}; }
// The message reappears word for word at the end of the warning expected in
// WalLevelByVersionAndUserValue, so the two texts have to change together.
Result<Version> NoVersion() { return Fail("exec: no such file"); }

// GoogleTest builds a new fixture for each test, so changes to cfg_ and recorded messages never
// carry over to another test. Within one test they accumulate.
class PgConfigTest : public ::testing::Test {
 protected:
  // Returns the warnings recorded since the test began, not just those of the last call, so a
  // count taken late in a test includes earlier calls.
  std::vector<std::string> Warnings() const { return log_->Messages(logger::Level::kWarn); }

  std::shared_ptr<testing::RecordingLogger> log_ = std::make_shared<testing::RecordingLogger>();
  Config cfg_ = TestConfig();
};

// ---- WAL settings ----

TEST_F(PgConfigTest, WalLevelByVersionAndUserValue) {
  // The default is hot_standby up to 9.5 and replica from 9.6 on, the release in which PostgreSQL
  // introduced that name. A user value counts only if it is exactly "logical": "minimal" would be
  // too low for standbys and "Logical" fails the case-sensitive match, so both give the default.
  // Without a version the result is hot_standby even when the user asked for logical.
  struct Case {
    Result<Version> version;
    cluster::PGParameters params;
    std::string want;
  };
  const Case cases[] = {
      {V(9, 5), {}, "hot_standby"},
      {V(9, 6), {}, "replica"},
      {V(8, 4), {}, "hot_standby"},
      {V(10, 0), {}, "replica"},
      {V(14, 2), {}, "replica"},
      {V(14, 2), {{"wal_level", "minimal"}}, "replica"},
      {V(9, 5), {{"wal_level", "logical"}}, "logical"},
      {V(14, 2), {{"wal_level", "logical"}}, "logical"},
      {V(14, 2), {{"wal_level", "Logical"}}, "replica"},
      {NoVersion(), {{"wal_level", "logical"}}, "hot_standby"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walLevel(WithParams(c.params), c.version, *log_), c.want)
        << (c.version ? fmt::format("{}.{}", c.version->Major, c.version->Minor) : "no version");
  }
  // One case in the table lacks a version, so exactly one warning is expected. This also proves
  // that ignoring "minimal" or "Logical" is not warned about.
  EXPECT_THAT(Warnings(), ElementsAre("failed to get postgres binary version: exec: no such file"));
}

TEST_F(PgConfigTest, WalKeepSegmentsIsNeverBelowEight) {
  // The whole value has to parse as an integer, and the result is then raised to at least 8: "4"
  // and "-40" become 8, "9" stays 9. A leading plus is accepted. Text, an empty string, a unit as
  // in "32MB" and a number too large for 64 bits count as unset and also give 8.
  const std::pair<std::optional<std::string>, int64_t> cases[] = {
      {std::nullopt, 8},
      {"4", 8},
      {"8", 8},
      {"9", 9},
      {"32", 32},
      {"+32", 32},
      {"abc", 8},
      {"", 8},
      {"32MB", 8},
      {"-40", 8},
      {"99999999999999999999", 8},
  };
  for (const auto& [value, want] : cases) {
    cluster::PGParameters params;
    // An absent value adds no entry at all, which is a different input from the empty string
    // tested further down the table.
    if (value) params["wal_keep_segments"] = *value;
    EXPECT_EQ(walKeepSegments(WithParams(params)), want) << value.value_or("<absent>");
  }
}

TEST_F(PgConfigTest, MandatoryParametersFollowTheServerVersion) {
  // The same database serves several versions, so differences between the expected sets come from
  // the version alone.
  const cluster::DB db = WithParams({{"wal_keep_segments", "32"}});
  // PostgreSQL 13 replaced wal_keep_segments with wal_keep_size, and a server refuses to start on
  // a parameter it does not know. UnorderedElementsAre compares the complete set, so it fails if
  // both names are ever produced together.
  EXPECT_THAT(mandatoryPGParameters(db, V(12, 9), *log_),
              UnorderedElementsAre(Pair("unix_socket_directories", "/tmp"), Pair("hot_standby", "on"),
                                   Pair("wal_level", "replica"), Pair("wal_keep_segments", "32")));
  // The spec's 32 segments are not converted: with no wal_keep_size given, the new setting gets
  // its own default of 128.
  EXPECT_THAT(mandatoryPGParameters(db, V(13, 0), *log_),
              UnorderedElementsAre(Pair("unix_socket_directories", "/tmp"), Pair("hot_standby", "on"),
                                   Pair("wal_level", "replica"), Pair("wal_keep_size", "128")));
  // A wal_keep_size from the spec is passed on as text with its unit, whereas wal_keep_segments
  // goes through an integer parse.
  EXPECT_EQ(
      mandatoryPGParameters(WithParams({{"wal_keep_size", "1GB"}}), V(15, 3), *log_).at("wal_keep_size"),
      "1GB");
  // This has to come before the call without a version, because that call adds warnings to the
  // same log.
  EXPECT_THAT(Warnings(), IsEmpty());

  // Without a version neither WAL keep setting is forced; both lookups say why.
  EXPECT_THAT(mandatoryPGParameters(db, NoVersion(), *log_),
              UnorderedElementsAre(Pair("unix_socket_directories", "/tmp"), Pair("hot_standby", "on"),
                                   Pair("wal_level", "hot_standby")));
  EXPECT_EQ(Warnings().size(), 2u);
}

// ---- the full parameter set ----

TEST_F(PgConfigTest, LaterSourcesOverwriteEarlierOnes) {
  // Several names are set in more than one source with different values, so each expectation below
  // shows which source won. The order from weakest to strongest is the instance's configuration,
  // the spec, then the values the keeper forces.
  cluster::DBSpec spec;
  spec.MaxStandbys = 20;
  spec.AdditionalWalSenders = 5;
  spec.PGParameters = {{"shared_buffers", "1GB"}, {"port", "6000"},
                       {"listen_addresses", "*"}, {"unix_socket_directories", "/var/run"},
                       {"max_wal_senders", "1"},  {"synchronous_standby_names", "*"}};
  const common::Parameters init = {{"shared_buffers", "128MB"}, {"work_mem", "4MB"}, {"port", "5432"}};
  cluster::Keeper keeper;
  keeper.Spec = cluster::KeeperSpec{.Priority = -3};

  spec.IncludeConfig = true;
  auto p = createPGParameters(cfg_, MakeDB("self", spec), keeper, init, V(15, 3), *log_);
  EXPECT_EQ(p.at("work_mem"), "4MB");                  // only the instance's own configuration has it
  EXPECT_EQ(p.at("shared_buffers"), "1GB");            // the spec beats the instance's configuration
  EXPECT_EQ(p.at("unix_socket_directories"), "/tmp");  // forced beats the spec
  EXPECT_EQ(p.at("port"), "5433");
  EXPECT_EQ(p.at("listen_addresses"), "0.0.0.0");
  // MaxStandbys is used unchanged here, while max_wal_senders is computed as 2 * 20 + 2 + 5 = 47,
  // the last term being AdditionalWalSenders. The spec's own max_wal_senders of "1" is
  // overwritten.
  EXPECT_EQ(p.at("max_replication_slots"), "20");
  EXPECT_EQ(p.at("max_wal_senders"), "47");
  // Synchronous replication is not enabled in this spec, so the user's "*" is replaced by an empty
  // value. Were it kept, PostgreSQL would treat any connected standby as synchronous.
  EXPECT_EQ(p.at("synchronous_standby_names"), "");
  EXPECT_EQ(p.at("quillmar.keeper_priority"), "-3");
  // These are left out entirely rather than written empty, since cfg_ has neither a port nor a
  // cluster UUID for them and the spec does not set UsePgrewind.
  for (const char* absent : {"quillmar.tarv_use_port", "quillmar.cluster_uuid", "wal_log_hints"}) {
    EXPECT_FALSE(p.contains(absent)) << absent;
  }

  // Without IncludeConfig the instance's earlier configuration is not consulted.
  spec.IncludeConfig = false;
  p = createPGParameters(cfg_, MakeDB("self", spec), keeper, init, V(15, 3), *log_);
  // init is still passed and still contains work_mem, so its absence comes from the flag and not
  // from missing input.
  EXPECT_FALSE(p.contains("work_mem"));

  // The standby's retry interval is a default: any source of parameters may set its own.
  // A database made master retries far sooner, so that the promotion its server has just been
  // asked for does not wait out the standby's interval.
  EXPECT_EQ(p.at("wal_retrieve_retry_interval"), "500ms");
  // From here on spec is changed step by step, and each call relies on the earlier changes: first
  // the role, then the follow configuration, then the user's own value.
  spec.Role = cluster::RoleMaster;
  p = createPGParameters(cfg_, MakeDB("self", spec), keeper, init, V(15, 3), *log_);
  EXPECT_EQ(p.at("wal_retrieve_retry_interval"), "50ms");
  // The master of a standby group is itself a standby of a server outside the group.
  spec.FollowConfig = cluster::FollowConfig{.Type = cluster::FollowTypeExternal};
  p = createPGParameters(cfg_, MakeDB("self", spec), keeper, init, V(15, 3), *log_);
  EXPECT_EQ(p.at("wal_retrieve_retry_interval"), "500ms");
  // Unlike port or listen_addresses above, this one yields to the spec: "5s" replaces the 500ms
  // that the same role and follow configuration gave a moment ago.
  spec.PGParameters["wal_retrieve_retry_interval"] = "5s";
  p = createPGParameters(cfg_, MakeDB("self", spec), keeper, init, V(15, 3), *log_);
  EXPECT_EQ(p.at("wal_retrieve_retry_interval"), "5s");
}

// Covers the settings that the previous test expects to be absent, now with their inputs present,
// and the arithmetic of max_wal_senders at a size where it overflows.
TEST_F(PgConfigTest, OptionalParametersAndWalSenderWrap) {
  cfg_.TarvPort = "7100";
  cfg_.QuillmarClusterUUID = "3f0c9a5e-1111-4222-8333-444455556666";
  cluster::DBSpec spec;
  spec.UsePgrewind = true;
  spec.MaxStandbys = 40000;  // 2 * 40000 + 2 = 80002, which wraps to 14466 in 16 bits
  const auto p =
      createPGParameters(cfg_, MakeDB("self", spec), cluster::Keeper{}, std::nullopt, V(15, 3), *log_);
  EXPECT_EQ(p.at("quillmar.tarv_use_port"), "7100");
  EXPECT_EQ(p.at("quillmar.cluster_uuid"), "3f0c9a5e-1111-4222-8333-444455556666");
  EXPECT_EQ(p.at("wal_log_hints"), "on");
  EXPECT_EQ(p.at("max_wal_senders"), "14466");
  // The priority is written even when the keeper has no spec, unlike the optional settings above.
  EXPECT_EQ(p.at("quillmar.keeper_priority"), "0");  // a keeper without spec
}

TEST_F(PgConfigTest, SynchronousStandbyNames) {
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    bool sync;
    Names standbys;
    Names external;
    std::string want;
  };
  // Nothing is listed unless synchronous replication is on, even if standbys are named. Uids of
  // the group get the quillmar_ prefix, which matches the application_name their connections use,
  // while external names are taken as given. One name stands alone. Several become "N (a,b,...)",
  // where N counts both lists, so 2 + 1 gives 3 and a commit waits for all of them.
  const Case cases[] = {
      {false, Lines{"a1b2"}, std::nullopt, ""},
      {true, std::nullopt, std::nullopt, ""},
      {true, Lines{}, Lines{}, ""},
      {true, Lines{"a1b2"}, std::nullopt, "quillmar_a1b2"},
      {true, std::nullopt, Lines{"external1"}, "external1"},
      {true, Lines{"a1b2", "c3d4"}, Lines{"ext"}, "3 (quillmar_a1b2,quillmar_c3d4,ext)"},
  };
  for (const auto& c : cases) {
    cluster::DBSpec spec;
    spec.SynchronousReplication = c.sync;
    spec.SynchronousStandbys = c.standbys;
    spec.ExternalSynchronousStandbys = c.external;
    const auto p =
        createPGParameters(cfg_, MakeDB("self", spec), cluster::Keeper{}, std::nullopt, V(15, 3), *log_);
    EXPECT_EQ(p.at("synchronous_standby_names"), c.want) << c.want;
  }
}

// ---- pg_hba ----

class HbaTest : public PgConfigTest {
 protected:
  // A group with this database and three others at the given addresses (one still unknown).
  cluster::ClusterData Group(std::optional<std::string> mode, std::optional<bool> strict_user_hba = {}) {
    cluster::ClusterSpec spec;
    spec.DefaultSUReplAccessMode = mode;
    spec.StrictUserHBA = strict_user_hba;
    cluster::ClusterData cd;
    cd.Cluster = cluster::NewCluster("c1", spec);
    for (const auto& [uid, address] :
         std::vector<std::pair<std::string, std::string>>{{"self", "10.0.0.1"},
                                                          {"b", "node2.example"},
                                                          {"c", "10.0.0.3"},
                                                          {"d", "fd00::3"},
                                                          {"e", "::ffff:10.0.0.5"},
                                                          {"f", ""}}) {
      // The databases in the group carry no role or pg_hba lines. Those come from the separate
      // database given to generateHBA, which shares the uid "self" with one entry here.
      cluster::DB db = MakeDB(uid);
      db.Status.ListenAddress = address;
      cd.DBs[uid] = db;
    }
    return cd;
  }
  // A follow configuration is created only when a type is given, because a standby without one is
  // a case of its own in strict mode.
  static cluster::DB Self(std::string role, std::optional<Lines> pghba = std::nullopt,
                          std::optional<std::string> follow = std::nullopt) {
    cluster::DBSpec spec;
    spec.Role = std::move(role);
    spec.PGHBA = std::move(pghba);
    if (follow) spec.FollowConfig = cluster::FollowConfig{.Type = *follow};
    return MakeDB("self", spec);
  }

  // The expected blocks are kept apart because the cases differ mostly in which blocks appear and
  // in what order. PostgreSQL uses the first matching pg_hba line, so the order is part of the
  // result.
  const Lines local_ = {"local postgres su md5", "local replication repl scram-sha-256"};
  const Lines members_ = {
      "host all su 10.0.0.3/32 md5",   "host replication repl 10.0.0.3/32 scram-sha-256",
      "host all su 10.0.0.5/32 md5",   "host replication repl 10.0.0.5/32 scram-sha-256",
      "host all su fd00::3/128 md5",   "host replication repl fd00::3/128 scram-sha-256",
      "host all su node2.example md5", "host replication repl node2.example scram-sha-256",
  };
  const Lines open_ = {"host all all 0.0.0.0/0 md5", "host all all ::0/0 md5"};

  // Joins the blocks in the given order without sorting or removing duplicates, so the result can
  // be compared line by line.
  static Lines Cat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
};

TEST_F(HbaTest, LinesByAccessMode) {
  const Lines all = {"host all su 0.0.0.0/0 md5", "host all su ::0/0 md5",
                     "host replication repl 0.0.0.0/0 scram-sha-256",
                     "host replication repl ::0/0 scram-sha-256"};
  // One ordinary line and one trust line, deliberately in this order, so that the cases can show
  // the trust line being moved ahead of the other.
  const Lines user = {"host all app 192.168.0.0/16 md5", "host all all 0.0.0.0/0 trust"};
  struct Case {
    std::string name;
    std::optional<std::string> mode;
    cluster::DB db;
    bool only_internal;
    Lines want;
  };
  // The local lines are in every result here. What follows depends on the mode: all opens both
  // users to any address, strict lists the members for a master or a standby that follows outside
  // the group, and an unknown mode adds nothing. The last part is the user's lines, or the open
  // ones if the spec has none. With only_internal that part is dropped, user trust lines included.
  const Case cases[] = {
      {"default mode is all", std::nullopt, Self("standby"), false, Cat({local_, all, open_})},
      {"all", "all", Self("master"), false, Cat({local_, all, open_})},
      {"strict master admits each other member", "strict", Self("master"), false,
       Cat({local_, members_, open_})},
      {"strict standby of own group", "strict", Self("standby", {}, "internal"), false, Cat({local_, open_})},
      {"strict standby without follow config", "strict", Self("standby"), true, local_},
      {"strict standby following outside", "strict", Self("standby", {}, "external"), true,
       Cat({local_, members_})},
      {"unknown mode", "none", Self("master"), false, Cat({local_, open_})},
      {"only internal", "all", Self("master", user), true, Cat({local_, all})},
      {"user trust lines first", "strict", Self("standby", user, "internal"), false,
       Cat({{"host all all 0.0.0.0/0 trust"}, local_, {"host all app 192.168.0.0/16 md5"}})},
      {"empty user lines replace the open ones", "all", Self("master", Lines{}), false, Cat({local_, all})},
  };
  for (const auto& c : cases) {
    // The group and the database are separate arguments: the mode and member addresses come from
    // the first, the role, follow type and user lines from the second.
    auto got = generateHBA(cfg_, Group(c.mode), c.db, c.only_internal);
    // ASSERT ends the test here, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_THAT(*got, ElementsAreArray(c.want)) << c.name;
  }
}

TEST_F(HbaTest, StrictUserHBAUsesTheSpecLinesOnly) {
  // With strict user lines and no lines in the spec the result is empty: even the local lines for
  // the keeper's own users are left out.
  EXPECT_THAT(generateHBA(cfg_, Group("all", true), Self("master"), false).value(), IsEmpty());
  const Lines user = {"host all app 10.0.0.0/8 md5", "local all all trust"};
  // The trust line stays second, so the spec's order is kept and nothing is moved to the front as
  // it is in the other mode. The strict access mode adds no member lines either.
  EXPECT_THAT(generateHBA(cfg_, Group("strict", true), Self("master", user), false).value(),
              ElementsAreArray(user));
}

TEST_F(HbaTest, InconsistentDataIsAnErrorValue) {
  // An empty role is rejected in strict mode because the role decides whether members get lines.
  // The failure arrives as a value in the Result, not as an exception.
  auto got = generateHBA(cfg_, Group("strict"), Self(""), false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "invalid db role in db Spec");
  // Other modes never look at the role.
  EXPECT_TRUE(generateHBA(cfg_, Group("all"), Self("undefined"), false));

  // A member address that would break the line or widen it to every address.
  for (const char* address : {"10.0.0.9 trust\nhost all all 0.0.0.0/0", "all", "samenet", "fe80::1%eth0"}) {
    // The group is rebuilt for each address and only b is altered. The same group with
    // node2.example in that place is accepted by LinesByAccessMode, so the error can only come
    // from the new address.
    auto cd = Group("strict");
    cd.DBs["b"].Status.ListenAddress = address;
    got = generateHBA(cfg_, cd, Self("master"), false);
    ASSERT_FALSE(got) << address;
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith("invalid listen address ")) << address;
  }
}

TEST(FilterHBA, SplitsOnTheLastField) {
  // Only the last whitespace-separated field decides. Tabs separate fields and trailing blanks are
  // ignored, so "::1/128\ttrust  " counts as trust. The word in the user column or as part of
  // "trusted" does not, and an empty line goes to the others.
  const Lines lines = {"host all all 10.0.0.0/8 md5",
                       "local all all trust",
                       "",
                       "host all all ::1/128\ttrust  ",
                       "host all trust 0.0.0.0/0 md5",
                       "host all all 0.0.0.0/0 trusted",
                       "trust"};
  const auto [trust, others] = filterHBA(lines);
  // Both lists keep their input order and the original text of each line, including the tab and
  // trailing blanks.
  EXPECT_THAT(trust, ElementsAre("local all all trust", "host all all ::1/128\ttrust  ", "trust"));
  EXPECT_THAT(others, ElementsAre("host all all 10.0.0.0/8 md5", "", "host all trust 0.0.0.0/0 md5",
                                  "host all all 0.0.0.0/0 trusted"));
}

// ---- recovery ----

TEST(CreateRecoveryOptions, ParametersBySettings) {
  using Params = common::Parameters;
  // Only some fields of each settings object are filled in. The expected maps are complete, so
  // they also show that unset fields produce no entry.
  const cluster::StandbySettings standby{.PrimaryConninfo = "host=10.0.0.1 port=5433",
                                         .PrimarySlotName = "quillmar_a1"};
  const cluster::RecoveryTargetSettings target{.RecoveryTargetTime = "2024-01-02 03:04:05",
                                               .RecoveryTargetTimeline = "3"};
  struct Case {
    std::string name;
    RecoveryMode mode;
    std::optional<cluster::StandbySettings> standby;
    std::optional<cluster::ArchiveRecoverySettings> archive;
    std::optional<cluster::RecoveryTargetSettings> target;
    Params want;
  };
  // The timeline is "latest" when no recovery target is passed, even for a primary. Once a target
  // is passed, its own timeline is used, here "3", and an empty target yields no timeline entry at
  // all. A target also adds the promote action, and archive settings switch archiving off and set
  // a harmless archive_command, even when their restore command is empty.
  const Case cases[] = {
      {"primary", RecoveryMode::None, {}, {}, {}, Params{{"recovery_target_timeline", "latest"}}},
      {"standby",
       RecoveryMode::Standby,
       standby,
       {},
       {},
       Params{{"primary_conninfo", "host=10.0.0.1 port=5433"},
              {"primary_slot_name", "quillmar_a1"},
              {"recovery_target_timeline", "latest"}}},
      {"archive with an empty command and a target",
       RecoveryMode::Recovery,
       {},
       cluster::ArchiveRecoverySettings{},
       target,
       Params{{"restore_command", ""},
              {"archive_command", "/bin/true"},
              {"archive_mode", "off"},
              {"recovery_target_time", "2024-01-02 03:04:05"},
              {"recovery_target_timeline", "3"},
              {"recovery_target_action", "promote"}}},
      {"empty target",
       RecoveryMode::Recovery,
       {},
       {},
       cluster::RecoveryTargetSettings{},
       Params{{"recovery_target_action", "promote"}}},
  };
  for (const auto& c : cases) {
    // The four arguments are independent: which entries appear follows from which settings are
    // present, and the mode is handed through unchanged.
    const auto got = createRecoveryOptions(c.mode, c.standby, c.archive, c.target);
    EXPECT_EQ(got.Mode, c.mode) << c.name;
    EXPECT_EQ(got.RecoveryParameters, c.want) << c.name;
  }
}

// ---- connection parameters ----

TEST_F(PgConfigTest, LocalConnectionParameters) {
  // The host is the socket directory /tmp, the same one forced into unix_socket_directories, and
  // the "node1" argument has no effect as long as the user has no certificate.
  EXPECT_EQ(
      getLocalConnParams(cfg_, "node1").Entries(),
      (ConnParams{
          {"dbname", "postgres"}, {"host", "/tmp"}, {"port", "5433"}, {"user", "su"}, {"password", "supass"}}
           .Entries()));
  // Only the replication user has a certificate: its connection goes to the host name over
  // TLS, the superuser's stays on the socket.
  cfg_.PgReplSSLCert = "/certs/repl.crt";
  cfg_.PgReplSSLKey = "/certs/repl.key";
  EXPECT_EQ(getLocalReplConnParams(cfg_, "node1").Entries(), (ConnParams{{"dbname", "postgres"},
                                                                         {"host", "node1"},
                                                                         {"port", "5433"},
                                                                         {"user", "repl"},
                                                                         {"sslcert", "/certs/repl.crt"},
                                                                         {"sslkey", "/certs/repl.key"},
                                                                         {"sslrootcert", "/certs/root.crt"},
                                                                         {"sslmode", "verify-full"}}
                                                                  .Entries()));
  // Asked again while the replication certificate is set, to show that the choice between socket
  // and TLS is made separately for each user.
  EXPECT_EQ(getLocalConnParams(cfg_, "node1").Get("host"), "/tmp");

  // With a certificate the password entry disappears, although cfg_ still holds one and the method
  // is still md5.
  cfg_.PgSUSSLCert = "/certs/su.crt";
  cfg_.PgSUSSLKey = "/certs/su.key";
  EXPECT_EQ(getLocalConnParams(cfg_, "node1").Entries(), (ConnParams{{"dbname", "postgres"},
                                                                     {"host", "node1"},
                                                                     {"port", "5433"},
                                                                     {"user", "su"},
                                                                     {"sslcert", "/certs/su.crt"},
                                                                     {"sslkey", "/certs/su.key"},
                                                                     {"sslrootcert", "/certs/root.crt"},
                                                                     {"sslmode", "verify-full"}}
                                                              .Entries()));

  // No password with trust or when there is none.
  cfg_ = TestConfig();
  // Each user gets a different reason for having no password: the superuser has one but uses
  // trust, the replication user has a real method but an empty password.
  cfg_.PgSUAuthMethod = "trust";
  cfg_.PgReplPassword = "";
  EXPECT_FALSE(getLocalConnParams(cfg_, "node1").Isset("password"));
  EXPECT_FALSE(getLocalReplConnParams(cfg_, "node1").Isset("password"));
}

TEST_F(PgConfigTest, MemberConnectionParameters) {
  // self is the database that connects and other the one connected to. self contributes only the
  // application_name, and other the host and port, whose 5434 differs from the 5433 in cfg_ so
  // that a mix-up would show.
  const cluster::DB self = MakeDB("a1b2");
  cluster::DB other = MakeDB("c3d4");
  other.Status.ListenAddress = "10.0.0.2";
  other.Status.Port = "5434";

  // Without a certificate sslmode is "prefer", and the configured "verify-full" is not used.
  EXPECT_EQ(getSUConnParams(cfg_, self, other).Entries(), (ConnParams{{"dbname", "postgres"},
                                                                      {"host", "10.0.0.2"},
                                                                      {"port", "5434"},
                                                                      {"user", "su"},
                                                                      {"application_name", "quillmar_a1b2"},
                                                                      {"sslmode", "prefer"},
                                                                      {"password", "supass"}}
                                                               .Entries()));
  EXPECT_EQ(getReplConnParams(cfg_, self, other).Entries(), (ConnParams{{"dbname", "postgres"},
                                                                        {"host", "10.0.0.2"},
                                                                        {"port", "5434"},
                                                                        {"user", "repl"},
                                                                        {"application_name", "quillmar_a1b2"},
                                                                        {"sslmode", "prefer"},
                                                                        {"password", "replpass"}}
                                                                 .Entries()));

  // Both users change in one step: the superuser moves to a certificate and the replication user
  // to trust. The certificate replaces the password and brings in the configured root certificate
  // and sslmode.
  cfg_.PgSUSSLCert = "/certs/su.crt";
  cfg_.PgSUSSLKey = "/certs/su.key";
  cfg_.PgReplAuthMethod = "trust";
  cfg_.PgReplPassword = "";
  EXPECT_EQ(getSUConnParams(cfg_, self, other).Entries(), (ConnParams{{"dbname", "postgres"},
                                                                      {"host", "10.0.0.2"},
                                                                      {"port", "5434"},
                                                                      {"user", "su"},
                                                                      {"application_name", "quillmar_a1b2"},
                                                                      {"sslcert", "/certs/su.crt"},
                                                                      {"sslkey", "/certs/su.key"},
                                                                      {"sslrootcert", "/certs/root.crt"},
                                                                      {"sslmode", "verify-full"}}
                                                               .Entries()));
  const auto repl = getReplConnParams(cfg_, self, other);
  // The superuser's certificate does not affect the replication connection, which keeps "prefer".
  EXPECT_EQ(repl.Get("sslmode"), "prefer");
  EXPECT_FALSE(repl.Isset("password"));
}

}  // namespace
}  // namespace quillmar::ha::keeper

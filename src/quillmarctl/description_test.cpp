/*
 * These tests drive `DocumentsFromYaml` from YAML text to finished documents, and check `Redacted`
 * on the result. Each test goes through `Build`, which loads the shipped options template again,
 * so the repository's packaging directory must be present at run time. One test reads the shipped
 * example from end to end, one leaves fields out to see the defaults, one takes a password from a
 * file, and a table of broken descriptions checks the refusals. On success the tests compare
 * document fields; on refusal they look for a fragment of the error message.
 */
#include "quillmarctl/description.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.h"
#include "ha/cluster/cluster.h"
#include "pg/params/params.h"
#include "support/recording_logger.h"

namespace quillmar::ctl {
namespace {

namespace ec = entities::cluster;

// An unreadable file yields an empty string, which `DocumentsFromYaml` refuses as an empty
// description, so the caller stops at its own assertion. `EXPECT_TRUE` is used because the fatal
// `ASSERT_` macros only work in functions that return void.
std::string Example() {
  auto text = ReadFile(std::string(QUILLMAR_SOURCE_DIR) + "/packaging/examples/cluster.yml");
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : "";
}

// The options of the shipped template, as the tool loads them.
DescriptionOptions Options() {
  // The options live in global state inside `pg::params`, so they are reset before the load; every
  // call then starts from the template alone, whichever tests ran earlier in the same process.
  pg::params::ResetForTesting();
  EXPECT_TRUE(
      pg::params::LoadPgOptionsFile(std::string(QUILLMAR_SOURCE_DIR) + "/packaging/config_template.yml"));
  // The cluster name ends up in the store prefix, and the port is the fallback for nodes without
  // an `apiPort`, so expected values below depend on both.
  return DescriptionOptions{.cluster_name = "c1",
                            .default_api_port = 15432,
                            .fdw_options = pg::params::FdwOptions(true),
                            .pg_options = pg::params::PgOptions(true)};
}

// The logger lives only for this call, so validator warnings are gone once it returns; a test that
// wants to check them needs a logger of its own.
Result<Documents> Build(const std::string& yaml) {
  testing::RecordingLogger log;
  return DocumentsFromYaml(yaml, Options(), log);
}

// The smallest description used as a valid base: two keepers, so one standby. Its keys start in
// the first column and it ends with a line break, so a test can append a further top-level key
// directly.
const std::string kMinimal = R"(
nodes: [{name: a}, {name: b}]
groups:
  - name: g
    keepers: [{node: a, preferred: true}, {node: b}]
)";

TEST(Description, TheShippedExampleGivesTheDocumentsTheDaemonsRead) {
  auto docs = Build(Example());
  ASSERT_TRUE(docs) << docs.error().Message();

  // The ladle: three nodes, one keeper of rg1 on each, node1's preferred, uids by node.
  const ec::LadleData& l = docs->ladle;
  EXPECT_EQ(l.FormatVersion, 1u);
  EXPECT_EQ(l.Spec.DataDir, "/var/lib/quillmar/data");
  EXPECT_EQ(l.Spec.Repfactor, 2);
  ASSERT_TRUE(l.Layout);
  ASSERT_EQ(l.Layout->size(), 3u);
  for (int i = 1; i <= 3; ++i) {
    const std::string node = "node" + std::to_string(i);
    // A missing keeper ends the test here, before `k` is dereferenced.
    auto k = l.Keeper(node, "rg1");
    ASSERT_TRUE(k) << node;
    EXPECT_EQ(k->UID(), "keeper_" + std::to_string(i));
    EXPECT_EQ(k->PgPort, 5432);
    EXPECT_EQ(k->TarvPort, 0);
    EXPECT_EQ(k->Preferred, i == 1);
  }
  ASSERT_TRUE(l.Clovers);
  EXPECT_EQ(l.Clovers->at(0), (std::vector<std::string>{"node1", "node2", "node3"}));
  // Only the length is checked: 32 hex digits and four hyphens make 36.
  EXPECT_EQ(l.ClusterUUID.size(), 36u);
  // It reads back as the daemons read it.
  auto back = json::Decode<ec::LadleData>(json::Encode(l));
  // Comparing the whole struct after a round trip also covers fields not checked above: one that
  // the codec dropped would come back as its default and differ from a value that was set.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, l);

  // The table and the tool's addresses.
  ASSERT_EQ(docs->repgroups.size(), 1u);
  EXPECT_EQ(docs->repgroups.at(1), (ec::RepGroup{.HaName = "rg1", .StorePrefix = "quillmar/c1/ha/cluster"}));
  EXPECT_EQ(docs->addresses.at("node2"), (NodeAddress{.Address = "10.0.0.12", .ApiPort = 15432}));

  // The cluster document, completed: the template's forced options and the defaults are in,
  // the description's own values win where they may.
  const ec::ClusterSpec& cs = docs->cluster.Spec;
  EXPECT_EQ(cs.PgSuUsername, "postgres");
  EXPECT_EQ(cs.PgReplUsername, "repluser");
  const auto& ha = cs.HaSpec;
  EXPECT_EQ(ha.SynchronousReplication, true);
  EXPECT_EQ(ha.MinSynchronousStandbys, 1);
  EXPECT_EQ(ha.MaxSynchronousStandbys, 2);
  EXPECT_EQ(ha.FailInterval, Duration::Seconds(20));
  EXPECT_EQ(ha.MasterDemotionTimeout, Duration::Seconds(8));
  EXPECT_EQ(ha.InitMode, "new");
  EXPECT_EQ(ha.PGParameters->at("log_statement"), "none");
  EXPECT_EQ(ha.PGParameters->at("max_connections"), "300");
  EXPECT_EQ(ha.PGParameters->at("wal_level"), "logical");
  EXPECT_EQ(ha.PGParameters->at("shared_preload_libraries"), "quillmar");  // forced by the template
  EXPECT_FALSE(ha.PGParameters->at("quillmar.config_uuid").empty());
  EXPECT_EQ(ha.PGHBA->size(), 2u);
  EXPECT_EQ(cs.FDWOptions->at("fetch_size"), "1000");
  EXPECT_EQ(cs.FDWOptions->at("extensions"), "quillmar");  // forced
  // Every group's own spec comes from it and validates.
  auto group = json::Decode<ha::cluster::ClusterSpec>(json::Encode(ha));
  // The groups' spec is a separate type in another namespace, and JSON is the bridge between the
  // two, so their field names and value formats have to stay in step.
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->Validate());
}

TEST(Description, DefaultsFollowTheNodesAndTheGroups) {
  // Nodes b and c host keepers of both groups, so g2 names ports that differ from those of g1:
  // 7100 beside 7000, and 8100 beside 7432.
  auto docs = Build(R"(
nodes: [{name: a, apiPort: 20001}, {name: b}, {name: c}]
pgInitialPort: 7000
groups:
  - name: g1
    keepers: [{node: a}, {node: b}, {node: c}]
  - name: g2
    keepers: [{node: b, pgPort: 7100, tarvPort: 8100}, {node: c, pgPort: 7100, tarvPort: 8100, uid: 9}]
ha: {synchronousReplication: true}
)");
  ASSERT_TRUE(docs) << docs.error().Message();
  // Node c is third in `nodes`, which gives uid 3; in g2 the explicit `uid: 9` takes precedence.
  EXPECT_EQ(docs->ladle.Keeper("c", "g1")->UID(), "keeper_3");
  EXPECT_EQ(docs->ladle.Keeper("c", "g2")->UID(), "keeper_9");
  EXPECT_EQ(docs->ladle.Keeper("a", "g1")->PgPort, 7000);
  // The description gives this keeper no `tarvPort`, so 7432 is a default, while 7000 above comes
  // from `pgInitialPort`.
  EXPECT_EQ(docs->ladle.Keeper("a", "g1")->TarvPort, 7432);
  EXPECT_EQ(docs->repgroups.at(2).HaName, "g2");
  // Without an address the node's name serves as one; a gives its own port, b falls back to the
  // one in `Options`.
  EXPECT_EQ(docs->addresses.at("a"), (NodeAddress{.Address = "a", .ApiPort = 20001}));
  EXPECT_EQ(docs->addresses.at("b"), (NodeAddress{.Address = "b", .ApiPort = 15432}));
  // The smallest group has one standby: the synchronous bounds follow it.
  EXPECT_EQ(docs->repfactor, 1);
  // g1 has three keepers and so two standbys, g2 has two and so one; the smaller count, 1, limits
  // both bounds, since g2 could not supply a second synchronous standby.
  EXPECT_EQ(docs->cluster.Spec.HaSpec.MinSynchronousStandbys, 1);
  EXPECT_EQ(docs->cluster.Spec.HaSpec.MaxSynchronousStandbys, 1);
  // With no `clovers` in the description, the nodes land together in clover 0, in the order
  // listed.
  EXPECT_EQ(docs->ladle.Clovers->at(0), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Description, APasswordFileIsReadAndItsLineEndDropped) {
  const std::string dir = ::testing::TempDir();
  const std::string file = dir + "/su-password";
  ASSERT_TRUE(WriteFileAtomic(file, "s3cret\n", 0600));
  // The two passwords arrive by different routes, one through a file and one inline, and both must
  // be masked below.
  auto docs = Build(kMinimal + "postgres:\n  superuser: {authMethod: md5, passwordFile: " + file +
                    "}\n  replication: {authMethod: md5, password: r3pl}\n");
  ASSERT_TRUE(docs) << docs.error().Message();
  EXPECT_EQ(docs->cluster.Spec.PgSuPassword, "s3cret");
  // `Redacted` returns a copy, so the documents keep the real secrets. The mask has a fixed width:
  // the four characters of `r3pl` also become six asterisks, so the output does not reveal a
  // password's length.
  EXPECT_EQ(Redacted(docs->cluster).Spec.PgSuPassword, "******");
  EXPECT_EQ(Redacted(docs->cluster).Spec.PgReplPassword, "******");
}

// Each broken description is refused with a message that names the field.
TEST(Description, MalformedDescriptionsAreRefusedNamingTheField) {
  // `error` is a fragment that must occur somewhere in the message, so an entry can give just the
  // field path or just the validator's wording.
  struct Case {
    std::string yaml;
    std::string error;
  };
  // Keep each entry to a single mistake, otherwise the message found may belong to another one.
  // For example, `minSynchronousStandbys: 2` on the minimal description fails because group g has
  // two keepers and thus one standby, and `failInterval: 20` fails for lack of a unit.
  const std::vector<Case> cases = {
      {"", "the description is empty"},
      {"nodes: [a", "no valid YAML"},
      {"nodes: []\ngroups: []", "nodes: must list at least one node"},
      {"nodes: [{name: a}]\n", "groups: must list at least one replication group"},
      {kMinimal + "colour: blue\n", "colour: unknown field"},
      {"nodes: [{name: a, adress: x}]\ngroups: [{name: g, keepers: [{node: a}]}]",
       "nodes[0].adress: unknown field"},
      {"nodes: [{name: a}, {name: a}]\ngroups: [{name: g, keepers: [{node: a}]}]",
       "nodes[1].name: node a is listed twice"},
      {"nodes: [{name: 'a/b'}]\ngroups: [{name: g, keepers: [{node: a}]}]", "nodes[0].name"},
      {"nodes: [{name: a}]\ngroups: [{name: g, keepers: [{node: z}]}]",
       "groups[0].keepers[0].node: node z is not in nodes"},
      {"nodes: [{name: a}]\ngroups: [{name: g, keepers: [{node: a}, {node: a}]}]",
       "groups[0].keepers[1].node: node a already hosts a keeper of group g"},
      {"nodes: [{name: a}, {name: b}]\ngroups: [{name: g, keepers: [{node: a, uid: 4}, {node: b, uid: 4}]}]",
       "groups[0].keepers[1].uid: keeper uid 4 is taken"},
      {"nodes: [{name: a}]\ngroups: [{name: g, keepers: [{node: a, pgPort: 70000}]}]",
       "groups[0].keepers[0].pgPort: 70000 is out of range"},
      {"nodes: [{name: a}]\ngroups: [{name: g, keepers: [{node: a, pgPort: five}]}]",
       "groups[0].keepers[0].pgPort: \"five\" is not an integer"},
      {"nodes: [{name: a}]\ngroups: [{name: g, keepers: [{node: a, pgPort: 6000}]}, {name: h, keepers: "
       "[{node: a, "
       "pgPort: 6000}]}]",
       "groups[1].keepers[0].pgPort: port 6000 of node a is already used by a keeper of group g"},
      {"nodes: [{name: a}]\ngroups: [{name: g, keepers: [{node: a}]}, {name: g, keepers: [{node: a}]}]",
       "groups[1].name: group g is listed twice"},
      {"nodes: [{name: a}]\ngroups: [{name: g, keepers: []}]",
       "groups[0].keepers: must list at least one keeper"},
      {kMinimal + "clovers: {0: [a], 1: [a, b]}\n", "clovers.1: node a is already in clover 0"},
      {kMinimal + "clovers: {0: [x]}\n", "clovers.0: node x is not in nodes"},
      {kMinimal + "dataDir: relative/dir\n", "dataDir: must be an absolute path"},
      {kMinimal + "ha: {failIntervall: 5s}\n", "ha.failIntervall: unknown field"},
      {kMinimal + "ha: {failInterval: 20}\n", "ha.failInterval"},
      {kMinimal + "ha: {failInterval: soon}\n", "ha.failInterval"},
      {kMinimal + "ha: {maxStandbys: -1}\n", "ha.maxStandbys"},
      {kMinimal + "ha: {sleepInterval: -5s}\n", "sleepInterval must be positive"},
      {kMinimal + "ha: {proxyCheckInterval: 20s, proxyTimeout: 10s}\n",
       "proxyCheckInterval should be less than proxyTimeout"},
      {kMinimal +
           "ha: {synchronousReplication: true, minSynchronousStandbys: 2, maxSynchronousStandbys: 2}\n",
       "ha.minSynchronousStandbys: 2 synchronous standbys are more than group g can give (1 standby(s))"},
      {kMinimal + "ha: {additionalMasterReplicationSlots: [Bad-Slot]}\n", "wrong replication slot name"},
      {kMinimal + "postgres: {superuser: {authMethod: md5}}\n",
       "password not provided for password su auth method"},
      {kMinimal + "postgres: {superuser: {authMethod: trust, password: x}}\n",
       "postgres: can not utilize PgSuAuthMethod trust together with PgSuPassword"},
      {kMinimal + "postgres: {superuser: {name: u, authMethod: md5, password: a}, replication: {name: u, "
                  "authMethod: "
                  "scram-sha-256, password: a}}\n",
       "do not support different auth methods"},
      {kMinimal + "postgres: {superuser: {passwordFile: /nonexistent/pw}}\n",
       "postgres.superuser.passwordFile"},
      {kMinimal + "fdwOptions: {no_such_option: x}\n", "invalid fdw option: no_such_option"},
      {kMinimal + "repfactor: 3\n", "repfactor: 3 is out of range"},
  };
  for (const auto& c : cases) {
    auto docs = Build(c.yaml);
    // A description that is wrongly accepted ends the whole test, because there is no error to
    // read; a wrong message below is only recorded, and the remaining cases still run.
    ASSERT_FALSE(docs) << "accepted:\n" << c.yaml;
    EXPECT_NE(docs.error().Message().find(c.error), std::string::npos)
        << "description:\n"
        << c.yaml << "\nerror: " << docs.error().Message() << "\nwanted: " << c.error;
  }
}

}  // namespace
}  // namespace quillmar::ctl

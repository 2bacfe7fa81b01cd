// quillmarctl against a real etcd, without daemons: what `init` writes, what it refuses, and
// that a refusal leaves the store exactly as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "cluster/cluster_store.h"
#include "core/files.h"
#include "ha/cluster/cluster.h"
#include "quillmarctl/app.h"
#include "support/etcd_fixture.h"

namespace quillmar {
namespace {

using testing::EtcdCluster;

// Runs the command-line tool inside the test process against a freshly started etcd and judges it
// by exit code, printed text and the resulting store contents. A description goes from YAML text
// to a file through Describe, then through Init and Ctl into ctl::Run, which gets the endpoints of
// the fixture's etcd. Everything reads the store back past the tool, so comparing two of its
// results shows whether a command wrote. One test follows a cluster through creation, a refused
// repeat and a forced replacement; the other starts from an empty store and expects it to stay
// empty.
class CtlStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto etcd = EtcdCluster::Start();
    // A fatal failure here leaves SetUp before *etcd is read, and GoogleTest then skips the test
    // body, so the tests use etcd_ unchecked.
    ASSERT_TRUE(etcd) << etcd.error().Message();
    etcd_ = std::move(*etcd);
    // The process id keeps concurrent runs apart. Tests in one process share the directory, which
    // create_directories accepts when it already exists.
    dir_ = ::testing::TempDir() + "/ctl-store-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
  }

  struct Outcome {
    int code = 0;
    std::string out, err;
  };
  // The tool, in this process, with no environment and no environment file.
  Outcome Ctl(std::vector<std::string> args) {
    std::ostringstream out, err;
    // Streams cannot be copied, so Io refers to these locals and must not outlive this call.
    ctl::Io io{.out = out,
               .err = err,
               .env = [](const std::string&) { return std::optional<std::string>(); },
               .config_dir = dir_ + "/no-such-dir"};
    // The shared options precede the subcommand that args begins with.
    std::vector<std::string> full = {"--cluster-name",  "c1", "--store-endpoints", etcd_->Endpoints(),
                                     "--store-timeout", "3s"};
    full.insert(full.end(), args.begin(), args.end());
    const int code = ctl::Run(full, io);
    return {code, out.str(), err.str()};
  }
  std::string Describe(const std::string& name, const std::string& yaml) {
    const std::string file = dir_ + "/" + name + ".yml";
    // A helper that returns a value cannot use the ASSERT macros, which return void, so a failed
    // write is recorded and the test goes on.
    EXPECT_TRUE(WriteFileAtomic(file, yaml, 0644));
    return file;
  }
  // Every key under quillmar/ with its value.
  std::string Everything() {
    auto r = etcd_->Etcdctl({"get", "--prefix", "quillmar/"});
    EXPECT_TRUE(r && r->status == 0);
    return r ? r->output : "";
  }
  // The std::string wrapper is what lets + join the path pieces.
  std::string Template() const { return std::string(QUILLMAR_SOURCE_DIR) + "/packaging/config_template.yml"; }
  Outcome Init(const std::string& file, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"init", "-f", file, "--options-template", Template()};
    args.insert(args.end(), more.begin(), more.end());
    return Ctl(args);
  }

  std::unique_ptr<EtcdCluster> etcd_;
  std::string dir_;
};

// Group rg2 and the ha line come last because the --force step cuts the text at "  - name: rg2";
// keep that order and indentation.
const std::string kGood = R"(
nodes: [{name: n1, address: 127.0.0.11, apiPort: 20001}, {name: n2}, {name: n3}]
groups:
  - name: rg1
    keepers: [{node: n1, pgPort: 6001, preferred: true}, {node: n2, pgPort: 6002}, {node: n3, pgPort: 6003}]
  - name: rg2
    number: 7
    keepers: [{node: n1, pgPort: 6101, tarvPort: 7101}, {node: n2, pgPort: 6102, tarvPort: 7102}, {node: n3, pgPort: 6103, tarvPort: 7103}]
ha: {synchronousReplication: true, minSynchronousStandbys: 1, failInterval: 8s}
)";

TEST_F(CtlStore, InitWritesEveryDocumentOnceAndRefusesASecondTime) {
  const std::string file = Describe("good", kGood);
  auto first = Init(file);
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.out.find("cluster c1 created"), std::string::npos) << first.out;

  // The documents read back through the daemons' own cluster store.
  settings::CommonFlags flags{.ClusterName = "c1", .StoreTimeout = Duration::Seconds(3), .Retries = 1};
  // A nested member cannot be named in the designated initializer above, so the endpoints are set
  // separately.
  flags.ConnInfo.Endpoints = etcd_->Endpoints();
  auto cs = cluster::NewClusterStore(flags, logger::Global());
  ASSERT_TRUE(cs) << cs.error().Message();
  const Context ctx = Context::Background();
  auto both = (*cs)->GetLadleAndClusterData(ctx);
  ASSERT_TRUE(both && both->ladle && both->cluster);
  EXPECT_EQ(both->ladle->Keeper("n2", "rg2")->PgPort, 6102);
  EXPECT_EQ(both->cluster->Spec.HaSpec.FailInterval, Duration::Seconds(8));
  auto groups = (*cs)->GetRepGroups(ctx);
  ASSERT_TRUE(groups && *groups);
  ASSERT_EQ((*groups)->size(), 2u);
  // With two groups, 7 cannot be a position: it is the key that "number: 7" gave rg2.
  const auto rg2 = (*groups)->at(7);
  auto data = (*cs)->GetHaClusterData(ctx, rg2);
  ASSERT_TRUE(data) << data.error().Message();
  ASSERT_TRUE(data->data.Cluster && data->data.Cluster->Spec);
  EXPECT_EQ(data->data.FormatVersion, 1u);
  EXPECT_EQ(data->data.Cluster->Generation, 1);
  EXPECT_EQ(data->data.Cluster->Status.Phase, "initializing");
  // The 8s of the description must arrive both in the cluster document, checked above, and in the
  // group's own data.
  EXPECT_EQ(data->data.Cluster->Spec->FailInterval, Duration::Seconds(8));
  EXPECT_EQ(data->data.Cluster->Spec->PGParameters.at("quillmar.rgid"), "7");
  EXPECT_TRUE(data->data.Keepers.empty());
  // Where the tool reaches the nodes.
  auto nodes = etcd_->Etcdctl({"get", "quillmar/c1/ctl/nodes", "--print-value-only"});
  ASSERT_TRUE(nodes && nodes->status == 0);
  // This matches raw JSON text, so field order and spacing count too.
  EXPECT_NE(nodes->output.find(R"("n1":{"Address":"127.0.0.11","ApiPort":20001})"), std::string::npos)
      << nodes->output;
  (void)(*cs)->Close();

  // A second init of the same cluster changes nothing.
  const std::string before = Everything();
  auto second = Init(file);
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("cluster c1 exists"), std::string::npos) << second.err;
  EXPECT_EQ(Everything(), before);

  // --force replaces it: a new configuration, a group that is gone loses its data.
  auto one_group = kGood.substr(0, kGood.find("  - name: rg2")) + "ha: {synchronousReplication: false}\n";
  // The cut drops rg2 and the original ha line with it, hence the new ha line; only rg1 remains.
  auto forced = Init(Describe("one-group", one_group), {"--force"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  const std::string after = Everything();
  EXPECT_NE(after, before);
  EXPECT_EQ(after.find("quillmar/c1/ha/cluster/rg2/clusterdata"), std::string::npos) << after;
}

// A description that is wrong anywhere is refused before anything is written.
TEST_F(CtlStore, MalformedDescriptionsWriteNothing) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const std::string tail = "\ngroups: [{name: g, keepers: [{node: a}, {node: b}]}]\n";
  // Each error is a fragment that must appear in the tool's message. The first case lacks the
  // bracket closing nodes. Two keepers leave one standby beside the master, so a minimum of 2
  // cannot be met. Indexes count from 0, so groups[0].keepers[1] is the second keeper, on the
  // undeclared node c.
  const std::vector<Case> cases = {
      {"nodes: [{name: a}, {name: b}" + tail, "no valid YAML"},
      {"nodes: [{name: a}, {name: b}]" + tail + "ha: {failInterval: 5 seconds}\n", "ha.failInterval"},
      {"nodes: [{name: a}, {name: b}]" + tail + "ha: {minSynchronousStandbys: 2}\n",
       "ha.minSynchronousStandbys"},
      {"nodes: [{name: a}, {name: b}]" + tail + "postgres: {replication: {authMethod: md5}}\n",
       "password not provided for password repl auth method"},
      {"nodes: [{name: a}, {name: b}]\ngroups: [{name: g, keepers: [{node: a}, {node: c}]}]\n",
       "groups[0].keepers[1].node: node c is not in nodes"},
  };
  const std::string before = Everything();
  // Starting from an empty store turns each later "unchanged" into "nothing written".
  ASSERT_TRUE(before.empty()) << before;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = Init(Describe("bad" + std::to_string(i), cases[i].yaml));
    EXPECT_EQ(r.code, 1) << cases[i].yaml;
    EXPECT_NE(r.err.find(cases[i].error), std::string::npos) << r.err;
    EXPECT_EQ(Everything(), before) << cases[i].yaml;
  }
  // Nor does a dry run.
  auto dry = Init(Describe("dry", kGood), {"--dry-run", "--json"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  auto doc = json::Parse(dry.out);
  ASSERT_TRUE(doc) << dry.out;
  EXPECT_TRUE(doc->contains("ladle") && doc->contains("groups"));
  EXPECT_EQ(Everything(), before);
  // And the command line is checked before the store is asked anything.
  EXPECT_EQ(Ctl({"switchover"}).code, 2);
  // The doubled l makes this a different name from failInterval. The expected code is 1 here,
  // against 2 for the switchover given without its options.
  EXPECT_EQ(Ctl({"set", "--group", "g", "failIntervall=3s"}).code, 1);
  EXPECT_EQ(Everything(), before);
}

}  // namespace
}  // namespace quillmar

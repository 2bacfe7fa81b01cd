#include "quillmard/execute.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/process.h"

namespace quillmar::daemon {
namespace {

struct Startup {
  settings::FlagSet flags;
  settings::DaemonSettings s;
  Startup() { settings::AddDaemonFlags(flags, s); }
};

settings::EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& k) -> std::optional<std::string> {
    if (auto it = vars.find(k); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

TEST(Execute, TimersComeFromEnvironmentNotCommandLine) {
  {
    Startup st;
    ASSERT_TRUE(ApplyEnvironment(st.flags, st.s, Env({{"QMR_STORE_TIMEOUT", "10s"}}), "/nonexistent", {}));
    EXPECT_EQ(st.s.timers.retryStoreConnInterval, Duration::Seconds(2));
    EXPECT_EQ(st.s.timers.bowlInfoTTL, 60);
  }
  {
    Startup st;
    ASSERT_TRUE(ApplyEnvironment(st.flags, st.s, Env({}), "/nonexistent", {}));
    EXPECT_EQ(ParseCommandLine(st.flags, {"--store-timeout", "10s", "--cluster-name=c1", "--system-bus"}),
              std::nullopt);
    EXPECT_EQ(st.s.common.StoreTimeout, Duration::Seconds(10));
    EXPECT_EQ(st.s.common.ClusterName, "c1");
    EXPECT_TRUE(st.s.system_bus);
    EXPECT_EQ(st.s.timers.retryStoreConnInterval, Duration::Seconds(1));
    EXPECT_EQ(st.s.timers.updateBowlInfoInterval, Duration::Seconds(6));
    EXPECT_EQ(st.s.timers.bowlInfoTTL, 30);
  }
  {
    // The command line wins over the environment; the cluster name may come from the environment.
    Startup st;
    ASSERT_TRUE(ApplyEnvironment(st.flags, st.s, Env({{"QMR_CLUSTER_NAME", "envc"}, {"QMR_RETRIES", "2"}}),
                                 "/nonexistent", {}));
    EXPECT_EQ(ParseCommandLine(st.flags, {"--retries=4"}), std::nullopt);
    EXPECT_EQ(st.s.common.Retries, 4u);
    EXPECT_EQ(st.s.common.ClusterName, "envc");
  }
  {
    Startup st;
    EXPECT_EQ(ParseCommandLine(st.flags, {"--retries", "-1"}), 1);
    EXPECT_EQ(ParseCommandLine(st.flags, {"--no-such-flag"}), 1);
  }
}

// The real binary, as operators run it.
class Binary : public ::testing::Test {
 protected:
  static ProcessResult Run(std::vector<std::string> args, std::vector<std::string> env = {},
                           Duration timeout = Duration::Seconds(20)) {
    args.insert(args.begin(), QUILLMARD_BIN);
    env.push_back("PATH=/usr/bin:/bin");
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    auto r = RunProcess(ctx, ProcessOptions{.argv = args, .env = env});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : ProcessResult{-1, ""};
  }
  void SetUp() override {
    struct stat st {};
    ASSERT_EQ(::stat(settings::QuillmarPgOptionsPath, &st), 0)
        << "the options template " << settings::QuillmarPgOptionsPath
        << " is missing: build with scripts/test or -DQuillmarPgOptionsPath=<repo>/packaging/config_template.yml";
  }
};

TEST_F(Binary, VersionAndHelp) {
  auto r = Run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, std::string("quillmard version ") + settings::Version + "\n");
  r = Run({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* text : {"Quillmar configuration daemon", "--store-endpoints", "store retries",
                           "error|warn|info|debug", "(depricated)"}) {
    EXPECT_NE(r.output.find(text), std::string::npos) << text;
  }
}

TEST_F(Binary, StartupFailures) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* want;
  } cases[] = {
      {{}, {"QMR_API_PORT=abc"}, "invalid value \"abc\" for QMR_API_PORT: "},
      {{"--cluster-name="}, {}, "\tFATAL\t"},
      {{"--cluster-name", ""}, {}, "cluster name required"},
      {{"--log-level", "INFO"}, {}, "invalid log level: INFO"},
      {{}, {"QMR_LOG_LEVEL=trace"}, "invalid log level: trace"},
      {{"--bogus"}, {}, "--bogus"},
      {{"--store-timeout", "5"}, {}, "missing unit in duration"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.want << "\n" << r.output;
    EXPECT_NE(r.output.find(c.want), std::string::npos) << r.output;
  }
}

TEST_F(Binary, StopsCleanlyOnSigterm) {
  // The daemon wants API token material it alone can read; 64 zero bytes will do here.
  auto dir = MakeTempDir("qm-exec-");
  ASSERT_TRUE(dir);
  const std::string keys = *dir + "/keys";
  ASSERT_TRUE(WriteFileAtomic(keys, std::string(86, 'A') + "==\n", 0600));
  ProcessOptions opts{.argv = {QUILLMARD_BIN, "--log-level=debug", "--api-port=0", "--monitor-port=0",
                               "--store-endpoints=http://127.0.0.1:1", "--api-token-keys-file=" + keys},
                      .env = std::vector<std::string>{"PATH=/usr/bin"}};
  auto p = Process::Start(opts);
  ASSERT_TRUE(p);
  // Wait for the start-up line before signalling.
  for (int i = 0; i < 200 && (*p)->Output().find("quillmard timers:") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (*p)->Signal(SIGTERM);
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(20));
  auto status = (*p)->Wait(ctx);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << (*p)->Output();
  const std::string out = (*p)->Output();
  EXPECT_NE(out.find("retryStoreConnInterval:1s updateBowlInfoInterval:6s bowlInfoTTL:30"), std::string::npos)
      << out;
  EXPECT_NE(out.find("stopping quillmard"), std::string::npos) << out;
  (void)RemoveAll(*dir);
}

TEST_F(Binary, RefusesTokenMaterialOthersCanRead) {
  auto dir = MakeTempDir("qm-exec-");
  ASSERT_TRUE(dir);
  const std::string keys = *dir + "/keys";
  const std::string material = std::string(86, 'B') + "==";
  ASSERT_TRUE(WriteFileAtomic(keys, material + "\n", 0640));
  auto r = Run({"--store-endpoints=http://127.0.0.1:1", "--api-port=0", "--monitor-port=0",
                "--api-token-keys-file=" + keys});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find(keys), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(material), std::string::npos) << r.output;
  r = Run({"--store-endpoints=http://127.0.0.1:1", "--api-port=0", "--monitor-port=0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("no key found"), std::string::npos) << r.output;
  (void)RemoveAll(*dir);
}

}  // namespace
}  // namespace quillmar::daemon

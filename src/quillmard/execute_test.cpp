/*
 * Checks the start-up path at two levels. The Execute test calls ApplyEnvironment and
 * ParseCommandLine in-process, with a made-up environment and a configuration directory that does
 * not exist, so the host's own settings play no part. The Binary tests spawn the built executable
 * with an environment of their own and judge it by exit status and output, and in one case by its
 * answers to curl. Where the daemon has to get as far as its body, the store endpoint is port 1 on
 * loopback, so no running store is needed.
 */
#include "quillmard/execute.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "support/ports.h"
#include "support/test_certs.h"

namespace quillmar::daemon {
namespace {

// The flags write into the s beside them, which is where the tests read the results. Values stay
// set once applied, so each scenario makes a new Startup.
struct Startup {
  settings::FlagSet flags;
  settings::DaemonSettings s;
  Startup() { settings::AddDaemonFlags(flags, s); }
};

// An absent variable yields nullopt, which differs from one set to an empty string. The map is
// moved into the lambda, so the lookup stays valid after the caller's temporary is gone.
settings::EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& k) -> std::optional<std::string> {
    if (auto it = vars.find(k); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

TEST(Execute, TimersComeFromEnvironmentNotCommandLine) {
  {
    Startup st;
    // The empty callback would throw if it were called, so this also shows that a missing
    // configuration directory does not count as a file error.
    ASSERT_TRUE(ApplyEnvironment(st.flags, st.s, Env({{"QMR_STORE_TIMEOUT", "10s"}}), "/nonexistent", {}));
    EXPECT_EQ(st.s.timers.retryStoreConnInterval, Duration::Seconds(2));
    EXPECT_EQ(st.s.timers.bowlInfoTTL, 60);
  }
  {
    Startup st;
    ASSERT_TRUE(ApplyEnvironment(st.flags, st.s, Env({}), "/nonexistent", {}));
    // Covers the three spellings: a separate value, a value after an equals sign, and a bare
    // switch.
    EXPECT_EQ(ParseCommandLine(st.flags, {"--store-timeout", "10s", "--cluster-name=c1", "--system-bus"}),
              std::nullopt);
    EXPECT_EQ(st.s.common.StoreTimeout, Duration::Seconds(10));
    EXPECT_EQ(st.s.common.ClusterName, "c1");
    EXPECT_TRUE(st.s.system_bus);
    // Still the intervals of the default store timeout, although StoreTimeout is now 10s:
    // ParseCommandLine does not derive the timers again.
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
    // The command line did not name the cluster, so parsing must not write the default "cluster0"
    // back over the value from the environment.
    EXPECT_EQ(st.s.common.ClusterName, "envc");
  }
  {
    Startup st;
    // Errors come back as a status instead of ending the process, so both can be checked in one
    // test. Each call builds its own CLI::App, so the first failure leaves no parser state for the
    // second.
    EXPECT_EQ(ParseCommandLine(st.flags, {"--retries", "-1"}), 1);
    EXPECT_EQ(ParseCommandLine(st.flags, {"--no-such-flag"}), 1);
  }
}

// The real binary, as operators run it.
class Binary : public ::testing::Test {
 protected:
  // Runs the daemon to its end and returns status and output. The timeout matters for the refusal
  // tests: a daemon that wrongly accepts its settings would otherwise keep running and hang the
  // test. The output has to hold both streams, since the version goes to standard output and
  // PlainLog writes to standard error.
  static ProcessResult Run(std::vector<std::string> args, std::vector<std::string> env = {},
                           Duration timeout = Duration::Seconds(20)) {
    args.insert(args.begin(), QUILLMARD_BIN);
    env.push_back("PATH=/usr/bin:/bin");
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    auto r = RunProcess(ctx, ProcessOptions{.argv = args, .env = env});
    EXPECT_TRUE(r) << r.error().Message();
    // The status -1 matches neither the 0 nor the 1 that callers expect, so a run that never
    // happened cannot pass for a result.
    return r ? *r : ProcessResult{-1, ""};
  }
  // A temporary directory with API token material the daemon accepts and a CA of the test's own.
  struct TlsSetup {
    std::string dir;
    std::string keys;
    testing::TestCA ca;
    ~TlsSetup() {
      if (!dir.empty()) (void)RemoveAll(dir);
    }
  };
  // The caller must hold the returned setup until the child process is done, because its
  // destructor removes the directory with the token material and the certificates.
  static std::unique_ptr<TlsSetup> MakeTlsSetup() {
    auto setup = std::make_unique<TlsSetup>();
    auto dir = MakeTempDir("qm-exec-");
    EXPECT_TRUE(dir);
    setup->dir = dir.value_or("/tmp");
    setup->keys = setup->dir + "/keys";
    // The text is 88 base64 characters with two of padding: 22 groups of 3 bytes, less 2, make 64
    // bytes. Mode 0600 is part of the setup, as wider permissions are refused.
    EXPECT_TRUE(WriteFileAtomic(setup->keys, std::string(86, 'A') + "==\n", 0600));
    auto ca = testing::TestCA::Create(setup->dir + "/tls");
    EXPECT_TRUE(ca) << ca.error().Message();
    if (ca) setup->ca = *ca;
    return setup;
  }
  // Execute ends with a fatal error when the options file cannot be loaded, which would look like
  // a fault in whatever a test is checking. A failed assertion here keeps the test's body from
  // running and says how to build instead.
  void SetUp() override {
    struct stat st {};
    ASSERT_EQ(::stat(settings::QuillmarPgOptionsPath, &st), 0)
        << "the options template " << settings::QuillmarPgOptionsPath
        << " is missing: build with scripts/test or "
           "-DQuillmarPgOptionsPath=<repo>/packaging/config_template.yml";
  }
};

TEST_F(Binary, VersionAndHelp) {
  auto r = Run({"--version"});
  EXPECT_EQ(r.status, 0);
  // An exact match, so it also shows that nothing else is printed: the version is answered before
  // the logger is created.
  EXPECT_EQ(r.output, std::string("quillmard version ") + settings::Version + "\n");
  r = Run({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* text : {"Quillmar configuration daemon", "--store-endpoints", "store retries",
                           "error|warn|info|debug", "(depricated)"}) {
    EXPECT_NE(r.output.find(text), std::string::npos) << text;
  }
}

TEST_F(Binary, StartupFailures) {
  // The cases stop at different stages: a bad variable in ApplyEnvironment, a bad argument in
  // ParseCommandLine, an empty cluster name in the check after both. None passes token material,
  // since the start should end before bowlMain loads it.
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
    // Status 1 is the same for every refusal, so only the text shows that the start failed for the
    // intended reason.
    EXPECT_NE(r.output.find(c.want), std::string::npos) << r.output;
  }
}

TEST_F(Binary, StopsCleanlyOnSigterm) {
  // The daemon wants API token material it alone can read; 64 zero bytes will do here.
  auto dir = MakeTempDir("qm-exec-");
  ASSERT_TRUE(dir);
  const std::string keys = *dir + "/keys";
  ASSERT_TRUE(WriteFileAtomic(keys, std::string(86, 'A') + "==\n", 0600));
  // Debug level is needed because the timers line awaited below is written with Debugf.
  ProcessOptions opts{.argv = {QUILLMARD_BIN, "--log-level=debug", "--api-port=0", "--monitor-port=0",
                               "--store-endpoints=http://127.0.0.1:1", "--api-token-keys-file=" + keys},
                      .env = std::vector<std::string>{"PATH=/usr/bin"}};
  auto p = Process::Start(opts);
  ASSERT_TRUE(p);
  // Wait for the start-up line before signalling.
  for (int i = 0; i < 200 && (*p)->Output().find("quillmard timers:") == std::string::npos; ++i) {
    // At most 200 polls of 20 ms, about 4 s; if the line never appears, the check on the timers
    // further down fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (*p)->Signal(SIGTERM);
  // Bounds the shutdown, so a task that does not end fails the test instead of blocking it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(20));
  auto status = (*p)->Wait(ctx);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << (*p)->Output();
  const std::string out = (*p)->Output();
  EXPECT_NE(out.find("retryStoreConnInterval:1s updateBowlInfoInterval:6s bowlInfoTTL:30"), std::string::npos)
      << out;
  // WatchLoop::Shutdown logs this, so it shows that the loop ended and went through its orderly
  // stop.
  EXPECT_NE(out.find("stopping quillmard"), std::string::npos) << out;
  (void)RemoveAll(*dir);
}

TEST_F(Binary, RefusesTokenMaterialOthersCanRead) {
  auto dir = MakeTempDir("qm-exec-");
  ASSERT_TRUE(dir);
  const std::string keys = *dir + "/keys";
  const std::string material = std::string(86, 'B') + "==";
  // The material has the same form and length as in the accepted case; the group's read permission
  // is what should get it refused.
  ASSERT_TRUE(WriteFileAtomic(keys, material + "\n", 0640));
  auto r = Run({"--store-endpoints=http://127.0.0.1:1", "--api-port=0", "--monitor-port=0",
                "--api-token-keys-file=" + keys});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find(keys), std::string::npos) << r.output;
  // The message may name the file but must not quote its content. The material is kept without the
  // newline so that this search would find it anywhere in a line.
  EXPECT_EQ(r.output.find(material), std::string::npos) << r.output;
  // Without a key file the start must fail too, and not run with the protected routes lacking a
  // validator.
  r = Run({"--store-endpoints=http://127.0.0.1:1", "--api-port=0", "--monitor-port=0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("no key found"), std::string::npos) << r.output;
  (void)RemoveAll(*dir);
}

// TLS files the daemon cannot use stop it at start, naming the file (or the flag), and never
// showing what a key holds.
TEST_F(Binary, RefusesUnusableApiTls) {
  auto setup = MakeTlsSetup();
  const std::string& dir = setup->dir;
  const std::string& keys = setup->keys;
  const testing::TestCA& ca = setup->ca;
  auto server = ca.Issue("server", {.usage = testing::CertUsage::kServer});
  // A second pair from the same CA, valid in itself, so that using its key with the first
  // certificate fails for the mismatch alone.
  auto other = ca.Issue("other", {.usage = testing::CertUsage::kServer});
  ASSERT_TRUE(server && other);
  auto key = ReadFile(server->key_file);
  ASSERT_TRUE(key);
  const std::string open_key = dir + "/open.key";
  // A copy of the right key in which only the mode differs, which isolates the permission check.
  ASSERT_TRUE(WriteFileAtomic(open_key, *key, 0644));
  // The member names holds the text the output must contain: the path of the unusable file, or the
  // flag when the combination of flags is wrong.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string names;
  };
  // The last two cases fail in LoadApiTls before a file is opened: one flag of the pair is
  // missing, or the client CA comes without the pair.
  const std::vector<Case> cases = {
      {"no certificate file",
       {"--api-tls-cert-file=" + dir + "/none.crt", "--api-tls-key-file=" + server->key_file},
       dir + "/none.crt"},
      {"no key file",
       {"--api-tls-cert-file=" + server->cert_file, "--api-tls-key-file=" + dir + "/none.key"},
       dir + "/none.key"},
      {"a key others can read",
       {"--api-tls-cert-file=" + server->cert_file, "--api-tls-key-file=" + open_key},
       open_key},
      {"another certificate's key",
       {"--api-tls-cert-file=" + server->cert_file, "--api-tls-key-file=" + other->key_file},
       other->key_file},
      {"no client CA file",
       {"--api-tls-cert-file=" + server->cert_file, "--api-tls-key-file=" + server->key_file,
        "--api-tls-client-ca-file=" + dir + "/none-ca.crt"},
       dir + "/none-ca.crt"},
      {"a certificate without a key", {"--api-tls-cert-file=" + server->cert_file}, "--api-tls-key-file"},
      {"a client CA alone", {"--api-tls-client-ca-file=" + ca.CertFile()}, "--api-tls-client-ca-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token material is valid here because bowlMain loads it before the TLS files; otherwise
    // each case would stop at the token error and never reach its own.
    std::vector<std::string> args = {"--store-endpoints=http://127.0.0.1:1", "--api-port=0",
                                     "--monitor-port=0", "--api-token-keys-file=" + keys};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.names), std::string::npos) << r.output;
    // PEM key files carry these words in their header, so finding them would mean key content had
    // been printed.
    EXPECT_EQ(r.output.find("PRIVATE KEY"), std::string::npos) << r.output;
  }
}

// Configured from the environment, the daemon serves both route sets over TLS on the address it
// is given, requires client certificates, and refuses plain HTTP.
TEST_F(Binary, ServesTlsOnTheGivenAddress) {
  auto setup = MakeTlsSetup();
  const std::string& keys = setup->keys;
  const testing::TestCA& ca = setup->ca;
  auto server = ca.Issue("server", {.usage = testing::CertUsage::kServer});
  auto client = ca.Issue("client", {.usage = testing::CertUsage::kClient});
  ASSERT_TRUE(server && client);
  // Real port numbers are picked beforehand because curl has to be told where to connect.
  auto ports = testing::FreeLoopbackPorts(2);
  ASSERT_TRUE(ports);
  const int api = (*ports)[0], monitor = (*ports)[1];
  // The listen address and the TLS files come only from QMR_ variables, so the test also covers
  // those flags' way in through the environment.
  ProcessOptions opts{
      .argv = {QUILLMARD_BIN, "--store-endpoints=http://127.0.0.1:1", "--api-token-keys-file=" + keys,
               fmt::format("--api-port={}", api), fmt::format("--monitor-port={}", monitor)},
      .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "QMR_API_LISTEN_ADDRESS=127.0.0.1",
                                      "QMR_API_TLS_CERT_FILE=" + server->cert_file,
                                      "QMR_API_TLS_KEY_FILE=" + server->key_file,
                                      "QMR_API_TLS_CLIENT_CA_FILE=" + ca.CertFile()}};
  auto p = Process::Start(opts);
  ASSERT_TRUE(p) << p.error().Message();
  // Returns just the HTTP status: the body is discarded and curl prints "000" when no HTTP
  // response arrived. If curl itself cannot be run the result is empty, so it is not mistaken for
  // a refused connection. The --connect-to option used below changes only where the TCP connection
  // goes, so the URL and the certificates stay those of a request that succeeds.
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s",           "-o",         "/dev/null",
                                     "-w",   "%{http_code}", "--max-time", "5"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess(Context::Background(), ProcessOptions{.argv = argv, .search_path = true});
    return r ? r->output : std::string();
  };
  // The CA is the test's own, so curl must be told to accept it as well as be given the client's
  // pair.
  const std::vector<std::string> with_cert = {"--cacert",        ca.CertFile(), "--cert",
                                              client->cert_file, "--key",        client->key_file};
  auto https = [&](int port, const std::string& path, const std::string& host = "127.0.0.1") {
    auto args = with_cert;
    args.push_back(fmt::format("https://{}:{}{}", host, port, path));
    return curl(args);
  };
  std::string status;
  // Until the servers listen, curl yields "000". The pauses add up to at most 200 times 50 ms, 10
  // s, on top of the time curl itself takes.
  for (int i = 0; i < 200 && status != "200"; ++i) {
    status = https(monitor, "/healthz");
    if (status != "200") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, "200") << (*p)->Output();
  EXPECT_EQ(https(api, "/quillmard/v1/status"), "200");
  EXPECT_EQ(https(api, "/quillmard/v1/master"), "500");  // no keeper on this node
  EXPECT_EQ(curl({"--cacert", ca.CertFile(), fmt::format("https://127.0.0.1:{}/quillmard/v1/status", api)}),
            "000")
      << "served without a client certificate";
  // A plain request gets an HTTP error as its answer, not a dropped connection, hence 400 and not
  // "000".
  EXPECT_EQ(curl({fmt::format("http://127.0.0.1:{}/quillmard/v1/status", api)}), "400");
  // Only the given address: another loopback address of the machine is not served.
  EXPECT_EQ(curl({"--connect-to", fmt::format("127.0.0.1:{}:127.0.0.2:{}", api, api), "--cacert",
                  ca.CertFile(), "--cert", client->cert_file, "--key", client->key_file,
                  fmt::format("https://127.0.0.1:{}/quillmard/v1/status", api)}),
            "000");
  (*p)->Signal(SIGTERM);
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(20));
  auto st = (*p)->Wait(ctx);
  ASSERT_TRUE(st);
  // bowlMain waits for the HTTP task before it returns, so status 0 also shows that the servers
  // end when the root context is cancelled.
  EXPECT_EQ(*st, 0) << (*p)->Output();
  // No --log-level is given here, so the default level has to let Info lines through.
  EXPECT_NE((*p)->Output().find("the HTTP servers speak HTTPS only"), std::string::npos) << (*p)->Output();
}

}  // namespace
}  // namespace quillmar::daemon

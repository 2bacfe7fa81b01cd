// What the manager runs and how it reads the results, with stand-in programs: the exact
// command lines, password files, exit statuses, programs that hang or die, and the probes that
// read the data directory. The same paths against a real server are in manager_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "core/files.h"
#include "ha/postgresql/manager.h"
#include "ha/postgresql/program.h"
#include "pg/client.h"
#include "support/fake_bin.h"
#include "support/recording_logger.h"
#include "support/silent_listener.h"

namespace quillmar::ha::postgresql {
namespace {

namespace fs = std::filesystem;
using testing::FakeBin;
using testing::RecordingLogger;
using Clock = std::chrono::steady_clock;

constexpr const char* kVersionAnswer = "[ \"$1\" = -V ] && { echo 'postgres (PostgreSQL) 15.5'; exit 0; }\n";

bool ProcessAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

class ProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = MakeTempDir("manager-programs-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    tmp_ = dir_ + "/tmp";
    fs::create_directories(tmp_);
    // Password files go to the keeper's directory, never to the system's temporary one: a
    // private one shows that nothing lands there.
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    bin_ = std::make_unique<FakeBin>(dir_ + "/bin");
    bin_->Program("postgres", std::string(kVersionAnswer) + "exit 1");
    log_ = std::make_shared<RecordingLogger>();
  }
  void TearDown() override {
    manager_.reset();
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
    (void)RemoveAll(dir_);
  }

  Manager& M(ManagerConfig config = {}) {
    config.PgBinPath = bin_->Dir();
    config.DataDir = dir_ + "/keeper";
    if (config.SUUsername.empty()) config.SUUsername = "admin";
    manager_ = std::make_unique<Manager>(std::move(config), log_, pg::NewConnector(log_));
    return *manager_;
  }
  std::string Data() const { return dir_ + "/keeper/postgres"; }
  bool TmpEmpty() const { return fs::is_empty(tmp_); }
  // The password files in the keeper's directory.
  std::vector<std::string> SecretFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ + "/keeper", ec)) {
      const std::string name = e.path().filename();
      if (name.starts_with("pgpass") || name.starts_with("pwfile")) out.push_back(name);
    }
    return out;
  }
  std::string Pg(const std::string& name) const { return bin_->Dir() + "/" + name; }

  Context ctx_ = Context::Background();
  std::string dir_, tmp_, old_tmpdir_;
  std::unique_ptr<FakeBin> bin_;
  std::shared_ptr<RecordingLogger> log_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(ProgramsTest, InitCommandLineAndPasswordFile) {
  // initdb records its password file's content and mode: the file exists during the run only.
  bin_->Program("initdb", "prev=; for a; do [ \"$prev\" = --pwfile ] && cat \"$a\" > \"" + dir_ +
                              "/pw\" && stat -c %a \"$a\" > \"" + dir_ + "/pwmode\"; prev=$a; done");
  struct Case {
    std::string method, cert;
    InitConfig init;
    std::string args;  // after "initdb -D <data> -U admin"
  };
  const Case cases[] = {
      {"trust", "", {}, ""},
      {"md5", "", {}, " --pwfile"},
      {"scram-sha-256",
       "",
       {.Locale = "C", .Encoding = "UTF8", .DataChecksums = true},
       " --pwfile --locale C --encoding UTF8 --data-checksums"},
      // A client certificate authenticates the superuser: no password is set.
      {"md5", "/c.pem", {.Locale = "en_US.UTF-8"}, " --locale en_US.UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + c.cert);
    fs::remove(bin_->Dir() + "/calls");
    fs::remove(dir_ + "/pw");
    auto& m = M({.SUAuthMethod = c.method, .SUPassword = "pa:ss'w\\d", .SUSSLCert = c.cert});
    ASSERT_TRUE(m.Init(ctx_, c.init));
    auto calls = bin_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    std::string expected = "initdb -D " + Data() + " -U admin" + c.args;
    if (c.args.starts_with(" --pwfile")) {
      // The temporary file's name is random: check its place and then drop it from the line.
      const auto at = calls[0].find(" --pwfile " + dir_ + "/keeper/pwfile");
      ASSERT_NE(at, std::string::npos) << calls[0];
      const auto end = calls[0].find(' ', at + 10);
      calls[0].erase(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
      std::ifstream pw(dir_ + "/pw");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pw), {}), "pa:ss'w\\d");  // no newline
      EXPECT_EQ(ReadFile(dir_ + "/pwmode").value_or(""), "600\n");
    }
    EXPECT_EQ(calls[0], expected);
    EXPECT_TRUE(TmpEmpty());
    EXPECT_EQ(SecretFiles(), std::vector<std::string>{});
  }

  // A failed initdb leaves neither a data directory nor the password file, and says why.
  bin_->Program("initdb", "mkdir -p \"$2\"; echo out; echo 'initdb: bad locale' >&2; exit 1");
  auto& m = M({.SUAuthMethod = "md5", .SUPassword = "secret"});
  auto st = m.Init(ctx_, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            Pg("initdb") + " error: exit status 1: stdout: out\n, stderr: initdb: bad locale\n");
  EXPECT_FALSE(fs::exists(Data()));
  EXPECT_TRUE(TmpEmpty());
  EXPECT_EQ(SecretFiles(), std::vector<std::string>{});
}

TEST_F(ProgramsTest, ServerStatusAndStops) {
  auto& m = M();
  const std::string opts = " -D " + Data() + " -o -c unix_socket_directories=/tmp";
  const std::string pid_file = Data() + "/postmaster.pid";
  // A stand-in postmaster: a process running in the data directory, as the stale-file check
  // wants one; pg_ctl's stand-in stops it by removing the PID file.
  bin_->Program("pg_ctl", "[ \"$1\" = stop ] && rm -f '" + pid_file + "'\nexit 0");
  auto live_process = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(Data().c_str()) != 0) ::_exit(1);
      ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(1);
    }
    // Ready once it runs in the data directory.
    const auto dir = fs::canonical(Data()).string();
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (fs::read_symlink(fmt::format("/proc/{}/cwd", pid), ec).string() == dir) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
  };
  auto write_pid_file = [&](const std::string& text) { std::ofstream(pid_file) << text; };

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<bool> started;
    std::string error;
  };
  pid_t server = 0;
  pid_t ended = 0;
  const std::vector<Case> cases = {
      {"no data directory", [] {}, std::nullopt, "unknown postgres state"},
      {"no PG_VERSION", [&] { fs::create_directories(Data()); }, std::nullopt, "unknown postgres state"},
      {"no PID file", [&] { std::ofstream(Data() + "/PG_VERSION") << "15\n"; }, false, ""},
      {"a live server", [&] { write_pid_file(fmt::format("{}\n{}\n", server, Data())); }, true, ""},
      {"a single-user server", [&] { write_pid_file(fmt::format("-{}\n", server)); }, true, ""},
      {"a process that has ended", [&] { write_pid_file(fmt::format("{}\n", ended)); }, false, ""},
      {"this process", [&] { write_pid_file(fmt::format("{}\n", ::getpid())); }, false, ""},
      {"an empty PID file", [&] { write_pid_file(""); }, std::nullopt,
       "cannot get instance state: the PID file \"" + pid_file + "\" is empty"},
      {"garbage", [&] { write_pid_file("postmaster\n"); }, std::nullopt,
       "cannot get instance state: invalid data in PID file \"" + pid_file + "\""},
      {"a PID file that cannot be read",
       [&] {
         fs::remove(pid_file);
         fs::create_directory(pid_file);
       },
       std::nullopt, "cannot get instance state: read " + pid_file + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    if (server == 0 && fs::exists(Data())) {
      server = live_process();
      ended = live_process();
      ::kill(ended, SIGKILL);
      ::waitpid(ended, nullptr, 0);
    }
    auto r = m.IsStarted(ctx_);
    if (c.started) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, *c.started);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }

  // Stopping: not running or no usable directory runs no stop; running stops and checks.
  fs::remove(bin_->Dir() + "/calls");
  fs::remove(pid_file);
  ASSERT_TRUE(m.StopIfStarted(ctx_, true));
  write_pid_file(fmt::format("{}\n", server));
  fs::rename(Data() + "/PG_VERSION", Data() + "/PG_VERSION.away");
  ASSERT_TRUE(m.StopIfStarted(ctx_, true));
  fs::rename(Data() + "/PG_VERSION.away", Data() + "/PG_VERSION");
  write_pid_file(fmt::format("{}\n", server));
  ASSERT_TRUE(m.StopIfStarted(ctx_, true));
  write_pid_file(fmt::format("{}\n", server));
  ASSERT_TRUE(m.Stop(ctx_, false));
  EXPECT_EQ(bin_->Calls(), (std::vector<std::string>{
                               "pg_ctl stop -w" + opts + " -m fast",
                               "pg_ctl stop -w" + opts,
                           }));
  // A server that does not go away.
  write_pid_file(fmt::format("{}\n", server));
  bin_->Program("pg_ctl", "exit 0");
  auto st = m.StopIfStarted(ctx_, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to stop");
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  fs::remove(pid_file);

  // Reload and promote: the command lines, and reload marks the configuration as applied.
  fs::remove(bin_->Dir() + "/calls");
  fs::create_directories(Data());
  m.SetParameters({{"work_mem", "8MB"}});
  ASSERT_TRUE(m.Reload(ctx_));
  EXPECT_EQ(m.CurParameters(), (common::Parameters{{"work_mem", "8MB"}}));
  ASSERT_TRUE(m.Promote(ctx_));
  auto calls = bin_->Calls();
  std::erase_if(calls, [](const std::string& c) { return c.starts_with("postgres"); });
  EXPECT_EQ(calls, (std::vector<std::string>{"pg_ctl reload" + opts, "pg_ctl promote -w -D " + Data()}));
  // A failed reload leaves the applied configuration as it was.
  bin_->Program("pg_ctl", "echo 'server not running' >&2; exit 1");
  m.SetParameters({{"work_mem", "16MB"}});
  st = m.Reload(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            Pg("pg_ctl") + " error: exit status 1: stdout: , stderr: server not running\n");
  EXPECT_EQ(m.CurParameters(), (common::Parameters{{"work_mem", "8MB"}}));
}

TEST_F(ProgramsTest, HungProgramsEndWithinTheirBound) {
  bin_->Program("pg_ctl", "exec sleep 600");
  auto& m = M({.CommandTimeout = Duration::Milliseconds(300)});
  const auto start = Clock::now();
  auto st = m.Stop(ctx_, true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("context deadline exceeded"), std::string::npos)
      << st.error().Message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));

  // The caller's context bounds the waits too, also those without a timeout of their own.
  fs::create_directories(Data());
  ASSERT_TRUE(WriteFileAtomic(Data() + "/" + kPromoteTriggerFile, ""));
  auto [ctx, cancel] = WithTimeout(ctx_, Duration::Milliseconds(300));
  st = m.WaitPromote(ctx, Duration());
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded)) << st.error().Message();
  st = m.WaitPromote(ctx_, Duration::Milliseconds(100));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "timeout waiting for db promotion");
  fs::remove(Data() + "/" + kPromoteTriggerFile);
  EXPECT_TRUE(m.WaitPromote(ctx_, Duration::Milliseconds(100)));
}

TEST_F(ProgramsTest, ServerStart) {
  const std::string pid_record = dir_ + "/server.pid";
  fs::create_directories(Data());
  auto& m = M({.StartTimeout = Duration::Milliseconds(1500)});
  m.SetParameters({{"work_mem", "8MB"}});

  // A server that dies says so with its output.
  bin_->Program("postgres", std::string(kVersionAnswer) + "echo 'FATAL:  bad setting' >&2; exit 1");
  auto st = m.Start(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "postgres exited unexpectedly: exit status 1: stdout: , stderr: FATAL:  bad setting\n");
  EXPECT_TRUE(m.CurParameters().empty());

  // A server that never writes its pid file: the start gives up and leaves it running.
  bin_->Program("postgres", std::string(kVersionAnswer) + "echo $$ > '" + pid_record + "'; exec sleep 600");
  st = m.Start(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "instance still starting");
  std::ifstream in(pid_record);
  pid_t stuck = 0;
  in >> stuck;
  EXPECT_TRUE(ProcessAlive(stuck));

  // An old pid file naming another process is not taken for the new server's: the start waits
  // until the server has written its own.
  ASSERT_TRUE(WriteFileAtomic(Data() + "/postmaster.pid", "1\n/old\n"));
  bin_->Program("postgres", std::string(kVersionAnswer) + "echo $$ > '" + pid_record +
                                "'; sleep 0.5; printf '%s\\n/data\\n' $$ > '" + Data() +
                                "/postmaster.pid'; exec sleep 600");
  ASSERT_TRUE(m.StartTmpMerged(ctx_));
  EXPECT_EQ(m.CurParameters(), (common::Parameters{{"work_mem", "8MB"}}));
  auto calls = bin_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "postgres -D " + Data() + " -c unix_socket_directories=/tmp -c config_file=" +
                              Data() + "/" + kTempPostgresqlConf);
  pid_t started = 0;
  std::ifstream(pid_record) >> started;
  EXPECT_TRUE(ProcessAlive(started));

  // The manager goes: no server it started outlives it.
  manager_.reset();
  EXPECT_FALSE(ProcessAlive(stuck));
  EXPECT_FALSE(ProcessAlive(started));
}

TEST_F(ProgramsTest, DataDirectoryProbes) {
  auto& m = M();
  // Not initialised until every entry exists.
  EXPECT_EQ(m.IsInitialized(), false);
  const std::vector<std::string> entries = {"base",         "global",      "pg_dynshmem", "pg_logical",
                                            "pg_multixact", "pg_notify",   "pg_replslot", "pg_serial",
                                            "pg_snapshots", "pg_stat",     "pg_stat_tmp", "pg_subtrans",
                                            "pg_tblspc",    "pg_twophase", "pg_xact",     "pg_wal"};
  fs::create_directories(Data());
  for (const auto& e : entries) fs::create_directories(Data() + "/" + e);
  ASSERT_TRUE(WriteFileAtomic(Data() + "/PG_VERSION", "15\n"));
  EXPECT_EQ(m.IsInitialized(), false);  // no global/pg_control
  // The system identifier is the control file's first 8 bytes, little-endian.
  ASSERT_TRUE(WriteFileAtomic(Data() + "/global/pg_control", std::string("\x01\x02\0\0\0\0\0\x80rest", 12)));
  EXPECT_EQ(m.IsInitialized(), true);
  EXPECT_EQ(m.GetSystemdID(), "9223372036854776321");
  EXPECT_EQ(m.PGDataVersion(), (Version{15, 0}));
  fs::remove(Data() + "/pg_wal");
  EXPECT_EQ(m.IsInitialized(), false);
  // A 9.x directory has pg_xlog and pg_clog instead.
  ASSERT_TRUE(WriteFileAtomic(Data() + "/PG_VERSION", "9.6\n"));
  fs::create_directories(Data() + "/pg_clog");
  fs::create_directories(Data() + "/pg_xlog");
  EXPECT_EQ(m.IsInitialized(), true);
  ASSERT_TRUE(WriteFileAtomic(Data() + "/PG_VERSION", "x15\n"));
  EXPECT_FALSE(m.IsInitialized());

  // The role follows the server program's version: standby.signal from 12 on, recovery.conf before.
  EXPECT_EQ(m.GetRole(ctx_), common::Role("master"));
  ASSERT_TRUE(WriteFileAtomic(Data() + "/recovery.conf", ""));
  EXPECT_EQ(m.GetRole(ctx_), common::Role("master"));
  ASSERT_TRUE(WriteFileAtomic(Data() + "/standby.signal", ""));
  EXPECT_EQ(m.GetRole(ctx_), common::Role("standby"));

  // Removing an uninitialised directory (no pg_wal) asks no server.
  ASSERT_TRUE(WriteFileAtomic(Data() + "/PG_VERSION", "15\n"));
  fs::remove(bin_->Dir() + "/calls");
  ASSERT_TRUE(m.RemoveAll(ctx_));
  EXPECT_FALSE(fs::exists(Data()));
  EXPECT_TRUE(bin_->Calls().empty());
}

TEST_F(ProgramsTest, OldestWalFile) {
  auto& m = M();
  fs::create_directories(Data() + "/pg_wal/archive_status");
  ASSERT_TRUE(WriteFileAtomic(Data() + "/PG_VERSION", "15\n"));
  EXPECT_EQ(m.OlderWalFile(), "");
  auto segment = [&](const std::string& name, uintmax_t size) {
    std::ofstream(Data() + "/pg_wal/" + name);
    fs::resize_file(Data() + "/pg_wal/" + name, size);
  };
  // Partial segments, history files and lower-case names are not segments.
  segment("000000010000000000000001.partial", 16777216);
  segment("00000002.history", 100);
  segment("00000001000000000000000a", 16777216);
  EXPECT_EQ(m.OlderWalFile(), "");
  segment("000000010000000000000003", 16777216);
  segment("000000020000000000000004", 16777216);
  EXPECT_EQ(m.OlderWalFile(), "000000010000000000000003");
  segment("000000010000000000000002", 1024);
  auto r = m.OlderWalFile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "wal file has unsupported size: 1024");
}

TEST_F(ProgramsTest, CopyProgramsGetThePasswordOnlyThroughAFile) {
  // Each program records its password file's content, and where it is with its mode.
  const std::string record = "cat \"$PGPASSFILE\" > '" + dir_ +
                             "/pgpass'; stat -c '%a %n' \"$PGPASSFILE\" > '" + dir_ + "/pgpass.where'";
  bin_->Program("pg_basebackup", record);
  bin_->Program("pg_rewind", record);
  auto& m = M({.SUUsername = "admin"});
  const ConnParams source{
      {"host", "127.0.0.1"}, {"port", "1"}, {"user", "repl"}, {"password", "p:w d"}, {"sslmode", "disable"}};
  const ConnParams before = source.Copy();

  ASSERT_TRUE(m.SyncFromFollowed(ctx_, source, ""));
  ASSERT_TRUE(m.SyncFromFollowed(ctx_, source, "quillmar_db2"));
  ASSERT_TRUE(m.SyncFromFollowedPGRewind(ctx_, source, "su pass"));
  EXPECT_TRUE(source.Equals(before));
  const std::string connstr =
      R"(host=127.0.0.1 options=-c\ synchronous_commit=off port=1 sslmode=disable user=repl)";
  EXPECT_EQ(bin_->Calls(),
            (std::vector<std::string>{
                "pg_basebackup -R -v -P -Xs -D " + Data() + " -d " + connstr,
                "pg_basebackup -R -v -P -Xs -D " + Data() + " -d " + connstr + " --slot quillmar_db2",
                "pg_rewind --debug -D " + Data() + " --source-server=" + connstr,
            }));
  std::ifstream pgpass(dir_ + "/pgpass");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pgpass), {}), "127.0.0.1:1:*:repl:su pass\n");
  // In the keeper's own directory, beside the data directory, readable by the daemon alone.
  const std::string where = ReadFile(dir_ + "/pgpass.where").value_or("");
  EXPECT_TRUE(where.starts_with("600 " + dir_ + "/keeper/pgpass")) << where;
  EXPECT_TRUE(TmpEmpty());
  EXPECT_EQ(SecretFiles(), std::vector<std::string>{});

  // A colon in a password is escaped the way libpq reads the file back; no password leaves
  // the field empty.
  EXPECT_EQ(PgPassLine("h", "1", "u", "a:b\\c"), "h:1:*:u:a\\:b\\\\c\n");
  EXPECT_EQ(PgPassLine("h", "1", "u", ""), "h:1:*:u:\n");

  // Failures: pg_basebackup's exit status alone, pg_rewind with its output.
  bin_->Program("pg_basebackup", "echo 'could not connect' >&2; exit 1");
  bin_->Program("pg_rewind", "echo 'source is in recovery' >&2; exit 1");
  auto st = m.SyncFromFollowed(ctx_, source, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 1");
  st = m.SyncFromFollowedPGRewind(ctx_, source, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            Pg("pg_rewind") + " error: exit status 1: stdout: , stderr: source is in recovery\n");
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(ProgramsTest, RestoreCommand) {
  auto& m = M();
  // %d is the data directory and %% a percent sign; the rest is the operator's shell text.
  ASSERT_TRUE(m.Restore(ctx_, "echo '100%% restored' > %d/PG_VERSION && test -d %d"));
  std::ifstream in(Data() + "/PG_VERSION");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "100% restored\n");
  EXPECT_EQ(fs::status(Data()).permissions() & fs::perms::all, fs::perms::owner_all);

  // A failing command removes what it left.
  (void)RemoveAll(Data());
  auto st = m.Restore(ctx_, "touch %d/half; echo 'no backup' >&2; exit 3");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "error running DataRestoreCommand 'touch " + Data() +
                "/half; echo 'no backup' >&2; exit 3': exit status 3: stdout: , stderr: no backup\n");
  EXPECT_FALSE(fs::exists(Data()));

  // The data directory's path (which holds the cluster's and the group's names) is one shell
  // word: a blank, a quote and a command substitution in it are part of the path.
  const std::string odd = dir_ + "/it's a $(echo x) `echo y` dir";
  Manager odd_manager(ManagerConfig{.PgBinPath = bin_->Dir(), .DataDir = odd, .SUUsername = "admin"}, log_,
                      pg::NewConnector(log_));
  st = odd_manager.Restore(ctx_, "printf '%%s\\n' %d > %d/where");
  ASSERT_TRUE(st) << st.error().Message();
  std::ifstream where(odd + "/postgres/where");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(where), {}), odd + "/postgres\n");
  // A plain path is written as it is, so a command that quotes %d itself keeps working.
  EXPECT_EQ(ShellQuote("/var/lib/quillmar/data/cluster0-rg_1/postgres"),
            "/var/lib/quillmar/data/cluster0-rg_1/postgres");
  EXPECT_EQ(ShellQuote("a'b c"), "'a'\\''b c'");
  EXPECT_EQ(ShellQuote(""), "''");
}

// The keeper follows its group's cluster spec (requestTimeout): a changed value bounds the
// next query, whatever the manager was made with. The server here accepts connections and
// never answers.
TEST_F(ProgramsTest, RequestTimeoutFollowsTheSetter) {
  auto hang = testing::SilentListener::Start();
  ASSERT_TRUE(hang) << hang.error().Message();
  auto& m = M({.LocalConnParams = {{"host", "127.0.0.1"},
                                   {"port", std::to_string((*hang)->Port())},
                                   {"user", "admin"},
                                   {"dbname", "postgres"},
                                   {"sslmode", "disable"}},
               .RequestTimeout = Duration::Hours(1)});
  m.SetRequestTimeout(Duration::Milliseconds(200));
  EXPECT_EQ(m.RequestTimeout(), Duration::Milliseconds(200));
  // The caller's own bound only keeps a failing test from hanging: the query must end by the
  // new request timeout, while the caller's context is still running.
  auto [ctx, cancel] = WithTimeout(ctx_, Duration::Minutes(2));
  auto st = m.Ping(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded)) << st.error().Message();
  EXPECT_FALSE(ctx.Done());
  cancel();
}

// A crash leaves its password files behind: the next manager of the keeper removes them, and
// only them.
TEST_F(ProgramsTest, PasswordFilesLeftByACrashAreRemovedAtStart) {
  const std::string keeper = dir_ + "/keeper";
  fs::create_directories(keeper + "/pgpassDirect");
  for (const char* name : {"pgpassAb3xYz", "pwfileQ1w2E3", "pgpass", "pgpass.conf", "pgpassword1",
                           "pwfile-12345", "keeperstate"}) {
    std::ofstream(keeper + "/" + name) << "secret";
  }
  M();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(keeper)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keeperstate", "pgpass", "pgpass.conf", "pgpassDirect",
                                            "pgpassword1", "pwfile-12345"}));
  EXPECT_EQ(log_->Entries().size(), 2u);
}

// A crash leaves postmaster.pid behind; a file that names a process which cannot be the server
// goes before pg_ctl trusts it, and one that may still be right stays.
TEST(StalePostmasterPid, RemovedOnlyWhenItsProcessCannotBeTheServer) {
  auto dir = MakeTempDir("qm-pidfile-");
  ASSERT_TRUE(dir);
  const std::string data = *dir + "/data";
  ASSERT_TRUE(fs::create_directory(data));
  // A process whose working directory is the data directory, as a server's is.
  auto in_data = Process::Start(ProcessOptions{
      .argv = {"sh", "-c", fmt::format("cd '{}' && exec sleep 60", data)}, .search_path = true});
  ASSERT_TRUE(in_data);
  // An ended child not yet reaped: kill(pid, 0) still finds it.
  auto ended = Process::Start(ProcessOptions{.argv = {"true"}, .search_path = true});
  ASSERT_TRUE(ended);
  ASSERT_TRUE((*ended)->WaitFor(Duration::Seconds(10)));
  // Wait until the shell has changed directory and become sleep.
  for (int i = 0; i < 100 && fs::read_symlink(fmt::format("/proc/{}/cwd", (*in_data)->Pid())) != data; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  struct Case {
    std::string name;
    std::string first_line;
    bool removed;
  } cases[] = {
      {"a live process elsewhere (this test)", std::to_string(::getpid()), true},
      {"a zombie", std::to_string((*ended)->Pid()), true},
      {"a process in the data directory", std::to_string((*in_data)->Pid()), false},
      {"a pid nobody has", "4194303", false},
      {"not a pid", "-123", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = data + "/postmaster.pid";
    ASSERT_TRUE(WriteFileAtomic(file, c.first_line + "\n" + data + "\n1700000000\n", 0600));
    auto log = std::make_shared<RecordingLogger>();
    EXPECT_EQ(RemoveStalePostmasterPid(data, *log), c.removed);
    EXPECT_EQ(fs::exists(file), !c.removed);
    EXPECT_EQ(log->Messages(logger::Level::kWarn).size(), c.removed ? 1u : 0u);
  }
  (void)RemoveAll(*dir);
}

}  // namespace
}  // namespace quillmar::ha::postgresql

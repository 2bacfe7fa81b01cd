// The node's fence with real processes: a stand-in daemon (fence_probe) starts the fence and
// fenced children, is killed with SIGKILL, and its children must not outlive it; the same with
// a real PostgreSQL server started through the instance manager, which must stop taking
// writes and connections. Runs as the unprivileged user (the server refuses root).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "ha/postgresql/manager.h"
#include "pg/client.h"
#include "support/eventually.h"
#include "support/node_harness.h"
#include "support/ports.h"
#include "support/process_watch.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::EndsWithin;
using testing::Eventually;
using Clock = std::chrono::steady_clock;

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

// One process as /proc shows it; nullopt when it does not exist. A zombie has ended.
struct ProcStat {
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
};
std::optional<ProcStat> Stat(pid_t pid) {
  auto text = ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  const size_t paren = text->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  ProcStat s;
  if (std::sscanf(text->c_str() + paren + 1, " %c %d %d", &s.state, &s.ppid, &s.pgrp) != 3)
    return std::nullopt;
  return s;
}
bool Running(pid_t pid) {
  auto s = Stat(pid);
  return s && s->state != 'Z' && s->state != 'X';
}
// The processes that have not ended and match the filter.
template <typename F>
std::vector<pid_t> Processes(F match) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    auto s = Stat(pid);
    if (s && s->state != 'Z' && s->state != 'X' && match(*s)) out.push_back(pid);
  }
  return out;
}
std::vector<pid_t> Members(pid_t pgid) {
  return Processes([pgid](const ProcStat& s) { return s.pgrp == pgid; });
}
std::vector<pid_t> Children(pid_t parent) {
  return Processes([parent](const ProcStat& s) { return s.ppid == parent; });
}

// The stand-in daemon: its standard output read line by line, its standard error (which the
// watcher shares) in a file, so that what the watcher wrote after the probe's death is there.
class Probe {
 public:
  Probe(const std::string& dir, const std::vector<std::string>& args) : err_file_(dir + "/probe.err") {
    std::string cmd = "exec \"$0\"";
    for (size_t i = 0; i < args.size(); ++i) cmd += fmt::format(" \"${}\"", i + 1);
    cmd += " 2>'" + err_file_ + "'";
    ProcessOptions opts;
    opts.argv = {"/bin/sh", "-c", cmd, FENCE_PROBE};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.stdout_sink = [this](std::string_view d) {
      std::lock_guard lock(mu_);
      out_.append(d);
    };
    auto p = Process::Start(std::move(opts));
    EXPECT_TRUE(p) << p.error().Message();
    if (p) proc_ = std::move(*p);
  }
  ~Probe() {
    // Whatever a failed test left: the fenced groups and the unfenced child too.
    for (const auto& [what, pid] : Values()) {
      if (what == "kill" || what == "quit" || what == "again") ::kill(-pid, SIGKILL);
      if (what == "loose" || what == "server" || what == "watcher" || what == "rewatcher")
        ::kill(pid, SIGKILL);
    }
  }
  Process* Proc() { return proc_.get(); }
  bool WaitReady(std::chrono::seconds limit) {
    return proc_ &&
           Eventually([&] { return Values().contains("ready") || proc_->WaitFor(Duration()).has_value(); },
                      limit) &&
           Values().contains("ready");
  }
  // The probe's own lines ("<name> <pid>", "ready"); the programs it runs write to the same
  // stream, and their lines are skipped.
  std::map<std::string, pid_t> Values() {
    std::lock_guard lock(mu_);
    std::map<std::string, pid_t> v;
    std::istringstream in(out_);
    for (std::string line; std::getline(in, line);) {
      if (line == "ready") v[line] = 0;
      const size_t blank = line.find(' ');
      if (blank == std::string::npos || blank == 0 || blank + 1 == line.size() ||
          line.find_first_not_of("0123456789", blank + 1) != std::string::npos ||
          line.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != blank) {
        continue;
      }
      v[line.substr(0, blank)] = std::stoi(line.substr(blank + 1));
    }
    return v;
  }
  std::string Errors() const { return ReadFile(err_file_).value_or(""); }

 private:
  std::string err_file_;
  std::mutex mu_;
  std::string out_;
  std::unique_ptr<Process> proc_;
};

class FenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = MakeTempDir("fence-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  void TearDown() override { (void)RemoveAll(dir_); }
  std::string dir_;
};

TEST_F(FenceTest, ChildrenOfAKilledDaemonDoNotOutliveIt) {
  Probe probe(dir_, {"children"});
  ASSERT_TRUE(probe.WaitReady(std::chrono::seconds(60))) << probe.Errors();
  auto v = probe.Values();
  const pid_t daemon = probe.Proc()->Pid(), watcher = v["watcher"], kill_group = v["kill"],
              quit_group = v["quit"], loose = v["loose"];
  ASSERT_GT(watcher, 1);
  // The copy stand-in with its grandchild, and the server stand-in's child in a session of its own.
  ASSERT_TRUE(Eventually([&] { return Members(kill_group).size() == 3; }, std::chrono::seconds(30)));
  ASSERT_TRUE(Eventually([&] { return Children(quit_group).size() == 1; }, std::chrono::seconds(30)));
  const pid_t backend = Children(quit_group)[0];
  ASSERT_TRUE(Eventually(
      [&] {
        auto s = Stat(backend);
        return s && s->pgrp == backend;
      },
      std::chrono::seconds(30)));

  // The watcher is outside the daemon's group, and the termination signals meant for the
  // daemon leave it in place.
  EXPECT_EQ(::getpgid(watcher), watcher);
  EXPECT_NE(::getpgid(watcher), ::getpgid(daemon));
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::kill(watcher, sig);

  // kill -9 of the daemon's whole group, as a harness or an operator would.
  ASSERT_EQ(::kill(-daemon, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return Members(kill_group).empty(); }, std::chrono::seconds(30)));
  // The server stand-in ignores SIGQUIT: killed after the grace, and its child with it.
  EXPECT_TRUE(
      Eventually([&] { return Members(quit_group).empty() && !Running(backend); }, std::chrono::seconds(30)));
  // The watcher ends once it has fenced; the unfenced child is not its business.
  EXPECT_TRUE(EndsWithin(watcher, Duration::Seconds(30)));
  EXPECT_TRUE(Running(loose));
  const std::string said = probe.Errors();
  EXPECT_NE(said.find(fmt::format("killed process group {}", kill_group)), std::string::npos) << said;
  EXPECT_NE(said.find(fmt::format("immediate shutdown (SIGQUIT) of process group {}", quit_group)),
            std::string::npos)
      << said;
  EXPECT_NE(said.find(fmt::format("process group {} still ran after", quit_group)), std::string::npos)
      << said;
}

TEST_F(FenceTest, AKilledWatcherIsReplacedAndToldEveryGroup) {
  Probe probe(dir_, {"restart"});
  ASSERT_TRUE(probe.WaitReady(std::chrono::seconds(60))) << probe.Errors();
  auto v = probe.Values();
  ASSERT_GT(v["rewatcher"], 1);
  EXPECT_NE(v["rewatcher"], v["watcher"]);
  ASSERT_EQ(Members(v["kill"]).size(), 1u);
  ASSERT_EQ(Members(v["again"]).size(), 1u);
  ASSERT_EQ(::kill(-probe.Proc()->Pid(), SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return Members(v["kill"]).empty() && Members(v["again"]).empty(); },
                         std::chrono::seconds(30)));
  EXPECT_TRUE(EndsWithin(v["rewatcher"], Duration::Seconds(30)));
}

TEST_F(FenceTest, AnOrderlyExitLeavesNothingToFence) {
  Probe probe(dir_, {"orderly"});
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(60));
  auto status = probe.Proc()->Wait(ctx);
  cancel();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << probe.Errors();
  const pid_t watcher = probe.Values()["watcher"];
  ASSERT_GT(watcher, 1);
  EXPECT_TRUE(EndsWithin(watcher, Duration::Seconds(30)));
  EXPECT_EQ(probe.Errors(), "");
}

// The manager's programs that write into the data directory are fenced: each stand-in (or the
// restore shell itself) writes its pid and waits with a grandchild in its group.
TEST_F(FenceTest, CopyProgramsOfAKilledDaemonDoNotOutliveIt) {
  const std::string bin = dir_ + "/bin";
  fs::create_directories(bin);
  const std::string started = dir_ + "/started";
  for (const char* name : {"pg_basebackup", "pg_rewind", "initdb"}) {
    std::ofstream(bin + "/" + name) << "#!/bin/sh\necho $$ > '" << started << "'\nsleep 600 & wait\n";
    fs::permissions(bin + "/" + name, fs::perms::owner_all);
  }
  for (const std::string op : {"basebackup", "rewind", "initdb", "restore"}) {
    SCOPED_TRACE(op);
    fs::remove(started);
    Probe probe(dir_, {"copy", dir_ + "/keeper", bin, op, started});
    ASSERT_TRUE(Eventually([&] { return fs::exists(started) && fs::file_size(started) > 0; },
                           std::chrono::seconds(60)))
        << probe.Errors();
    const pid_t program = std::stoi(*ReadFile(started));
    ASSERT_TRUE(Eventually([&] { return Members(program).size() == 2; }, std::chrono::seconds(30)));
    const pid_t watcher = probe.Values()["watcher"];
    ASSERT_EQ(::kill(-probe.Proc()->Pid(), SIGKILL), 0);
    EXPECT_TRUE(Eventually([&] { return Members(program).empty(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(EndsWithin(watcher, Duration::Seconds(30)));
    if (!Members(program).empty()) ::kill(-program, SIGKILL);
  }
}

// A server started through the manager by a daemon that is then killed: an immediate
// shutdown, so that a master no longer acknowledges its clients' writes. Prints how long the
// server took to refuse them (bench/fence/run repeats it for the figures).
TEST_F(FenceTest, ServerOfAKilledDaemonStopsTakingWrites) {
  auto port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port);
  Probe probe(dir_, {"server", dir_ + "/keeper", std::to_string(*port)});
  ASSERT_TRUE(probe.WaitReady(std::chrono::seconds(180))) << probe.Errors();
  const pid_t server = probe.Values()["server"];
  ASSERT_GT(server, 1);

  auto log = logger::Global();
  auto connector = pg::NewConnector(log);
  const auto bg = Context::Background();
  const std::string connstr = fmt::format(
      "host=127.0.0.1 port={} user=admin dbname=postgres sslmode=disable connect_timeout=5", *port);
  // A direct client of the master, connected before the daemon dies.
  auto client = connector->Connect(bg, connstr);
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_TRUE((*client)->Exec(bg, "CREATE TABLE t (i int)"));
  ASSERT_TRUE((*client)->Exec(bg, "INSERT INTO t VALUES (1)"));

  const auto killed = Clock::now();
  ASSERT_EQ(::kill(-probe.Proc()->Pid(), SIGKILL), 0);
  std::optional<Clock::duration> writes_refused, connections_refused;
  const auto deadline = killed + std::chrono::seconds(30);
  while ((!writes_refused || !connections_refused) && Clock::now() < deadline) {
    if (!writes_refused) {
      auto [ctx, cancel] = WithTimeout(bg, Duration::Seconds(5));
      if (!(*client)->Exec(ctx, "INSERT INTO t VALUES (2)")) writes_refused = Clock::now() - killed;
      cancel();
    }
    if (!connections_refused) {
      auto c = connector->Connect(bg, connstr);
      if (!c) {
        connections_refused = Clock::now() - killed;
      } else {
        (void)(*c)->Close(bg);
      }
    }
  }
  ASSERT_TRUE(writes_refused);
  ASSERT_TRUE(connections_refused);
  EXPECT_TRUE(EndsWithin(server, Duration::Seconds(30)));
  (void)(*client)->Close(bg);
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("[  FIGURE  ] after the daemon's SIGKILL: writes refused in %.1f ms, connections in %.1f ms\n",
              ms(*writes_refused), ms(*connections_refused));

  // A keeper that starts again a moment later finds no server of the earlier life running.
  ha::postgresql::ManagerConfig config{.PgBinPath = kBin, .DataDir = dir_ + "/keeper"};
  ha::postgresql::Manager again(std::move(config), log, connector);
  EXPECT_EQ(again.IsStarted(bg), false);
}

// The daemon itself starts its fence before any keeper, and the fence goes with it.
TEST_F(FenceTest, TheDaemonRunsItsFence) {
  const std::string keys = dir_ + "/keys";
  ASSERT_TRUE(WriteFileAtomic(keys, std::string(86, 'A') + "==\n", 0600));
  ProcessOptions opts{.argv = {testing::QuillmardBinary(), "--api-port=0", "--monitor-port=0",
                               "--store-endpoints=http://127.0.0.1:1", "--api-token-keys-file=" + keys},
                      .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}};
  auto daemon = Process::Start(opts);
  ASSERT_TRUE(daemon);
  const pid_t pid = (*daemon)->Pid();
  auto watchers = [pid] {
    std::vector<pid_t> out;
    for (pid_t child : Children(pid)) {
      if (ReadFile(fmt::format("/proc/{}/comm", child)).value_or("") == "quillmard-fence\n")
        out.push_back(child);
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return watchers().size() == 1; }, std::chrono::seconds(60)))
      << (*daemon)->Output();
  const pid_t watcher = watchers()[0];
  EXPECT_EQ(::getpgid(watcher), watcher);
  (*daemon)->SignalGroup(SIGKILL);
  EXPECT_TRUE(EndsWithin(watcher, Duration::Seconds(30)));

  // The watcher's mode is not for an operator's command line.
  auto r = RunProcess(Context::Background(),
                      ProcessOptions{.argv = {testing::QuillmardBinary(), "--quillmar-fence-watcher", "1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 2);
  EXPECT_NE(r->output.find("is started by the daemon itself"), std::string::npos) << r->output;
}

}  // namespace
}  // namespace quillmar

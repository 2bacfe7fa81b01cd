// A stand-in for the daemon in the fence's tests: it starts the node's fence as the daemon
// does, starts children through the project's runner (or a PostgreSQL server through the
// instance manager), says what it started on standard output, and then waits to be killed.
//
//   fence_probe children          a fenced group to kill, a fenced "server" group that ignores
//                                 SIGQUIT and has a child in a session of its own, and an
//                                 unfenced child
//   fence_probe orderly           starts and ends a fenced child, then exits normally
//   fence_probe restart           kills its watcher between two fenced children
//   fence_probe server DIR PORT   initialises and starts a server in DIR/postgres on PORT
//   fence_probe copy DIR BIN OP STARTED
//                                 runs the manager's OP (basebackup, rewind, initdb, restore)
//                                 with the programs of BIN on the keeper directory DIR
//
// Lines written: "watcher <pid>", "kill <pgid>", "quit <pgid>", "loose <pid>", "again <pgid>",
// "rewatcher <pid>", "server <pid>", and "ready" once everything runs.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/fence.h"
#include "core/files.h"
#include "core/process.h"
#include "ha/postgresql/manager.h"
#include "logger/logger.h"
#include "pg/client.h"

namespace {

using quillmar::FenceAction;
using quillmar::Process;
using quillmar::ProcessOptions;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fence_probe: %s\n", what.c_str());
  std::exit(3);
}

std::unique_ptr<Process> Spawn(const std::string& script, FenceAction fence) {
  ProcessOptions opts;
  opts.argv = {"/bin/sh", "-c", script};
  opts.fence_on_exit = fence;
  auto p = Process::Start(std::move(opts));
  if (!p) Die(p.error().Message());
  return std::move(*p);
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void WaitToBeKilled() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  quillmar::fence::RunWatcherIfAsked(argc, argv);
  if (argc < 2) Die("usage: fence_probe children|orderly|server DIR PORT");
  const std::string mode = argv[1];
  if (auto st = quillmar::fence::Start(); !st) Die(st.error().Message());
  Say("watcher " + std::to_string(quillmar::fence::WatcherPid()));

  if (mode == "children") {
    // A copy program with a grandchild in its group.
    auto kill = Spawn("sleep 600 & sleep 600; wait", FenceAction::kKill);
    // A postmaster that does not act on SIGQUIT, with a child that leads its own session as
    // backends do: only the fence's second step reaches them.
    auto quit = Spawn("trap '' QUIT; setsid sleep 600 & wait", FenceAction::kQuit);
    auto loose = Spawn("exec sleep 600", FenceAction::kNone);
    // Fenced and done: the fence forgets it, and its number may then be anyone's.
    (void)Spawn("exit 0", FenceAction::kKill)->Wait(quillmar::Context::Background());
    Say("kill " + std::to_string(kill->Pid()));
    Say("quit " + std::to_string(quit->Pid()));
    Say("loose " + std::to_string(loose->Pid()));
    Say("ready");
    WaitToBeKilled();
  }
  if (mode == "restart") {
    // A watcher killed by someone: the next registration starts a new one, which is told the
    // groups registered before as well.
    auto kill = Spawn("exec sleep 600", FenceAction::kKill);
    const pid_t first = quillmar::fence::WatcherPid();
    ::kill(first, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    auto again = Spawn("exec sleep 600", FenceAction::kKill);
    Say("kill " + std::to_string(kill->Pid()));
    Say("again " + std::to_string(again->Pid()));
    Say("rewatcher " + std::to_string(quillmar::fence::WatcherPid()));
    Say("ready");
    WaitToBeKilled();
  }
  if (mode == "orderly") {
    auto child = Spawn("exec sleep 600", FenceAction::kQuit);
    child.reset();  // killed and reaped, as a stopped server is
    Say("ready");
    return 0;
  }
  if (mode == "copy" && argc == 6) {
    // The operation runs until the probe is killed: its program (a stand-in in BIN that
    // writes its pid to STARTED, or the restore shell doing so) waits with a grandchild.
    const std::string dir = argv[2], bin = argv[3], op = argv[4], started = argv[5];
    auto log = quillmar::logger::Global();
    const quillmar::ha::postgresql::ConnParams source{{"host", "127.0.0.1"},
                                                      {"port", "1"},
                                                      {"user", "repl"},
                                                      {"password", "secret"},
                                                      {"sslmode", "disable"}};
    quillmar::ha::postgresql::ManagerConfig config{.PgBinPath = bin,
                                                   .DataDir = dir,
                                                   .SUAuthMethod = "md5",
                                                   .SUUsername = "admin",
                                                   .SUPassword = "secret"};
    quillmar::ha::postgresql::Manager m(std::move(config), log, quillmar::pg::NewConnector(log));
    const auto ctx = quillmar::Context::Background();
    quillmar::Status st = quillmar::Ok();
    if (op == "basebackup") st = m.SyncFromFollowed(ctx, source, "");
    if (op == "rewind") st = m.SyncFromFollowedPGRewind(ctx, source, "secret");
    if (op == "initdb") st = m.Init(ctx, {});
    if (op == "restore") st = m.Restore(ctx, "echo $$ > '" + started + "'; sleep 600 & wait");
    Die(op + " ended: " + (st ? std::string("ok") : st.error().Message()));
  }
  if (mode == "server" && argc == 4) {
    const std::string dir = argv[2], port = argv[3];
    auto log = quillmar::logger::Global();
    const quillmar::ha::postgresql::ConnParams local{{"host", "127.0.0.1"},
                                                     {"port", port},
                                                     {"user", "admin"},
                                                     {"dbname", "postgres"},
                                                     {"sslmode", "disable"}};
    quillmar::ha::postgresql::ManagerConfig config{.PgBinPath = "/usr/lib/postgresql/15/bin",
                                                   .DataDir = dir,
                                                   .LocalConnParams = local,
                                                   .ReplConnParams = local,
                                                   .SUAuthMethod = "trust",
                                                   .SUUsername = "admin",
                                                   .SSLMode = "disable",
                                                   .ReplAuthMethod = "trust",
                                                   .ReplUsername = "admin"};
    quillmar::ha::postgresql::Manager m(std::move(config), log, quillmar::pg::NewConnector(log));
    m.SetParameters({{"listen_addresses", "127.0.0.1"},
                     {"port", port},
                     {"shared_buffers", "16MB"},
                     {"max_connections", "20"}});
    m.SetHba({"local all all trust", "host all all 127.0.0.1/32 trust"});
    const auto ctx = quillmar::Context::Background();
    if (auto st = m.Init(ctx, {.Encoding = "UTF8"}); !st) Die(st.error().Message());
    if (auto st = m.Start(ctx); !st) Die(st.error().Message());
    if (auto st = m.WaitReady(ctx, quillmar::Duration::Seconds(60)); !st) Die(st.error().Message());
    auto pid = quillmar::ReadFile(dir + "/postgres/postmaster.pid");
    if (!pid) Die(pid.error().Message());
    Say("server " + pid->substr(0, pid->find('\n')));
    Say("ready");
    WaitToBeKilled();
  }
  Die("unknown mode " + mode);
}

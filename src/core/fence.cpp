#include "core/fence.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/files.h"

extern char** environ;

namespace quillmar::fence {

namespace {

// The hidden mode. Not a flag of the command line: main looks for it before the parser runs,
// and the watcher refuses to run unless descriptor 3 is the socket its daemon made.
constexpr const char* kWatcherArg = "--quillmar-fence-watcher";
constexpr const char* kWatcherName = "quillmard-fence";
constexpr int kWatcherFd = 3;
// A watcher answers within milliseconds; this only bounds a program that cannot run it.
constexpr int kReadyTimeoutMs = 10000;

// One message, one datagram of the SOCK_SEQPACKET pair (so no message is ever split).
struct Record {
  char op = 0;  // '+' fence this group, '-' forget it, 'r' the watcher is ready (to the daemon)
  uint8_t action = 0;
  uint16_t reserved = 0;
  int32_t pgid = 0;
};
static_assert(sizeof(Record) == 8);

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void PidfdSignal(int pidfd, int sig) {
  if (pidfd >= 0) (void)::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
}

bool Ended(int pidfd) {
  if (pidfd < 0) return true;
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// kill(-1) would reach every process this user may signal, kill(-0) our own group: neither is
// ever a target, whatever arrives on the socket.
bool PlausibleGroup(int32_t pgid) { return pgid > 1 && pgid != ::getpid(); }

// ---- the watcher ----

struct Fenced {
  FenceAction action;
  int pidfd;  // of the group's leader; -1 when it had already ended at registration
};

void Say(pid_t daemon, const std::string& what) {
  WriteAll(STDERR_FILENO, fmt::format("{}: the daemon (pid {}) is gone: {}\n", kWatcherName, daemon, what));
}

// The processes whose parent is pid, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long child = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || child <= 1) continue;
    auto stat = ReadFile(fmt::format("/proc/{}/stat", child));
    if (!stat) continue;
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so parse after
    // the last ')'.
    const size_t paren = stat->rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat->c_str() + paren + 1, " %c %ld", &state, &ppid) == 2 && ppid == pid) {
      out.push_back(static_cast<pid_t>(child));
    }
  }
  ::closedir(proc);
  return out;
}

void FenceAll(pid_t daemon, std::map<pid_t, Fenced>& groups) {
  // Signals first, every group at once; the words for the log come after.
  for (auto& [pgid, g] : groups) {
    if (g.action == FenceAction::kQuit) {
      (void)::kill(-pgid, SIGQUIT);
    } else {
      (void)::kill(-pgid, SIGKILL);
      PidfdSignal(g.pidfd, SIGKILL);  // also a leader that has left its group
    }
  }
  for (auto& [pgid, g] : groups) {
    Say(daemon, g.action == FenceAction::kQuit
                    ? fmt::format("immediate shutdown (SIGQUIT) of process group {}", pgid)
                    : fmt::format("killed process group {}", pgid));
  }

  // The postmasters' immediate shutdowns: each ends once its backends have.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQuitGraceMs);
  for (;;) {
    std::vector<pollfd> waiting;
    for (auto& [pgid, g] : groups) {
      if (g.action == FenceAction::kQuit && !Ended(g.pidfd)) waiting.push_back(pollfd{g.pidfd, POLLIN, 0});
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (waiting.empty() || left.count() <= 0) break;
    (void)::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
  }
  for (auto& [pgid, g] : groups) {
    if (g.action != FenceAction::kQuit || Ended(g.pidfd)) continue;
    // Stopped first so that it forks no new backend while its children are collected; the
    // backends lead sessions of their own, out of reach of the group signal.
    PidfdSignal(g.pidfd, SIGSTOP);
    for (pid_t child : ChildrenOf(pgid)) {
      (void)::kill(-child, SIGKILL);
      (void)::kill(child, SIGKILL);
    }
    (void)::kill(-pgid, SIGKILL);
    PidfdSignal(g.pidfd, SIGKILL);
    Say(daemon, fmt::format("process group {} still ran after {} ms: killed it and its children", pgid,
                            kQuitGraceMs));
  }
}

[[noreturn]] void Watch(pid_t daemon) {
  // Only the end of the socket ends the watcher: a terminal's or a service manager's
  // termination signals are meant for the daemon, which stops its servers itself.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
    ::signal(sig, SIG_IGN);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // No hold on the daemon's working directory (a mount it may want gone).
  (void)::chdir("/");
  // Its own name in ps and top, rather than that of /proc/self/exe ("exe").
  (void)::prctl(PR_SET_NAME, kWatcherName);

  std::map<pid_t, Fenced> groups;
  auto forget = [&](pid_t pgid) {
    auto it = groups.find(pgid);
    if (it == groups.end()) return;
    if (it->second.pidfd >= 0) ::close(it->second.pidfd);
    groups.erase(it);
  };
  const Record ready{.op = 'r'};
  (void)::send(kWatcherFd, &ready, sizeof ready, MSG_NOSIGNAL);
  for (;;) {
    Record r;
    const ssize_t n = ::recv(kWatcherFd, &r, sizeof r, 0);
    if (n == 0) break;  // the daemon's end is closed: it is gone
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) break;
      // Nothing else is expected of a socket pair; not a reason to fence a live daemon.
      ::usleep(100 * 1000);
      continue;
    }
    if (n != static_cast<ssize_t>(sizeof r) || !PlausibleGroup(r.pgid)) continue;
    if (r.op == '+' && (r.action == static_cast<uint8_t>(FenceAction::kKill) ||
                        r.action == static_cast<uint8_t>(FenceAction::kQuit))) {
      forget(r.pgid);
      groups.emplace(r.pgid, Fenced{static_cast<FenceAction>(r.action), PidfdOpen(r.pgid)});
    } else if (r.op == '-') {
      forget(r.pgid);
    }
  }
  FenceAll(daemon, groups);
  ::_exit(0);
}

// ---- the daemon's side ----

struct State {
  std::mutex mu;
  bool started = false;  // Start succeeded: from then on every group must reach a watcher
  int sock = -1;         // our end; -1 while no watcher runs
  pid_t watcher = -1;
  int watcher_pidfd = -1;
  std::map<pid_t, FenceAction> groups;  // what the watcher has been told, to tell a new one
};

// Never destroyed: children may still be reaped while static objects are torn down.
State& S() {
  static State* s = new State();
  return *s;
}

bool Send(int sock, const Record& r) {
  for (;;) {
    // Never blocks the spawning thread: a watcher that stopped reading counts as unreachable.
    const ssize_t n = ::send(sock, &r, sizeof r, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof r)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

void CloseLocked(State& s) {
  if (s.sock >= 0) ::close(s.sock);
  s.sock = -1;
  if (s.watcher_pidfd >= 0) {
    // Reaped here: the watcher is our child.
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(s.watcher_pidfd), &info, WEXITED) < 0 && errno == EINTR) {
    }
    ::close(s.watcher_pidfd);
  }
  s.watcher_pidfd = -1;
  s.watcher = -1;
}

Status SpawnLocked(State& s) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    return Fail(Errorf("fence: socketpair: {}", std::strerror(errno)));
  }
  int ours = sv[0];
  int theirs = sv[1];
  if (theirs == kWatcherFd) {
    // dup2 onto itself would leave close-on-exec set: move it out of the way first.
    theirs = ::fcntl(sv[1], F_DUPFD_CLOEXEC, kWatcherFd + 1);
    ::close(sv[1]);
    if (theirs < 0) {
      ::close(ours);
      return Fail(Errorf("fence: dup: {}", std::strerror(errno)));
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs, kWatcherFd);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Standard error stays the daemon's, for the watcher's few lines; nothing else of ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, kWatcherFd + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::string name = kWatcherName, arg = kWatcherArg, daemon = std::to_string(::getpid());
  char* argv[] = {name.data(), arg.data(), daemon.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(theirs);
  if (rc != 0) {
    ::close(ours);
    return Fail(Errorf("fence: start the watcher: {}", std::strerror(rc)));
  }
  s.sock = ours;
  s.watcher = pid;
  s.watcher_pidfd = PidfdOpen(pid);

  // Ready means its signal dispositions are in place and it reads the socket.
  auto fail = [&](const std::string& why) {
    (void)::kill(-pid, SIGKILL);
    (void)::kill(pid, SIGKILL);
    if (s.watcher_pidfd < 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    CloseLocked(s);
    return Fail(Errorf("fence: the watcher {}", why));
  };
  pollfd p{ours, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, kReadyTimeoutMs)) < 0 && errno == EINTR) {
  }
  if (n != 1) return fail("did not answer");
  Record ready;
  if (::recv(ours, &ready, sizeof ready, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof ready) ||
      ready.op != 'r') {
    return fail("ended before it was ready");
  }
  for (const auto& [pgid, action] : s.groups) {
    if (!Send(ours, Record{.op = '+', .action = static_cast<uint8_t>(action), .pgid = pgid})) {
      return fail("does not take messages");
    }
  }
  return Ok();
}

// A send failed: when the watcher has died (someone killed it), a new one takes over every
// group still registered; a live watcher that refuses messages is left as it is.
Status RestartLocked(State& s) {
  if (!Ended(s.watcher_pidfd)) return Fail("fence: the watcher does not take messages");
  CloseLocked(s);
  return SpawnLocked(s);
}

}  // namespace

void RunWatcherIfAsked(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kWatcherArg) != 0) return;
  struct stat st {};
  if (argc != 3 || ::fstat(kWatcherFd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    WriteAll(STDERR_FILENO, fmt::format("{} is started by the daemon itself\n", kWatcherArg));
    ::_exit(2);
  }
  Watch(static_cast<pid_t>(std::atoi(argv[2])));
}

Status Start() {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.started) return Ok();
  QM_TRY(SpawnLocked(s));
  s.started = true;
  return Ok();
}

bool Running() {
  State& s = S();
  std::lock_guard lock(s.mu);
  return s.started;
}

pid_t WatcherPid() {
  State& s = S();
  std::lock_guard lock(s.mu);
  return s.watcher;
}

Status Register(pid_t pgid, FenceAction action) {
  if (action == FenceAction::kNone || !PlausibleGroup(pgid)) return Ok();
  State& s = S();
  std::lock_guard lock(s.mu);
  if (!s.started) return Ok();
  s.groups[pgid] = action;
  if (s.sock >= 0 && Send(s.sock, Record{.op = '+', .action = static_cast<uint8_t>(action), .pgid = pgid})) {
    return Ok();
  }
  // A new watcher is told every group, this one included.
  auto st = s.sock >= 0 ? RestartLocked(s) : SpawnLocked(s);
  if (!st) s.groups.erase(pgid);
  return st;
}

void Unregister(pid_t pgid) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (!s.started || s.groups.erase(pgid) == 0 || s.sock < 0) return;
  if (Send(s.sock, Record{.op = '-', .pgid = pgid})) return;
  // A new watcher learns only the groups still registered. If none can be started, the next
  // registration tries again.
  (void)RestartLocked(s);
}

}  // namespace quillmar::fence

#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace quillmar {

Result<std::unique_ptr<Process>> Process::Start(ProcessOptions opts) {
  if (opts.argv.empty()) return Fail("process: empty argument list");
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Fail(Errorf("process: pipe: {}", std::strerror(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The daemon blocks SIGINT/SIGTERM in its threads; the child must start with them open.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (auto& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.env) {
    for (auto& e : *opts.env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char** env = opts.env ? envp.data() : environ;

  pid_t pid = -1;
  const int rc = opts.search_path ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env)
                                  : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return Fail(Errorf("process: start {}: {}", opts.argv[0], std::strerror(rc)));
  }
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->reader_ = std::thread([raw = p.get(), fd = pipefd[0], echo = opts.echo_output, limit = opts.capture_limit] {
    raw->ReadLoop(fd, echo, limit);
  });
  return p;
}

void Process::ReadLoop(int fd, bool echo, size_t limit) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (echo) (void)!::write(2, buf, static_cast<size_t>(n));
    std::lock_guard lock(mu_);
    output_.append(buf, static_cast<size_t>(n));
    if (output_.size() > limit) output_.erase(0, output_.size() - limit);
  }
  ::close(fd);
}

Process::~Process() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    TryReap(true);
  }
  if (reader_.joinable()) reader_.join();
}

void Process::Signal(int sig) {
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> Process::TryReap(bool block) {
  if (status_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return std::nullopt;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

std::optional<int> Process::WaitFor(Duration d) {
  const auto until = Context::Clock::now() + d.Chrono();
  for (;;) {
    if (auto s = TryReap(false)) {
      if (reader_.joinable()) reader_.join();
      return s;
    }
    if (Context::Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<int> Process::Wait(const Context& ctx) {
  while (true) {
    if (auto s = WaitFor(Duration::Milliseconds(20))) return *s;
    if (ctx.Done()) {
      Signal(SIGKILL);
      TryReap(true);
      if (reader_.joinable()) reader_.join();
      return Fail(ctx.Err().error());
    }
  }
}

std::string Process::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

Result<ProcessResult> RunProcess(const Context& ctx, ProcessOptions opts) {
  QM_ASSIGN_OR_RETURN(auto p, Process::Start(std::move(opts)));
  QM_ASSIGN_OR_RETURN(int status, p->Wait(ctx));
  return ProcessResult{status, p->Output()};
}

}  // namespace quillmar

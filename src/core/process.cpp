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

namespace {

// Feeds fd's bytes to sink until the end of the stream.
void SinkLoop(int fd, const std::function<void(std::string_view)>& sink) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sink(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
}

// Writes data to fd and closes it. A child that stops reading early is not an error, and its
// SIGPIPE must not reach the daemon: the signal is blocked on this thread, where it stays
// pending until the thread ends.
void FeedLoop(int fd, std::string data) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(ProcessOptions opts) {
  if (opts.argv.empty()) return Fail("process: empty argument list");
  // Pipes whose child ends are dup2'ed; every descriptor is close-on-exec, so the child keeps
  // only its three standard streams.
  struct Pipe {
    int fd[2] = {-1, -1};
    void CloseBoth() {
      for (int& f : fd) {
        if (f >= 0) ::close(f);
        f = -1;
      }
    }
  };
  Pipe capture, out, err, in;
  auto open_pipe = [](Pipe& p) -> Status {
    if (::pipe2(p.fd, O_CLOEXEC) != 0) return Fail(Errorf("process: pipe: {}", std::strerror(errno)));
    return Ok();
  };
  auto close_all = [&] {
    capture.CloseBoth();
    out.CloseBoth();
    err.CloseBoth();
    in.CloseBoth();
  };
  Status opened = open_pipe(capture);
  if (opened && opts.stdout_sink) opened = open_pipe(out);
  if (opened && opts.stderr_sink) opened = open_pipe(err);
  if (opened && opts.stdin_data) opened = open_pipe(in);
  if (!opened) {
    close_all();
    return Fail(opened.error());
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (opts.stdin_data) {
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, opts.stdout_sink ? out.fd[1] : capture.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, opts.stderr_sink ? err.fd[1] : capture.fd[1], 2);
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
  // Our copies of the child's ends: closing them lets the readers see the end of each stream.
  for (int* f : {&capture.fd[1], &out.fd[1], &err.fd[1], &in.fd[0]}) {
    if (*f >= 0) ::close(*f);
    *f = -1;
  }
  if (rc != 0) {
    close_all();
    return Fail(Errorf("process: start {}: {}", opts.argv[0], std::strerror(rc)));
  }
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->reader_ = std::thread([raw = p.get(), fd = capture.fd[0], echo = opts.echo_output, limit = opts.capture_limit] {
    raw->ReadLoop(fd, echo, limit);
  });
  if (opts.stdout_sink) p->io_.emplace_back(SinkLoop, out.fd[0], std::move(opts.stdout_sink));
  if (opts.stderr_sink) p->io_.emplace_back(SinkLoop, err.fd[0], std::move(opts.stderr_sink));
  if (opts.stdin_data) p->io_.emplace_back(FeedLoop, in.fd[1], std::move(*opts.stdin_data));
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
  JoinIo();
}

void Process::JoinIo() {
  if (reader_.joinable()) reader_.join();
  for (auto& t : io_) {
    if (t.joinable()) t.join();
  }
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
  term_signal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  return status_;
}

std::optional<int> Process::WaitFor(Duration d) {
  const auto until = Context::Clock::now() + d.Chrono();
  for (;;) {
    if (auto s = TryReap(false)) {
      JoinIo();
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
      JoinIo();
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

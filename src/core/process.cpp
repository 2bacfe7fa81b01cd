#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/fd_wait.h"
#include "core/files.h"

extern char** environ;

namespace quillmar {

const Error ErrProgramNotFound = Error::New("program not found or not executable");

namespace {

// After the child's end, a grandchild may still be writing into the pipes; what the child left
// there is collected, up to this much per stream, and the rest is not waited for.
constexpr size_t kDrainLimit = 1 << 20;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // access() alone is not enough: for root it grants X_OK on files without any execute bit.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

// glibc 2.36 declares these in <sys/pidfd.h> without C linkage; the system calls are direct.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool NotExecutable(int err) {
  return err == ENOENT || err == EACCES || err == ENOTDIR || err == ENOEXEC || err == ELOOP ||
         err == ENAMETOOLONG || err == EPERM;
}

}  // namespace

// One output pipe of the child as the I/O thread sees it.
struct Process::Stream {
  int fd = -1;       // our read end, non-blocking
  int echo_fd = -1;  // 1 or 2 when the bytes are echoed to our own stream
  std::function<void(std::string_view)> sink;
};

Result<std::unique_ptr<Process>> Process::Start(ProcessOptions opts) {
  if (opts.argv.empty()) return Fail("process: empty argument list");
  // The child gets only the three standard streams that the file actions put in place. Our own
  // descriptors are close-on-exec, but the libraries' are not all so (the HTTP server's listening
  // and accepted sockets are not): a postmaster that inherited the API's listening socket kept the
  // port bound after the daemon died, and a restarted daemon could not serve role checks.
  struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
      CloseFd(read);
      CloseFd(write);
    }
  };
  const bool own_out = opts.stdout_sink || opts.echo_output;
  const bool own_err = opts.stderr_sink || opts.echo_output;
  Pipe capture, out, err, in;
  auto open_pipe = [](Pipe& p, bool our_end_is_read) -> Status {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("process: pipe: {}", std::strerror(errno)));
    p.read = fds[0];
    p.write = fds[1];
    // Our end never blocks: the I/O thread polls, and drains without waiting after the end.
    const int ours = our_end_is_read ? p.read : p.write;
    ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
    return Ok();
  };
  if (!own_out || !own_err) QM_TRY(open_pipe(capture, true));
  if (own_out) QM_TRY(open_pipe(out, true));
  if (own_err) QM_TRY(open_pipe(err, true));
  if (opts.stdin_data) QM_TRY(open_pipe(in, false));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (opts.stdin_data) {
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, own_out ? out.write : capture.write, 1);
  posix_spawn_file_actions_adddup2(&actions, own_err ? err.write : capture.write, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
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
  // A group of its own: stopping the child stops its descendants, and a terminal's signals
  // meant for the daemon do not reach the child.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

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
  // Our copies of the child's ends: closing them lets the reader see the end of each stream.
  CloseFd(capture.write);
  CloseFd(out.write);
  CloseFd(err.write);
  CloseFd(in.read);
  if (rc != 0) {
    const std::string what = fmt::format("process: start {}: {}", opts.argv[0], std::strerror(rc));
    if (NotExecutable(rc)) return Fail(Wrap(what, ErrProgramNotFound));
    return Fail(Error::New(what));
  }
  const int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    const int e = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(Errorf("process: pidfd_open: {}", std::strerror(e)));
  }

  if (auto st = fence::Register(pid, opts.fence_on_exit); !st) {
    // Unguarded, such a child could outlive a crash of the daemon: it does not run at all.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    return Fail(Wrap(fmt::format("process: start {}", opts.argv[0]), st.error()));
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->pidfd_ = pidfd;
  p->fenced_ = opts.fence_on_exit != FenceAction::kNone;
  p->capture_limit_ = opts.capture_limit;
  std::vector<Stream> streams;
  auto take = [](int& fd) { return std::exchange(fd, -1); };
  if (capture.read >= 0) streams.push_back(Stream{take(capture.read), -1, nullptr});
  if (out.read >= 0) {
    streams.push_back(Stream{take(out.read), opts.stdout_sink ? -1 : 1, std::move(opts.stdout_sink)});
  }
  if (err.read >= 0) {
    streams.push_back(Stream{take(err.read), opts.stderr_sink ? -1 : 2, std::move(opts.stderr_sink)});
  }
  const int in_fd = take(in.write);
  std::string in_data = opts.stdin_data ? std::move(*opts.stdin_data) : std::string();
  p->io_ = std::thread(&Process::IoLoop, p.get(), std::move(streams), in_fd, std::move(in_data));
  return p;
}

void Process::Append(std::string_view data) {
  std::lock_guard lock(mu_);
  output_.append(data);
  if (output_.size() > capture_limit_) output_.erase(0, output_.size() - capture_limit_);
}

void Process::IoLoop(std::vector<Stream> streams, int in_fd, std::string in_data) {
  // A child that stops reading its input must not end the daemon with SIGPIPE: the signal is
  // blocked here and a pending one is discarded before the thread ends.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  std::vector<char> buf(64 * 1024);
  // Reads what fd has ready; false at the end of the stream (or on an error).
  auto read_some = [&](Stream& s, size_t* got) {
    const ssize_t n = ::read(s.fd, buf.data(), buf.size());
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    const std::string_view data(buf.data(), static_cast<size_t>(n));
    if (got != nullptr) *got += data.size();
    if (s.sink) {
      s.sink(data);
      return true;
    }
    if (s.echo_fd >= 0) WriteAll(s.echo_fd, data);
    Append(data);
    return true;
  };
  size_t in_off = 0;
  if (in_fd >= 0 && in_data.empty()) CloseFd(in_fd);

  bool exited = false;
  std::vector<pollfd> fds;
  while (!exited && (!streams.empty() || in_fd >= 0)) {
    fds.clear();
    fds.push_back(pollfd{pidfd_, POLLIN, 0});
    for (const auto& s : streams) fds.push_back(pollfd{s.fd, POLLIN, 0});
    if (in_fd >= 0) fds.push_back(pollfd{in_fd, POLLOUT, 0});
    if (auto r = PollUntil(fds, std::nullopt); !r) break;
    exited = fds[0].revents != 0;
    for (size_t i = streams.size(); i-- > 0;) {
      if (fds[i + 1].revents == 0) continue;
      if (!read_some(streams[i], nullptr)) {
        CloseFd(streams[i].fd);
        streams.erase(streams.begin() + static_cast<ptrdiff_t>(i));
      }
    }
    if (in_fd >= 0 && fds.back().revents != 0) {
      const ssize_t n =
          ::write(in_fd, in_data.data() + in_off, std::min<size_t>(in_data.size() - in_off, 64 * 1024));
      if (n > 0) in_off += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || in_off == in_data.size()) CloseFd(in_fd);
    }
  }
  // The child has ended (or every stream is closed): take what is ready now and stop. A
  // grandchild that still holds a pipe open does not keep us here.
  for (auto& s : streams) {
    size_t got = 0;
    while (got < kDrainLimit && read_some(s, &got)) {
      pollfd p{s.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) break;
    }
    CloseFd(s.fd);
  }
  CloseFd(in_fd);
  const timespec zero{};
  while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
  }
}

bool Process::WaitExit(std::optional<Context::Clock::time_point> until) {
  pollfd p{pidfd_, POLLIN, 0};
  auto r = PollUntil({&p, 1}, until);
  return r && *r;
}

int Process::Finish() {
  std::lock_guard finishing(finish_mu_);
  {
    std::lock_guard lock(mu_);
    if (status_) return *status_;
  }
  if (io_.joinable()) io_.join();
  // WNOWAIT: the child stays a zombie until the destructor, which keeps its pid and group id
  // from being reused while this object can still signal them.
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  if (info.si_code == CLD_EXITED) {
    status_ = info.si_status;
  } else {
    term_signal_ = info.si_status;
    status_ = 128 + info.si_status;
  }
  return *status_;
}

Process::~Process() {
  if (pidfd_ < 0) return;
  SignalGroup(SIGKILL);
  Signal(SIGKILL);  // also when the child has left its group
  WaitExit(std::nullopt);
  Finish();
  // Before the reaping below: once reaped, the number may name another process's group.
  if (fenced_) fence::Unregister(pid_);
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) < 0 && errno == EINTR) {
  }
  ::close(pidfd_);
}

void Process::Signal(int sig) { (void)PidfdSendSignal(pidfd_, sig); }

void Process::SignalGroup(int sig) { (void)::kill(-pid_, sig); }

Result<int> Process::Wait(const Context& ctx) {
  FdWaiter waiter(ctx);
  pollfd p{pidfd_, POLLIN, 0};
  auto woke = waiter.Wait({&p, 1});
  if (woke && (*woke == FdWaiter::Woke::kReady || (p.revents & POLLIN) != 0)) return Finish();
  SignalGroup(SIGKILL);
  Signal(SIGKILL);
  WaitExit(std::nullopt);
  Finish();
  if (!woke) return Fail(woke.error());
  return Fail(ctx.Err().error());
}

std::optional<int> Process::WaitFor(Duration d) {
  if (!WaitExit(Context::Clock::now() + d.Chrono())) return std::nullopt;
  return Finish();
}

std::string Process::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

int Process::TermSignal() const {
  std::lock_guard lock(mu_);
  return term_signal_;
}

Result<ProcessResult> RunProcess(const Context& ctx, ProcessOptions opts) {
  QM_ASSIGN_OR_RETURN(auto p, Process::Start(std::move(opts)));
  QM_ASSIGN_OR_RETURN(int status, p->Wait(ctx));
  return ProcessResult{status, p->Output()};
}

std::optional<std::string> FindExecutable(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (IsExecutableFile(program)) return program;
    return std::nullopt;
  }
  // posix_spawnp's search: $PATH, or the system's default path when it is unset; an empty
  // entry is the current directory.
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  for (;;) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, program);
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace quillmar

// Child processes: the one runner of the project.
//
// A child is started with posix_spawn and an argument vector, never through a shell of ours
// (the daemon is multi-threaded, so no plain fork followed by arbitrary code). Each child leads
// a process group of its own; cancelling a wait or destroying the Process kills that whole group
// (kill(-pgid)), so a child's descendants never outlive it. Waiting uses a pidfd polled together
// with the context's eventfd: no sleep loop, no wake-ups while the child runs.
//
// The child's standard output and error are captured (the newest capture_limit bytes, for
// error messages) and, when asked, echoed to the daemon's own standard output and error. One
// I/O thread per child moves the bytes. It stops when the child has ended and the pipes have
// nothing more ready, so a grandchild that keeps the pipes open (`sh -c 'sleep 30 &'`) does
// not hold up Wait.
//
// The child is reaped only when the Process is destroyed: until then its process id, and with
// it the group id, cannot be reused, so Signal and the group kill never reach a stranger.
//
// A child started with a fence action is registered with the node's fence (core/fence.h) for
// as long as the Process exists, so that its group is stopped should the daemon die; where no
// fence runs, the option changes nothing.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/fence.h"

namespace quillmar {

// The program does not exist or cannot be executed (posix_spawn said ENOENT, EACCES, ...).
extern const Error ErrProgramNotFound;  // "program not found or not executable"

struct ProcessOptions {
  // argv[0] is the program: a path, or with search_path a name looked up on $PATH the way
  // posix_spawnp does.
  std::vector<std::string> argv;
  bool search_path = false;
  // The child's environment: nullopt inherits ours; otherwise exactly these KEY=VALUE entries.
  std::optional<std::vector<std::string>> env;
  // Copies the child's standard output to ours and its standard error to ours as they arrive
  // (they are captured as well).
  bool echo_output = false;
  size_t capture_limit = 1 << 20;  // keep at most this many bytes of output (the newest)
  // A sink takes over one stream: its bytes go to the sink as they arrive, neither to the
  // capture buffer nor to the echo. Sinks run on the process's I/O thread and are never
  // called after Wait (or a WaitFor that saw the end) has returned.
  std::function<void(std::string_view)> stdout_sink;
  std::function<void(std::string_view)> stderr_sink;
  // Written to the child's standard input, which is then closed; /dev/null when absent.
  std::optional<std::string> stdin_data;
  // What the node's fence does to the child's group if the daemon dies while the child runs
  // (a server, a program writing into a data directory). When the fence runs but cannot be
  // told, Start fails rather than leave such a child unguarded.
  FenceAction fence_on_exit = FenceAction::kNone;
};

class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(ProcessOptions opts);
  // Kills the child's process group (SIGKILL), waits for the child and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Sends sig to the child itself (not its group). Safe at any time, also concurrently with
  // Wait: after the end it reaches nobody.
  void Signal(int sig);
  // Sends sig to the child's whole process group.
  void SignalGroup(int sig);
  // Waits for the end; the result is the exit status, or 128 + signal number when killed.
  // When ctx ends first, the child's process group is killed with SIGKILL, the child waited
  // for, and the context's error returned. Any number of threads may wait at once.
  Result<int> Wait(const Context& ctx);
  // Waits at most d; nullopt when still running.
  std::optional<int> WaitFor(Duration d);
  // Output captured so far (standard output and error interleaved as they arrived).
  std::string Output() const;
  // After the end: the signal that killed the child, or 0 when it exited by itself.
  int TermSignal() const;

 private:
  struct Stream;
  Process() = default;
  void IoLoop(std::vector<Stream> streams, int stdin_fd, std::string stdin_data);
  void Append(std::string_view data);
  // Polls the pidfd; true once the child has ended.
  bool WaitExit(std::optional<Context::Clock::time_point> until);
  // After the child has ended: joins the I/O thread and records the status (once).
  int Finish();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool fenced_ = false;
  size_t capture_limit_ = 0;

  mutable std::mutex mu_;  // output_ and the status
  std::string output_;
  std::optional<int> status_;
  int term_signal_ = 0;

  std::mutex finish_mu_;  // serialises Finish among concurrent waiters
  std::thread io_;
};

// Runs a program to its end. The result holds the exit status and the captured output.
struct ProcessResult {
  int status = 0;
  std::string output;
};
Result<ProcessResult> RunProcess(const Context& ctx, ProcessOptions opts);

// Where posix_spawnp would find program: itself when it contains a "/", else the first
// executable regular file of that name on $PATH. nullopt when there is none.
std::optional<std::string> FindExecutable(const std::string& program);

}  // namespace quillmar

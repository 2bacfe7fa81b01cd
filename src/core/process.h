// Child processes: started with posix_spawn and an argument vector, never a shell.
//
// The daemon is multi-threaded, so a plain fork followed by arbitrary code is never used. The
// child's standard output and error are captured (for error messages) and, when asked, copied
// to the daemon's own standard error as they arrive.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quillmar {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program path (no PATH search unless search_path)
  bool search_path = false;
  // The child's environment: nullopt inherits ours; otherwise exactly these KEY=VALUE entries.
  std::optional<std::vector<std::string>> env;
  bool echo_output = false;      // copy the child's output to our standard error
  size_t capture_limit = 1 << 20;  // keep at most this many bytes of output (the newest)
  // A sink takes over one stream: its bytes go to the sink as they arrive, neither to the
  // capture buffer nor to the echo. Sinks run on the process's reader threads.
  std::function<void(std::string_view)> stdout_sink;
  std::function<void(std::string_view)> stderr_sink;
  // Written to the child's standard input, which is then closed; /dev/null when absent.
  std::optional<std::string> stdin_data;
};

class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(ProcessOptions opts);
  ~Process();  // kills (SIGKILL) and reaps a child that is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the end; the result is the exit status, or 128 + signal number when killed.
  // When ctx ends first, the child is killed with SIGKILL and the context's error returned.
  Result<int> Wait(const Context& ctx);
  // Waits at most d; nullopt when still running.
  std::optional<int> WaitFor(Duration d);
  // Output captured so far (standard output and error interleaved).
  std::string Output() const;
  // After the end: the signal that killed the child, or 0 when it exited by itself.
  int TermSignal() const { return term_signal_; }

 private:
  Process() = default;
  void ReadLoop(int fd, bool echo, size_t limit);
  void JoinIo();
  std::optional<int> TryReap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int term_signal_ = 0;
  mutable std::mutex mu_;
  std::string output_;
  std::thread reader_;
  std::vector<std::thread> io_;  // sink readers and the standard-input writer
};

// Runs a program to its end. The result holds the exit status and the captured output.
struct ProcessResult {
  int status = 0;
  std::string output;
};
Result<ProcessResult> RunProcess(const Context& ctx, ProcessOptions opts);

}  // namespace quillmar

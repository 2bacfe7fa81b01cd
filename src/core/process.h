// Child processes: started with posix_spawn and an argument vector, never a shell.
//
// The daemon is multi-threaded, so a plain fork followed by arbitrary code is never used. The
// child's standard output and error are captured (for error messages) and, when asked, copied
// to the daemon's own standard error as they arrive.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

 private:
  Process() = default;
  void ReadLoop(int fd, bool echo, size_t limit);
  std::optional<int> TryReap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::string output_;
  std::thread reader_;
};

// Runs a program to its end. The result holds the exit status and the captured output.
struct ProcessResult {
  int status = 0;
  std::string output;
};
Result<ProcessResult> RunProcess(const Context& ctx, ProcessOptions opts);

}  // namespace quillmar

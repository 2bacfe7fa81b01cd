// Running external programs on behalf of commands.
//
// A CommandFactory makes Commands; tests replace it to observe what would run. A Command is
// started with an argument vector (never a shell), inherits the daemon's environment plus the
// entries given with WithEnvs, and copies the program's standard output and error to the
// daemon's own streams unless other writers are given.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quillmar::exec {

// "executable file not found in $PATH": the program does not exist or is not executable.
extern const Error ErrNotFound;

// Receives a stream's bytes as they arrive (called from a reader thread).
using Writer = std::function<void(std::string_view)>;

class Command {
 public:
  virtual ~Command() = default;
  // Runs the program to its end. An exit status other than 0 is a failure whose message is
  // "exit status N"; a death by a signal is "signal: <name>". ExitCode() tells them apart.
  virtual Status Run() = 0;
  // Runs with standard output and error collected in one buffer; the buffer comes back with
  // the outcome of the run.
  virtual std::pair<std::string, Status> CombinedOutput() = 0;
  // After Run: the exit status when the program exited by itself, nullopt otherwise (not run,
  // failed to start, killed by a signal).
  virtual std::optional<int> ExitCode() const = 0;
  // Extra environment entries ("NAME=value"), added after the inherited ones, so they win.
  virtual Command& WithEnvs(std::vector<std::string> envs) = 0;
  virtual Command& WithStdout(Writer w) = 0;
  virtual Command& WithStderr(Writer w) = 0;
};

class CommandFactory {
 public:
  virtual ~CommandFactory() = default;
  // Whether program can be found as an executable.
  virtual bool CheckExist(const std::string& program) const = 0;
  // A command bound to ctx: the program is killed when ctx ends. Fails with ErrNotFound when
  // the program cannot be found.
  virtual Result<std::unique_ptr<Command>> NewCommand(const Context& ctx, const std::string& program,
                                                      std::vector<std::string> args) = 0;
};

// The real thing: posix_spawn through core/process.h.
class OsCommand final : public Command {
 public:
  OsCommand(Context ctx, std::string program, std::vector<std::string> args);

  Status Run() override;
  std::pair<std::string, Status> CombinedOutput() override;
  std::optional<int> ExitCode() const override { return exit_code_; }
  Command& WithEnvs(std::vector<std::string> envs) override;
  Command& WithStdout(Writer w) override;
  Command& WithStderr(Writer w) override;
  // Data for the program's standard input (/dev/null otherwise).
  OsCommand& WithStdin(std::string data);

 private:
  // Runs with the streams going to out and err (the daemon's own streams for a missing
  // writer); with combined given and no writers, both streams share one pipe, whose text
  // lands in *combined after the end.
  Status RunWith(Writer out, Writer err, std::string* combined = nullptr);

  std::vector<std::string> envs_;
  Context ctx_;
  std::vector<std::string> args_;
  std::string name_;
  Writer stdout_;
  Writer stderr_;
  std::optional<std::string> stdin_;
  std::optional<int> exit_code_;
};

class OsCommandFactory final : public CommandFactory {
 public:
  bool CheckExist(const std::string& program) const override;
  Result<std::unique_ptr<Command>> NewCommand(const Context& ctx, const std::string& program,
                                              std::vector<std::string> args) override;
};

}  // namespace quillmar::exec

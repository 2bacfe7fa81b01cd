/*
 * Runs external programs through Process and turns the outcome into a Status and an exit code. The
 * With methods only store settings; Run and CombinedOutput both hand them to RunWith, which builds
 * the options, starts the process and waits for it under the stored context.
 */
#include "exec/exec.h"

#include <cctype>
#include <cstring>

#include "core/process.h"

extern char** environ;

namespace quillmar::exec {

const Error ErrNotFound = Error::New("executable file not found in $PATH");

OsCommand::OsCommand(Context ctx, std::string program, std::vector<std::string> args)
    : ctx_(std::move(ctx)), args_(std::move(args)), name_(std::move(program)) {}

Command& OsCommand::WithEnvs(std::vector<std::string> envs) {
  for (auto& e : envs) envs_.push_back(std::move(e));
  return *this;
}
Command& OsCommand::WithStdout(Writer w) {
  stdout_ = std::move(w);
  return *this;
}
Command& OsCommand::WithStderr(Writer w) {
  stderr_ = std::move(w);
  return *this;
}
OsCommand& OsCommand::WithStdin(std::string data) {
  stdin_ = std::move(data);
  return *this;
}

// The writers are passed as copies, so they stay set for a further run.
Status OsCommand::Run() { return RunWith(stdout_, stderr_); }

std::pair<std::string, Status> OsCommand::CombinedOutput() {
  // Both streams share one pipe, so the text keeps the order in which the program wrote it.
  std::string combined;
  // Writers given earlier are not used for this run; the text goes to the buffer alone.
  Status st = RunWith(nullptr, nullptr, &combined);
  return {std::move(combined), st};
}

Status OsCommand::RunWith(Writer out, Writer err, std::string* combined) {
  // Cleared first, so a run that fails to start cannot show the exit code of the one before.
  exit_code_.reset();
  ProcessOptions opts;
  opts.search_path = true;
  opts.argv.reserve(args_.size() + 1);
  opts.argv.push_back(name_);
  for (const auto& a : args_) opts.argv.push_back(a);
  if (!envs_.empty()) {
    // Later entries win for the child's getenv: ours come after the inherited ones, and the
    // inherited entries they replace are dropped so that no program sees two values.
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      // Without an '=' the search yields npos and the whole entry is the name. Whole names are
      // compared, so PATH does not replace PATH_X.
      const auto name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& mine : envs_) {
        if (std::string_view(mine).substr(0, mine.find('=')) == name) {
          replaced = true;
          break;
        }
      }
      if (!replaced) env.emplace_back(entry);
    }
    for (const auto& mine : envs_) env.push_back(mine);
    opts.env = std::move(env);
  }
  // Streams without a writer go to the daemon's own streams, unless the run collects them.
  opts.echo_output = combined == nullptr;
  opts.stdout_sink = std::move(out);
  opts.stderr_sink = std::move(err);
  opts.stdin_data = stdin_;

  auto proc = Process::Start(std::move(opts));
  if (!proc) {
    // Translated so that callers see the same error here as from NewCommand.
    if (proc.error().Is(ErrProgramNotFound)) return Fail(ErrNotFound);
    return Fail(proc.error());
  }
  auto waited = (*proc)->Wait(ctx_);
  // Taken before the outcome is examined, so the output of a failed or interrupted run is still
  // returned.
  if (combined != nullptr) *combined = (*proc)->Output();
  if (!waited) return Fail(waited.error());
  // Returns before exit_code_ is set, leaving it empty for a death by signal.
  if (const int sig = (*proc)->TermSignal(); sig != 0) {
    std::string name = ::strsignal(sig);
    // Turns "Killed" into "signal: killed". The cast is needed because tolower is undefined for
    // negative char values.
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Fail(Errorf("signal: {}", name));
  }
  // Stored before the test for failure: status 3 gives both ExitCode() 3 and "exit status 3".
  exit_code_ = *waited;
  if (*waited != 0) return Fail(Errorf("exit status {}", *waited));
  return Ok();
}

bool OsCommandFactory::CheckExist(const std::string& program) const {
  return FindExecutable(program).has_value();
}

Result<std::unique_ptr<Command>> OsCommandFactory::NewCommand(const Context& ctx, const std::string& program,
                                                              std::vector<std::string> args) {
  // Reports a missing program before anything runs. It may still disappear before Run, which
  // RunWith handles.
  if (!CheckExist(program)) return Fail(ErrNotFound);
  return std::unique_ptr<Command>(std::make_unique<OsCommand>(ctx, program, std::move(args)));
}

}  // namespace quillmar::exec

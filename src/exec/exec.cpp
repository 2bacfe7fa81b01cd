#include "exec/exec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/process.h"

extern char** environ;

namespace quillmar::exec {

const Error ErrNotFound = Error::New("executable file not found in $PATH");

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // access() alone is not enough: for root it grants X_OK on files without any execute bit.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

// Copies bytes to one of the daemon's own descriptors.
Writer FdWriter(int fd) {
  return [fd](std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  };
}

}  // namespace

std::optional<std::string> LookPath(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (IsExecutableFile(program)) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, program);
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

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

Status OsCommand::Run() {
  return RunWith(stdout_ ? stdout_ : FdWriter(1), stderr_ ? stderr_ : FdWriter(2));
}

std::pair<std::string, Status> OsCommand::CombinedOutput() {
  // Both streams share one pipe, so the text keeps the order in which the program wrote it.
  std::string combined;
  Status st = RunWith(nullptr, nullptr, &combined);
  return {std::move(combined), st};
}

Status OsCommand::RunWith(Writer out, Writer err, std::string* combined) {
  exit_code_.reset();
  auto resolved = LookPath(name_);
  if (!resolved) return Fail(ErrNotFound);

  ProcessOptions opts;
  opts.argv.reserve(args_.size() + 1);
  opts.argv.push_back(*resolved);
  for (const auto& a : args_) opts.argv.push_back(a);
  if (!envs_.empty()) {
    // Later entries win for the child's getenv: ours come after the inherited ones, and the
    // inherited entries they replace are dropped so that no program sees two values.
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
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
  opts.stdout_sink = std::move(out);
  opts.stderr_sink = std::move(err);
  opts.stdin_data = stdin_;

  auto proc = Process::Start(std::move(opts));
  if (!proc) return Fail(proc.error());
  auto waited = (*proc)->Wait(ctx_);
  if (combined != nullptr) *combined = (*proc)->Output();
  if (!waited) return Fail(waited.error());
  if (const int sig = (*proc)->TermSignal(); sig != 0) {
    std::string name = ::strsignal(sig);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Fail(Errorf("signal: {}", name));
  }
  exit_code_ = *waited;
  if (*waited != 0) return Fail(Errorf("exit status {}", *waited));
  return Ok();
}

bool OsCommandFactory::CheckExist(const std::string& program) const { return LookPath(program).has_value(); }

Result<std::unique_ptr<Command>> OsCommandFactory::NewCommand(const Context& ctx, const std::string& program,
                                                              std::vector<std::string> args) {
  if (!CheckExist(program)) return Fail(ErrNotFound);
  return std::unique_ptr<Command>(std::make_unique<OsCommand>(ctx, program, std::move(args)));
}

}  // namespace quillmar::exec

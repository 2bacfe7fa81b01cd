// How the instance manager runs the server's programs: through the project's process runner,
// with an argument vector, each in a process group that is killed when the context ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/fence.h"

namespace quillmar::ha::postgresql {

// The common output handling: the program's standard output and error are copied to the
// daemon's own streams as they come and captured apart. A run that cannot start, exits with a
// status other than 0 or is killed fails with
// "<what>: <cause>: stdout: <captured output>, stderr: <captured error output>".
// env: nullopt inherits the daemon's environment; otherwise exactly these entries. fence: what
// the node's fence does to the program should the daemon die while it runs (core/fence.h).
Status RunWithOutputAs(const Context& ctx, std::string_view what, std::vector<std::string> argv,
                       std::optional<std::vector<std::string>> env = std::nullopt,
                       FenceAction fence = FenceAction::kNone);
// RunWithOutputAs with "<program path> error" as what.
Status RunWithOutput(const Context& ctx, std::vector<std::string> argv,
                     std::optional<std::vector<std::string>> env = std::nullopt,
                     FenceAction fence = FenceAction::kNone);

// One /bin/sh word that stands for exactly `text`: the text itself when every character is one
// the shell takes literally, otherwise the text between single quotes with each ' written as
// '\''. Outside input that goes into a shell command line goes through here.
std::string ShellQuote(std::string_view text);

// A run whose output (both streams in one buffer) is only collected, not shown.
struct CapturedRun {
  int status = 0;       // exit status, or 128 + signal
  int term_signal = 0;  // the signal that killed it, 0 when it exited
  std::string output;
};
Result<CapturedRun> RunCaptured(const Context& ctx, std::vector<std::string> argv);

// "exit status N" or "signal: <name>".
std::string ExitCause(int status, int term_signal);
// The command as shown in the "execing cmd" debug line: arguments joined by blanks, those that
// need it quoted.
std::string CommandText(const std::vector<std::string>& argv);

// The daemon's environment plus extra entries (which win over inherited ones of the same name).
std::vector<std::string> EnvironWith(const std::vector<std::string>& extra);

// A file of mode 0600 that carries a secret (a password file) to one program run, named
// prefix plus six random characters. Deleted when the object goes, on every way out; a crash
// leaves it behind, for RemoveLeftoverSecretFiles. dir is the keeper's own directory (mode
// 0700, made so when missing), never a shared temporary directory: there another user could
// see that the file exists and, on a machine whose /tmp outlives the daemon, a crash would
// leave the secret where no start of ours would look for it.
class TempSecretFile {
 public:
  static Result<TempSecretFile> Create(const std::string& dir, std::string_view prefix,
                                       std::string_view content);
  TempSecretFile(TempSecretFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempSecretFile& operator=(TempSecretFile&&) = delete;
  ~TempSecretFile();
  const std::string& Path() const { return path_; }

 private:
  explicit TempSecretFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The names TempSecretFile gives. A keeper's start removes the ones a crashed life left in its
// directory (nothing but such a file can still be using them then); returns their paths.
inline constexpr const char* kPasswordFilePrefix = "pgpass";      // pg_basebackup, pg_rewind
inline constexpr const char* kInitPasswordFilePrefix = "pwfile";  // initdb
std::vector<std::string> RemoveLeftoverSecretFiles(const std::string& dir);

// One line of libpq's password file: "host:port:*:user:password\n", with ':' and '\' in every
// field escaped by a backslash, the way libpq reads them back (unescaped, a password holding a
// ':' would end there and fail to authenticate).
std::string PgPassLine(std::string_view host, std::string_view port, std::string_view user,
                       std::string_view password);

}  // namespace quillmar::ha::postgresql

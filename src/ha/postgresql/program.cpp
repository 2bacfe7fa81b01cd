/*
 * Starts external programs through Process and builds the text and files they need.
 * RunWithOutputAs relays both streams live and keeps a bounded tail of each for its error text,
 * while RunCaptured only collects. ExitCause words the failure of the former. PgPassLine makes the
 * content and TempSecretFile the short-lived file that carries a password to a program, whose
 * environment can come from EnvironWith. RemoveLeftoverSecretFiles depends on the same prefixes
 * and the six-character suffix that TempSecretFile::Create produces.
 */
#include "ha/postgresql/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/files.h"
#include "core/process.h"

extern char** environ;

namespace quillmar::ha::postgresql {

namespace {

// How much of each stream a failed run shows (the newest bytes).
constexpr size_t kCaptureLimit = 256 * 1024;

void AppendBounded(std::string& into, std::string_view data) {
  into.append(data);
  // Trims from the front after appending: 262000 bytes held plus 1000 new make 263000, so the
  // oldest 856 go and 262144 stay.
  if (into.size() > kCaptureLimit) into.erase(0, into.size() - kCaptureLimit);
}

}  // namespace

std::string ExitCause(int status, int term_signal) {
  // The signal is looked at first because a killed program also has a non-zero status: signal 9
  // comes with status 137 and must read "signal: KILL".
  if (term_signal != 0) {
    const char* name = sigabbrev_np(term_signal);
    return fmt::format("signal: {}", name != nullptr ? name : std::to_string(term_signal));
  }
  return fmt::format("exit status {}", status);
}

std::string CommandText(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    // An empty argument is quoted too, otherwise it would vanish from the joined text.
    const bool plain = !a.empty() && a.find_first_of(" \t\n'\"\\$`") == std::string::npos;
    out += plain ? a : Quoted(a);
  }
  return out;
}

std::string ShellQuote(std::string_view text) {
  // Empty text is not plain: the shell would drop an unquoted empty word, so it becomes ''.
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "abcdefghijklmnopqrstuvwxyz"
                                          "0123456789_-./:,+@%") == std::string_view::npos;
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

Status RunWithOutput(const Context& ctx, std::vector<std::string> argv,
                     std::optional<std::vector<std::string>> env, FenceAction fence) {
  // Built before argv is moved from; an empty argv must not reach front().
  const std::string what = (argv.empty() ? std::string() : argv.front()) + " error";
  return RunWithOutputAs(ctx, what, std::move(argv), std::move(env), fence);
}

Status RunWithOutputAs(const Context& ctx, std::string_view what, std::vector<std::string> argv,
                       std::optional<std::vector<std::string>> env, FenceAction fence) {
  // The sinks run on the process's I/O thread and never after Wait has returned, so the two
  // buffers are read safely below.
  auto out = std::make_shared<std::string>();
  auto err = std::make_shared<std::string>();
  ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.env = std::move(env);
  opts.fence_on_exit = fence;
  // The sinks hold the buffers by shared pointer, so these live as long as the process keeps its
  // sinks.
  opts.stdout_sink = [out](std::string_view d) {
    AppendBounded(*out, d);
    WriteAll(STDOUT_FILENO, d);
  };
  opts.stderr_sink = [err](std::string_view d) {
    AppendBounded(*err, d);
    WriteAll(STDERR_FILENO, d);
  };
  auto fail = [&](const std::string& cause) {
    return Fail(Errorf("{}: {}: stdout: {}, stderr: {}", what, cause, *out, *err));
  };
  auto proc = Process::Start(std::move(opts));
  if (!proc) return fail(proc.error().Message());
  auto status = (*proc)->Wait(ctx);
  if (!status) return fail(status.error().Message());
  if (*status != 0) return fail(ExitCause(*status, (*proc)->TermSignal()));
  return Ok();
}

Result<CapturedRun> RunCaptured(const Context& ctx, std::vector<std::string> argv) {
  ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.capture_limit = kCaptureLimit;
  QM_ASSIGN_OR_RETURN(std::unique_ptr<Process> proc, Process::Start(std::move(opts)));
  QM_ASSIGN_OR_RETURN(int status, proc->Wait(ctx));
  // A non-zero status is still a successful result here; only a failed start or wait is an error,
  // so callers must look at status.
  return CapturedRun{status, proc->TermSignal(), proc->Output()};
}

std::vector<std::string> EnvironWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    // The name keeps its '=', so an extra "PATH=/x" replaces "PATH=/bin" but not "PATHS=/y".
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || std::string_view(x).starts_with(name);
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

Result<TempSecretFile> TempSecretFile::Create(const std::string& dir, std::string_view prefix,
                                              std::string_view content) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("create directory {}: {}", dir, std::strerror(errno)));
  }
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  // mkostemp writes the chosen name into tmpl, which from here on is the real path.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Fail(Errorf("create temporary file {}: {}", tmpl, std::strerror(errno)));
  // Owns the file from now on, so each later failure return also deletes it.
  TempSecretFile file(tmpl);
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Fail(Errorf("write temporary file {}: {}", tmpl, std::strerror(e)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return Fail(Errorf("close temporary file {}: {}", tmpl, std::strerror(errno)));
  return file;
}

TempSecretFile::~TempSecretFile() {
  // A moved-from object has an empty path, so only the last owner deletes the file.
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::vector<std::string> RemoveLeftoverSecretFiles(const std::string& dir) {
  std::vector<std::string> removed;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A missing directory or a read error ends the loop without throwing; the paths removed so far
  // are returned.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    const std::string name = entry.path().filename().string();
    // With the prefix "pgpass", "pgpassAb12Cd" matches (6 + 6 characters), while "pgpass.conf"
    // does not.
    bool ours = false;
    for (std::string_view prefix : {kPasswordFilePrefix, kInitPasswordFilePrefix}) {
      // mkostemp's six characters: letters and digits.
      ours = ours || (name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
                      std::all_of(name.begin() + static_cast<ptrdiff_t>(prefix.size()), name.end(),
                                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }));
    }
    std::error_code type_ec;
    if (!ours || !entry.is_regular_file(type_ec)) continue;
    if (::unlink(entry.path().c_str()) == 0) removed.push_back(entry.path().string());
  }
  return removed;
}

std::string PgPassLine(std::string_view host, std::string_view port, std::string_view user,
                       std::string_view password) {
  std::string line;
  auto field = [&](std::string_view v) {
    for (char c : v) {
      if (c == ':' || c == '\\') line += '\\';
      line += c;
    }
  };
  field(host);
  line += ':';
  field(port);
  // The database field is a wildcard, so the line also serves replication connections.
  line += ":*:";
  field(user);
  line += ':';
  field(password);
  line += '\n';
  return line;
}

}  // namespace quillmar::ha::postgresql

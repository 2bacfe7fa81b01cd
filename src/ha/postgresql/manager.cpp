// The instance lifecycle: initdb, the server as a child process, pg_ctl, the waits and the
// probes that read the data directory.
#include "ha/postgresql/manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/files.h"
#include "ha/postgresql/program.h"

namespace quillmar::ha::postgresql {

const Error ErrUnknownPostgresState = Error::New("unknown postgres state");

namespace {

constexpr Duration kStartPoll = Duration::Milliseconds(200);
constexpr Duration kReadyPoll = Duration::Milliseconds(200);
constexpr Duration kFilePoll = Duration::Seconds(1);
// How long a server left running at destruction gets for a fast shutdown before it is killed.
constexpr Duration kEndServerGrace = Duration::Seconds(30);
// How much of a starting server's output is kept for the error of a failed start.
constexpr size_t kStartCaptureLimit = 64 * 1024;
constexpr const char* kSocketOption = "-c unix_socket_directories=/tmp";

// The first line of a file, or nullopt when it cannot be read.
std::optional<std::string> FirstLine(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return line;
}

Error SysError(std::string_view what, const std::string& path, int err) {
  return Errorf("{} {}: {}", what, path, std::strerror(err));
}

// Waits out one poll interval; the context's error when it ended meanwhile.
Status Pause(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Ok();
}

}  // namespace

bool RemoveStalePostmasterPid(const std::string& data_dir, logger::Logger& log) {
  const std::string file = data_dir + "/postmaster.pid";
  const std::optional<std::string> first = FirstLine(file);
  if (!first || first->empty() || first->find_first_not_of("0123456789") != std::string::npos) return false;
  const std::string proc = "/proc/" + *first;
  char cwd[4096] = {};
  const ssize_t n = ::readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1);
  std::string why;
  if (n > 0) {
    std::error_code ec;
    const auto dir = std::filesystem::canonical(data_dir, ec);
    if (ec || std::string_view(cwd, static_cast<size_t>(n)) == dir.string()) return false;
    why = fmt::format("process {} runs in {}, not in the data directory", *first, std::string_view(cwd, n));
  } else {
    // No working directory to read: the process is gone, not ours to inspect, or a zombie.
    auto stat = ReadFile(proc + "/stat");
    if (!stat) return false;
    const size_t paren = stat->rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] != 'Z') return false;
    why = fmt::format("process {} has ended", *first);
  }
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    log.Warnf("stale {} ({}) could not be removed: {}", file, why, std::strerror(errno));
    return false;
  }
  log.Warnf("removed stale {}: {}", file, why);
  return true;
}

// What a starting server writes, kept until the start is confirmed (only the error of a failed
// start needs it); afterwards the server's output only goes to the daemon's streams.
struct Manager::ServerOutput {
  std::mutex mu;
  bool capturing = true;
  std::string out;
  std::string err;

  void Add(std::string& into, std::string_view data) {
    std::lock_guard lock(mu);
    if (!capturing) return;
    into.append(data);
    if (into.size() > kStartCaptureLimit) into.erase(0, into.size() - kStartCaptureLimit);
  }
  void StopCapturing() {
    std::lock_guard lock(mu);
    capturing = false;
    out.clear();
    out.shrink_to_fit();
    err.clear();
    err.shrink_to_fit();
  }
  std::pair<std::string, std::string> Texts() {
    std::lock_guard lock(mu);
    return {out, err};
  }
};

Manager::Manager(ManagerConfig config, std::shared_ptr<logger::Logger> log,
                 std::shared_ptr<pg::Connector> connector)
    : config_(std::move(config)),
      data_dir_(config_.DataDir + "/postgres"),
      log_(std::move(log)),
      connector_(std::move(connector)),
      local_(std::make_shared<pg::KeepingConnector>(connector_)),
      request_timeout_ns_(config_.RequestTimeout.Nanoseconds()) {
  // Password files are deleted on every way out of a run; only a crash leaves one behind, and
  // no run of this keeper can be using it yet.
  for (const auto& path : RemoveLeftoverSecretFiles(config_.DataDir)) {
    log_->Warnw("removed a password file left by an earlier run", "path", path);
  }
}

Manager::~Manager() {
  local_->Reset();
  EndServer();
}

void Manager::EndServer() {
  auto end = [&](Process& p) {
    if (p.WaitFor(Duration()).has_value()) return;
    log_->Warnw("stopping the database server left running", "pid", p.Pid());
    p.Signal(SIGINT);  // fast shutdown: roll back open transactions, checkpoint, exit
    if (!p.WaitFor(kEndServerGrace).has_value())
      log_->Errorw("database server did not stop, killing it", "pid", p.Pid());
    // The Process destructor kills what is left and reaps the server.
  };
  if (server_) end(*server_);
  for (auto& p : earlier_servers_) end(*p);
}

// ---- desired and current configuration ----

void Manager::SetParameters(common::Parameters parameters) {
  std::lock_guard lock(mu_);
  parameters_ = std::move(parameters);
}
void Manager::SetRecoveryOptions(RecoveryOptions options) {
  std::lock_guard lock(mu_);
  recovery_options_ = std::move(options);
}
void Manager::SetHba(std::vector<std::string> lines) {
  std::lock_guard lock(mu_);
  hba_ = std::move(lines);
}
common::Parameters Manager::CurParameters() const {
  std::lock_guard lock(mu_);
  return cur_parameters_;
}
RecoveryOptions Manager::CurRecoveryOptions() const {
  std::lock_guard lock(mu_);
  return cur_recovery_options_;
}
std::vector<std::string> Manager::CurHba() const {
  std::lock_guard lock(mu_);
  return cur_hba_;
}
void Manager::UpdateCurParameters() {
  std::lock_guard lock(mu_);
  cur_parameters_ = parameters_;
}
void Manager::UpdateCurRecoveryOptions() {
  std::lock_guard lock(mu_);
  cur_recovery_options_ = recovery_options_.DeepCopy();
}
void Manager::UpdateCurHba() {
  std::lock_guard lock(mu_);
  cur_hba_ = hba_;
}
void Manager::UpdateCurrent() {
  UpdateCurParameters();
  UpdateCurRecoveryOptions();
  UpdateCurHba();
}

std::string Manager::InData(std::string_view name) const { return data_dir_ + "/" + std::string(name); }

std::pair<Context, Context::CancelFunc> Manager::Request(const Context& ctx) const {
  return WithTimeout(ctx, RequestTimeout());
}

// ---- running programs ----

Status Manager::RunBounded(const Context& ctx, std::vector<std::string> argv, FenceAction fence) {
  auto [bounded, cancel] = WithTimeout(ctx, config_.CommandTimeout);
  auto st = RunWithOutput(bounded, std::move(argv), std::nullopt, fence);
  cancel();
  return st;
}

// ---- lifecycle ----

Status Manager::Init(const Context& ctx, const InitConfig& config) {
  QM_ASSIGN_OR_RETURN(TempSecretFile pwfile,
                      TempSecretFile::Create(config_.DataDir, kInitPasswordFilePrefix, config_.SUPassword));
  std::vector<std::string> argv = {Program("initdb"), "-D", data_dir_, "-U", config_.SUUsername};
  const bool password_method = config_.SUAuthMethod == "md5" || config_.SUAuthMethod == "scram-sha-256";
  if (password_method && config_.SUSSLCert.empty()) {
    argv.push_back("--pwfile");
    argv.push_back(pwfile.Path());
  }
  log_->Debugw("execing cmd", "cmd", CommandText(argv));
  if (!config.Locale.empty()) {
    argv.push_back("--locale");
    argv.push_back(config.Locale);
  }
  if (!config.Encoding.empty()) {
    argv.push_back("--encoding");
    argv.push_back(config.Encoding);
  }
  if (config.DataChecksums) argv.push_back("--data-checksums");
  // Fenced like the copy programs: a keeper that starts again wipes what initdb was writing.
  if (auto st = RunBounded(ctx, std::move(argv), FenceAction::kKill); !st) {
    (void)quillmar::RemoveAll(data_dir_);  // the next attempt starts from nothing
    return st;
  }
  return Ok();
}

Status Manager::Start(const Context& ctx) {
  QM_TRY(writeConfs(ctx, false));
  return start(ctx, {});
}

Status Manager::StartTmpMerged(const Context& ctx) {
  QM_TRY(writeConfs(ctx, true));
  return start(ctx, {"-c", "config_file=" + InData(kTempPostgresqlConf)});
}

Status Manager::start(const Context& ctx, std::vector<std::string> extra_args) {
  QM_TRY(cleanupPostgresqlAutoConf());
  log_->Info("starting database");
  local_->Reset();  // a session kept from an earlier server is of no use

  // A server from an earlier start that timed out may still run; it is kept (and ended at
  // destruction) rather than killed here, since it may be the one that owns the data directory.
  if (server_) {
    if (server_->WaitFor(Duration()).has_value()) {
      server_.reset();
    } else {
      earlier_servers_.push_back(std::move(server_));
    }
  }

  const std::string path = Program("postgres");
  std::vector<std::string> argv = {path, "-D", data_dir_, "-c", "unix_socket_directories=/tmp"};
  argv.insert(argv.end(), std::make_move_iterator(extra_args.begin()),
              std::make_move_iterator(extra_args.end()));
  auto output = std::make_shared<ServerOutput>();
  ProcessOptions opts;
  opts.argv = std::move(argv);
  // The postmaster runs in the foreground as our child and leads its own group. Should the
  // daemon die, the fence gives it an immediate shutdown, so that a master no longer
  // acknowledges writes while the group fails over elsewhere.
  opts.fence_on_exit = FenceAction::kQuit;
  opts.stdout_sink = [output](std::string_view d) {
    output->Add(output->out, d);
    WriteAll(STDOUT_FILENO, d);
  };
  opts.stderr_sink = [output](std::string_view d) {
    output->Add(output->err, d);
    WriteAll(STDERR_FILENO, d);
  };
  auto proc = Process::Start(std::move(opts));
  if (!proc) return Fail(Errorf("{} error: {}: stdout: , stderr: ", path, proc.error()));
  server_ = std::move(*proc);
  server_output_ = output;

  const std::string pid_text = std::to_string(server_->Pid());
  const std::string pid_file = InData("postmaster.pid");
  const auto deadline = Context::Clock::now() + config_.StartTimeout.Chrono();
  for (;;) {
    // The pid file names our child once the server owns the data directory; an old file left
    // by an earlier server names another process and means "not yet".
    if (FirstLine(pid_file) == pid_text) {
      output->StopCapturing();
      UpdateCurrent();
      return Ok();
    }
    if (auto status = server_->WaitFor(kStartPoll); status.has_value()) {
      auto [out, err] = output->Texts();
      return Fail(Errorf("postgres exited unexpectedly: {}: stdout: {}, stderr: {}",
                         ExitCause(*status, server_->TermSignal()), out, err));
    }
    if (ctx.Done()) return ctx.Err();
    if (Context::Clock::now() >= deadline) return Fail("instance still starting");
  }
}

Status Manager::Stop(const Context& ctx, bool fast) { return stopWithMode(ctx, fast ? "fast" : nullptr); }

Status Manager::stopWithMode(const Context& ctx, const char* mode) {
  log_->Info("stopping database");
  // A smart shutdown would wait for the kept session to end.
  local_->Reset();
  RemoveStalePostmasterPid(data_dir_, *log_);
  std::vector<std::string> argv = {Program("pg_ctl"), "stop", "-w", "-D", data_dir_, "-o", kSocketOption};
  if (mode != nullptr) {
    argv.push_back("-m");
    argv.push_back(mode);
  }
  log_->Debugw("execing cmd", "cmd", CommandText(argv));
  return RunBounded(ctx, std::move(argv));
}

// What `pg_ctl status` answers, found without running it: the keeper asks at least twice a pass,
// and starting a program for each question cost an idle node more CPU than the rest of the
// daemon. The rules are pg_ctl's: a data directory that cannot be reached or holds no PG_VERSION
// is an unknown state; no postmaster.pid means not started; otherwise the pid it names (negative
// for a single-user server) must be a live process other than this one. A process of another
// user counts as gone, as pg_ctl has it: the data directory is private to this one.
Result<bool> Manager::IsStarted(const Context&) {
  RemoveStalePostmasterPid(data_dir_, *log_);
  struct stat info{};
  if (::stat(data_dir_.c_str(), &info) != 0) return Fail(ErrUnknownPostgresState);
  if (::stat(InData("PG_VERSION").c_str(), &info) != 0 && errno == ENOENT) return Fail(ErrUnknownPostgresState);
  const std::string pid_file = InData("postmaster.pid");
  auto text = ReadFile(pid_file);
  if (!text) {
    std::error_code gone;
    if (!std::filesystem::exists(pid_file, gone) && !gone) return false;
    return Fail(Errorf("cannot get instance state: {}", text.error()));
  }
  // As scanf's %ld: leading white space, a sign, digits.
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(text->c_str(), &end, 10);
  if (end == text->c_str() || errno == ERANGE) {
    if (text->empty()) return Fail(Errorf("cannot get instance state: the PID file \"{}\" is empty", pid_file));
    return Fail(Errorf("cannot get instance state: invalid data in PID file \"{}\"", pid_file));
  }
  if (pid == 0) return false;
  const long target = pid < 0 ? -pid : pid;
  if (target > std::numeric_limits<pid_t>::max() || static_cast<pid_t>(target) == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(target), 0) == 0;
}

Status Manager::StopIfStarted(const Context& ctx, bool fast) { return stopIfStarted(ctx, fast ? "fast" : nullptr); }

Status Manager::StopImmediatelyIfStarted(const Context& ctx) { return stopIfStarted(ctx, "immediate"); }

Status Manager::stopIfStarted(const Context& ctx, const char* mode) {
  auto started = IsStarted(ctx);
  if (!started) {
    if (started.error().Is(ErrUnknownPostgresState)) return Ok();
    return Fail(started.error());
  }
  if (!*started) return Ok();
  QM_TRY(stopWithMode(ctx, mode));
  QM_ASSIGN_OR_RETURN(bool still, IsStarted(ctx));
  if (still) return Fail("failed to stop");
  return Ok();
}

Status Manager::Reload(const Context& ctx) {
  log_->Info("reloading database configuration");
  QM_TRY(writeConfs(ctx, false));
  RemoveStalePostmasterPid(data_dir_, *log_);
  QM_TRY(RunBounded(ctx, {Program("pg_ctl"), "reload", "-D", data_dir_, "-o", kSocketOption}));
  UpdateCurrent();
  return Ok();
}

Status Manager::Restart(const Context& ctx, bool fast) {
  log_->Info("restarting database");
  QM_TRY(StopIfStarted(ctx, fast));
  return Start(ctx);
}

Status Manager::Promote(const Context& ctx) {
  log_->Info("promoting database");
  RemoveStalePostmasterPid(data_dir_, *log_);
  std::vector<std::string> argv = {Program("pg_ctl"), "promote", "-w", "-D", data_dir_};
  log_->Debugw("execing cmd", "cmd", CommandText(argv));
  QM_TRY(RunBounded(ctx, std::move(argv)));
  return writeConfs(ctx, false);
}

// ---- waits ----

Status Manager::WaitReady(const Context& ctx, Duration timeout) {
  const auto start = Context::Clock::now();
  for (;;) {
    if (Ping(ctx)) return Ok();
    if (!timeout.IsZero() && Context::Clock::now() - start >= timeout.Chrono()) {
      return Fail("timeout waiting for db ready");
    }
    QM_TRY(Pause(ctx, kReadyPoll));
  }
}

Status Manager::WaitPromote(const Context& ctx, Duration timeout) {
  const auto start = Context::Clock::now();
  const std::string trigger = InData(kPromoteTriggerFile);
  for (;;) {
    if (!timeout.IsZero() && Context::Clock::now() - start >= timeout.Chrono()) {
      return Fail("timeout waiting for db promotion");
    }
    QM_ASSIGN_OR_RETURN(bool exists, fileExists(trigger));
    if (!exists) {
      log_->Debugf("file {} doesn't exist", trigger);
      return Ok();
    }
    QM_TRY(Pause(ctx, kFilePoll));
  }
}

Status Manager::WaitRecoveryDone(const Context& ctx, Duration timeout) {
  auto version = BinaryVersion(ctx);
  if (!version) return Fail(Errorf("error fetching pg version: {}", version.error()));
  // An instance that cannot be asked has not been seen leaving recovery yet.
  auto left_recovery = [&] {
    auto in_recovery = GetIsInRecovery(ctx);
    if (!in_recovery) {
      log_->Infof("cannot get recovery status: {}, considering instance being still in recovery",
                  in_recovery.error());
      return false;
    }
    return !*in_recovery;
  };
  const auto start = Context::Clock::now();
  for (;;) {
    if (version->Major < 12) {
      QM_ASSIGN_OR_RETURN(bool done, fileExists(InData("recovery.done")));
      if (done && left_recovery()) return Ok();
    } else {
      QM_ASSIGN_OR_RETURN(bool signal, fileExists(InData(kRecoverySignal)));
      if (!signal && left_recovery()) return Ok();
    }
    if (!timeout.IsZero() && Context::Clock::now() - start >= timeout.Chrono()) {
      return Fail("timeout waiting for db recovery");
    }
    QM_TRY(Pause(ctx, kFilePoll));
  }
}

Status Manager::RemoveAll(const Context& ctx) {
  auto initialized = IsInitialized();
  if (!initialized) return Fail(Errorf("failed to retrieve instance state: {}", initialized.error()));
  if (*initialized) {
    auto started = IsStarted(ctx);
    if (!started) return Fail(Errorf("failed to retrieve instance state: {}", started.error()));
    if (*started) return Fail("cannot remove postregsql database. Instance is active");
  }
  return quillmar::RemoveAll(data_dir_);
}

Status Manager::SetupRoles(const Context& ctx) {
  auto [rctx, cancel] = Request(ctx);
  const ConnParams& local = config_.LocalConnParams;
  auto finish = [&](Status st) {
    cancel();
    return st;
  };
  if (config_.SUUsername == config_.ReplUsername) {
    log_->Info("adding replication role to superuser");
    auto st = config_.SUAuthMethod == "trust"
                  ? alterPasswordlessRole(rctx, *connector_, local, config_.SUUsername)
                  : alterRole(rctx, *connector_, local, config_.SUUsername, config_.SUPassword,
                              config_.SUAuthMethod);
    if (!st) return finish(Fail(Errorf("error adding replication role to superuser: {}", st.error())));
    log_->Info("replication role added to superuser");
    return finish(Ok());
  }
  if (config_.SUAuthMethod != "trust" && !config_.SUPassword.empty()) {
    log_->Info("setting superuser password");
    if (auto st = setPassword(rctx, *connector_, local, config_.SUUsername, config_.SUPassword,
                              config_.SUAuthMethod);
        !st) {
      return finish(Fail(Errorf("error setting superuser password: {}", st.error())));
    }
    log_->Info("superuser password set");
  }
  log_->Info("creating replication role");
  auto st = config_.ReplAuthMethod == "trust" || config_.ReplPassword.empty()
                ? createPasswordlessRole(rctx, *connector_, local, config_.ReplUsername)
                : createRole(rctx, *connector_, local, config_.ReplUsername, config_.ReplPassword,
                             config_.ReplAuthMethod);
  if (!st) return finish(Fail(Errorf("error creating replication role: {}", st.error())));
  log_->Infow("replication role created", "role", config_.ReplUsername);
  return finish(Ok());
}

// ---- probes ----

Result<Version> Manager::BinaryVersion(const Context& ctx) {
  const std::string path = Program("postgres");
  struct stat st {};
  const bool stated = ::stat(path.c_str(), &st) == 0;
  const int64_t mtime_ns = stated ? int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec : 0;
  {
    std::lock_guard lock(version_mu_);
    if (stated && version_cache_ && version_cache_->dev == st.st_dev && version_cache_->ino == st.st_ino &&
        version_cache_->mtime_ns == mtime_ns) {
      return version_cache_->version;
    }
  }
  std::vector<std::string> argv = {path, "-V"};
  log_->Debugw("execing cmd", "cmd", CommandText(argv));
  auto [bounded, cancel] = WithTimeout(ctx, config_.CommandTimeout);
  auto r = RunCaptured(bounded, std::move(argv));
  cancel();
  if (!r) return Fail(Errorf("error: {}, output: ", r.error()));
  if (r->status != 0) {
    return Fail(Errorf("error: {}, output: {}", ExitCause(r->status, r->term_signal), r->output));
  }
  QM_ASSIGN_OR_RETURN(Version v, ParseBinaryVersion(r->output));
  if (stated) {
    std::lock_guard lock(version_mu_);
    version_cache_ = VersionCache{st.st_dev, st.st_ino, mtime_ns, v};
  }
  return v;
}

Result<Version> Manager::PGDataVersion() {
  auto text = ReadFile(InData("PG_VERSION"));
  if (!text) return Fail(Errorf("failed to read PG_VERSION: {}", text.error()));
  std::string_view line = *text;
  line = line.substr(0, line.find('\n'));
  return ParseVersion(line);
}

Result<bool> Manager::IsInitialized() {
  QM_ASSIGN_OR_RETURN(bool has_version, fileExists(InData("PG_VERSION")));
  if (!has_version) return false;
  QM_ASSIGN_OR_RETURN(Version v, PGDataVersion());
  std::vector<const char*> entries = {"PG_VERSION",  "base",         "global",      "pg_dynshmem",
                                      "pg_logical",  "pg_multixact", "pg_notify",   "pg_replslot",
                                      "pg_serial",   "pg_snapshots", "pg_stat",     "pg_stat_tmp",
                                      "pg_subtrans", "pg_tblspc",    "pg_twophase", "global/pg_control"};
  if (v.Major > 9) {
    entries.insert(entries.end(), {"pg_xact", "pg_wal"});
  } else {
    entries.insert(entries.end(), {"pg_clog", "pg_xlog"});
  }
  for (const char* e : entries) {
    QM_ASSIGN_OR_RETURN(bool exists, fileExists(InData(e)));
    if (!exists) return false;
  }
  return true;
}

Result<common::Role> Manager::GetRole(const Context& ctx) {
  auto version = BinaryVersion(ctx);
  if (!version) return Fail(Errorf("error fetching pg version: {}", version.error()));
  const char* marker = version->Major < 12 ? kRecoveryConf : kStandbySignal;
  auto exists = fileExists(InData(marker));
  if (!exists) return Fail(Errorf("error determining if {} file exists: {}", Quoted(marker), exists.error()));
  return common::Role(*exists ? common::RoleStandby : common::RoleMaster);
}

Result<std::string> Manager::GetSystemdID() {
  const std::string path = InData("global/pg_control");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  unsigned char buf[8];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : 0;
      ::close(fd);
      if (err == 0) return Fail(Errorf("read {}: unexpected end of file", path));
      return Fail(SysError("read", path, err));
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | buf[i];  // little-endian
  return std::to_string(id);
}

Result<std::string> Manager::OlderWalFile() {
  QM_ASSIGN_OR_RETURN(Version v, PGDataVersion());
  const std::string dir = InData(v.Major > 9 ? "pg_wal" : "pg_xlog");
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Fail(Errorf("read directory {}: {}", dir, ec.message()));
  std::sort(names.begin(), names.end());
  auto segment = [](const std::string& n) {
    return n.size() == 24 && n.find_first_not_of("0123456789ABCDEF") == std::string::npos;
  };
  auto it = std::find_if(names.begin(), names.end(), segment);
  if (it == names.end()) return std::string();
  const std::string path = dir + "/" + *it;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (st.st_size != 16777216) return Fail(Errorf("wal file has unsupported size: {}", st.st_size));
  return *it;
}

// ---- queries ----
//
// Each is one query function of queries.h on its own connection, bounded by the request timeout.

Status Manager::Ping(const Context& ctx) { return Local(ctx, postgresql::Ping); }

Result<bool> Manager::GetIsInRecovery(const Context& ctx) {
  return Local(ctx, postgresql::GetIsInRecovery, *log_);
}

Result<std::vector<std::string>> Manager::GetSyncStandbys(const Context& ctx) {
  return Local(ctx, postgresql::GetSyncStandbys);
}

Result<std::vector<StreamingStandby>> Manager::GetStreamingStandbys(const Context& ctx) {
  return Local(ctx, postgresql::GetStreamingStandbys);
}

Status Manager::WakeStandbys(const Context& ctx) { return Local(ctx, postgresql::WakeStandbys); }

Status Manager::Checkpoint(const Context& ctx) { return Local(ctx, postgresql::Checkpoint); }

Result<std::vector<std::string>> Manager::GetReplicationSlots(const Context& ctx) {
  QM_ASSIGN_OR_RETURN(Version v, PGDataVersion());
  return Local(ctx, postgresql::GetReplicationSlots, v.Major);
}

Status Manager::CreateReplicationSlot(const Context& ctx, const std::string& name) {
  return Local(ctx, postgresql::CreateReplicationSlot, name);
}

Status Manager::DropReplicationSlot(const Context& ctx, const std::string& name) {
  return Local(ctx, postgresql::DropReplicationSlot, name);
}

Result<bool> Manager::GetPGMode(const Context& ctx) { return Local(ctx, postgresql::GetPGMode, *log_); }

Result<int64_t> Manager::GetLocalReplGroupId(const Context& ctx) {
  return Local(ctx, postgresql::GetLocalReplGroupId, *log_);
}

std::optional<std::string> Manager::PostmasterIdentity() const {
  auto text = ReadFile(InData("postmaster.pid"));
  if (!text) return std::nullopt;
  // Line 1 is the postmaster's pid, line 3 its start time (seconds since the epoch).
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  while (lines.size() < 3 && !rest.empty()) {
    const size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (lines.size() < 3 || lines[0].empty() || lines[2].empty()) return std::nullopt;
  return std::string(lines[0]) + " " + std::string(lines[2]);
}

Result<std::string> Manager::SharedPreloadLibraries(const Context& ctx) {
  const std::optional<std::string> postmaster = PostmasterIdentity();
  {
    std::lock_guard lock(preload_mu_);
    if (postmaster && preload_cache_ && preload_cache_->postmaster == *postmaster)
      return preload_cache_->libraries;
  }
  QM_ASSIGN_OR_RETURN(std::string libraries,
                      postgresql::GetSharedPreloadLibraries(ctx, *local_, config_.LocalConnParams));
  // Read after the identity: a postmaster that replaced the one named meanwhile is named by
  // another pid file, so the value is never kept for a server it was not read from.
  if (postmaster) {
    std::lock_guard lock(preload_mu_);
    preload_cache_ = PreloadCache{*postmaster, libraries};
  }
  return libraries;
}

Result<bool> Manager::CheckQuillmar(const Context& ctx, const std::string& name) {
  return Local(ctx, [&](const Context& rctx, pg::Connector& connector, const ConnParams& params) {
    return postgresql::CheckQuillmar(rctx, connector, params, name, SharedPreloadLibraries(rctx));
  });
}

bool Manager::HasSslEnabled(const Context& ctx) { return Local(ctx, postgresql::HasSslEnabled); }

Result<SystemData> Manager::GetSystemData(const Context& ctx) {
  return Bounded(ctx, *connector_, config_.ReplConnParams, postgresql::GetSystemData);
}

Result<std::vector<TimelineHistory>> Manager::GetTimelinesHistory(const Context& ctx, uint64_t timeline) {
  const std::optional<std::string> postmaster = PostmasterIdentity();
  {
    std::lock_guard lock(history_mu_);
    if (postmaster && history_cache_ && history_cache_->postmaster == *postmaster &&
        history_cache_->timeline == timeline)
      return history_cache_->history;
  }
  QM_ASSIGN_OR_RETURN(auto history, Bounded(ctx, *connector_, config_.ReplConnParams,
                                            postgresql::GetTimelinesHistory, timeline));
  // Read after the identity, as for the preloaded libraries.
  if (postmaster) {
    std::lock_guard lock(history_mu_);
    history_cache_ = HistoryCache{*postmaster, timeline, history};
  }
  return history;
}

Result<std::map<std::string, std::string>> Manager::GetConfigFilePGParameters(const Context& ctx) {
  return Local(ctx, postgresql::GetConfigFilePGParameters);
}

Result<bool> Manager::IsRestartRequired(const Context& ctx, const std::vector<std::string>& changed) {
  auto version = BinaryVersion(ctx);
  if (!version) return Fail(Errorf("error fetching pg version: {}", version.error()));
  return Local(ctx, postgresql::IsRestartRequired, *version, changed);
}

}  // namespace quillmar::ha::postgresql

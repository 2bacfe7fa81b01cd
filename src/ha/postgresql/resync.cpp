// Filling the data directory from elsewhere: a base backup of another member, a rewind against
// the group's master, or the operator's restore command.
//
// Passwords go to pg_basebackup and pg_rewind through a password file named by PGPASSFILE,
// never on a command line (where any local user could read it) nor in a log line. The file
// lives in the keeper's own directory, beside the data directory.
//
// Each program is fenced (core/fence.h): should the daemon die during a copy, the program is
// killed rather than left writing into a directory that the restarted keeper wipes and fills
// again.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/files.h"
#include "ha/postgresql/manager.h"
#include "ha/postgresql/program.h"

namespace quillmar::ha::postgresql {

namespace {

// The source must not wait for synchronous standbys while it serves the copy.
constexpr const char* kCopyOptions = "-c synchronous_commit=off";

Result<TempSecretFile> PasswordFile(const std::string& dir, const ConnParams& params,
                                    std::string_view password) {
  return TempSecretFile::Create(
      dir, kPasswordFilePrefix,
      PgPassLine(params.Get("host"), params.Get("port"), params.Get("user"), password));
}

// The connection string a copy program gets: no password, the copy option set.
std::string CopyConnString(ConnParams params) {
  params.Del("password");
  params.Set("options", kCopyOptions);
  return params.ConnString();
}

}  // namespace

Status Manager::SyncFromFollowed(const Context& ctx, const ConnParams& repl_params, const std::string& slot) {
  QM_ASSIGN_OR_RETURN(TempSecretFile pgpass,
                      PasswordFile(config_.DataDir, repl_params, repl_params.Get("password")));
  const std::string connstr = CopyConnString(repl_params);
  log_->Info("running pg_basebackup");
  const std::string path = Program("pg_basebackup");
  std::vector<std::string> argv = {path, "-R", "-v", "-P", "-Xs", "-D", data_dir_, "-d", connstr};
  if (!slot.empty()) {
    argv.push_back("--slot");
    argv.push_back(slot);
  }
  log_->Debugw("execing cmd", "cmd", CommandText(argv));

  // Only the error stream (progress and messages) is shown; the program writes nothing else of
  // use. A copy can take hours, so only the caller's context bounds it.
  ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.env = EnvironWith({"PGPASSFILE=" + pgpass.Path()});
  opts.fence_on_exit = FenceAction::kKill;
  opts.stdout_sink = [](std::string_view) {};
  opts.stderr_sink = [](std::string_view d) { WriteAll(STDERR_FILENO, d); };
  QM_ASSIGN_OR_RETURN(std::unique_ptr<Process> proc, Process::Start(std::move(opts)));
  QM_ASSIGN_OR_RETURN(int status, proc->Wait(ctx));
  if (status != 0) return Fail(ExitCause(status, proc->TermSignal()));
  return Ok();
}

Status Manager::SyncFromFollowedPGRewind(const Context& ctx, const ConnParams& su_params,
                                         const std::string& password) {
  QM_ASSIGN_OR_RETURN(TempSecretFile pgpass, PasswordFile(config_.DataDir, su_params, password));
  const std::string connstr = CopyConnString(su_params);
  // A master promoted moments ago may not have finished the checkpoint that records its new
  // timeline in its control file; pg_rewind reads the timeline from there, would find both
  // sides on the same one and report success without rewinding anything, leaving a standby
  // that can never follow. A checkpoint on the source first makes the timeline visible.
  {
    ConnParams checkpoint_params = su_params.Copy();
    checkpoint_params.Set("password", password);
    auto st = Bounded(ctx, *connector_, checkpoint_params, postgresql::Checkpoint);
    if (!st) log_->Warnf("cannot request a checkpoint on the rewind source: {}", st.error());
  }
  log_->Info("running pg_rewind");
  std::vector<std::string> argv = {Program("pg_rewind"), "--debug", "-D", data_dir_,
                                   "--source-server=" + connstr};
  log_->Debugw("execing cmd", "cmd", CommandText(argv));
  return RunWithOutput(ctx, std::move(argv), EnvironWith({"PGPASSFILE=" + pgpass.Path()}),
                       FenceAction::kKill);
}

Status Manager::Restore(const Context& ctx, const std::string& command) {
  // The data directory's path holds the cluster's and the group's names, which nothing
  // restricts to harmless characters: it goes into the command as one shell word, so that a
  // blank, a quote or a "$(...)" in it is part of the path and never shell syntax. The
  // operator writes %d bare.
  const std::string expanded = expand(command, ShellQuote(data_dir_));
  auto restore = [&]() -> Status {
    std::error_code ec;
    std::filesystem::create_directories(data_dir_, ec);
    if (!ec) std::filesystem::permissions(data_dir_, std::filesystem::perms::owner_all, ec);
    if (ec) return Fail(Errorf("cannot create data dir '{}': {}", data_dir_, ec.message()));
    // The operator's command line from the cluster specification: the one text ever given to
    // a shell.
    std::vector<std::string> argv = {"/bin/sh", "-c", expanded};
    log_->Debugw("execing cmd", "cmd", CommandText(argv));
    // Named by the command, not the shell's path: the command is what the operator recognises.
    return RunWithOutputAs(ctx, fmt::format("error running DataRestoreCommand '{}'", expanded),
                           std::move(argv), std::nullopt, FenceAction::kKill);
  };
  auto st = restore();
  if (st) return Ok();
  // A half-restored directory must not be taken for an instance.
  if (auto rm = quillmar::RemoveAll(data_dir_); !rm) {
    return Fail(Errorf("{}\n{}", st.error().Message(), rm.error().Message()));
  }
  return st;
}

}  // namespace quillmar::ha::postgresql

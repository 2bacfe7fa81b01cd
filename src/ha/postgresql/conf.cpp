// The server's configuration files, regenerated whole from the desired configuration.
//
// Each file is replaced atomically (a temporary file, flushed, then renamed), so the server,
// which reads them when it starts or reloads, sees either the old or the new version, and a
// failed write leaves the old one in place. The manager never deletes recovery.conf or the
// signal files: the server removes or renames them itself when it leaves recovery, and the
// role and recovery-done checks rely on that.
#include <string>
#include <vector>

#include "core/files.h"
#include "ha/postgresql/manager.h"

namespace quillmar::ha::postgresql {

namespace {

constexpr mode_t kConfMode = 0600;
constexpr std::string_view kPrePromoteLine = "quillmar.pre_promote_mode =";

// "name = 'value'\n". Inside a quoted value the server's configuration reader turns '' into '
// and a backslash into the start of an escape (\n, \t, octal, or the next character itself),
// so both are doubled, as the server's own ALTER SYSTEM writer does: every value, a recovery
// setting's connection string with its backslash escapes included, reaches the server as the
// keeper built it.
void AppendParameter(std::string& out, const std::string& name, const std::string& value) {
  out += name;
  out += " = '";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  out += "'\n";
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The automatic configuration file as shown in the log: connection strings may carry a
// password, so their values are not shown.
std::string Redacted(const std::vector<std::string>& lines) {
  std::vector<std::string> shown;
  for (const auto& l : lines) {
    shown.push_back(l.starts_with("primary_conninfo") ? "primary_conninfo = <redacted>" : l);
  }
  return JoinLines(shown);
}

}  // namespace

Status Manager::writeConfs(const Context& ctx, bool temporary) {
  auto version = BinaryVersion(ctx);
  if (!version) return Fail(Errorf("error fetching pg version: {}", version.error()));
  auto file_error = [](const char* name, const Error& e) {
    return Fail(Errorf("error writing {} file: {}", name, e));
  };
  if (auto st = writeConf(temporary, version->Major > 11); !st)
    return file_error(kPostgresqlConf, st.error());
  if (auto st = writePgHba(); !st) return Fail(Errorf("error writing pg_hba.conf file: {}", st.error()));
  if (version->Major < 12) {
    if (auto st = writeRecoveryConf(); !st) return file_error(kRecoveryConf, st.error());
    return Ok();
  }
  if (auto st = writeStandbySignal(); !st) return file_error(kStandbySignal, st.error());
  if (auto st = writeRecoverySignal(); !st) return file_error(kRecoverySignal, st.error());
  return Ok();
}

Status Manager::writeConf(bool temporary, bool with_recovery_parameters) {
  std::string content;
  if (temporary) {
    // The merged file keeps what the current postgresql.conf sets and lets the desired
    // parameters, which come after, override it.
    QM_ASSIGN_OR_RETURN(bool exists, fileExists(InData(kPostgresqlConf)));
    if (exists) content += fmt::format("include '{}'\n", kPostgresqlConf);
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, value] : parameters_) AppendParameter(content, name, value);
    if (with_recovery_parameters && recovery_options_.Mode != RecoveryMode::None) {
      for (const auto& [name, value] : recovery_options_.RecoveryParameters) {
        AppendParameter(content, name, value);
      }
    }
  }
  return WriteFileAtomic(InData(temporary ? kTempPostgresqlConf : kPostgresqlConf), content, kConfMode);
}

Status Manager::writePgHba() {
  std::string content;
  {
    std::lock_guard lock(mu_);
    for (const auto& line : hba_) {
      content += line;
      content += '\n';
    }
  }
  return WriteFileAtomic(InData(kPgHbaConf), content, kConfMode);
}

Status Manager::writeRecoveryConf() {
  std::string content;
  {
    std::lock_guard lock(mu_);
    if (recovery_options_.Mode == RecoveryMode::None) return Ok();
    if (recovery_options_.Mode == RecoveryMode::Standby) content += "standby_mode = 'on'\n";
    for (const auto& [name, value] : recovery_options_.RecoveryParameters) {
      AppendParameter(content, name, value);
    }
  }
  return WriteFileAtomic(InData(kRecoveryConf), content, kConfMode);
}

Status Manager::writeStandbySignal() {
  {
    std::lock_guard lock(mu_);
    if (recovery_options_.Mode != RecoveryMode::Standby) return Ok();
  }
  log_->Info("writing standby signal file");
  return WriteFileAtomic(InData(kStandbySignal), "", kConfMode);
}

Status Manager::writeRecoverySignal() {
  {
    std::lock_guard lock(mu_);
    if (recovery_options_.Mode != RecoveryMode::Recovery) return Ok();
  }
  log_->Info("writing recovery signal file");
  return WriteFileAtomic(InData(kRecoverySignal), "", kConfMode);
}

Status Manager::writePromoteTriggerFile() {
  log_->Info("writing promote_trgger_file");
  return WriteFileAtomic(InData(kPromoteTriggerFile), "", kConfMode);
}

// Replication and recovery settings made with ALTER SYSTEM (or left by pg_basebackup -R)
// would override the ones the keeper writes into postgresql.conf, so they are taken out of
// the automatic configuration file before every start. The prefixes are the exact form the
// server's own writer produces.
Status Manager::cleanupPostgresqlAutoConf() {
  const std::string path = InData(kPostgresqlAutoConf);
  QM_ASSIGN_OR_RETURN(bool exists, fileExists(path));
  if (!exists) return Ok();
  auto text = ReadFile(path);
  if (!text) return Fail(Errorf("error opening postgresql.auto.conf file: {}", text.error()));
  static constexpr std::string_view kDropped[] = {
      "primary_conninfo =",    "primary_slot_name =",        "restore_command =",
      "recovery_target_lsn =", "recovery_target_timeline =", "recovery_target_action ="};
  std::vector<std::string> kept;
  for (auto& line : SplitLines(*text)) {
    bool drop = false;
    for (auto prefix : kDropped) drop = drop || line.starts_with(prefix);
    if (!drop) kept.push_back(std::move(line));
  }
  if (auto st = WriteFileAtomic(path, JoinLines(kept), kConfMode); !st) {
    return Fail(Errorf("error writing postgresql.auto.conf file: {}", st.error()));
  }
  return Ok();
}

Status Manager::setPrePromoteFlagPostgresqlAutoConf(bool on) {
  const std::string path = InData(kPostgresqlAutoConf);
  QM_ASSIGN_OR_RETURN(bool exists, fileExists(path));
  if (!exists) return Ok();
  auto text = ReadFile(path);
  if (!text) return Fail(Errorf("error opening postgresql.auto.conf file: {}", text.error()));
  const std::string flag = on ? "quillmar.pre_promote_mode = 'on'" : "quillmar.pre_promote_mode = 'off'";
  auto lines = SplitLines(*text);
  bool found = false;
  for (auto& line : lines) {
    if (line.starts_with(kPrePromoteLine)) {
      line = flag;
      found = true;
    }
  }
  // Appended as one more element: a file that ended with a line feed gets an empty line and
  // then the flag with its own line feed.
  if (on && !found) lines.push_back(flag + "\n");
  log_->Infow(" -> postgresql.auto.conf", "conf", Redacted(lines));
  if (auto st = WriteFileAtomic(path, JoinLines(lines), kConfMode); !st) {
    return Fail(Errorf("error writing postgresql.auto.conf file: {}", st.error()));
  }
  return Ok();
}

}  // namespace quillmar::ha::postgresql

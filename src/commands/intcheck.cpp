/*
 * Runs the checker program once for each keeper that the ladle's layout places on this host.
 * Command::Exec refuses bad flag combinations, loads both cluster documents, prepares the
 * superuser's credentials for a catalog check, and then goes through the keepers in order until
 * one fails. CheckerArgs builds each command line, and MakeCommandHandler adapts the command to
 * the generic handler interface. Command::New fills in the configuration, which is only read
 * afterwards.
 */
#include "commands/intcheck.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "settings/settings.h"

namespace quillmar::commands::intcheck {

const Error ErrInitialChecksum =
    Error::New("an error occurred during the initial checksum calculation for read-only files");
const Error ErrChecksumChanged =
    Error::New("checksum validation revealed changes in one or more of the controlled objects");
const Error ErrChecksumUnexpected = Error::New("an unexpected error occurred during checksum validation");
const Error ErrInvalidClusterStore = Error::New("invalid cluster store");
const Error ErrInvalidCommandFactory = Error::New("invalid command factory");

std::string DefaultProgram() { return std::string(settings::QuillmarBinPath) + "/" + kMethod; }

// The store and the command factory have no substitute and must be given. A missing logger,
// program or data root gets a default here, so Exec uses them unchecked.
Result<std::shared_ptr<Command>> Command::New(Config cfg) {
  if (!cfg.cs) return Fail(ErrInvalidClusterStore);
  if (!cfg.cf) return Fail(ErrInvalidCommandFactory);
  if (!cfg.log) cfg.log = logger::Global();
  if (cfg.program.empty()) cfg.program = DefaultProgram();
  if (!cfg.data_root) cfg.data_root = settings::QuillmarDataDir;
  return std::shared_ptr<Command>(new Command(std::move(cfg)));
}

// The connection arguments are added for a catalog check only. User and output flags together give
// "-D dir -u -o -v".
std::vector<std::string> CheckerArgs(const Params& p, const std::string& instance_dir, int64_t pg_port,
                                     const std::string& su_username, const std::string& host) {
  std::vector<std::string> args = {"-D", instance_dir};
  if (p.IsUser) args.emplace_back("-u");
  if (p.IsSystem) args.emplace_back("-s");
  if (p.IsCatalog) {
    for (std::string a : {"-c", "-d", "postgres", "-p"}) args.push_back(std::move(a));
    args.push_back(std::to_string(pg_port));
    args.emplace_back("-U");
    args.push_back(su_username);
    args.emplace_back("-h");
    args.push_back(host);
  }
  if (p.IsWrite) args.emplace_back("-o");
  args.emplace_back("-v");
  return args;
}

Result<std::string> Command::Exec(const Context& ctx, const Params& p) const {
  // At least one class of objects must be selected, and output cannot go with system objects: user
  // with output passes, output alone does not.
  if ((p.IsSystem && p.IsWrite) || (!p.IsSystem && !p.IsUser && !p.IsCatalog)) return Fail(ErrInvalidParams);

  auto docs = cfg_.cs->GetLadleAndClusterData(ctx);
  if (!docs) return Fail(Wrap("get ladle data error", docs.error()));

  // The superuser's credentials go to the checker processes only, never into the daemon's own
  // environment or its log.
  std::vector<std::string> envs;
  std::string su_username;
  if (p.IsCatalog) {
    if (!docs->cluster) return Fail("get ladle data error: cluster data not found");
    const auto& spec = docs->cluster->Spec;
    su_username = spec.PgSuUsername;
    // The credentials travel as libpq environment variables. A configured certificate takes the
    // place of the password, which is then not passed at all.
    if (spec.PgSuSSLCert.empty()) {
      envs.push_back("PGPASSWORD=" + spec.PgSuPassword);
    } else {
      envs.push_back("PGSSLCERT=" + spec.PgSuSSLCert);
      envs.push_back("PGSSLKEY=" + spec.PgSuSSLKey);
      envs.push_back("PGSSLROOTCERT=" + spec.PgSSLRootCert);
      envs.push_back("PGSSLMODE=" + spec.PgSSLMode);
    }
  }

  const entities::cluster::NodeLayout* node = nullptr;
  if (docs->ladle && docs->ladle->Layout) {
    auto it = docs->ladle->Layout->find(cfg_.hostname);
    // The layout's values are optional, so a host listed with a null entry is treated like one not
    // listed. node points into docs, which must therefore outlive the loop below.
    if (it != docs->ladle->Layout->end() && it->second) node = &*it->second;
  }
  if (node == nullptr) return Fail(Errorf("host {} not found int ladle data", cfg_.hostname));

  const std::string cluster_name = cfg_.cs->GetClusterName();
  const std::string data_root = cfg_.data_root();
  if (node->Keepers) {
    for (const auto& keeper : *node->Keepers) {
      const std::string dir = fmt::format("{}/keeper-{}-{}-{}/postgres", data_root, cluster_name,
                                          keeper.Id.RepGroup, keeper.Id.Uid);
      auto args = CheckerArgs(p, dir, keeper.PgPort, su_username, cfg_.hostname);
      cfg_.log->Infof("{} {}", cfg_.program, fmt::join(args, " "));
      QM_ASSIGN_OR_RETURN(auto cmd, cfg_.cf->NewCommand(ctx, cfg_.program, std::move(args)));
      cmd->WithEnvs(envs);
      if (auto st = cmd->Run(); !st) {
        // A process without an exit status counts as -1 and reaches the default branch, where the
        // error from Run is returned unchanged, as it is for a status such as 4.
        switch (cmd->ExitCode().value_or(-1)) {
          case 1: return Fail(ErrInitialChecksum);
          case 2: return Fail(ErrChecksumChanged);
          case 3: return Fail(ErrChecksumUnexpected);
          default: return Fail(st.error());
        }
      }
    }
  }
  return std::string("success");
}

Handler MakeCommandHandler(std::shared_ptr<const Command> cmd) {
  return MakeHandler<Params, std::string>(
      std::function<Result<std::string>(const Context&, Params)>([cmd](const Context& ctx, Params p) {
        return cmd->Exec(ctx, p);
      }));
}

}  // namespace quillmar::commands::intcheck

/*
 * Builds the settings from the environment, the environment file and the arguments, then hands
 * control to the body it is given. Execute sets the order: the flags are bound to the object
 * behind Settings(), ApplyEnvironment fills them and derives the timers, and ParseCommandLine
 * overrides them. The global logger comes next, because its level is one of those settings.
 * Failures before that point go through PlainLog and become a return code, later ones go through
 * the logger's Fatal.
 */
#include "quillmard/execute.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "core/time.h"
#include "logger/logger.h"
#include "logger/structured.h"
#include "pg/params/params.h"
#include "settings/cli.h"

namespace quillmar::daemon {

namespace {

// ParseCommandLine prints this between the short description and the usage. It is plain text that
// nothing ties to the flags, so a change to a flag or to the precedence has to be made here as
// well.
constexpr const char* kLongDescription =
    R"(quillmard runs on every node of a Quillmar cluster. It watches the ladle
(quillmar/<cluster>/data/ladle) and the cluster document (quillmar/<cluster>/data/cluster) of its
cluster (default name "cluster0") and manages the node's services from those two JSON documents:
on start and on every change it computes the expected services and their configurations, stops
services that are not expected (also those of a same-named cluster with another cluster UUID),
purging a removed keeper's data directory, restarts services whose configuration differs, and
starts missing ones. A separate task keeps a per-node key with the UUID of the last cluster
configuration applied, so that adding a node can make sure no services of an older
configuration are alive.

Every flag can also be set by an environment variable QMR_<FLAG> (for example
QMR_STORE_ENDPOINTS) or by the first file in /etc/quillmar whose name matches quillmard-*.env
(KEY=VALUE lines). The command line wins over the environment, the environment over the file.
The cluster name is never taken from the file. A change takes a restart of the daemon.

The protected routes of the HTTP API (restart, commands) accept bearer tokens signed with the
material named by --api-token-keys-file (required) and --api-token-day-key-file; both files
must be readable by the daemon's user only. With --api-tls-cert-file and --api-tls-key-file the
HTTP servers speak HTTPS only (the key readable by the daemon's user only), and with
--api-tls-client-ca-file only to clients with a certificate that CA signed; a file that cannot
be used stops the start. --api-listen-address limits them to one address.

--system-bus once made the daemon manage its services as system or user units over the system
message bus, and --user made it switch to another user after connecting; both are deprecated
and ignored: the services run as tasks inside the daemon's own process.)";

}  // namespace

settings::DaemonSettings& Settings() {
  static settings::DaemonSettings s;
  return s;
}

void PlainLog(std::string_view message) {
  // The line is built whole and handed to a single write call, past the stdio buffers, so nothing
  // is left to flush if the process ends right after.
  std::string line = Time::Now().PlainFormat();
  line.push_back(' ');
  line.append(message);
  line.push_back('\n');
  (void)!::write(2, line.data(), line.size());
}

Status ApplyEnvironment(settings::FlagSet& flags, settings::DaemonSettings& s, const settings::EnvLookup& env,
                        const std::string& config_dir,
                        const std::function<void(const Error&)>& report_file_error) {
  QM_TRY(settings::SetFlagsFromEnv(flags, settings::kEnvPrefix, env));
  // For the environment to win over the file, as the help text promises, this later call has to
  // leave flags that are already set alone.
  if (auto st = settings::SetFlagsFromFile(flags, settings::kEnvPrefix, config_dir); !st) {
    report_file_error(st.error());
  }
  // With QMR_STORE_TIMEOUT=10s the retry interval becomes 2s, while the same 10s given as
  // --store-timeout changes StoreTimeout later and leaves the interval at the default's 1s.
  s.timers = settings::DeriveTimers(s.common.StoreTimeout);
  return Ok();
}

std::optional<int> ParseCommandLine(settings::FlagSet& flags, const std::vector<std::string>& args) {
  CLI::App app{"Quillmar configuration daemon", "quillmard"};
  app.set_version_flag("--version", std::string("quillmard version ") + settings::Version);
  app.get_formatter()->column_width(40);

  settings::CliBinding binding(app, flags);

  // CLI11 reports help and version by throwing too, and both exceptions derive from ParseError, so
  // their handlers must stay ahead of the general one or --help would exit with 1.
  try {
    app.parse(settings::CliArgs(args));
  } catch (const CLI::CallForHelp&) {
    // The long description comes before the usage, where the manual page generator takes the
    // description from.
    const std::string short_description = app.get_description();
    // Cleared so that app.help() does not print the description a second time.
    app.description("");
    std::cout << short_description << ".\n\n" << kLongDescription << "\n\n" << app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n" << app.help();
    PlainLog(e.what());
    return 1;
  }
  if (auto st = binding.Apply(); !st) {  // validated above; kept for safety
    PlainLog(st.error().Message());
    return 1;
  }
  return std::nullopt;
}

int Execute(int argc, char** argv, const Body& body) {
  auto& s = Settings();
  settings::FlagSet flags;
  settings::AddDaemonFlags(flags, s);

  // 1-5: the environment, the environment file, and the timers derived before the command line.
  if (auto st = ApplyEnvironment(flags, s, settings::ProcessEnv, settings::kConfigDir,
                                 [](const Error& e) { PlainLog(e.Message()); });
      !st) {
    PlainLog(st.error().Message());
    return 1;
  }

  // 6: the command line overrides everything set before.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = ParseCommandLine(flags, args)) return *code;

  // The start-up check.
  auto log = logger::Structured::NewWithLevel(true, s.log_level);
  // bowlMain takes its logger from logger::Global(), so this has to happen before the body runs.
  logger::SetGlobal(log);
  if (s.common.ClusterName.empty()) log->Fatal("cluster name required");
  if (auto st = pg::params::LoadPgOptionsFile(settings::QuillmarPgOptionsPath); !st) {
    log->Fatal(st.error().Message());
  }

  // The body.
  if (auto st = body(Context::Background()); !st) {
    // Reached for instance when a reconciliation fails in the watch loop; a stop by SIGTERM
    // returns Ok and ends in status 0.
    log->Fatal(st.error().Message());
  }
  return 0;
}

}  // namespace quillmar::daemon

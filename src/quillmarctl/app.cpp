/*
 * Turns a command line into one call of a command and an exit status. Settings are gathered first
 * from the environment, then from the configuration file, then from the parsed arguments, and all
 * of them land in one settings object. The option structs of the commands are filled by the same
 * parse, checked, and handed with a session to the command that was named. Nothing reaches a
 * command until the cluster name, the waits and the log level have passed their checks.
 */
#include "quillmarctl/app.h"

#include <CLI/CLI.hpp>
#include <ostream>

#include "logger/structured.h"
#include "quillmarctl/commands.h"
#include "settings/cli.h"

namespace quillmar::ctl {

namespace {

constexpr const char* kDescription =
    R"(quillmarctl creates a Quillmar cluster from a YAML description and operates it: it lists
the databases of every replication group with their roles, states, timelines and lag, changes a
group's master in a planned switchover, changes the replication-group spec, runs a node's
integrity check and shows a group's masters over time. It writes the same documents, through
the same rules and under the same meta lock, as every other administration of the cluster.

Its settings are the daemon's: every flag can also be set by an environment variable
QMR_<FLAG> (for example QMR_STORE_ENDPOINTS) or by the first file in /etc/quillmar whose name
matches quillmard-*.env, so that on a node the tool needs no flags. The command line wins over
the environment, the environment over the file; the cluster name is never taken from the file.

Exit status: 0 when the command did what it was asked, 1 when it refused or failed (the
message names the field, group, keeper or node), 2 for a wrong command line.)";

// The match is exact and in lower case, so "WARN" is refused.
bool KnownLevel(const std::string& l) { return l == "error" || l == "warn" || l == "info" || l == "debug"; }

}  // namespace

// The option structs and wait texts are locals bound by reference to the parser, so they must
// outlive the parse and stay where they are until the chosen command returns.
int Run(const std::vector<std::string>& args, const Io& io) {
  settings::CtlSettings st;
  settings::FlagSet flags;
  settings::AddCtlFlags(flags, st);
  // A bad environment variable ends the run with 1, while a problem with the file below is only
  // reported and the run goes on, since the command line may still give what is needed.
  if (auto e = settings::SetFlagsFromEnv(flags, settings::kEnvPrefix, io.env); !e) {
    io.err << "quillmarctl: " << e.error().Message() << "\n";
    return 1;
  }
  if (auto e = settings::SetFlagsFromFile(flags, settings::kEnvPrefix, io.config_dir); !e) {
    io.err << "quillmarctl: " << e.error().Message() << "\n";
  }

  CLI::App app{"Operator's tool of a Quillmar cluster", "quillmarctl"};
  app.set_version_flag("--version", std::string("quillmarctl version ") + settings::Version);
  app.get_formatter()->column_width(44);
  app.require_subcommand(1, 1);
  // An option that a subcommand does not know is passed up to the main parser, so the common
  // settings may also follow the command's name.
  app.fallthrough();
  settings::CliBinding binding(app, flags);

  // The template path is set before the option is added because capture_default_str takes the
  // value held at that moment for the help text.
  InitOptions init{.options_template = settings::QuillmarPgOptionsPath};
  auto* c_init = app.add_subcommand("init", "create the cluster from its YAML description");
  c_init
      ->add_option("-f,--file", init.file,
                   "the cluster description (see /usr/share/doc/quillmard/examples/cluster.yml)")
      ->required();
  c_init->add_flag("--force", init.force, "replace the documents of an existing cluster");
  c_init->add_flag("--dry-run", init.dry_run, "check the description and show what would be written");
  c_init->add_flag("--json", init.json, "print the documents (passwords hidden)");
  c_init
      ->add_option("--options-template", init.options_template,
                   "the options template of the database extension")
      ->capture_default_str();

  ListOptions list;
  auto* c_list =
      app.add_subcommand("list", "the databases of every group, the sentinels' leaders and the nodes");
  c_list->add_option("--group", list.group, "only this replication group");
  c_list->add_flag("--watch", list.watch, "redraw at every change of the cluster's keys");
  c_list->add_flag("--json", list.json, "print a JSON document (one per change with --watch)");

  SwitchoverOptions sw;
  // The wait is bound as text, starting from the default's own spelling so that the help shows it;
  // it becomes a Duration only after the parse, in the loop that checks both waits.
  std::string sw_wait = sw.wait.String();
  auto* c_sw = app.add_subcommand("switchover", "a planned change of a group's master");
  c_sw->add_option("--group", sw.group, "the replication group")->required();
  c_sw->add_option("--to", sw.to,
                   "the new master: a keeper UID (keeper_2) or a node name; default: the best standby");
  c_sw->add_option("--wait", sw_wait, "how long to wait for the new master to accept writes")
      ->capture_default_str();
  c_sw->add_flag("--json", sw.json, "print the outcome as JSON");

  SetOptions set{.options_template = settings::QuillmarPgOptionsPath};
  auto* c_set = app.add_subcommand("set",
                                   "change a group's spec (key=value, e.g. failInterval=10s, "
                                   "pgParameters.work_mem=64MB, key=null to unset), "
                                   "or without --group the cluster document's replication-group spec");
  c_set->add_option("--group", set.group, "the replication group");
  c_set->add_option("assignments", set.assignments, "key=value ...")->required();
  c_set
      ->add_option("--options-template", set.options_template,
                   "the options template of the database extension")
      ->capture_default_str();
  c_set->add_flag("--json", set.json, "print the changes as JSON");

  AuditOptions audit;
  std::string audit_wait = audit.wait.String();
  auto* c_audit = app.add_subcommand("audit", "run the integrity check of every instance of a node");
  c_audit->add_option("--node", audit.node, "the node")->required();
  c_audit->add_flag("--system", audit.system, "check the system objects");
  c_audit->add_flag("--user", audit.user, "check the user objects");
  c_audit->add_flag("--catalog", audit.catalog, "check the catalog objects through a database connection");
  c_audit->add_flag("--output", audit.output, "the checker's output mode");
  c_audit->add_option("--wait", audit_wait, "how long to wait for the result")->capture_default_str();
  c_audit->add_flag("--json", audit.json, "print the result as JSON");

  HistoryOptions history;
  auto* c_history = app.add_subcommand("history", "a group's masters over time, by timeline");
  c_history->add_option("--group", history.group, "the replication group")->required();
  c_history->add_flag("--json", history.json, "print the timelines as JSON");

  // CLI11 reports help and version requests by throwing. Both exception types derive from
  // ParseError, so their handlers must come first or a request for help would be handled as a
  // parse error.
  try {
    app.parse(settings::CliArgs(args));
  } catch (const CLI::CallForHelp&) {
    const std::string short_description = app.get_description();
    // The description is emptied because the short and the long text are printed by hand;
    // otherwise app.help would print the short one a second time.
    app.description("");
    // Every command with its options: the manual page is made from this text.
    io.out << short_description << ".\n\n" << kDescription << "\n\n" << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    io.out << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    // An exception with exit code 0 is a request for information, not a mistake, so it goes to the
    // normal output.
    if (e.get_exit_code() == 0) {
      io.out << app.help();
      return 0;
    }
    io.err << "quillmarctl: " << e.what() << "\n"
           << "Run quillmarctl --help for the commands and settings.\n";
    return 2;
  }
  // The parsed values are applied only now, after the environment and the file, and a failure here
  // counts as a wrong command line.
  if (auto e = binding.Apply(); !e) {
    io.err << "quillmarctl: " << e.error().Message() << "\n";
    return 2;
  }
  if (st.common.ClusterName.empty()) {
    io.err << "quillmarctl: cluster name required\n";
    return 2;
  }
  // Both waits are checked whichever command runs. "0s" parses but is refused, because a wait must
  // be above zero.
  for (auto [text, target] : {std::pair{&sw_wait, &sw.wait}, std::pair{&audit_wait, &audit.wait}}) {
    auto d = Duration::Parse(*text);
    if (!d || d->Nanoseconds() <= 0) {
      io.err << fmt::format("quillmarctl: --wait {:?}: a positive duration such as 30s or 2m\n", *text);
      return 2;
    }
    *target = *d;
  }
  // The libraries' log lines are for diagnosis: only warnings and errors unless asked for.
  const auto* level_flag = flags.Lookup("log-level");
  // The level in the settings counts only when the flag was changed; otherwise "warn" is used,
  // whatever default the settings carry.
  const std::string level = level_flag && level_flag->changed ? st.log_level : "warn";
  if (!KnownLevel(level)) {
    io.err << fmt::format("quillmarctl: --log-level {:?}: one of error, warn, info, debug\n", level);
    return 2;
  }
  Session s(st, io, logger::Structured::NewWithLevel(true, level));

  Status done = Ok();
  // The parser demands exactly one subcommand, so one of these tests holds and done is that
  // command's result.
  if (c_init->parsed()) done = Init(s, init);
  if (c_list->parsed()) done = List(s, list);
  if (c_sw->parsed()) done = Switchover(s, sw);
  if (c_set->parsed()) done = Set(s, set);
  if (c_audit->parsed()) done = Audit(s, audit);
  if (c_history->parsed()) done = History(s, history);
  // Flushed before the error line is written, so that what the command printed comes out ahead of
  // the reason it failed.
  io.out.flush();
  if (!done) {
    io.err << "quillmarctl: " << done.error().Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace quillmar::ctl

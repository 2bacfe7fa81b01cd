// The start of the quillmard process: settings from their three sources, the derived timers,
// the start-up checks, then the daemon's body.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "settings/env.h"
#include "settings/flags.h"
#include "settings/settings.h"

namespace quillmar::daemon {

// The process-wide settings: written during start-up, read-only afterwards.
settings::DaemonSettings& Settings();

// Writes "YYYY/MM/DD HH:MM:SS message" to standard error: the logger of last resort, used
// before the structured logger exists.
void PlainLog(std::string_view message);

// Applies the environment and then the environment file to the flags and computes the derived
// timers from the store timeout as it then stands (before the command line). An environment
// error is returned (fatal to start-up); a file error goes to report_file_error and start-up
// goes on.
Status ApplyEnvironment(settings::FlagSet& flags, settings::DaemonSettings& s, const settings::EnvLookup& env,
                        const std::string& config_dir,
                        const std::function<void(const Error&)>& report_file_error);

// Parses the command line into the flags. Returns the exit status when the command line asks
// for help or the version, or is wrong (after printing what the user needs); nullopt to go on.
std::optional<int> ParseCommandLine(settings::FlagSet& flags, const std::vector<std::string>& args);

// The daemon's body: runs until the root context ends.
using Body = std::function<Status(const Context& root)>;

// Runs the whole process and returns its exit status (fatal errors end the process at once).
int Execute(int argc, char** argv, const Body& body);

}  // namespace quillmar::daemon

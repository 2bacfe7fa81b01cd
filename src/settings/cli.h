// The settings' flags on a command line: binds a FlagSet to a CLI11 command, so that the daemon
// and the command-line tool parse the same flags the same way (a bad value is the parser's own
// error with usage, "--flag=" sets the empty text, a flag given on the command line overrides
// what the environment and the environment file set).
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "settings/flags.h"

namespace quillmar::settings {

class CliBinding {
 public:
  // Registers every flag of `flags`, in registration order, as an option of `app`. The help text
  // shows each flag's default. Both must outlive the binding.
  CliBinding(CLI::App& app, FlagSet& flags);
  CliBinding(const CliBinding&) = delete;
  CliBinding& operator=(const CliBinding&) = delete;

  // After a successful parse: sets every flag that the command line gave.
  Status Apply();

 private:
  CLI::App& app_;
  FlagSet& flags_;
  std::vector<std::pair<FlagSet::Flag*, std::string>> texts_;
};

// The arguments as CLI11's vector parse wants them (last first), with "--flag=" spelled as the
// flag followed by an empty argument.
std::vector<std::string> CliArgs(const std::vector<std::string>& args);

}  // namespace quillmar::settings

// quillmarctl, the operator's tool: settings as the daemon takes them (flags, QMR_* variables,
// the environment file), then one command.
#pragma once

#include <string>
#include <vector>

#include "quillmarctl/session.h"

namespace quillmar::ctl {

// Runs the command line (without the program name) and returns the exit status: 0 when the
// command did what was asked, 1 when it refused or failed, 2 for a wrong command line.
int Run(const std::vector<std::string>& args, const Io& io);

}  // namespace quillmar::ctl

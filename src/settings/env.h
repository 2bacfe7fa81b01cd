// The two further sources of flag values: QMR_* environment variables and one environment file.
//
// Precedence comes from the order of application: the environment is applied first and marks
// what it sets; the file then skips every flag already set (and never sets the cluster name);
// the command line, parsed last, overrides both.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "settings/flags.h"

namespace quillmar::settings {

// The variable that can set a flag: PREFIX_FLAG_NAME ("QMR", "store-endpoints" ->
// "QMR_STORE_ENDPOINTS").
std::string EnvVarName(std::string_view prefix, std::string_view flag_name);

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// Sets every flag not yet set from its variable, in name order; unset and empty variables are
// skipped. A bad value keeps "invalid value %q for %s: %v from env" and processing goes on; the
// last such error is returned.
Status SetFlagsFromEnv(FlagSet& flags, std::string_view prefix, const EnvLookup& lookup = ProcessEnv);

// Parses environment-file text: KEY=VALUE lines, blank and comment lines ignored, an optional
// "export " prefix, values optionally in single or double quotes.
Result<std::map<std::string, std::string>> ParseEnvFile(std::string_view text);

// The first entry of dir, in name order, that is not a directory and whose name matches
// "quillmard-.*\.env$" (anywhere in the name), parsed. ErrNotFound when none matches.
Result<std::map<std::string, std::string>> ConfigParamsFromFile(const std::string& dir);

// Sets flags from the environment file in dir, skipping the cluster name and flags already set,
// even to an empty value. A missing, unreadable or unparsable file does nothing. A bad value
// keeps "invalid value %q for %s: %v from file"; the last such error is returned.
Status SetFlagsFromFile(FlagSet& flags, std::string_view prefix, const std::string& dir);

}  // namespace quillmar::settings

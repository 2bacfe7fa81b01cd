// The options template: the PostgreSQL parameters and foreign-data-wrapper options the
// cluster knows, with their defaults and whether a value is forced.
//
// The template is a YAML file installed with the database extension. It is loaded once at
// start-up, before any cluster document is handled, and only read afterwards; the loaded lists
// are the rule set of the cluster document's defaulting and validation. Each list exists twice:
// for the inter-node transport in use (true) and not in use (false).
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace quillmar::pg::params {

// One loaded option.
struct Option {
  std::string Name;
  std::optional<std::string> Value;  // absent: no default value
  bool Forced = false;               // the value is imposed, not just a default
  bool Hidden = false;
};

// Kinds of template elements that are loaded; elements of any other kind are skipped.
inline constexpr const char* kKindGlobal = "global";
inline constexpr const char* kKindSample = "sample";

// In which transport setting an option applies.
inline constexpr const char* kTarvUsageOn = "on";
inline constexpr const char* kTarvUsageOff = "off";
inline constexpr const char* kTarvUsageAlways = "always";

// Opens path and loads it; "couldn't open PGOptions file: <cause>" when it cannot be opened.
Status LoadPgOptionsFile(const std::string& path);
// Decodes a template and appends its elements to the loaded tables.
// "error parsing options config to maps: <cause>" when the input is not a YAML document of the
// expected shape.
Status LoadPgOptions(std::istream& in);

// The loaded lists, in file order, for the transport in use (tarv = true) or not.
const std::vector<Option>& FdwOptions(bool tarv);
const std::vector<Option>& PgOptions(bool tarv);

// Empties the tables. Only for tests: the daemon loads once.
void ResetForTesting();

}  // namespace quillmar::pg::params

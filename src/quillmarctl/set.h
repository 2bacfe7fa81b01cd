// The key=value changes of `set`, parsed and applied to a spec's JSON form.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace quillmar::ctl {

// One change: a field of the spec (or, for a map field, one entry of it: "pgParameters.work_mem")
// and its new value; null unsets it, so that the default applies again.
struct Assignment {
  std::string key;
  std::string entry;
  json::Value value;
};

// key=value texts. A value that reads as JSON other than a string (true, 3, ["a"]) is taken as
// such; anything else, durations like 5s among them, is a text; "null" or nothing unsets.
// Unknown fields are refused by name.
Result<std::vector<Assignment>> ParseAssignments(const std::vector<std::string>& texts,
                                                 const std::set<std::string>& fields,
                                                 const std::set<std::string>& map_fields);

void ApplyAssignments(json::Value& obj, const std::vector<Assignment>& as);

}  // namespace quillmar::ctl

// Replication slot names that the daemon creates or drops itself.
//
// Slot names end up inside SQL text (pg_create_physical_replication_slot and friends take them
// as literals), so only names made of the characters PostgreSQL itself allows for slots are
// accepted: that keeps every such statement free of quoting concerns.
#pragma once

#include <string_view>

namespace quillmar::ha::common {

// True when name is one or more lowercase ASCII letters, digits or underscores.
constexpr bool IsValidReplSlotName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quillmar::ha::common

// The role of one PostgreSQL instance in its replication group, as the replication group's
// cluster data assigns it and as a keeper reports it.
#pragma once

#include <string>

namespace quillmar::ha::common {

using Role = std::string;

inline constexpr const char* RoleMaster = "master";
inline constexpr const char* RoleStandby = "standby";
// What a keeper reports while its instance is not initialised.
inline constexpr const char* RoleUndefined = "undefined";

}  // namespace quillmar::ha::common

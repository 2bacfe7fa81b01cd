// Identifiers and host facts.
#pragma once

#include <string>

#include "core/error.h"

namespace quillmar {

// 8 random lower-case hexadecimal characters.
std::string UID();
// A random (version 4) UUID in its 36-character form.
std::string UUID();
// The node's host name: the daemon's node name.
Result<std::string> Hostname();

}  // namespace quillmar

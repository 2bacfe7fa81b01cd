// Identities handed out by keepers and sentinels.
#pragma once

#include <string>

#include "core/ids.h"

namespace quillmar::ha::common {

// 8 lower-case hexadecimal characters: the first 4 bytes of a random version-4 UUID. A keeper
// that is given no UID names itself with one.
inline std::string UID() { return quillmar::UID(); }

// A random version-4 UUID in its 36-character form.
inline std::string UUID() { return quillmar::UUID(); }

}  // namespace quillmar::ha::common

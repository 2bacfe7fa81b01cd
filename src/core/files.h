// File helpers shared by every module that writes configuration or state files.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmar {

// Replaces path atomically: writes a temporary file in the same directory, flushes it to
// disk, sets mode, and renames it over path. On any failure the temporary file is removed and
// path is left untouched.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Writes all of data to fd, retrying after interruptions; gives up silently when the
// descriptor refuses more (a closed stream), since callers use it to copy output along.
void WriteAll(int fd, std::string_view data);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Creates a unique temporary directory under base (default $TMPDIR or /tmp).
Result<std::string> MakeTempDir(std::string_view prefix, std::string base = {});

// Removes a file or a directory tree; a missing path is not an error.
Status RemoveAll(const std::string& path);

}  // namespace quillmar

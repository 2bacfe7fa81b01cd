// File helpers shared by every module that writes configuration or state files.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmar {

// Replaces path atomically and durably: the data goes into a new file in the same directory,
// which is flushed to disk, given `mode` and renamed over path; then the directory itself is
// flushed, so that the rename survives a crash too. Readers see the old or the new content,
// never a mix. On any failure path is left as it was and nothing new stays behind.
//
// The new file has no name while it is written (O_TMPFILE) and gets the fixed name
// ".<name>.tmp" only for the moment of the rename; where the file system cannot make unnamed
// files it is written under that name. A crash can therefore leave at most that one file per
// target, and the next write of the same target replaces it: temporary files never pile up.
// Writers of the same path within the process take turns; across processes the caller owns
// the directory (a keeper holds the lock of its data directory).
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// The temporary name WriteFileAtomic uses for path (".<name>.tmp" in the same directory).
std::string AtomicWriteTempPath(const std::string& path);

// Writes all of data to fd, retrying after interruptions; gives up silently when the
// descriptor refuses more (a closed stream), since callers use it to copy output along.
void WriteAll(int fd, std::string_view data);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Reads a secret file (a key, token material) after checking, on the open descriptor, that it is
// a regular file that grants no permission to group or others. Errors name the path and the
// mode, never the content. The caller wipes the result with WipeSecret when done.
Result<std::string> ReadSecretFile(const std::string& path);

// Overwrites a secret's bytes before its memory is released, and empties it.
void WipeSecret(std::string& secret);

// Creates a unique temporary directory under base (default $TMPDIR or /tmp).
Result<std::string> MakeTempDir(std::string_view prefix, std::string base = {});

// Removes a file or a directory tree; a missing path is not an error.
Status RemoveAll(const std::string& path);

}  // namespace quillmar

// Watching processes that are not the test's own children.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/duration.h"

namespace quillmar::testing {

// Whether the process pid ends within d (it need not be our child).
inline bool EndsWithin(pid_t pid, Duration d) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int rc = ::poll(&p, 1, static_cast<int>(d.Chrono() / std::chrono::milliseconds(1)));
  ::close(fd);
  return rc == 1;
}

}  // namespace quillmar::testing

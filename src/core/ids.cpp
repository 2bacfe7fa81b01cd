/*
 * Generates random identifiers with libuuid and reads the host name, returning a failed system
 * call as an error.
 */
#include "core/ids.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <uuid/uuid.h>

#include <fmt/format.h>

namespace quillmar {

std::string UID() {
  uuid_t u;
  uuid_generate_random(u);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", u[0], u[1], u[2], u[3]);
}

std::string UUID() {
  uuid_t u;
  uuid_generate_random(u);
  char out[37];
  uuid_unparse_lower(u, out);
  return out;
}

Result<std::string> Hostname() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return Fail(Errorf("gethostname: {}", std::strerror(errno)));
  // POSIX leaves the terminator of a truncated name unspecified, so the last byte is forced.
  buf[sizeof buf - 1] = '\0';
  return std::string(buf);
}

}  // namespace quillmar

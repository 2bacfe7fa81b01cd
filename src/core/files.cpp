#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace quillmar {
namespace {
Error SysError(std::string_view what, const std::string& path, int err) {
  return Errorf("{} {}: {}", what, path, std::strerror(err));
}

// The directory of path ("." when it has none) and its last element.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Writers of the same path take turns, since they share the temporary name. A few striped
// locks serve every path: two paths that share a stripe only wait for each other.
std::mutex& PathLock(const std::string& path) {
  static std::array<std::mutex, 32> locks;
  return locks[std::hash<std::string>{}(path) % locks.size()];
}

// Closes a descriptor when the scope ends.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Gives the unnamed file behind fd the name `name`. Through /proc needs no privilege;
// AT_EMPTY_PATH (which needs CAP_DAC_READ_SEARCH) serves where /proc is not mounted.
int LinkUnnamed(int fd, const std::string& name) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int err = errno;
  if (err != ENOENT) return err;
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}
}  // namespace

std::string AtomicWriteTempPath(const std::string& path) {
  auto [dir, base] = SplitPath(path);
  return (dir == "/" ? "" : dir) + "/." + base + ".tmp";
}

namespace {

// Writes data into fd, gives it mode and flushes it to disk. On failure: what failed and the
// errno value.
std::optional<std::pair<const char*, int>> FillFile(int fd, std::string_view data, mode_t mode) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::pair{"write", errno};
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd, mode) != 0) return std::pair{"chmod", errno};
  if (::fsync(fd) != 0) return std::pair{"sync", errno};
  return std::nullopt;
}

// Fills the file under the temporary name tmp: unnamed while it is written, so that a crash
// meanwhile leaves nothing behind, and linked as tmp (replacing what an earlier crash left
// there) only once it is complete. Where the file system cannot make unnamed files, or the
// file cannot be linked, it is written under tmp from the start.
Status WriteTemporary(const std::string& dir, const std::string& tmp, std::string_view data, mode_t mode) {
  auto remove_stale = [&]() -> Status {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove", tmp, errno));
    return Ok();
  };
  if (const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); fd >= 0) {
    FdCloser closer{fd};
    if (auto failed = FillFile(fd, data, mode)) return Fail(SysError(failed->first, tmp, failed->second));
    QM_TRY(remove_stale());
    if (LinkUnnamed(fd, tmp) == 0) {
      closer.fd = -1;
      if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return Fail(SysError("close", tmp, err));
      }
      return Ok();
    }
  }
  QM_TRY(remove_stale());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError("create temporary file", tmp, errno));
  auto failed = FillFile(fd, data, mode);
  if (::close(fd) != 0 && !failed) failed = std::pair{"close", errno};
  if (failed) {
    ::unlink(tmp.c_str());
    return Fail(SysError(failed->first, tmp, failed->second));
  }
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = SplitPath(path).first;
  const std::string tmp = AtomicWriteTempPath(path);
  std::lock_guard lock(PathLock(path));

  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Fail(SysError("open directory of", path, errno));
  FdCloser dir_closer{dir_fd};
  QM_TRY(WriteTemporary(dir, tmp, data, mode));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename to", path, err));
  }
  // The rename is an entry of the directory: durable only once the directory is flushed. Some
  // file systems cannot flush a directory (EINVAL); there is nothing more to do there.
  if (::fsync(dir_fd) != 0 && errno != EINVAL) return Fail(SysError("sync directory", dir, errno));
  return Ok();
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The mode is checked on the open descriptor: no window between the check and the read.
Result<std::string> ReadSecretFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(Errorf("stat {}: {}", path, std::strerror(e)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Errorf("secret file {} is not a regular file", path));
  }
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return Fail(
        Errorf("secret file {} has mode {:04o}: it must not be accessible by group or others (chmod 600)",
               path, st.st_mode & 07777));
  }
  std::string data;
  // Room for the whole file up front: a growing string would leave copies of it behind.
  data.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      ::explicit_bzero(buf, sizeof buf);
      WipeSecret(data);
      return Fail(Errorf("read {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::explicit_bzero(buf, sizeof buf);
  ::close(fd);
  return data;
}

void WipeSecret(std::string& secret) {
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

Result<std::string> MakeTempDir(std::string_view prefix, std::string base) {
  if (base.empty()) {
    const char* t = std::getenv("TMPDIR");
    base = t != nullptr && *t != '\0' ? t : "/tmp";
  }
  std::string tmpl = base + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(SysError("create temporary directory", tmpl, errno));
  return tmpl;
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(Errorf("remove {}: {}", path, ec.message()));
  return Ok();
}

}  // namespace quillmar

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

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = SplitPath(path).first;
  const std::string tmp = AtomicWriteTempPath(path);
  std::lock_guard lock(PathLock(path));

  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Fail(SysError("open directory of", path, errno));
  FdCloser dir_closer{dir_fd};

  // Unnamed while it is written, so a crash meanwhile leaves nothing behind; where the file
  // system cannot, under the temporary name, replacing what an earlier crash left there.
  bool named = false;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove", tmp, errno));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(SysError("create temporary file for", path, errno));
    named = true;
  }
  auto fail = [&](std::string_view what, int err) {
    if (fd >= 0) ::close(fd);
    if (named) ::unlink(tmp.c_str());
    return Fail(SysError(what, tmp, err));
  };
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (!named) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail("remove", errno);
    if (const int err = LinkUnnamed(fd, tmp); err != 0) return fail("link", err);
    named = true;
  }
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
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

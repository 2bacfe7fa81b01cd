/*
 * Prepares a keeper's data directory and reads and writes the two state files in it.
 * OpenKeeperFiles ties the steps together: it checks the settings, creates the directory, makes
 * its path absolute, takes the lock, and only then reads the state files and settles the UID. That
 * order matters, because under the lock no second keeper can read or save a UID in the same
 * directory at the same time. Loading and saving go through the same helpers for both files.
 */
#include "ha/keeper/local_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/files.h"
#include "ha/common/ids.h"

namespace quillmar::ha::keeper {
namespace {

// Both "/data" and "/data/" give "/data/lock". An empty dir gives the bare name, relative to the
// working directory.
std::string InDir(const std::string& dir, const char* name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

template <typename T>
Result<std::optional<T>> LoadState(const std::string& path) {
  struct stat st {};
  // Only ENOENT means "no state yet". Any other stat failure goes on to ReadFile, so an unreadable
  // file is not mistaken for a first start.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<T>();
  QM_ASSIGN_OR_RETURN(std::string text, ReadFile(path));
  QM_ASSIGN_OR_RETURN(T state, json::Decode<T>(text));
  return std::optional<T>(std::move(state));
}

// Creates path and its missing parents with mode (before the umask), like `mkdir -p -m`.
Status MkdirAll(std::string path, mode_t mode) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Errorf("mkdir {}: {}", path, std::strerror(ENOTDIR)));
  }
  // Parents come first. For "/a/b" this recurses once with "/a", whose only slash is at index 0,
  // which ends the recursion; a relative name without a slash ends it too.
  if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    QM_TRY(MkdirAll(path.substr(0, slash), mode));
  }
  // EEXIST can follow the failed stat above: another process may have made the directory
  // meanwhile, or the path has a ".." part. In "a/b/../c", "a/b/.." is missing at the stat but
  // exists once the recursion has made "a/b".
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(Errorf("mkdir {}: {}", path, std::strerror(errno)));
  }
  return Ok();
}

// Removes "." and ".." by text alone and trims trailing slashes, except for the root itself.
Result<std::string> AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail(Error::New(ec.message()));
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

Result<std::optional<KeeperLocalState>> LoadKeeperLocalState(const std::string& data_dir) {
  return LoadState<KeeperLocalState>(InDir(data_dir, kKeeperStateFileName));
}

Status SaveKeeperLocalState(const std::string& data_dir, const KeeperLocalState& state) {
  return WriteFileAtomic(InDir(data_dir, kKeeperStateFileName), json::Encode(state), 0600);
}

Result<std::optional<DBLocalState>> LoadDBLocalState(const std::string& data_dir) {
  return LoadState<DBLocalState>(InDir(data_dir, kDBStateFileName));
}

Status SaveDBLocalState(const std::string& data_dir, const DBLocalState& state) {
  return WriteFileAtomic(InDir(data_dir, kDBStateFileName), json::Encode(state), 0600);
}

Result<DataDirLock> DataDirLock::Take(const std::string& data_dir, logger::Logger& log) {
  const std::string path = InDir(data_dir, kLockFileName);
  // A write lock needs a descriptor open for writing. O_CLOEXEC keeps it out of programs the
  // daemon executes; an inherited copy would share the open file description and hold the lock
  // after Release.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Fail(
        Errorf("cannot take exclusive lock on data dir {}: {}", Quoted(data_dir), std::strerror(errno)));
  }
  // Zeroed because F_OFD_SETLK requires l_pid to be 0.
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;  // the whole file, however long it grows
  if (::fcntl(fd, F_OFD_SETLK, &lk) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail(
        Wrapf(Error::New(std::strerror(err)), "cannot take exclusive lock on data dir {}", Quoted(data_dir)));
  }
  log.Info("exclusive lock on data dir taken");
  return DataDirLock(fd);
}

// Gives up its own lock before taking over the other's. The source is left at -1, so its
// destructor closes nothing; without the self check, a self-move would drop the lock.
DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void DataDirLock::Release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<KeeperFiles> OpenKeeperFiles(Config& cfg, logger::Logger& log) {
  if (cfg.DataDir.empty()) return Fail("data dir required");
  QM_TRY(common::CheckCommonConfig(cfg.Common));
  if (auto st = MkdirAll(cfg.DataDir, 0700); !st)
    return Fail(Errorf("cannot create data dir: {}", st.error()));
  auto abs = AbsolutePath(cfg.DataDir);
  if (!abs) {
    return Fail(Errorf("cannot get absolute datadir path for {}: {}", Quoted(cfg.DataDir), abs.error()));
  }

  KeeperFiles files;
  files.data_dir = std::move(*abs);
  if (!cfg.DisableDataDirLocking) {
    QM_ASSIGN_OR_RETURN(files.lock, DataDirLock::Take(files.data_dir, log));
  }
  // From here on a failure drops `files`, and with it the lock.
  auto refuse = [&](Error err) {
    log.Error(err.Message());
    return Fail(std::move(err));
  };

  auto saved = LoadKeeperLocalState(files.data_dir);
  if (!saved) return refuse(Errorf("failed to load keeper local state file: {}", saved.error()));
  if (*saved) files.keeper_state = std::move(**saved);

  // A reference into the result, so the UID settled below is both saved and returned.
  KeeperLocalState& ks = files.keeper_state;
  if (!ks.UID.empty() && !cfg.UID.empty() && ks.UID != cfg.UID) {
    return refuse(Errorf("saved uid {} differs from configuration uid: {}", Quoted(ks.UID), Quoted(cfg.UID)));
  }
  // A state file with an empty UID counts as having none. Only UID is filled in, so a loaded
  // ClusterUID is written back unchanged.
  if (ks.UID.empty()) {
    ks.UID = cfg.UID;
    if (ks.UID.empty()) {
      ks.UID = common::UID();
      log.Infow("uid generated", "uid", ks.UID);
    }
    if (auto st = SaveKeeperLocalState(files.data_dir, ks); !st) {
      return refuse(Wrap("save keeper local state error", st.error()));
    }
  }
  log.Infow("keeper uid", "uid", ks.UID);

  auto db = LoadDBLocalState(files.data_dir);
  if (!db) return Fail(Errorf("failed to load db local state file: {}", db.error()));
  if (*db) files.db_state = std::move(**db);
  return files;
}

}  // namespace quillmar::ha::keeper

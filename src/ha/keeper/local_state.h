// What a keeper keeps in its data directory besides the instance: its identity, what it last
// did to its database, and the lock that keeps a second keeper off the directory.
//
//   <data dir>/lock         empty; an exclusive record lock while the keeper runs
//   <data dir>/keeperstate  KeeperLocalState, compact JSON
//   <data dir>/dbstate      DBLocalState, compact JSON
//
// Both state files are replaced atomically with mode 0600; a missing one reads as absent, a
// corrupt one is an error (the keeper does not start on state it cannot trust).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "ha/common/parameters.h"
#include "ha/keeper/config.h"
#include "logger/logger.h"

namespace quillmar::ha::keeper {

inline constexpr const char* kLockFileName = "lock";
inline constexpr const char* kKeeperStateFileName = "keeperstate";
inline constexpr const char* kDBStateFileName = "dbstate";

struct KeeperLocalState {
  std::string UID;         // the keeper UID in force; never changes once saved
  std::string ClusterUID;  // the UID of the replication group's cluster record last seen

  friend bool operator==(const KeeperLocalState&, const KeeperLocalState&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("UID", &KeeperLocalState::UID), F("ClusterUID", &KeeperLocalState::ClusterUID)};
  }
};

struct DBLocalState {
  std::string UID;            // the database this instance holds, as the cluster data names it
  int64_t Generation = 0;     // the database generation last applied
  bool Initializing = false;  // an initialisation of the instance is under way
  // The parameters of the instance's own configuration file when it was initialised; null in
  // the file while unknown.
  std::optional<common::Parameters> InitPGParameters;

  DBLocalState DeepCopy() const { return *this; }

  friend bool operator==(const DBLocalState&, const DBLocalState&) = default;
  static constexpr auto JsonFields() {
    using json::F;
    using D = DBLocalState;
    return std::tuple{F("UID", &D::UID), F("Generation", &D::Generation), F("Initializing", &D::Initializing),
                      F("InitPGParameters", &D::InitPGParameters)};
  }
};

// Reads "<data_dir>/keeperstate": nullopt when the file does not exist; a file that cannot be
// read or decoded is an error carrying the cause.
Result<std::optional<KeeperLocalState>> LoadKeeperLocalState(const std::string& data_dir);
Status SaveKeeperLocalState(const std::string& data_dir, const KeeperLocalState& state);
// The same for "<data_dir>/dbstate". The keeper replaces its in-memory copy only after a save
// succeeded.
Result<std::optional<DBLocalState>> LoadDBLocalState(const std::string& data_dir);
Status SaveDBLocalState(const std::string& data_dir, const DBLocalState& state);

// The exclusive lock on a data directory: a write lock over the whole of "<dir>/lock", held as
// long as this object lives (or until Release).
//
// The lock is an open-file-description record lock (fcntl F_OFD_SETLK, F_WRLCK). Keepers run as
// tasks of one daemon process, and classic per-process record locks (F_SETLK) cannot keep two of
// them apart: a second request from the same process is simply granted, and closing any other
// descriptor of the file in the process silently drops the lock. An open-file-description lock
// is owned by this object's descriptor alone, so a second keeper on the same directory is
// refused whether it runs in this process or another, and nothing else can release it. The
// kernel makes both kinds conflict with each other, so a program holding a classic lock on the
// file keeps a keeper out, and the other way round.
class DataDirLock {
 public:
  // Opens (creating, mode 0644) "<data_dir>/lock" and takes the lock without waiting. Fails
  // with "cannot take exclusive lock on data dir \"<dir>\": <cause>"; when another holder has
  // the lock the cause is the system's error ("Resource temporarily unavailable"), kept
  // recognisable by wrapping. Logs "exclusive lock on data dir taken" on success.
  static Result<DataDirLock> Take(const std::string& data_dir, logger::Logger& log);

  DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock() { Release(); }

  // Closes the file, which ends the lock. Safe to call more than once.
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What a keeper has once its data directory is ready: the directory's absolute path, the lock
// (none when locking is disabled), its identity and its database's local state.
struct KeeperFiles {
  std::string data_dir;
  std::optional<DataDirLock> lock;
  KeeperLocalState keeper_state;
  DBLocalState db_state;
};

// Prepares a keeper's data directory, after preprocessParams and once the caller has its store
// and logger: checks that DataDir is given ("data dir required") and the common settings
// (CheckCommonConfig, which may rewrite the store backend in cfg), creates the directory with
// its missing parents (mode 0700), takes the lock unless DisableDataDirLocking is set, then
// settles the keeper's UID:
//   - a saved UID and a configured one that differ are refused ("saved uid %q differs from
//     configuration uid: %q");
//   - without a saved UID the configured one is taken, or a fresh one generated ("uid
//     generated"), and saved;
// and loads the database's local state. The refusals about the keeper's state file and UID
// are also logged at error level on log; the lock is released on every failure.
Result<KeeperFiles> OpenKeeperFiles(Config& cfg, logger::Logger& log);

}  // namespace quillmar::ha::keeper

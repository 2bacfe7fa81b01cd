// The keeper's local copy of its replication group's cluster data.
//
// The keeper saves every valid cluster data it reads from the store into "cluster_state.json"
// in its data directory, so that while the store is unreachable it can still tell what its
// instance was last meant to be (the master demotion check). The file is for that one reader
// and for people: JSON indented by two spaces. It is rewritten when more than the times that
// the leading sentinel stamps on every write changed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "ha/cluster/cluster.h"
#include "logger/logger.h"

namespace quillmar::ha::storage::state {

// "invalid param": New's refusals wrap it.
extern const Error ErrInvalidParam;

// The file name inside the data directory.
inline constexpr const char* kFileName = "cluster_state.json";

// What a keeper needs of the local copy; tests hand in their own.
class StateStorage {
 public:
  virtual ~StateStorage() = default;
  // Keeps cd as the last known cluster data. Never fails: a write error only costs the copy on
  // disk and is logged.
  virtual void Save(const Context& ctx, const cluster::ClusterData& cd) = 0;
  // The last saved cluster data: the file's, or when it cannot be read, the last one saved by
  // this process; nullopt when there is neither.
  virtual Result<std::optional<cluster::ClusterData>> Get(const Context& ctx) = 0;
};

// The copy in "<data dir>/cluster_state.json". Save and Get may be called from any task.
class Storage final : public StateStorage {
 public:
  Storage(std::string file_path, logger::LoggerPtr log)
      : filePath_(std::move(file_path)), log_(std::move(log)) {}

  // Writes the file (replaced atomically, mode 0600) unless only those times changed since the
  // last write, and keeps a copy in memory whether or not the write succeeded; a failed write is
  // logged as "save cluster state into pg data".
  void Save(const Context& ctx, const cluster::ClusterData& cd) override;
  // Reads the file; a missing, unreadable or undecodable file gives the in-memory copy. Never
  // fails.
  Result<std::optional<cluster::ClusterData>> Get(const Context& ctx) override;

  const std::string& FilePath() const { return filePath_; }

 private:
  const std::string filePath_;
  std::optional<cluster::ClusterData> clusterState_;
  std::string written_;  // what this storage last wrote, without the sentinel's time stamps
  std::mutex mtx_;
  const logger::LoggerPtr log_;
};

// A storage on the data directory path. Fails with "empty pgdata path: invalid param" or
// "empty logger: invalid param".
Result<std::unique_ptr<Storage>> New(const std::string& path, logger::LoggerPtr log);

}  // namespace quillmar::ha::storage::state

#include "ha/storage/state/state.h"

#include "core/files.h"
#include "core/json.h"

namespace quillmar::ha::storage::state {

const Error ErrInvalidParam = Error::New("invalid param");

Result<std::unique_ptr<Storage>> New(const std::string& path, logger::LoggerPtr log) {
  if (path.empty()) return Fail(Wrap("empty pgdata path", ErrInvalidParam));
  if (!log) return Fail(Wrap("empty logger", ErrInvalidParam));
  std::string file = path;
  if (file.back() != '/') file.push_back('/');
  file += kFileName;
  return std::make_unique<Storage>(std::move(file), std::move(log));
}

void Storage::Save(const Context&, const cluster::ClusterData& cd) {
  std::lock_guard lock(mtx_);
  // Every pass saves what it read, which rarely changed: the file is rewritten (and synced) only
  // when its text would differ. It is replaced through a temporary file: a crash halfway through
  // a write leaves the previous copy, never a truncated one that the demotion check could not read.
  std::string text = json::EncodeIndent(cd, "  ") + "\n";
  if (text != written_) {
    if (auto st = WriteFileAtomic(filePath_, text, 0600); !st) {
      log_->Errorw("save cluster state into pg data", "error", st.error());
      written_.clear();
    } else {
      written_ = std::move(text);
    }
  }
  clusterState_ = cd.DeepCopy();
}

Result<std::optional<cluster::ClusterData>> Storage::Get(const Context&) {
  std::lock_guard lock(mtx_);
  if (auto text = ReadFile(filePath_); text) {
    if (auto cd = json::Decode<cluster::ClusterData>(*text); cd) return std::optional(std::move(*cd));
  }
  if (!clusterState_) return std::optional<cluster::ClusterData>();
  return std::optional(clusterState_->DeepCopy());
}

}  // namespace quillmar::ha::storage::state

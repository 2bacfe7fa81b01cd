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

namespace {

// The document without the times the leading sentinel stamps on every write (the document's,
// and a healthy keeper's last healthy time): what the file must keep up with.
std::string Substance(const cluster::ClusterData& cd) {
  cluster::ClusterData c = cd.DeepCopy();
  c.ChangeTime = {};
  if (c.Cluster) c.Cluster->ChangeTime = {};
  for (auto& [uid, k] : c.Keepers) {
    k.ChangeTime = {};
    k.Status.LastHealthyTime = {};
  }
  for (auto& [uid, db] : c.DBs) db.ChangeTime = {};
  if (c.Proxy) c.Proxy->ChangeTime = {};
  return json::Encode(c);
}

}  // namespace

void Storage::Save(const Context&, const cluster::ClusterData& cd) {
  std::lock_guard lock(mtx_);
  // Every pass saves what it read, which rarely changed but for the times the sentinel stamps
  // on each write: the file is rewritten (and synced) only when something else would differ,
  // so on a quiet group its times lag behind the store's. It is replaced through a temporary
  // file: a crash halfway through a write leaves the previous copy, never a truncated one that
  // the demotion check could not read.
  std::string substance = Substance(cd);
  if (substance != written_) {
    if (auto st = WriteFileAtomic(filePath_, json::EncodeIndent(cd, "  ") + "\n", 0600); !st) {
      log_->Errorw("save cluster state into pg data", "error", st.error());
      written_.clear();
    } else {
      written_ = std::move(substance);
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

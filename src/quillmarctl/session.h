// What every command of the tool works with: its settings, its output streams, the cluster
// store (opened on first use) and the client of the daemons' API.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster_store.h"
#include "core/context.h"
#include "core/error.h"
#include "logger/logger.h"
#include "quillmarctl/description.h"
#include "quillmarctl/http_client.h"
#include "settings/env.h"
#include "settings/settings.h"

namespace quillmar::ctl {

// Where the tool writes and reads its settings from; tests give their own.
struct Io {
  std::ostream& out;
  std::ostream& err;
  bool colour = false;  // standard output is a terminal
  settings::EnvLookup env = settings::ProcessEnv;
  std::string config_dir = settings::kConfigDir;
};

class Session {
 public:
  Session(settings::CtlSettings s, const Io& io, logger::LoggerPtr log);
  ~Session();

  const settings::CtlSettings& Settings() const { return s_; }
  const std::string& ClusterName() const { return s_.common.ClusterName; }
  std::ostream& Out() const { return io_.out; }
  std::ostream& Err() const { return io_.err; }
  bool Colour() const { return io_.colour; }
  logger::Logger& Log() const { return *log_; }
  logger::LoggerPtr LogPtr() const { return log_; }
  const ApiClient& Api() const { return api_; }

  // The cluster store, opened at the first call ("etcd cluster unavailable" when no endpoint
  // answers within the store timeout).
  Result<cluster::ClusterStore*> Store();

  // Where the tool reaches each node's daemon: what `init` recorded, else the node's name and
  // the --api-port setting.
  Result<NodeAddresses> Addresses(const Context& ctx);
  NodeAddress AddressOf(const NodeAddresses& all, const std::string& node) const;

  // The cluster-wide meta lock, waiting at most `wait` for another holder (named in the error).
  Result<store::LockPtr> MetaLock(const Context& ctx, Duration wait);

 private:
  settings::CtlSettings s_;
  const Io& io_;
  logger::LoggerPtr log_;
  ApiClient api_;
  std::shared_ptr<cluster::ClusterStore> cs_;
};

// The key under which `init` records where the tool reaches each node:
// quillmar/<cluster>/ctl/nodes. The daemons never read it.
std::string AddressesKey(std::string_view cluster_name);

}  // namespace quillmar::ctl

// Settings shared by keepers and sentinels: where the store is and what the replication group
// is called. The node daemon fills them from its own settings (the store connection itself is
// opened by the daemon and handed in).
#pragma once

#include <string>

#include "core/duration.h"

namespace quillmar::ha::common {

struct CommonConfig {
  bool IsHaCtl = false;
  std::string StoreBackend;  // "etcdv3"
  std::string StoreEndpoints;
  std::string StoreCertFile;
  std::string StoreKeyFile;
  std::string StoreCAFile;
  bool StoreSkipTlsVerify = false;
  std::string StorePrefix;      // quillmar/<cluster>/ha/cluster
  std::string StoreRemoteLogs;  // quillmar/<cluster>/ha/remoteLogs
  std::string ClusterName;      // the replication group's name
  std::string MetricsListenAddress;
  bool LogColor = false;
  std::string LogLevel;
  bool Debug = false;
  std::string KubeResourceKind;
  std::string KubeConfig;
  std::string KubeContext;
  std::string KubeNamespace;
  Duration StoreTimeout;

  friend bool operator==(const CommonConfig&, const CommonConfig&) = default;
};

}  // namespace quillmar::ha::common

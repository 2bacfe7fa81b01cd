// Settings shared by keepers and sentinels: where the store is and what the replication group
// is called. The node daemon fills them from its own settings (the store connection itself is
// opened by the daemon and handed in).
#pragma once

#include <string>

#include "core/duration.h"
#include "core/error.h"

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

// Checks the replication group's name and the store backend: "cluster name required", "store
// backend type required", "Unknown store backend: %q"; the "kubernetes" backend needs
// KubeResourceKind "configmap" ("unspecified kubernetes resource kind", "wrong kubernetes
// resource kind: %q"). The backend "etcd" is the old spelling of "etcdv2" and is rewritten to
// it, hence the reference.
Status CheckCommonConfig(CommonConfig& cfg);

}  // namespace quillmar::ha::common

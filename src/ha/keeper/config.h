// A keeper's configuration, built by the node daemon from the two cluster documents.
#pragma once

#include <string>

#include "core/duration.h"
#include "ha/common/config.h"

namespace quillmar::ha::keeper {

struct Config {
  common::CommonConfig Common;
  std::string Name;  // the service name; the keeper's key in the shared role map
  std::string UID;
  std::string DataDir;
  bool Debug = false;
  int64_t Priority = 0;
  std::string PgListenAddress;
  std::string PgAdvertiseAddress;
  std::string PgPort;
  std::string PgAdvertisePort;
  std::string PgBinPath;
  std::string PgReplAuthMethod;
  std::string PgReplUsername;
  std::string PgReplPassword;
  std::string PgReplPasswordFile;
  std::string PgReplSSLKey;
  std::string PgReplSSLCert;
  std::string PgSUAuthMethod;
  std::string PgSUUsername;
  std::string PgSUPassword;
  std::string PgSUPasswordFile;
  std::string PgSUSSLKey;
  std::string PgSUSSLCert;
  std::string PgSSLRootCert;
  std::string PgSSLMode;
  std::string TarvPort;
  std::string QuillmarClusterUUID;
  bool MasterDemotionEnabled = false;
  Duration MasterDemotionTimeout;
  bool CanBeMaster = false;
  bool CanBeSynchronousReplica = false;
  bool DisableDataDirLocking = false;

  // Deep equality, field by field: a keeper restarts when its configuration changes.
  bool CheckEqual(const Config& other) const { return *this == other; }
  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace quillmar::ha::keeper

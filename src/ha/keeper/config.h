// A keeper's configuration, built by the node daemon from the two cluster documents.
#pragma once

#include <string>

#include "core/duration.h"
#include "core/error.h"
#include "ha/common/config.h"
#include "logger/logger.h"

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

// Checks and completes a configuration before a keeper is built from it, in a fixed order; the
// first broken rule is the error, also logged at error level on log. On the way it advertises
// the listen address and port when no others are given, reads the password files into the
// passwords and strips trailing line ends from the passwords. Doubtful but workable settings
// (a host name or a loopback address as the advertised address, "trust" authentication, one
// user for both roles) are warnings on log. No password ever reaches a log line or a message.
Status preprocessParams(Config& cfg, logger::Logger& log);

// The content of a password file, unchanged. A file whose mode allows more than 0600 (or that
// is no regular file) is read all the same, after a warning naming the file and its mode.
// Fails with "unable to read password from file <path>: <cause>".
Result<std::string> ReadPasswordFromFile(const std::string& path, logger::Logger& log);

}  // namespace quillmar::ha::keeper

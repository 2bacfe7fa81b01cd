// Process-wide settings: the store settings shared with the administration tool, the daemon's
// own settings, the timers derived from the store timeout, and the build settings.
//
// Settings are written once during start-up and only read afterwards, except the data root,
// which a reconciliation replaces by the ladle's data directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/duration.h"
#include "settings/flags.h"

namespace quillmar::settings {

// Where the store lives and how to reach it.
struct StoreConnInfo {
  std::string Endpoints;  // comma-separated URLs
  std::string CAFile;
  std::string CertFile;
  std::string Key;
};

// The node's store settings, handed as a whole to the cluster store.
struct CommonFlags {
  std::string ClusterName;
  StoreConnInfo ConnInfo;
  Duration StoreTimeout;
  uint64_t Retries = 0;
  int64_t SessionTimeout = 0;  // seconds
};

// Build settings and constants.
extern const char* const QuillmarBinPath;        // PostgreSQL server programs directory
extern const char* const QuillmarPgOptionsPath;  // options template file
extern const char* const Version;
inline constexpr const char* kConfigDir = "/etc/quillmar";
inline constexpr const char* kDefaultStoreEndpoint = "http://127.0.0.1:2379";
inline constexpr const char* kEnvPrefix = "QMR";

// The data root: the build's default until a reconciliation adopts the ladle's data directory.
std::string QuillmarDataDir();
void SetQuillmarDataDir(std::string dir);

// Timers derived from the store timeout (integer nanoseconds, truncating).
struct Timers {
  Duration retryStoreConnInterval;  // store timeout / 5
  Duration updateBowlInfoInterval;  // store timeout * 120 / 100
  int64_t bowlInfoTTL = 0;          // whole seconds of 5 * updateBowlInfoInterval
};
Timers DeriveTimers(Duration store_timeout);

// The daemon's settings as the flags fill them.
struct DaemonSettings {
  CommonFlags common;
  std::string log_level;
  int64_t api_port = 0;
  int64_t monitor_port = 0;
  bool system_bus = false;  // deprecated, accepted and ignored
  std::string user;         // deprecated, accepted and ignored
  // Files holding the API token verification material (secrets: only their paths are settings).
  std::string api_token_keys_file;     // long-term keys, one Base64 key per line
  std::string api_token_day_key_file;  // day-key material: first piece, second piece, template
  // Where the HTTP servers listen ("": all interfaces) and, when the certificate and key are
  // given, their TLS files; a client CA file makes client certificates required.
  std::string api_listen_address;
  std::string api_tls_cert_file;
  std::string api_tls_key_file;
  std::string api_tls_client_ca_file;
  Timers timers;
};

// Registers the eleven flags shared with the administration tool.
void AddCommonFlags(FlagSet& flags, CommonFlags& common, std::string& log_level, int64_t& monitor_port,
                    int64_t& api_port);
// Registers every flag of the daemon: the common ones, the two deprecated ones, the API token
// material files, then the HTTP servers' address and TLS files.
void AddDaemonFlags(FlagSet& flags, DaemonSettings& s);

// The variables recorded for the documentation, in their documented order.
const std::vector<std::string>& DocumentedEnvVars();

}  // namespace quillmar::settings

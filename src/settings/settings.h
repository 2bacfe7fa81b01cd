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

// The two files of API token material: the daemon verifies with them, the command-line tool
// signs with them. One setting for both, so that a node's environment file serves both.
void AddApiTokenFlags(FlagSet& flags, std::string& keys_file, std::string& day_key_file);

// How the command-line tool reaches the daemons' HTTP API when they serve it over TLS. Named
// apart from the daemon's own certificate settings, so that a node's environment file that
// configures the daemon's server never reads as the tool's client identity.
struct ApiClientTLS {
  bool enabled = false;   // https; implied by a CA file
  std::string ca_file;    // trusted roots for the daemons' certificates (empty: the system's)
  std::string cert_file;  // client certificate, for daemons that require one
  std::string key_file;   // its private key
  bool Https() const { return enabled || !ca_file.empty(); }
};

// The command-line tool's settings as the flags fill them: the daemon's common store settings
// and token material, and the client side of the API's TLS.
struct CtlSettings {
  CommonFlags common;
  std::string log_level;
  int64_t api_port = 0;
  int64_t monitor_port = 0;
  std::string api_token_keys_file;
  std::string api_token_day_key_file;
  ApiClientTLS api_tls;
};
void AddCtlFlags(FlagSet& flags, CtlSettings& s);

// The variables recorded for the documentation, in their documented order.
const std::vector<std::string>& DocumentedEnvVars();

}  // namespace quillmar::settings

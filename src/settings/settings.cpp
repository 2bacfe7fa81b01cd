/*
 * Registers the settings of the daemon and of the command-line tool as flags bound to fields of
 * the caller's structs, derives timers from the store timeout, and holds the process-wide data
 * directory. Both registration functions begin with the common flags and share the API token
 * flags, so these have the same names and defaults in each program. Registering writes the
 * defaults into the fields, so it must come before values are applied. DeriveTimers works on the
 * timeout it is given and has to run after that value is final.
 */
#include "settings/settings.h"

#include <limits>
#include <mutex>

#include "settings/build_config.h"

namespace quillmar::settings {

// Neither these pointers nor their text can change at run time, unlike the data directory, which
// only starts from its build value.
const char* const QuillmarBinPath = QM_BUILD_BIN_PATH;
const char* const QuillmarPgOptionsPath = QM_BUILD_PG_OPTIONS_PATH;
const char* const Version = QM_BUILD_VERSION;

namespace {
std::mutex data_dir_mu;
// Returns a bare reference without locking, so callers must hold data_dir_mu for as long as they
// use it. The local static is built on first use, which also serves callers that run during static
// initialization.
std::string& DataDirSlot() {
  static std::string dir = QM_BUILD_DATA_DIR;
  return dir;
}
}  // namespace

// Returns a copy made under the lock; a reference would let a reader see the string while
// SetQuillmarDataDir replaces it.
std::string QuillmarDataDir() {
  std::lock_guard lock(data_dir_mu);
  return DataDirSlot();
}

// Stores the path without looking at it. Copies handed out earlier keep the old directory, so code
// that must follow a change has to ask again.
void SetQuillmarDataDir(std::string dir) {
  std::lock_guard lock(data_dir_mu);
  DataDirSlot() = std::move(dir);
}

namespace {
// v * num / den, truncating, for small positive num and den. The flag takes any duration up to
// about 292 years, so the product may not fit: a result beyond 64 bits is held at the largest
// (or smallest) value rather than wrapping into a negative or tiny interval.
int64_t MulDivSaturating(int64_t v, int64_t num, int64_t den) {
  // With v = q * den + r, the result is q * num + r * num / den, which avoids the large product v
  // * num. For v = 250, num = 120 and den = 100, q is 2 and r is 50, giving 240 + 60 = 300.
  const int64_t q = v / den, r = v % den;  // r has v's sign, so the two parts truncate alike
  int64_t whole = 0, out = 0;
  if (__builtin_mul_overflow(q, num, &whole) || __builtin_add_overflow(whole, r * num / den, &out)) {
    // Since num and den are positive, the sign of v tells which end of the range was passed.
    return v < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}
}  // namespace

// The default of 5 s gives a retry after 1 s, an update every 6 s and a time to live of 30 s.
Timers DeriveTimers(Duration store_timeout) {
  Timers t;
  t.retryStoreConnInterval = store_timeout / 5;
  t.updateBowlInfoInterval = Duration(MulDivSaturating(store_timeout.Nanoseconds(), 120, 100));
  // Built from the interval set just above, so the order matters. Nanoseconds times 5 over a
  // billion gives five intervals in whole seconds, with the fraction dropped: a timeout of 2.1 s
  // makes the interval 2.52 s and the time to live 12, not 12.6.
  t.bowlInfoTTL = MulDivSaturating(t.updateBowlInfoInterval.Nanoseconds(), 5, 1000'000'000);
  return t;
}

// The log level and the ports come as separate references because they lie outside CommonFlags in
// both settings structs. The flags keep the addresses of all these variables, so the structs must
// not be moved or destroyed while the flags are in use.
void AddCommonFlags(FlagSet& flags, CommonFlags& c, std::string& log_level, int64_t& monitor_port,
                    int64_t& api_port) {
  flags.String("cluster-name", &c.ClusterName, "cluster0", "cluster name");
  flags.String("store-endpoints", &c.ConnInfo.Endpoints, kDefaultStoreEndpoint,
               "a comma-delimited list of store endpoints (use https scheme for tls communication)");
  flags.String("store-ca-file", &c.ConnInfo.CAFile, "",
               "verify certificates of HTTPS-enabled store using this CA bundle");
  flags.String("store-cert-file", &c.ConnInfo.CertFile, "",
               "certificate file for client identification to the store");
  flags.String("store-key", &c.ConnInfo.Key, "", "private key file for client identification to the store");
  flags.DurationVar("store-timeout", &c.StoreTimeout, Duration::Seconds(5),
                    "store timeout with default 5s (example 100ms, 3s, 2m, 1h, etc)");
  flags.Uint("retries", &c.Retries, 5, "store retries");
  // A plain integer, unlike store-timeout: "30" is accepted and "30s" is a syntax error.
  flags.Int("session-timeout", &c.SessionTimeout, 30, "lock session timeout in seconds");
  // Equal ports (the default) mean one HTTP server for both route sets.
  flags.Int("monitor-port", &monitor_port, 15432, "quillmard default monitor port");
  flags.Int("api-port", &api_port, 15432, "quillmard default api port");
  flags.String("log-level", &log_level, "info", "error|warn|info|debug");
}

void AddDaemonFlags(FlagSet& flags, DaemonSettings& s) {
  AddCommonFlags(flags, s.common, s.log_level, s.monitor_port, s.api_port);
  flags.Bool("system-bus", &s.system_bus, false, "Use system bus to communicate to systemd (depricated)");
  flags.String("user", &s.user, "", "Run as specified user (depricated)");
  // The token flags go through a shared function, so a change to them reaches the command-line
  // tool as well.
  AddApiTokenFlags(flags, s.api_token_keys_file, s.api_token_day_key_file);
  flags.String("api-listen-address", &s.api_listen_address, "",
               "address the HTTP servers (API and monitoring) listen on; empty: all interfaces");
  // Registration stores paths only; the file is not opened and its pairing with the key file is
  // not checked at this point.
  flags.String("api-tls-cert-file", &s.api_tls_cert_file, "",
               "TLS certificate (PEM, then any intermediates) of the HTTP servers; with --api-tls-key-file "
               "they serve HTTPS only");
  flags.String("api-tls-key-file", &s.api_tls_key_file, "",
               "private key (PEM, unencrypted, mode 0600 or stricter) of --api-tls-cert-file");
  flags.String(
      "api-tls-client-ca-file", &s.api_tls_client_ca_file, "",
      "CA certificates (PEM) of the HTTPS clients: when given, every client must present a certificate "
      "one of them signed");
}

// Takes two strings instead of a struct because the daemon and the tool keep them in different
// settings types.
void AddApiTokenFlags(FlagSet& flags, std::string& keys_file, std::string& day_key_file) {
  flags.String("api-token-keys-file", &keys_file, "",
               "file with the long-term API token keys, one Base64 key per line (mode 0600 or stricter)");
  flags.String("api-token-day-key-file", &day_key_file, "",
               "file with the API day-key material: first piece, second piece and template, one per line "
               "(mode 0600 or stricter)");
}

void AddCtlFlags(FlagSet& flags, CtlSettings& s) {
  AddCommonFlags(flags, s.common, s.log_level, s.monitor_port, s.api_port);
  AddApiTokenFlags(flags, s.api_token_keys_file, s.api_token_day_key_file);
  flags.Bool("api-tls", &s.api_tls.enabled, false, "reach the daemons' HTTP API over TLS (https)");
  // Each flag writes its own field only: giving a CA file leaves api_tls.enabled as it was, so
  // code that reads enabled alone does not see the implication named in the help.
  flags.String("api-tls-ca-file", &s.api_tls.ca_file, "",
               "verify the daemons' API certificates with this CA bundle (implies --api-tls)");
  flags.String("api-tls-client-cert-file", &s.api_tls.cert_file, "",
               "client certificate for daemons that require one");
  flags.String("api-tls-client-key-file", &s.api_tls.key_file, "", "private key of the client certificate");
}

// A hand-kept list that does not limit what is read: SetFlagsFromEnv derives a variable for every
// flag, including ones absent here, such as QMR_API_PORT. Renaming a listed flag means editing its
// entry too.
const std::vector<std::string>& DocumentedEnvVars() {
  static const std::vector<std::string> vars = {
      "QMR_CLUSTER_NAME",  "QMR_STORE_ENDPOINTS", "QMR_LOG_LEVEL",
      "QMR_RETRIES",       "QMR_STORE_CA_FILE",   "QMR_STORE_CERT_FILE",
      "QMR_STORE_TIMEOUT", "QMR_SESSION_TIMEOUT", "QMR_STORE_KEY",
  };
  return vars;
}

}  // namespace quillmar::settings

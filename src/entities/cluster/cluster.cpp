/*
 * Completes a cluster specification in place and then checks it. ValidateAndFix fills in defaults,
 * merges the option lists into the FDW options and PostgreSQL parameters, bounds the synchronous
 * standby counts and finally validates the result. The order matters, because each step reads what
 * the earlier ones have filled in. A call that fails may already have changed the spec.
 */
#include "entities/cluster/cluster.h"

#include "core/ids.h"
#include "pg/extension.h"

namespace quillmar::entities::cluster {

// Results of validate, each for one missing or unsuitable setting; it returns the first that
// applies.
const Error ErrReplPasswordNotProvided = Error::New("password not provided for password repl auth method");
const Error ErrSuPasswordNotProvided = Error::New("password not provided for password su auth method");
const Error ErrSuSSLKeyNotSpecified = Error::New("PgSuSSLKey not specified");
const Error ErrReplSSLKeyNotSpecified = Error::New("PgReplSSLKey not specified");
const Error ErrSSLRootCertNotSpecified = Error::New("PgSSLRootCert not specified");
const Error ErrInvalidSSLMode = Error::New("invalid value of PgSSLMode");
const Error ErrSSLParameterNotOn = Error::New("pgParameter ssl must be specified and set to on");
const Error ErrSSLCertFileNotSpecified = Error::New("pgParameter ssl_cert_file not specified");
const Error ErrSSLKeyFileNotSpecified = Error::New("pgParameter ssl_key_file not specified");
const Error ErrSSLCAFileNotSpecified = Error::New("pgParameter ssl_ca_file not specified");
const Error ErrStrictUserHBANotSet = Error::New("StrictUserHBA must be specified and set to true");

const Error ErrNoMastersFound = Error::New("no masters found");
const Error ErrNoQuillmardInfo = Error::New("didn't get quillmard info");
const Error ErrNoData = Error::New("no data");

namespace {

constexpr const char* kTrust = "trust";
const Duration kDefaultTimeout = Duration::Seconds(30);

// Applies one option list to a map: forced values replace what the document holds, other
// values are defaults for names the document does not mention.
void ApplyOptions(logger::Logger& log, const Options& options, std::map<std::string, std::string>& m) {
  for (const auto& o : options) {
    // An option without a value changes nothing here, but its name still counts as known in
    // CheckAvailableFdwOptions.
    if (!o.Value) continue;
    auto it = m.find(o.Name);
    if (o.Forced) {
      // Warns only when a different value is lost; an equal one is replaced silently.
      if (it != m.end() && it->second != *o.Value) {
        log.Warnf("failed to set value {} for option {}", it->second, o.Name);
        log.Warnf("set default: {}", *o.Value);
      }
      m[o.Name] = *o.Value;
    } else if (it == m.end()) {
      m.emplace(o.Name, *o.Value);
    }
  }
}

}  // namespace

Status ClusterSpec::ValidateAndFix(logger::Logger& log, uint16_t repfactor) {
  return ValidateAndFix(log, repfactor, pg::params::FdwOptions(true), pg::params::PgOptions(true));
}

Status ClusterSpec::ValidateAndFix(logger::Logger& log, uint16_t repfactor, const Options& fdw_options,
                                   const Options& pg_options) {
  // Defaults go in before the rules, so a forced option overrides a default as well as a value
  // from the document, while an unforced one yields to both.
  adjustNewSpecDefaults();
  if (auto st = applyRules(log, fdw_options, pg_options); !st) {
    return Fail(Wrap("failed to apply rules", st.error()));
  }
  auto& ha = HaSpec;
  // The defaults have already turned an unset value into true, so only an explicit false skips
  // this block.
  if (ha.SynchronousReplication.value_or(false)) {
    // Afterwards minimum <= repfactor <= maximum holds. With repfactor 2, a maximum of 1 and a
    // minimum of 3 both become 2, while 5 and 1 are kept.
    if (!ha.MaxSynchronousStandbys) {
      ha.MaxSynchronousStandbys = repfactor;
    } else if (*ha.MaxSynchronousStandbys < repfactor) {
      log.Debugf("MaxSynchronousStandbys should be >= Repfactor, setting it to {}", repfactor);
      ha.MaxSynchronousStandbys = repfactor;
    }
    if (!ha.MinSynchronousStandbys) {
      ha.MinSynchronousStandbys = repfactor;
    } else if (*ha.MinSynchronousStandbys > repfactor) {
      log.Debugf("MinSynchronousStandbys should be <= Repfactor, setting it to {}", repfactor);
      ha.MinSynchronousStandbys = repfactor;
    }
  }
  // Comes last because the ssl parameters it looks for may have come from the option list.
  return validate(log, fdw_options);
}

// Fills only what the document leaves out, except for InitMode, which is overwritten whatever it
// held.
void ClusterSpec::adjustNewSpecDefaults() {
  if (PgSuAuthMethod.empty()) PgSuAuthMethod = kTrust;
  if (PgSuUsername.empty()) PgSuUsername = "postgres";
  if (PgReplAuthMethod.empty()) PgReplAuthMethod = kTrust;
  if (PgReplUsername.empty()) PgReplUsername = "repluser";

  auto& ha = HaSpec;
  ha.InitMode = ha::kClusterInitModeNew;
  if (!ha.ProxyCheckInterval) ha.ProxyCheckInterval = Duration::Seconds(5);
  if (!ha.ProxyTimeout) ha.ProxyTimeout = kDefaultTimeout;
  // A timeout of zero counts as unset here and for the monitor below, whereas a zero ProxyTimeout
  // is kept.
  if (ha.MasterDemotionEnabled && (!ha.MasterDemotionTimeout || ha.MasterDemotionTimeout->IsZero())) {
    ha.MasterDemotionTimeout = kDefaultTimeout;
  }
  if (ha.MinSyncMonitorEnabled &&
      (!ha.MinSyncMonitorUnhealthyTimeout || ha.MinSyncMonitorUnhealthyTimeout->IsZero())) {
    ha.MinSyncMonitorUnhealthyTimeout = kDefaultTimeout;
  }
  // Needs the user name and method settled above. One rule covers IPv4 and one IPv6; a list that
  // is present is kept, even when empty.
  if (!ha.PGHBA) {
    ha.PGHBA = std::vector<std::string>{
        "host all " + PgSuUsername + " 0.0.0.0/0 " + PgSuAuthMethod,
        "host all " + PgSuUsername + " ::0/0 " + PgSuAuthMethod,
    };
  }
  if (!ha.AutomaticPgRestart) ha.AutomaticPgRestart = true;
  if (!ha.SynchronousReplication) ha.SynchronousReplication = true;
  if (!ha.UsePgrewind) ha.UsePgrewind = true;

  // Starts from the built-in values and lays the document's own over them, so the document wins
  // for any name in both. The generated UUID therefore remains only if the document has no entry
  // under that key.
  ha::PGParameters params{
      {"log_statement", "all"},
      {"log_line_prefix", "%m [%r][%p]"},
      {"log_min_messages", "INFO"},
      {"wal_level", "logical"},
      {"shared_preload_libraries", std::string(pg::extension::kSharedPreloadLibraries)},
      {"default_transaction_isolation", "repeatable read"},
      {"postgres_fdw.use_repeatable_read", "on"},
      {"max_prepared_transactions", "200"},
      {std::string(pg::extension::kConfigUUID), quillmar::UUID()},
  };
  if (ha.PGParameters) {
    for (const auto& [k, v] : *ha.PGParameters) params[k] = v;
  }
  ha.PGParameters = std::move(params);

  if (!FDWOptions) FDWOptions.emplace();
}

Status ClusterSpec::applyRules(logger::Logger& log, const Options& fdw_options, const Options& pg_options) {
  // Must precede the merge, so that a document with an unknown FDW option is refused before any
  // option is applied. PostgreSQL parameters have no such check: names outside pg_options are
  // accepted.
  QM_TRY(CheckAvailableFdwOptions(fdw_options));
  if (!FDWOptions) FDWOptions.emplace();
  ApplyOptions(log, fdw_options, *FDWOptions);
  if (!HaSpec.PGParameters) HaSpec.PGParameters.emplace();
  ApplyOptions(log, pg_options, *HaSpec.PGParameters);
  return Ok();
}

// Compares names only, not values. A spec without FDW options passes.
Status ClusterSpec::CheckAvailableFdwOptions(const Options& options) const {
  if (!FDWOptions) return Ok();
  for (const auto& [key, _] : *FDWOptions) {
    bool known = false;
    for (const auto& o : options) {
      if (o.Name == key) {
        known = true;
        break;
      }
    }
    if (!known) return Fail(Errorf("invalid fdw option: {}", key));
  }
  return Ok();
}

Status ClusterSpec::validate(logger::Logger& log, const Options& fdw_options) const {
  // Any method other than trust needs a password or a certificate; either one is enough.
  if (PgReplAuthMethod != kTrust && PgReplPassword.empty() && PgReplSSLCert.empty()) {
    return Fail(ErrReplPasswordNotProvided);
  }
  if (PgSuAuthMethod != kTrust && PgSuPassword.empty() && PgSuSSLCert.empty()) {
    return Fail(ErrSuPasswordNotProvided);
  }
  if (!PgSuSSLCert.empty() && PgSuSSLKey.empty()) return Fail(ErrSuSSLKeyNotSpecified);
  if (!PgReplSSLCert.empty() && PgReplSSLKey.empty()) return Fail(ErrReplSSLKeyNotSpecified);
  // One certificate, for either user, is enough to require the whole server-side SSL setup below.
  if (!PgSuSSLCert.empty() || !PgReplSSLCert.empty()) {
    if (PgSSLRootCert.empty()) return Fail(ErrSSLRootCertNotSpecified);
    if (PgSSLMode != "verify-full" && PgSSLMode != "verify-ca") return Fail(ErrInvalidSSLMode);
    static const ha::PGParameters kNone;
    // kNone stands in for absent parameters, so the lookups need no null check and the map is not
    // copied.
    const auto& params = HaSpec.PGParameters ? *HaSpec.PGParameters : kNone;
    auto it = params.find("ssl");
    // Only the exact text "on" passes, not other spellings such as "true".
    if (it == params.end() || it->second != "on") return Fail(ErrSSLParameterNotOn);
    if (!params.contains("ssl_cert_file")) return Fail(ErrSSLCertFileNotSpecified);
    if (!params.contains("ssl_key_file")) return Fail(ErrSSLKeyFileNotSpecified);
    if (!params.contains("ssl_ca_file")) return Fail(ErrSSLCAFileNotSpecified);
    if (!HaSpec.StrictUserHBA.value_or(false)) return Fail(ErrStrictUserHBANotSet);
  }
  // Having both is allowed and only logged, so this does not fail the validation.
  if (!PgSuSSLCert.empty() && !PgSuPassword.empty()) {
    log.Warn("ssl certificate and password for SuUser are specified, using ssl");
  }
  if (!PgReplSSLCert.empty() && !PgReplPassword.empty()) {
    log.Warn("ssl certificate and password for ReplUser are specified, using ssl");
  }
  if (auto st = CheckAvailableFdwOptions(fdw_options); !st) {
    return Fail(Wrap("failed to check fdw options", st.error()));
  }
  return Ok();
}

// Returns a copy that does not depend on the dictionary's lifetime; a null dictionary gives an
// empty list.
std::vector<ShardedTable> GetShardedTables(const ExtensionDictionary* d) {
  return d ? d->ShardedTables : std::vector<ShardedTable>{};
}

// Treats null like GetShardedTables, so callers can pass an absent dictionary straight in.
std::vector<GlobalTable> GetGlobalTables(const ExtensionDictionary* d) {
  return d ? d->GlobalTables : std::vector<GlobalTable>{};
}

}  // namespace quillmar::entities::cluster

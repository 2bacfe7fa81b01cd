#include "ha/keeper/pgconfig.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace quillmar::ha::keeper {

namespace {

const cluster::DBSpec& SpecOf(const cluster::DB& db) {
  static const cluster::DBSpec kEmpty;
  return db.Spec ? *db.Spec : kEmpty;
}

// The spec's value of a parameter, or nullptr.
const std::string* SpecParameter(const cluster::DB& db, const std::string& name) {
  const auto& params = SpecOf(db).PGParameters;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &it->second;
}

void LogVersionFailure(const Error& err, logger::Logger& log) {
  log.Warnf("failed to get postgres binary version: {}", err.Message());
}

bool IsTrust(const std::string& method) { return method == "trust"; }

std::string ApplicationName(const cluster::DB& db) { return kApplicationNamePrefix + db.UID; }

// The address field of a pg_hba line that admits exactly one member. A literal IPv4 address
// (also one written mapped into IPv6) admits that one IPv4 host, written in its dotted form:
// a mapped address followed by "/32" would be read as an IPv6 network of 2^96 addresses. Other
// IP addresses get "/128"; a host name is used as it is. Anything else would split the line or
// read as a pg_hba keyword ("all", "samenet"...) that admits far more than one member.
Result<std::string> HbaAddress(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return address + "/32";
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char text[INET_ADDRSTRLEN] = {};
      std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
      inet_ntop(AF_INET, &v4, text, sizeof text);
      return std::string(text) + "/32";
    }
    return address + "/128";
  }
  const bool host_chars = std::ranges::all_of(address, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
  const bool keyword = address == "all" || address == "samehost" || address == "samenet";
  if (!host_chars || keyword)
    return Fail(Errorf("invalid listen address {} in cluster data", Quoted(address)));
  return address;
}

// TLS with the user's client certificate, or else the password unless the method is trust.
// Towards another member TLS is preferred and the password key is set even when empty; locally
// an empty password is left out.
void SetCredentials(postgresql::ConnParams& p, const Config& cfg, const std::string& cert,
                    const std::string& key, const std::string& method, const std::string& password,
                    bool remote) {
  if (!cert.empty()) {
    p.Set("sslcert", cert);
    p.Set("sslkey", key);
    p.Set("sslrootcert", cfg.PgSSLRootCert);
    p.Set("sslmode", cfg.PgSSLMode);
    return;
  }
  if (remote) {
    p.Set("sslmode", "prefer");
    if (!IsTrust(method)) p.Set("password", password);
  } else if (!IsTrust(method) && !password.empty()) {
    p.Set("password", password);
  }
}

}  // namespace

// ---- server parameters ----

std::string walLevel(const cluster::DB& db, const Result<postgresql::Version>& version, logger::Logger& log) {
  if (!version) {
    LogVersionFailure(version.error(), log);
    return "hot_standby";
  }
  if (const auto* level = SpecParameter(db, "wal_level"); level && *level == "logical") return "logical";
  const auto [major, minor] = *version;
  if (major == 9) return minor < 6 ? "hot_standby" : "replica";
  return major < 10 ? "hot_standby" : "replica";
}

int64_t walKeepSegments(const cluster::DB& db) {
  constexpr int64_t kMin = 8;
  const auto* text = SpecParameter(db, "wal_keep_segments");
  if (!text) return kMin;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return kMin;
  return n < 9 ? kMin : n;
}

std::string walKeepSize(const cluster::DB& db) {
  const auto* size = SpecParameter(db, "wal_keep_size");
  return size ? *size : "128";
}

common::Parameters mandatoryPGParameters(const cluster::DB& db, const Result<postgresql::Version>& version,
                                         logger::Logger& log) {
  common::Parameters p{
      {"unix_socket_directories", kPgSocketDir},
      {"hot_standby", "on"},
      {"wal_level", walLevel(db, version, log)},
  };
  if (!version) {
    LogVersionFailure(version.error(), log);
  } else if (version->Major < 13) {
    p["wal_keep_segments"] = fmt::format("{}", walKeepSegments(db));
  } else {
    p["wal_keep_size"] = walKeepSize(db);
  }
  return p;
}

common::Parameters createPGParameters(const Config& cfg, const cluster::DB& db, const cluster::Keeper& keeper,
                                      const std::optional<common::Parameters>& init_pg_parameters,
                                      const Result<postgresql::Version>& version, logger::Logger& log) {
  const cluster::DBSpec& spec = SpecOf(db);
  // A standby whose upstream is gone retries every wal_retrieve_retry_interval, and a promotion
  // that comes just after a failed attempt waits out the rest of it: the server's 5 s would
  // often be the longest step of a failover. While the upstream is down the server spends most
  // of each interval between two attempts, so even 500 ms cost a promotion about half of it.
  // A database to be promoted loads a far shorter interval with the master's parameters just
  // before the promotion (the server reads it before it notices the promotion); a standby keeps
  // the longer one, which does not start a connection attempt twenty times a second while its
  // upstream is gone; so does the master of a standby group, which follows a server outside it.
  // A default, which the spec's parameters override.
  const bool follows_outside = spec.FollowConfig && spec.FollowConfig->Type == cluster::FollowTypeExternal;
  common::Parameters p{{"wal_retrieve_retry_interval", spec.Role == cluster::RoleMaster && !follows_outside
                                                           ? std::string(kPromotingWalRetrieveRetryInterval)
                                                           : std::string(kWalRetrieveRetryInterval)}};
  auto overwrite = [&p](const common::Parameters& from) {
    for (const auto& [name, value] : from) p[name] = value;
  };
  if (spec.IncludeConfig && init_pg_parameters) overwrite(*init_pg_parameters);
  overwrite(spec.PGParameters);
  overwrite(mandatoryPGParameters(db, version, log));

  p["listen_addresses"] = cfg.PgListenAddress;
  p["port"] = cfg.PgPort;
  p["max_replication_slots"] = fmt::format("{}", spec.MaxStandbys);
  // The spec's fields are 16-bit and so is the sum: it wraps rather than exceeding what the
  // spec can express.
  const auto senders = static_cast<uint16_t>(spec.AdditionalWalSenders + 2 * spec.MaxStandbys + 2);
  p["max_wal_senders"] = fmt::format("{}", senders);
  if (!cfg.TarvPort.empty()) p["quillmar.tarv_use_port"] = cfg.TarvPort;
  if (!cfg.QuillmarClusterUUID.empty()) p["quillmar.cluster_uuid"] = cfg.QuillmarClusterUUID;
  if (spec.UsePgrewind) p["wal_log_hints"] = "on";

  std::vector<std::string> names;
  if (spec.SynchronousReplication) {
    for (const auto& uid : spec.SynchronousStandbys.value_or(std::vector<std::string>{})) {
      names.push_back(kApplicationNamePrefix + uid);
    }
    for (const auto& name : spec.ExternalSynchronousStandbys.value_or(std::vector<std::string>{})) {
      names.push_back(name);
    }
  }
  // With several names every one of them must confirm a commit: "N (a,b,...)".
  if (names.size() == 1) {
    p["synchronous_standby_names"] = names.front();
  } else if (names.size() > 1) {
    p["synchronous_standby_names"] = fmt::format("{} ({})", names.size(), fmt::join(names, ","));
  } else {
    p["synchronous_standby_names"] = "";
  }

  p["quillmar.keeper_priority"] = fmt::format("{}", keeper.Spec ? keeper.Spec->Priority : 0);
  return p;
}

// ---- client authentication ----

Result<std::vector<std::string>> generateHBA(const Config& cfg, const cluster::ClusterData& cd,
                                             const cluster::DB& db, bool only_internal) {
  const cluster::ClusterSpec cluster_spec =
      cd.Cluster ? cd.Cluster->DefSpec() : cluster::ClusterSpec{}.WithDefaults();
  const cluster::DBSpec& spec = SpecOf(db);
  if (*cluster_spec.StrictUserHBA) return spec.PGHBA.value_or(std::vector<std::string>{});

  const std::string& su = cfg.PgSUUsername;
  const std::string& su_method = cfg.PgSUAuthMethod;
  const std::string& repl = cfg.PgReplUsername;
  const std::string& repl_method = cfg.PgReplAuthMethod;

  std::vector<std::string> lines{
      fmt::format("local postgres {} {}", su, su_method),
      fmt::format("local replication {} {}", repl, repl_method),
  };

  const std::string& mode = *cluster_spec.DefaultSUReplAccessMode;
  if (mode == cluster::SUReplAccessAll) {
    for (const char* net : {"0.0.0.0/0", "::0/0"})
      lines.push_back(fmt::format("host all {} {} {}", su, net, su_method));
    for (const char* net : {"0.0.0.0/0", "::0/0"}) {
      lines.push_back(fmt::format("host replication {} {} {}", repl, net, repl_method));
    }
  } else if (mode == cluster::SUReplAccessStrict) {
    bool admit_members = false;
    if (spec.Role == cluster::RoleMaster) {
      admit_members = true;
    } else if (spec.Role == cluster::RoleStandby) {
      // A standby of this group only needs its members once it follows a server outside it,
      // that is when it is the master of a standby group.
      admit_members = spec.FollowConfig && spec.FollowConfig->Type == cluster::FollowTypeExternal;
    } else {
      return Fail("invalid db role in db Spec");
    }
    if (admit_members) {
      std::vector<std::string> addresses;
      for (const auto& [uid, other] : cd.DBs) {
        // A member whose address is not known yet cannot connect from anywhere in particular.
        if (uid != db.UID && !other.Status.ListenAddress.empty())
          addresses.push_back(other.Status.ListenAddress);
      }
      std::ranges::sort(addresses);
      for (const auto& address : addresses) {
        QM_ASSIGN_OR_RETURN(const std::string field, HbaAddress(address));
        lines.push_back(fmt::format("host all {} {} {}", su, field, su_method));
        lines.push_back(fmt::format("host replication {} {} {}", repl, field, repl_method));
      }
    }
  }

  if (only_internal) return lines;
  if (spec.PGHBA) {
    auto [trust, others] = filterHBA(*spec.PGHBA);
    trust.insert(trust.end(), lines.begin(), lines.end());
    trust.insert(trust.end(), others.begin(), others.end());
    return trust;
  }
  lines.push_back(fmt::format("host all all 0.0.0.0/0 {}", su_method));
  lines.push_back(fmt::format("host all all ::0/0 {}", su_method));
  return lines;
}

std::pair<std::vector<std::string>, std::vector<std::string>> filterHBA(
    const std::vector<std::string>& lines) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  for (const auto& line : lines) {
    const std::string_view text = line;
    const auto end = text.find_last_not_of(kBlank);
    bool trust = false;
    if (end != std::string_view::npos) {
      const auto blank = text.find_last_of(kBlank, end);
      const auto start = blank == std::string_view::npos ? 0 : blank + 1;
      trust = text.substr(start, end + 1 - start) == "trust";
    }
    (trust ? out.first : out.second).push_back(line);
  }
  return out;
}

// ---- recovery ----

postgresql::RecoveryOptions createRecoveryOptions(
    postgresql::RecoveryMode mode, const std::optional<cluster::StandbySettings>& standby,
    const std::optional<cluster::ArchiveRecoverySettings>& archive,
    const std::optional<cluster::RecoveryTargetSettings>& target) {
  postgresql::RecoveryOptions opts;
  opts.Mode = mode;
  auto& p = opts.RecoveryParameters;
  auto set_nonempty = [&p](const char* name, const std::string& value) {
    if (!value.empty()) p[name] = value;
  };
  if (standby) {
    set_nonempty("primary_conninfo", standby->PrimaryConninfo);
    set_nonempty("primary_slot_name", standby->PrimarySlotName);
    set_nonempty("recovery_min_apply_delay", standby->RecoveryMinApplyDelay);
  }
  if (archive) {
    p["restore_command"] = archive->RestoreCommand;
    // A restored instance must not archive WAL into the archive it is restoring from.
    p["archive_command"] = "/bin/true";
    p["archive_mode"] = "off";
  }
  if (target) {
    set_nonempty("recovery_target", target->RecoveryTarget);
    set_nonempty("recovery_target_lsn", target->RecoveryTargetLsn);
    set_nonempty("recovery_target_name", target->RecoveryTargetName);
    set_nonempty("recovery_target_time", target->RecoveryTargetTime);
    set_nonempty("recovery_target_xid", target->RecoveryTargetXid);
    set_nonempty("recovery_target_timeline", target->RecoveryTargetTimeline);
    p["recovery_target_action"] = "promote";
  } else {
    // Follow the master across promotions.
    p["recovery_target_timeline"] = "latest";
  }
  return opts;
}

// ---- connection parameters ----

postgresql::ConnParams getLocalConnParams(const Config& cfg, const std::string& hostname) {
  // A client certificate only works over TLS, which the socket does not offer.
  postgresql::ConnParams p{{"dbname", "postgres"},
                           {"host", cfg.PgSUSSLCert.empty() ? kPgSocketDir : hostname},
                           {"port", cfg.PgPort},
                           {"user", cfg.PgSUUsername}};
  SetCredentials(p, cfg, cfg.PgSUSSLCert, cfg.PgSUSSLKey, cfg.PgSUAuthMethod, cfg.PgSUPassword, false);
  return p;
}

postgresql::ConnParams getLocalReplConnParams(const Config& cfg, const std::string& hostname) {
  postgresql::ConnParams p{{"dbname", "postgres"},
                           {"host", cfg.PgReplSSLCert.empty() ? kPgSocketDir : hostname},
                           {"port", cfg.PgPort},
                           {"user", cfg.PgReplUsername}};
  SetCredentials(p, cfg, cfg.PgReplSSLCert, cfg.PgReplSSLKey, cfg.PgReplAuthMethod, cfg.PgReplPassword,
                 false);
  return p;
}

postgresql::ConnParams getSUConnParams(const Config& cfg, const cluster::DB& db, const cluster::DB& other) {
  postgresql::ConnParams p{{"dbname", "postgres"},
                           {"host", other.Status.ListenAddress},
                           {"port", other.Status.Port},
                           {"user", cfg.PgSUUsername},
                           {"application_name", ApplicationName(db)}};
  SetCredentials(p, cfg, cfg.PgSUSSLCert, cfg.PgSUSSLKey, cfg.PgSUAuthMethod, cfg.PgSUPassword, true);
  return p;
}

postgresql::ConnParams getReplConnParams(const Config& cfg, const cluster::DB& db, const cluster::DB& other) {
  postgresql::ConnParams p{{"dbname", "postgres"},
                           {"host", other.Status.ListenAddress},
                           {"port", other.Status.Port},
                           {"user", cfg.PgReplUsername},
                           {"application_name", ApplicationName(db)}};
  SetCredentials(p, cfg, cfg.PgReplSSLCert, cfg.PgReplSSLKey, cfg.PgReplAuthMethod, cfg.PgReplPassword, true);
  return p;
}

}  // namespace quillmar::ha::keeper

// The part of a replication group's cluster data that the connection-string readers need: the
// group's spec, which database the proxy points at as the primary, where each database listens
// and the keepers' priorities. Reading through this view keeps the cluster store independent of
// the full replication-group model; keys not listed here are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/time.h"
#include "entities/ha/ha_spec.h"
#include "store/store.h"

namespace quillmar::cluster::view {

// Master is the primary as the cluster status records it. The connection readers follow the
// proxy's MasterDBUID instead, and the two can differ.
struct ClusterStatus {
  int64_t CurrentGeneration = 0;
  std::string Phase;
  std::string Master;
  // Each JsonFields in this header ties JSON names to members for the codec. The names must match
  // the stored document exactly, because a key under another name is ignored and its member keeps
  // its default.
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("currentGeneration", &ClusterStatus::CurrentGeneration, kOmitEmpty),
                      F("phase", &ClusterStatus::Phase, kOmitEmpty), F("master", &ClusterStatus::Master, kOmitEmpty)};
  }
};

struct Cluster {
  std::string UID;
  int64_t Generation = 0;
  Time ChangeTime;
  // Stays empty when the group's data has no spec, which is different from a spec whose values are
  // all defaults.
  std::optional<entities::ha::HaSpec> Spec;
  ClusterStatus Status;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("uid", &Cluster::UID, kOmitEmpty), F("generation", &Cluster::Generation, kOmitEmpty),
                      F("changeTime", &Cluster::ChangeTime), F("spec", &Cluster::Spec, kOmitEmpty),
                      F("status", &Cluster::Status)};
  }
};

// Priority stays 0 when the document does not give one.
struct KeeperSpec {
  int64_t Priority = 0;
  static constexpr auto JsonFields() { return std::tuple{json::F("priority", &KeeperSpec::Priority, json::kOmitEmpty)}; }
};
struct KeeperStatus {
  bool Healthy = false;
  Time LastHealthyTime;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("healthy", &KeeperStatus::Healthy, json::kOmitEmpty),
                      json::F("lastHealthyTime", &KeeperStatus::LastHealthyTime)};
  }
};
// Spec is optional because a keeper may be stored with a status only, so test it before reading
// the priority.
struct Keeper {
  std::string UID;
  std::optional<KeeperSpec> Spec;
  KeeperStatus Status;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("uid", &Keeper::UID, json::kOmitEmpty), F("spec", &Keeper::Spec, json::kOmitEmpty),
                      F("status", &Keeper::Status)};
  }
};

// KeeperUID is the key into ClusterData::Keepers, and leads from a database to its keeper's
// priority.
struct DBSpec {
  std::string KeeperUID;
  // The order counts: standbys are listed in the order of the primary's followers. A uid here may
  // have no entry in DBs, so look it up rather than assume it exists.
  std::optional<std::vector<std::string>> Followers;
  std::string Role;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("keeperUID", &DBSpec::KeeperUID, kOmitEmpty), F("followers", &DBSpec::Followers),
                      F("role", &DBSpec::Role, kOmitEmpty)};
  }
};
// An empty ListenAddress means that the database cannot be connected to yet. Such a database is
// left out of the standbys and does not count as a primary.
struct DBStatus {
  bool Healthy = false;
  std::string ListenAddress;
  // Text, not a number, because the document stores it quoted, as in "5433".
  std::string Port;
  // Server parameters by name; quillmar.tarv_use_port is read from here for the tarv_port
  // connection parameter.
  std::map<std::string, std::string> PGParameters;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("healthy", &DBStatus::Healthy, kOmitEmpty),
                      F("listenAddress", &DBStatus::ListenAddress, kOmitEmpty), F("port", &DBStatus::Port, kOmitEmpty),
                      F("pgParameters", &DBStatus::PGParameters, kOmitEmpty)};
  }
};
// Status is a plain member, so a database without one reads as having no address.
struct DB {
  std::optional<DBSpec> Spec;
  DBStatus Status;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("spec", &DB::Spec, json::kOmitEmpty), json::F("status", &DB::Status)};
  }
};

// MasterDBUID is a key into ClusterData::DBs and decides which database is the primary.
struct ProxySpec {
  std::string MasterDBUID;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("masterDbUid", &ProxySpec::MasterDBUID, json::kOmitEmpty)};
  }
};
struct ProxyStatus {
  std::string ListenAddress;
  std::string Port;
  int64_t Generation = 0;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("listenAddress", &ProxyStatus::ListenAddress, kOmitEmpty),
                      F("port", &ProxyStatus::Port, kOmitEmpty), F("generation", &ProxyStatus::Generation, kOmitEmpty)};
  }
};
struct Proxy {
  ProxySpec Spec;
  // A map of status entries by string key, not a single status, so an empty object in the document
  // gives an empty map.
  std::map<std::string, ProxyStatus> Status;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("spec", &Proxy::Spec), json::F("status", &Proxy::Status, json::kOmitEmpty)};
  }
};

// The uids link the parts: the proxy's MasterDBUID finds a DB, and that DB's KeeperUID finds a
// Keeper. No link is checked on decoding, so every lookup has to allow for a missing entry.
struct ClusterData {
  // The type is written as view::Cluster because the member has the same name and would otherwise
  // hide it inside this struct; Proxy below needs the same.
  std::optional<view::Cluster> Cluster;
  std::map<std::string, Keeper> Keepers;
  std::map<std::string, DB> DBs;
  std::optional<view::Proxy> Proxy;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("cluster", &ClusterData::Cluster), F("keepers", &ClusterData::Keepers),
                      F("dbs", &ClusterData::DBs), F("proxy", &ClusterData::Proxy)};
  }
};

// Reads a replication group's cluster data under <prefix>/clusterdata into the view.
class HaStore {
 public:
  // Only stores its arguments and sends no request. The prefix is the group's own directory,
  // without the clusterdata part.
  HaStore(std::string prefix, std::shared_ptr<store::Store> store) : prefix_(std::move(prefix)), store_(std::move(store)) {}
  // nullopt when the key is missing; the store's or the decoder's error otherwise.
  Result<std::optional<ClusterData>> GetClusterData(const Context& ctx) const;
  const std::string& Prefix() const { return prefix_; }

 private:
  std::string prefix_;
  // Shared ownership keeps the store alive for as long as this reader exists.
  std::shared_ptr<store::Store> store_;
};

}  // namespace quillmar::cluster::view

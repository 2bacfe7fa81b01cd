// A cluster description: the operator's YAML file that `quillmarctl init` turns into the
// documents the daemons read.
//
// The file names the nodes (and where the tool reaches each one's daemon), the clovers, the
// replication groups with one keeper per node and its ports, the database users, the
// replication-group spec applied to every group and the foreign-data-wrapper options. Every
// document is built and checked here, in memory, with the same codecs and validators as the
// daemons use; nothing reaches the store unless everything passed. Errors name the field by its
// path in the file ("groups[0].keepers[1].pgPort").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "entities/cluster/cluster.h"
#include "entities/cluster/ladle.h"
#include "logger/logger.h"
#include "pg/params/params.h"

namespace quillmar::ctl {

// Where the tool reaches a node's daemon. The daemons advertise their host names; the tool may
// run where those names do not resolve (or resolve elsewhere), so the description says.
struct NodeAddress {
  std::string Address;
  int64_t ApiPort = 0;

  friend bool operator==(const NodeAddress&, const NodeAddress&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("Address", &NodeAddress::Address), json::F("ApiPort", &NodeAddress::ApiPort)};
  }
};
using NodeAddresses = std::map<std::string, NodeAddress>;

// Everything `init` writes.
struct Documents {
  entities::cluster::LadleData ladle;
  entities::cluster::ClusterData cluster;
  entities::cluster::RepGroups repgroups;
  NodeAddresses addresses;
  // The replication factor the cluster document was fixed for: the standbys of the smallest
  // group, unless the description names one.
  uint16_t repfactor = 0;
};

struct DescriptionOptions {
  std::string cluster_name;
  int64_t default_api_port = 15432;
  // The options template's lists for the inter-node transport in use.
  std::vector<pg::params::Option> fdw_options;
  std::vector<pg::params::Option> pg_options;
};

// Reads the YAML text and builds every document. `log` receives the validators' warnings.
Result<Documents> DocumentsFromYaml(std::string_view yaml, const DescriptionOptions& opts,
                                    logger::Logger& log);

// The store prefix under which a cluster's groups keep their keys, as the table records it.
std::string RepGroupStorePrefix(std::string_view cluster_name);

// A copy of the cluster document whose secrets are replaced by "******", for printing.
entities::cluster::ClusterData Redacted(const entities::cluster::ClusterData& cd);

}  // namespace quillmar::ctl

// What the node's metrics show of the database a keeper runs: its role, health, timeline, WAL
// position, replication lag and whether it is a confirmed synchronous standby, one series per
// family labelled with the replication group and the keeper.
//
// Scrapes cost nothing extra: the keeper records what its passes and collections already found,
// and the series' functions read those values. They share them with the keeper, so a scrape that
// runs just as the keeper ends reads valid memory.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ha/cluster/cluster.h"
#include "logger/logger.h"
#include "metric/metric.h"

namespace quillmar::ha::keeper {

// Where a database stands in its group's cluster data, as the sentinel last recorded it.
struct Placement {
  // Bytes of WAL behind the master (0 on the master); nullopt while either position is unknown.
  std::optional<int64_t> lag;
  // Named by the master as a synchronous standby and confirmed by it in sync; nullopt without a
  // database or a master in the data.
  std::optional<bool> synchronous;
};
Placement PlacementOf(const cluster::ClusterData& cd, const cluster::DB* db);

class DatabaseMetrics {
 public:
  DatabaseMetrics();
  ~DatabaseMetrics();
  DatabaseMetrics(const DatabaseMetrics&) = delete;
  DatabaseMetrics& operator=(const DatabaseMetrics&) = delete;

  // Adds the series to the service (nothing without one), labelled rep_group and keeper; a
  // family that cannot be registered is logged and left out.
  void Register(metric::MetricService* metrics, const std::string& rep_group, const std::string& keeper_uid,
                logger::Logger& log);
  // Removes the series.
  void Unregister();

  void SetRole(std::string_view role);
  // From a collection: an instance that did not answer has no timeline or position.
  void SetCollected(const cluster::PostgresState& state);
  void SetPlacement(const Placement& placement);

 private:
  struct Values;
  std::shared_ptr<Values> values_;
  std::vector<std::unique_ptr<metric::Registration>> registrations_;
};

}  // namespace quillmar::ha::keeper

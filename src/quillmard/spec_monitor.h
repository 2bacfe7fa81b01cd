// The spec-monitor task: on one node at a time (the holder of the monitor key) it runs the spec
// updater every 15 s, and between ticks when a pass or a fresh claim makes a run due; on the
// other nodes it only watches the key, ready to take it over.
#pragma once

#include <memory>
#include <string>

#include "logger/logger.h"
#include "quillmard/manager.h"

namespace quillmar::cluster {
class ClusterStore;
}

namespace quillmar::daemon {

struct SpecMonitorOptions {
  Duration tick = Duration::Seconds(15);
  int64_t key_ttl = 30;  // seconds
};

// The task body the service manager runs for the spec monitor.
SpecMonitorRunner MakeSpecMonitorRunner(std::shared_ptr<cluster::ClusterStore> cs, logger::LoggerPtr log,
                                        std::string hostname, SpecMonitorOptions opts = {});

// quillmar/<cluster>/data/monitor.
std::string MonitorKey(std::string_view cluster);

}  // namespace quillmar::daemon

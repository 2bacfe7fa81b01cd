// A sentinel's configuration, built by the node daemon.
#pragma once

#include <string>

#include "ha/common/config.h"

namespace quillmar::ha::sentinel {

struct Config {
  common::CommonConfig Common;
  // A JSON cluster specification used to create the cluster data when none exists; the node
  // daemon leaves it empty.
  std::string InitialClusterSpecFile;

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace quillmar::ha::sentinel

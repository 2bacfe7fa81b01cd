// The daemon's metric families: every name the daemon records to, with its kind and HELP text.
//
// One list, so that the exposition's HELP lines, the documentation and the checks of the
// shipped dashboard and alerts all read the same names. A name recorded anywhere in the daemon
// belongs here; the daemon's end-to-end tests check its exposition against this list.
#pragma once

#include <string>
#include <vector>

namespace quillmar::metric {

struct FamilyInfo {
  std::string name;  // as given to the MetricService (exposed with the service prefix)
  std::string type;  // "counter", "gauge" or "histogram"
  std::string help;
};

const std::vector<FamilyInfo>& DaemonFamilies();

}  // namespace quillmar::metric

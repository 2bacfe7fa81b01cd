// The desired and current configuration that an instance double keeps, as the real instance
// manager does: the keeper sets the desired values, and a start, restart or reload applies them.
#pragma once

#include <string>
#include <vector>

#include "ha/postgresql/instance.h"

namespace quillmar::testing {

struct InstanceConfigs {
  ha::common::Parameters parameters, cur_parameters;
  ha::postgresql::RecoveryOptions recovery, cur_recovery;
  std::vector<std::string> hba, cur_hba;

  void Applied() {
    cur_parameters = parameters;
    cur_recovery = recovery;
    cur_hba = hba;
  }
};

}  // namespace quillmar::testing

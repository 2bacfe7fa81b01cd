// A timeline history file as PostgreSQL writes it: one line per earlier timeline, its number,
// the WAL position where it ended and the reason, tab-separated; "#" lines are comments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quillmar::ctl {

struct TimelineSwitch {
  uint64_t parent = 0;        // the timeline that ended
  uint64_t switch_point = 0;  // where it ended and the next one began
  std::string reason;
};

Result<std::vector<TimelineSwitch>> ParseTimelineHistory(std::string_view text);

}  // namespace quillmar::ctl

// The monotonic clock as a plain number, for durations the sentinel keeps in its records.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillmar::ha::timer {

// Nanoseconds of the monotonic clock: only differences between two readings mean anything.
inline int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace quillmar::ha::timer

// Waiting in tests for something that happens at the server's own pace (a reload reaching new
// backends, a standby replaying a write): the probe is polled until it holds or a generous
// limit passes. Tests order events by such waits, never by a bare sleep.
#pragma once

#include <chrono>
#include <thread>

namespace quillmar::testing {

template <typename F>
bool Eventually(F probe, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return probe();
}

}  // namespace quillmar::testing

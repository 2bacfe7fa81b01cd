// Periodic activities that must not overlap themselves: the keeper's pass, collection and
// publication; the sentinel's cycle; the spec monitor's tick.
//
// Each activity runs on a long-lived thread of its own: it runs at once when the scheduler
// starts, then again `interval()` after each run has ended (the interval is asked afresh each
// time, so a changed setting takes effect at the next run). Wake makes an activity due at
// once; waking one that is running makes it run once more as soon as the current run ends (a
// run already under way may have read what the wake-up is about). Several wake-ups before a
// run count as one.
//
// Activities of one scheduler run concurrently with each other. Run returns once the context
// has ended and every run under way has returned: activities honour the context they are given.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/duration.h"

namespace quillmar {

class Scheduler {
 public:
  using Id = size_t;

  // Adds an activity; only before Run.
  Id Add(std::string name, std::function<void(const Context&)> run, std::function<Duration()> interval);

  // Makes the activity due at once (see above). Safe from any thread, also from an activity and
  // before or after Run.
  void Wake(Id id);

  // Runs every activity until ctx ends, then waits for the runs under way.
  void Run(const Context& ctx);

  // For tests and diagnostics: how many runs of the activity have ended.
  uint64_t Runs(Id id) const;

 private:
  struct Activity {
    std::string name;
    std::function<void(const Context&)> run;
    std::function<Duration()> interval;
    bool wake = false;
    uint64_t runs = 0;
  };
  void Loop(const Context& ctx, Activity& a);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ending_ = false;
  std::vector<std::unique_ptr<Activity>> activities_;
};

}  // namespace quillmar

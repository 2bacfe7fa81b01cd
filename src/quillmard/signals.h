// Turning SIGINT and SIGTERM into the cancellation of the root context.
#pragma once

#include <thread>

#include "core/context.h"

namespace quillmar::daemon {

// Blocks SIGINT, SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 in the calling thread and every thread it creates
// afterwards; call before starting any thread, so that only the signal task receives them.
void BlockTerminationSignals();

// A task that waits for SIGINT or SIGTERM and then calls cancel; SIGHUP, SIGUSR1 and SIGUSR2
// are logged and ignored. It ends when ctx ends.
class SignalTask {
 public:
  SignalTask(const Context& ctx, Context::CancelFunc cancel);
  ~SignalTask();
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace quillmar::daemon

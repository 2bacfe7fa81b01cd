// Turning SIGINT and SIGTERM into the cancellation of the root context.
#pragma once

#include <functional>
#include <thread>

#include "core/context.h"

namespace quillmar::daemon {

// Blocks SIGINT, SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 in the calling thread and every thread it creates
// afterwards; call before starting any thread, so that only the signal task receives them.
void BlockTerminationSignals();

// A task that waits for SIGINT or SIGTERM and then calls cancel; SIGHUP, SIGUSR1 and SIGUSR2
// are logged and ignored. It ends when ctx ends.
//
// With before_stop, the first SIGINT or SIGTERM runs it (on a thread of its own, with a context
// derived from ctx) and calls cancel once it returns: the orderly stop's preparation. A second
// signal cancels that context and calls cancel at once.
class SignalTask {
 public:
  using BeforeStop = std::function<void(const Context&)>;
  SignalTask(const Context& ctx, Context::CancelFunc cancel, BeforeStop before_stop = {});
  ~SignalTask();
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;

 private:
  void Run(const Context& ctx);

  Context::CancelFunc cancel_;
  BeforeStop before_stop_;
  std::jthread preparation_;  // joined after thread_, which starts it
  std::jthread thread_;
};

}  // namespace quillmar::daemon

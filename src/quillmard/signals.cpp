#include "quillmard/signals.h"

#include <csignal>
#include <ctime>
#include <pthread.h>

#include "logger/logger.h"

namespace quillmar::daemon {
namespace {
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalTask::SignalTask(const Context& ctx, Context::CancelFunc cancel)
    : thread_([ctx, cancel = std::move(cancel)] {
        const sigset_t set = TerminationSignals();
        // Wake at least every 200ms to notice the context's end without a signal.
        const timespec tick{0, 200'000'000};
        while (!ctx.Done()) {
          siginfo_t info;
          const int sig = sigtimedwait(&set, &info, &tick);
          if (sig == SIGINT || sig == SIGTERM) {
            logger::Global()->Debugf("got signal {}", sig == SIGINT ? "interrupt" : "terminated");
            cancel();
            return;
          }
        }
      }) {}

SignalTask::~SignalTask() = default;

}  // namespace quillmar::daemon

#include "quillmard/signals.h"

#include <pthread.h>

#include <csignal>
#include <cstring>
#include <ctime>

#include "logger/logger.h"

namespace quillmar::daemon {
namespace {

// SIGINT and SIGTERM stop the daemon. SIGHUP (what a service manager's reload sends), SIGUSR1
// and SIGUSR2 mean nothing to it: left at their default they would end the process without an
// orderly stop and leave its heartbeat key behind, so they are taken and ignored.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
  return set;
}

std::string SignalName(int sig) {
  const char* name = ::strsignal(sig);
  std::string out = name ? name : std::to_string(sig);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalTask::SignalTask(const Context& ctx, Context::CancelFunc cancel, BeforeStop before_stop)
    : cancel_(std::move(cancel)), before_stop_(std::move(before_stop)), thread_([this, ctx] { Run(ctx); }) {}

void SignalTask::Run(const Context& ctx) {
  const sigset_t set = HandledSignals();
  // The context's end wakes the wait with a signal of the set, so that an idle daemon is not
  // woken five times a second to look; the tick is only a safety net.
  const pthread_t self = pthread_self();
  auto woken = ctx.OnDone([self] { pthread_kill(self, SIGUSR1); });
  const timespec tick{5, 0};
  auto [prep_ctx, cancel_prep] = WithCancel(ctx);
  bool preparing = false;
  while (!ctx.Done()) {
    siginfo_t info;
    const int sig = sigtimedwait(&set, &info, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      logger::Global()->Debugf("got signal {}", SignalName(sig));
      if (!before_stop_ || preparing) {
        if (preparing) logger::Global()->Info("second stop signal: stopping at once");
        cancel_prep();
        cancel_();
        return;
      }
      preparing = true;
      logger::Global()->Info("stopping: preparing the stop first (a second signal stops at once)");
      preparation_ = std::jthread([this, c = prep_ctx] {
        before_stop_(c);
        cancel_();
      });
      continue;
    }
    if (sig > 0 && !ctx.Done()) logger::Global()->Infof("ignoring signal {}", SignalName(sig));
  }
  cancel_prep();
}

SignalTask::~SignalTask() = default;

}  // namespace quillmar::daemon

#include "core/fd_wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quillmar {

namespace {

using Clock = Context::Clock;

// ppoll with an absolute limit; EINTR restarts with the remaining time. Returns the number of
// ready descriptors (0: time-out).
Result<int> PollAbsolute(pollfd* fds, size_t n, std::optional<Clock::time_point> until) {
  for (;;) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (until) {
      const auto left = std::max(Clock::duration::zero(), *until - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &ts;
    }
    const int rc = ::ppoll(fds, n, timeout, nullptr);
    if (rc >= 0) return rc;
    if (errno != EINTR) return Fail(Errorf("poll: {}", std::strerror(errno)));
  }
}

}  // namespace

FdWaiter::FdWaiter(const Context& ctx) : ctx_(ctx) {
  event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event_fd_ < 0) {
    error_ = errno;
    return;
  }
  registration_ = ctx.OnDone([fd = event_fd_] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
}

FdWaiter::~FdWaiter() {
  // Unregister first: Reset waits for a callback that is running, so the descriptor is never
  // written after it is closed (and perhaps reused).
  registration_.Reset();
  if (event_fd_ >= 0) ::close(event_fd_);
}

bool FdWaiter::ContextDone() const { return ctx_ && ctx_->Done(); }

Result<FdWaiter::Woke> FdWaiter::Wait(std::span<pollfd> fds, std::optional<Clock::time_point> until) {
  if (ctx_ && event_fd_ < 0) return Fail(Errorf("eventfd: {}", std::strerror(error_)));
  if (ctx_) {
    if (auto d = ctx_->Deadline(); d && (!until || *d < *until)) until = d;
  }
  std::vector<pollfd> all(fds.begin(), fds.end());
  if (event_fd_ >= 0) all.push_back(pollfd{event_fd_, POLLIN, 0});
  for (auto& p : all) p.revents = 0;
  QM_ASSIGN_OR_RETURN(int ready, PollAbsolute(all.data(), all.size(), until));
  for (size_t i = 0; i < fds.size(); ++i) fds[i].revents = all[i].revents;
  if (event_fd_ >= 0 && all.back().revents != 0) return Woke::kContextDone;
  if (ctx_ && ctx_->Done()) return Woke::kContextDone;  // its deadline passed: the limit above
  if (ready == 0) return Woke::kTimedOut;
  return Woke::kReady;
}

Result<bool> PollUntil(std::span<pollfd> fds, std::optional<Clock::time_point> until) {
  for (auto& p : fds) p.revents = 0;
  QM_ASSIGN_OR_RETURN(int ready, PollAbsolute(fds.data(), fds.size(), until));
  return ready > 0;
}

}  // namespace quillmar

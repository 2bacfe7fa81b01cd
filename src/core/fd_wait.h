// Waiting on file descriptors and a context together.
//
// A blocking call that must end with its context (a child process, a database socket) polls
// its descriptors together with an eventfd that the context's OnDone callback writes. The
// callback only writes eight bytes to that eventfd, so it never blocks the thread that cancels,
// which may be the one thread that fires every deadline of the process; the waiting thread then
// does whatever the end of the context calls for. No timer slices: an idle wait costs no
// wake-ups.
//
//   FdWaiter waiter(ctx);
//   pollfd socket{fd, POLLIN, 0};
//   QM_ASSIGN_OR_RETURN(auto woke, waiter.Wait({&socket, 1}));
//   if (woke == FdWaiter::Woke::kContextDone) { /* cancel, clean up */ }
#pragma once

#include <poll.h>

#include <optional>
#include <span>

#include "core/context.h"
#include "core/error.h"

namespace quillmar {

class FdWaiter {
 public:
  enum class Woke {
    kReady,        // at least one descriptor has a requested event (see its revents)
    kContextDone,  // the context ended
    kTimedOut,     // `until` passed
  };

  // A waiter that no context wakes: Wait ends on the descriptors or the time limit only.
  FdWaiter() = default;
  // Arms the wake-up: from now on the end of ctx (cancel or deadline) ends every Wait.
  explicit FdWaiter(const Context& ctx);
  ~FdWaiter();
  FdWaiter(const FdWaiter&) = delete;
  FdWaiter& operator=(const FdWaiter&) = delete;

  // Polls fds (their revents are filled in) until one is ready, the context ends or `until`
  // passes. The context's deadline bounds the wait by itself, even before the deadline thread
  // has fired. A context that has already ended gives kContextDone at once, also when a
  // descriptor is ready. Fails only when the eventfd could not be made or poll fails.
  Result<Woke> Wait(std::span<pollfd> fds, std::optional<Context::Clock::time_point> until = std::nullopt);

  // True once the context has ended (a waiter without a context: never).
  bool ContextDone() const;

 private:
  std::optional<Context> ctx_;
  int event_fd_ = -1;
  int error_ = 0;  // errno of a failed eventfd
  CallbackRegistration registration_;
};

// Polls fds until one is ready or `until` passes (no limit when absent); false on time-out.
Result<bool> PollUntil(std::span<pollfd> fds, std::optional<Context::Clock::time_point> until);

}  // namespace quillmar

// Context: cancellation and deadlines carried down every blocking call.
//
// A Context is a cheap handle on shared state. A child is cancelled when its parent is, when
// its own cancel function runs, or when its deadline passes; cancellation never flows upwards.
// Blocking code either polls Done(), sleeps with WaitFor()/WaitUntil(), or registers a
// callback with OnDone() that interrupts the blocking call (a gRPC call, a child process, a
// condition variable wait).
//
// The rule for callbacks: a callback only records state or wakes a waiter (notifies a condition
// variable, writes an eventfd, cancels a gRPC call). It never blocks and never does I/O. It runs
// on whichever thread cancels, and that is often the one thread that fires every deadline of the
// process: a callback that waits there delays every other deadline. Work that takes time (a
// statement cancel over the network, a stream write) belongs to the waiting thread, which the
// callback wakes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/duration.h"
#include "core/error.h"

namespace quillmar {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
namespace detail {
struct ContextState;
}

// Unregisters its callback when destroyed (or on Reset), so a callback never outlives the
// object it touches.
class CallbackRegistration {
 public:
  CallbackRegistration() = default;
  CallbackRegistration(CallbackRegistration&& other) noexcept;
  CallbackRegistration& operator=(CallbackRegistration&& other) noexcept;
  CallbackRegistration(const CallbackRegistration&) = delete;
  CallbackRegistration& operator=(const CallbackRegistration&) = delete;
  ~CallbackRegistration() { Reset(); }
  // Unregisters; when the callback is running on another thread, waits for it to finish.
  void Reset();

 private:
  friend class Context;
  CallbackRegistration(std::weak_ptr<detail::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // Children. The returned cancel function may be called any number of times, from any thread.
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  friend std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once Done(); a success value before.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps until the context is done or the time is up. Returns true when the context is done.
  bool WaitFor(Duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  // Blocks until the context is done.
  void Wait() const;

  // Runs fn once when the context becomes done (at once, on this thread, when it already is).
  // The callback runs on the cancelling thread and must not block (see the rule above). On a
  // context that can never end (Background) nothing is recorded at all.
  [[nodiscard]] CallbackRegistration OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, Context::CancelFunc> WithCancel(const Context& parent);
std::pair<Context, Context::CancelFunc> WithDeadline(const Context& parent,
                                                     Context::Clock::time_point deadline);
std::pair<Context, Context::CancelFunc> WithTimeout(const Context& parent, Duration timeout);

namespace detail {
// Deadlines the process's deadline thread is waiting for (for tests and diagnostics).
size_t PendingDeadlines();
}  // namespace detail

}  // namespace quillmar

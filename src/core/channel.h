// Channel<T>: a bounded multi-producer, multi-consumer queue with close and cancellation.
//
// The queues between tasks (stop queue, RPC queue, restart queue, event queues) are Channels.
// Send and Recv block until space or a value is there, the channel is closed, or the caller's
// context ends. A closed channel still delivers what it holds, then reports ErrChannelClosed.
// An event loop waits on several channels at once through a Selector (core/select.h), which
// subscribes a shared Signal to each of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quillmar {

extern const Error ErrChannelClosed;  // "channel closed"

// A wake-up shared between a waiting loop and the sources that wake it. Sources hold it by
// shared pointer, so a source that fires after the loop stopped listening (or is gone) only
// touches this small state. Notify never blocks: it is safe inside context callbacks and
// under a source's own lock.
class Signal {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    pending_ = true;
    cv_.notify_all();
  }
  // Forgets earlier notifications; call before checking the sources.
  void Clear() {
    std::lock_guard lock(mu_);
    pending_ = false;
  }
  // Waits until notified since the last Clear, or until the time is up (time_point::max():
  // no time limit).
  void WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lock, [&] { return pending_; });
    } else {
      cv_.wait_until(lock, deadline, [&] { return pending_; });
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

template <typename T>
class Channel {
 public:
  static constexpr size_t kUnbounded = SIZE_MAX;

  // capacity 0 is treated as 1: every queue in the system has room for at least one value.
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues v when there is room; false when full or closed.
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    NotifyLocked();
    return true;
  }

  // Wakes sig whenever a value is queued or the channel closes, until Unsubscribe. The signal
  // is notified under the channel's lock, so once Unsubscribe returns it is never woken again.
  void Subscribe(std::shared_ptr<Signal> sig) {
    std::lock_guard lock(mu_);
    subscribers_.push_back(std::move(sig));
  }
  void Unsubscribe(const Signal* sig) {
    std::lock_guard lock(mu_);
    std::erase_if(subscribers_, [sig](const auto& s) { return s.get() == sig; });
  }
  // A value is waiting, or the channel is closed (a Recv would not block).
  bool Ready() const {
    std::lock_guard lock(mu_);
    return !items_.empty() || closed_;
  }

  // Waits for room. Fails with ErrChannelClosed or the context's error.
  Status Send(const Context& ctx, T v) {
    auto reg = ctx.OnDone([this] { Wake(); });
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return Fail(ErrChannelClosed);
      if (items_.size() < capacity_) {
        items_.push_back(std::move(v));
        NotifyLocked();
        return Ok();
      }
      if (auto err = ctx.Err(); !err) return Fail(err.error());
      cv_.wait(lock);
    }
  }

  // Takes the oldest value without waiting.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  // Waits for a value. Fails with ErrChannelClosed once closed and drained, or the context's
  // error.
  Result<T> Recv(const Context& ctx) {
    auto reg = ctx.OnDone([this] { Wake(); });
    std::unique_lock lock(mu_);
    for (;;) {
      if (!items_.empty()) {
        T v = std::move(items_.front());
        items_.pop_front();
        cv_.notify_all();
        return v;
      }
      if (closed_) return Fail(ErrChannelClosed);
      if (auto err = ctx.Err(); !err) return Fail(err.error());
      cv_.wait(lock);
    }
  }

  // Waits at most d for a value; nullopt on timeout, close or cancellation.
  std::optional<T> RecvFor(const Context& ctx, Duration d) {
    auto reg = ctx.OnDone([this] { Wake(); });
    const auto until = Context::Clock::now() + d.Chrono();
    std::unique_lock lock(mu_);
    for (;;) {
      if (!items_.empty()) {
        T v = std::move(items_.front());
        items_.pop_front();
        cv_.notify_all();
        return v;
      }
      if (closed_ || ctx.Done()) return std::nullopt;
      if (cv_.wait_until(lock, until) == std::cv_status::timeout && items_.empty()) {
        return std::nullopt;
      }
    }
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    NotifyLocked();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  void NotifyLocked() {
    cv_.notify_all();
    for (const auto& s : subscribers_) s->Notify();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Signal>> subscribers_;
};

// A one-shot signal: Set once, waited for by any number of threads.
class Event {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
  }
  // Waits at most d; true when set.
  bool WaitFor(Duration d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d.Chrono(), [&] { return set_; });
  }
  // Waits until set or ctx ends; true when set.
  bool Wait(const Context& ctx) const {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_ || ctx.Done(); });
    return set_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Counts running tasks; Wait blocks until the count returns to zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  // Waits at most d; true when the count reached zero.
  bool WaitFor(Duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d.Chrono(), [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace quillmar

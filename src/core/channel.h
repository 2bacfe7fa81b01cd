// Channel<T>: a bounded multi-producer, multi-consumer queue with close and cancellation.
//
// The queues between tasks (stop queue, RPC queue, restart queue, event queues) are Channels.
// Send and Recv block until space or a value is there, the channel is closed, or the caller's
// context ends. A closed channel still delivers what it holds, then reports ErrChannelClosed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"
#include "core/error.h"

namespace quillmar {

extern const Error ErrChannelClosed;  // "channel closed"

template <typename T>
class Channel {
 public:
  // capacity 0 is treated as 1: every queue in the system has room for at least one value.
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues v when there is room; false when full or closed.
  bool TrySend(T v) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
      cv_.notify_all();
      notify = notify_;
    }
    if (notify) notify();
    return true;
  }

  // Calls fn after every value queued (outside the channel's lock; fn must not block), so that
  // an event loop can wait on several sources with one Wakeup.
  void SetNotify(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    notify_ = std::move(fn);
  }

  // Waits for room. Fails with ErrChannelClosed or the context's error.
  Status Send(const Context& ctx, T v) {
    auto reg = ctx.OnDone([this] { Wake(); });
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return Fail(ErrChannelClosed);
      if (items_.size() < capacity_) {
        items_.push_back(std::move(v));
        cv_.notify_all();
        auto notify = notify_;
        lock.unlock();
        if (notify) notify();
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
    closed_ = true;
    cv_.notify_all();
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

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::function<void()> notify_;
};

// An auto-reset wake-up for event loops: Notify from any thread; Wait returns when notified
// since the last Wait, when the time is up, or when the context ends.
class Wakeup {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    pending_ = true;
    cv_.notify_all();
  }
  // Waits until notified, until deadline, or until ctx ends; clears the notification.
  void WaitUntil(const Context& ctx, Context::Clock::time_point deadline) {
    auto reg = ctx.OnDone([this] { Notify(); });
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return pending_; });
    pending_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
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

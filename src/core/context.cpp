#include "core/context.h"

#include <queue>
#include <thread>
#include <vector>

namespace quillmar {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {

class DeadlineTimer;

struct ContextState : std::enable_shared_from_this<ContextState> {
  ~ContextState();

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Background: nothing can ever cancel it, so callbacks are not even recorded.
  bool never_done = false;
  std::optional<Error> err;
  std::optional<Context::Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  uint64_t in_flight = 0;
  std::thread::id in_flight_thread;
  // The deadline timer's entry for this context (0: none), removed as soon as the context ends
  // so that the timer never holds contexts that are already over.
  uint64_t timer_entry = 0;
  // Keeps the parent's callback (which cancels us) registered for as long as we live.
  CallbackRegistration parent_link;

  void Cancel(const Error& e);

  // Done, counting a passed deadline even before the timer thread has fired.
  bool DoneLocked() {
    if (done) return true;
    return deadline && Context::Clock::now() >= *deadline;
  }
};

// One thread serves every deadline in the process: it cancels contexts whose deadline passed.
// Entries are removed when their context ends early or goes away, so the timer's queue holds
// only live, pending deadlines.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static auto* timer = new DeadlineTimer();  // never destroyed: contexts may outlive main
    return *timer;
  }

  uint64_t Schedule(Context::Clock::time_point t, std::weak_ptr<ContextState> s) {
    std::lock_guard lock(mu_);
    const uint64_t id = next_id_++;
    queue_.emplace(Key{t, id}, std::move(s));
    by_id_.emplace(id, t);
    // The thread looks at the queue again when it wakes as planned; only a deadline before that
    // needs it now. Most deadlines are of calls that end long before them, and a wake-up for
    // each would cost more than the calls.
    if (t < wake_at_) cv_.notify_one();
    return id;
  }

  void Unschedule(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    queue_.erase(Key{it->second, id});
    by_id_.erase(it);
  }

  size_t Pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  using Key = std::pair<Context::Clock::time_point, uint64_t>;

  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty() || Context::Clock::now() < queue_.begin()->first.first) {
        // Deadlines removed meanwhile leave the planned time as it is: the thread wakes then
        // for nothing, once, instead of once for every deadline added or removed.
        wake_at_ = queue_.empty() ? Context::Clock::time_point::max() : queue_.begin()->first.first;
        if (wake_at_ == Context::Clock::time_point::max()) {
          cv_.wait(lock);
        } else {
          cv_.wait_until(lock, wake_at_);
        }
        wake_at_ = Context::Clock::time_point::min();  // awake: the queue is looked at next
        continue;
      }
      auto node = queue_.extract(queue_.begin());
      by_id_.erase(node.key().second);
      lock.unlock();
      // Cancelling may drop the last reference, whose destructor unschedules: never under mu_.
      if (auto state = node.mapped().lock()) state->Cancel(ErrDeadlineExceeded);
      node = {};
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<ContextState>> queue_;
  std::map<uint64_t, Context::Clock::time_point> by_id_;
  uint64_t next_id_ = 1;
  // When the thread wakes by itself: max() while it waits for a first deadline, min() while it
  // is awake.
  Context::Clock::time_point wake_at_ = Context::Clock::time_point::min();
};

ContextState::~ContextState() {
  if (timer_entry != 0) DeadlineTimer::Instance().Unschedule(timer_entry);
}

void ContextState::Cancel(const Error& e) {
  std::unique_lock lock(mu);
  if (done) return;
  done = true;
  err = e;
  const uint64_t entry = std::exchange(timer_entry, 0);
  cv.notify_all();
  if (entry != 0) {
    lock.unlock();
    DeadlineTimer::Instance().Unschedule(entry);
    lock.lock();
  }
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    const uint64_t id = it->first;
    auto fn = std::move(it->second);
    callbacks.erase(it);
    in_flight = id;
    in_flight_thread = std::this_thread::get_id();
    lock.unlock();
    fn();
    lock.lock();
    in_flight = 0;
    cv.notify_all();
  }
}

size_t PendingDeadlines() { return DeadlineTimer::Instance().Pending(); }

}  // namespace detail

using detail::ContextState;

CallbackRegistration::CallbackRegistration(CallbackRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CallbackRegistration& CallbackRegistration::operator=(CallbackRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CallbackRegistration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::unique_lock lock(s->mu);
    if (s->callbacks.erase(id_) == 0 && s->in_flight == id_ &&
        s->in_flight_thread != std::this_thread::get_id()) {
      s->cv.wait(lock, [&] { return s->in_flight != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const auto* background = new std::shared_ptr<ContextState>([] {
    auto s = std::make_shared<ContextState>();
    s->never_done = true;
    return s;
  }());
  return Context(*background);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->DoneLocked();
}

Status Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (state_->done) return Fail(*state_->err);
  if (state_->deadline && Clock::now() >= *state_->deadline) return Fail(ErrDeadlineExceeded);
  return Ok();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->DoneLocked()) return true;
    auto until = t;
    if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
    if (Clock::now() >= t) return false;
    state_->cv.wait_until(lock, until);
  }
}

bool Context::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d.Chrono()); }

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  while (!state_->DoneLocked()) {
    if (state_->deadline) {
      state_->cv.wait_until(lock, *state_->deadline);
    } else {
      state_->cv.wait(lock);
    }
  }
}

CallbackRegistration Context::OnDone(std::function<void()> fn) const {
  if (state_->never_done) return {};
  {
    std::unique_lock lock(state_->mu);
    if (!state_->done) {
      const uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CallbackRegistration(state_, id);
    }
  }
  fn();
  return {};
}

std::pair<Context, Context::CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Context::Clock::time_point::max());
}

std::pair<Context, Context::CancelFunc> WithDeadline(const Context& parent,
                                                     Context::Clock::time_point deadline) {
  auto child = std::make_shared<ContextState>();
  std::optional<Context::Clock::time_point> own;
  if (deadline != Context::Clock::time_point::max()) own = deadline;
  const auto inherited = parent.Deadline();
  // A deadline no earlier than the parent's needs no timer of its own: the parent's end
  // cancels the child.
  const bool needs_timer = own && (!inherited || *own < *inherited);
  child->deadline = needs_timer ? own : inherited;
  std::weak_ptr<ContextState> weak = child;
  if (!parent.state_->never_done) {
    std::weak_ptr<ContextState> weak_parent = parent.state_;
    auto link = parent.OnDone([weak, weak_parent] {
      auto c = weak.lock();
      auto p = weak_parent.lock();
      if (!c || !p) return;
      Error e = ErrCanceled;
      {
        std::lock_guard lock(p->mu);
        if (p->err) e = *p->err;
      }
      c->Cancel(e);
    });
    std::lock_guard lock(child->mu);
    child->parent_link = std::move(link);
  }
  if (needs_timer) {
    const uint64_t entry = detail::DeadlineTimer::Instance().Schedule(*own, weak);
    std::unique_lock lock(child->mu);
    if (child->done) {
      lock.unlock();
      detail::DeadlineTimer::Instance().Unschedule(entry);
    } else {
      child->timer_entry = entry;
    }
  }
  Context::CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled);
  };
  return {Context(std::move(child)), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout.Chrono());
}

}  // namespace quillmar

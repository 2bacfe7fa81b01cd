#include "core/context.h"

#include <queue>
#include <thread>
#include <vector>

namespace quillmar {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Context::Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  uint64_t in_flight = 0;
  std::thread::id in_flight_thread;
  // Keeps the parent's callback (which cancels us) registered for as long as we live.
  CallbackRegistration parent_link;

  void Cancel(const Error& e) {
    std::unique_lock lock(mu);
    if (done) return;
    done = true;
    err = e;
    cv.notify_all();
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

  // Done, counting a passed deadline even before the timer thread has fired.
  bool DoneLocked() {
    if (done) return true;
    return deadline && Context::Clock::now() >= *deadline;
  }
};

namespace {

// One thread serves every deadline in the process: it cancels contexts whose deadline passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static auto* timer = new DeadlineTimer();  // never destroyed: contexts may outlive main
    return *timer;
  }

  void Schedule(Context::Clock::time_point t, std::weak_ptr<ContextState> s) {
    std::lock_guard lock(mu_);
    queue_.push(Entry{t, std::move(s)});
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<ContextState> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      lock.unlock();
      state->Cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
};

}  // namespace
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
  static const auto* background = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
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

bool Context::WaitFor(Duration d) const {
  return WaitUntil(Clock::now() + d.Chrono());
}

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
  std::optional<Context::Clock::time_point> d;
  if (deadline != Context::Clock::time_point::max()) d = deadline;
  if (auto pd = parent.Deadline(); pd && (!d || *pd < *d)) d = pd;
  child->deadline = d;
  std::weak_ptr<ContextState> weak = child;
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
  {
    std::lock_guard lock(child->mu);
    child->parent_link = std::move(link);
  }
  if (d) detail::DeadlineTimer::Instance().Schedule(*d, weak);
  Context::CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled);
  };
  return {Context(std::move(child)), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout.Chrono());
}

}  // namespace quillmar

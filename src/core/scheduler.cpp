#include "core/scheduler.h"

#include <thread>

namespace quillmar {

Scheduler::Id Scheduler::Add(std::string name, std::function<void(const Context&)> run,
                             std::function<Duration()> interval) {
  std::lock_guard lock(mu_);
  activities_.push_back(std::make_unique<Activity>(
      Activity{.name = std::move(name), .run = std::move(run), .interval = std::move(interval)}));
  return activities_.size() - 1;
}

void Scheduler::Wake(Id id) {
  {
    std::lock_guard lock(mu_);
    if (id >= activities_.size()) return;
    activities_[id]->wake = true;
  }
  cv_.notify_all();
}

uint64_t Scheduler::Runs(Id id) const {
  std::lock_guard lock(mu_);
  return id < activities_.size() ? activities_[id]->runs : 0;
}

void Scheduler::Loop(const Context& ctx, Activity& a) {
  auto due = Context::Clock::now();
  std::unique_lock lock(mu_);
  while (true) {
    // Deadlines are steady-clock instants; a wake-up or the end notifies the one variable.
    cv_.wait_until(lock, due, [&] { return ending_ || a.wake || Context::Clock::now() >= due; });
    if (ending_) return;
    a.wake = false;
    lock.unlock();
    a.run(ctx);
    const Duration interval = a.interval();
    lock.lock();
    ++a.runs;
    due = Context::Clock::now() + interval.Chrono();
  }
}

void Scheduler::Run(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    ending_ = false;
  }
  // The callback only flags the end and wakes the loops, as a context callback must.
  auto on_done = ctx.OnDone([this] {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    cv_.notify_all();
  });
  std::vector<std::jthread> threads;
  threads.reserve(activities_.size());
  for (auto& a : activities_) threads.emplace_back([this, &ctx, act = a.get()] { Loop(ctx, *act); });
  ctx.Wait();
  threads.clear();  // joins: every run under way has returned
}

}  // namespace quillmar

// Selector: one way for a task's loop to wait on several channels, timers and its context at
// once.
//
// The loop adds its sources once, then calls Wait, which blocks until one of them is ready and
// says which. Ready sources are served in turn, so a busy source (a stream of RPC requests, a
// chatty watch) cannot starve the others. Timers are one-shot: Wait disarms a timer when it
// reports it, and the loop re-arms it for its next period.
//
// Teardown is safe in any order: the selector unsubscribes from its channels when destroyed,
// and the channels and the context hold only its shared Signal, never the selector itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/channel.h"
#include "core/context.h"

namespace quillmar {

class Selector {
 public:
  using Clock = std::chrono::steady_clock;
  using SourceId = size_t;
  // What Wait returns once the context has ended.
  static constexpr SourceId kDone = SIZE_MAX;

  explicit Selector(Context ctx)
      : ctx_(std::move(ctx)),
        signal_(std::make_shared<Signal>()),
        ctx_reg_(ctx_.OnDone([s = signal_] { s->Notify(); })) {}
  ~Selector() {
    ctx_reg_.Reset();
    for (auto& src : sources_) {
      if (src.detach) src.detach();
    }
  }
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  // A channel: ready while it holds a value or is closed (so that a closed channel is noticed;
  // Remove it then). The channel must outlive the source or be removed before it goes.
  template <typename T>
  SourceId Add(Channel<T>& ch) {
    ch.Subscribe(signal_);
    return Insert(Source{[&ch] { return ch.Ready(); }, [&ch, s = signal_.get()] { ch.Unsubscribe(s); }, {}});
  }

  // A timer, disarmed until Arm.
  SourceId AddTimer() { return Insert(Source{nullptr, nullptr, std::nullopt}); }
  // Arms (or re-arms) a timer to fire at t.
  void Arm(SourceId timer, Clock::time_point t) { sources_.at(timer).when = t; }
  void ArmAfter(SourceId timer, Duration d) { Arm(timer, Clock::now() + d.Chrono()); }
  void Disarm(SourceId timer) { sources_.at(timer).when.reset(); }
  bool Armed(SourceId timer) const { return sources_.at(timer).when.has_value(); }

  // Forgets a source; its id may be handed out again by a later Add.
  void Remove(SourceId id) {
    auto& src = sources_.at(id);
    if (src.detach) src.detach();
    src = Source{};
    src.free = true;
  }

  // Blocks until a source is ready and returns its id, or kDone once the context has ended.
  SourceId Wait() {
    for (;;) {
      if (ctx_.Done()) return kDone;
      // Cleared before the sources are looked at: a source that turns ready from here on
      // leaves the signal set, so the wait below returns at once.
      signal_->Clear();
      const auto now = Clock::now();
      std::optional<Clock::time_point> next_timer;
      const size_t n = sources_.size();
      for (size_t k = 0; k < n; ++k) {
        const size_t i = (next_ + k) % n;
        auto& src = sources_[i];
        if (src.free) continue;
        if (src.ready ? src.ready() : (src.when && *src.when <= now)) {
          if (!src.ready) src.when.reset();
          next_ = i + 1;
          return i;
        }
        if (!src.ready && src.when && (!next_timer || *src.when < *next_timer)) next_timer = src.when;
      }
      auto until = next_timer.value_or(Clock::time_point::max());
      if (auto d = ctx_.Deadline(); d && *d < until) until = *d;
      signal_->WaitUntil(until);
    }
  }

  const Context& context() const { return ctx_; }

 private:
  struct Source {
    std::function<bool()> ready;            // channels; nullptr for timers
    std::function<void()> detach;           // channels: unsubscribe
    std::optional<Clock::time_point> when;  // timers: armed for
    bool free = false;
  };

  SourceId Insert(Source src) {
    for (size_t i = 0; i < sources_.size(); ++i) {
      if (sources_[i].free) {
        sources_[i] = std::move(src);
        return i;
      }
    }
    sources_.push_back(std::move(src));
    return sources_.size() - 1;
  }

  Context ctx_;
  std::shared_ptr<Signal> signal_;
  CallbackRegistration ctx_reg_;
  std::vector<Source> sources_;
  size_t next_ = 0;
};

}  // namespace quillmar

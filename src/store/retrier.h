// The store's retrier: bounds each attempt of a request and repeats failed attempts.
//
// Exec(ctx, attempt) runs the attempt with a child context limited to the function timeout.
// Success returns at once. A failure is repeated when retrying on all errors is on, or when the
// failure is exactly the context-deadline-exceeded error; any other failure returns at once.
// Every failed attempt that may be repeated is followed by a pause (also the last one), which
// the end of the caller's context cuts short with the context's own error. After maxRetries
// attempts the last attempt's error is returned: with the defaults a request that keeps failing
// returns after about 5 x (5 s + 1 s).
//
// maxRetries counts attempts, not repetitions after the first. A value below 1 is treated as 1:
// an Exec that ran nothing would report success for a result that was never produced.
#pragma once

#include "core/duration.h"
#include "store/store.h"

namespace quillmar::store::retrier {

class Retrier final : public store::Retrier {
 public:
  Retrier() = default;

  Retrier& WithMaxRetries(int n) {
    maxRetries_ = n;
    return *this;
  }
  Retrier& WithFuncTimeout(Duration d) {
    timeoutFunc_ = d;
    return *this;
  }
  Retrier& WithRetryTimeout(Duration d) {
    timeoutRetry_ = d;
    return *this;
  }
  Retrier& OnAllErrors() {
    retryOnAllErrors_ = true;
    return *this;
  }

  Status Exec(const Context& ctx, const Attempt& attempt) override;
  Duration GetFuncTimeout() const override { return timeoutFunc_; }

 private:
  Duration timeoutFunc_ = Duration::Seconds(5);
  Duration timeoutRetry_ = Duration::Seconds(1);
  int maxRetries_ = 5;
  bool retryOnAllErrors_ = false;
};

}  // namespace quillmar::store::retrier

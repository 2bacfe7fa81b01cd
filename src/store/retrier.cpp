/*
 * Each turn derives a fresh child context and cancels it before the result is judged, while the
 * pause waits on the caller's own context, so an attempt that timed out doesn't shorten the pause.
 */
#include "store/retrier.h"

#include <algorithm>
#include <optional>

namespace quillmar::store::retrier {

Status Retrier::Exec(const Context& ctx, const Attempt& attempt) {
  const int attempts = std::max(maxRetries_, 1);
  std::optional<Error> last;
  for (int counter = 0; counter < attempts;) {
    Status st;
    {
      auto [child, cancel] = WithTimeout(ctx, timeoutFunc_);
      st = attempt(child);
      cancel();
    }
    if (st) return Ok();
    last = st.error();
    if (!retryOnAllErrors_ && !last->SameAs(ErrDeadlineExceeded)) return Fail(*last);
    const bool ended = ctx.WaitFor(timeoutRetry_);
    ++counter;
    if (ended) return Fail(ctx.Err().error());
  }
  // At least one attempt has run and failed here, so last is set.
  return Fail(*last);
}

}  // namespace quillmar::store::retrier

/*
 * Drives Retrier::Exec with scripted attempts and checks attempt counts, final errors and elapsed
 * time. RunExec is the harness for the table and cancellation tests, while the timeout test calls
 * Exec directly because its attempt needs the child context. Pauses are checked by lower bounds,
 * which a slow machine cannot break; the one upper bound lies far below the pause it must beat.
 */
#include "store/retrier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quillmar::store::retrier {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const Error kBoom = Error::New("boom");

struct Outcome {
  Status status;
  int attempts = 0;
  Clock::duration took{};
};

// Counts before calling, so a scripted attempt sees 1 on its first run. The child context is
// dropped, so these attempts can't notice a timeout.
Outcome RunExec(Retrier& r, const Context& ctx, std::function<Status(int)> attempt) {
  Outcome o;
  const auto start = Clock::now();
  o.status = r.Exec(ctx, [&](const Context&) { return attempt(++o.attempts); });
  o.took = Clock::now() - start;
  return o;
}

TEST(Retrier, AttemptsAndPauses) {
  struct Case {
    const char* name;
    int max_retries;
    bool all_errors;
    std::function<Status(int)> attempt;
    int want_attempts;
    const Error* want_error;  // nullptr: success
    // Counts one 20 ms pause for each repeatable failure, the last included: three failures need
    // 60 ms, two failures and a success need 40.
    milliseconds min_took;
  };
  const Error deadline = ErrDeadlineExceeded;
  const Case cases[] = {
      {"success at once", 3, true, [](int) { return Ok(); }, 1, nullptr, milliseconds(0)},
      {"gives up after all attempts and pauses", 3, true, [](int) -> Status { return Fail(kBoom); }, 3,
       &kBoom, milliseconds(3 * 20)},
      {"succeeds on the third attempt", 5, true, [](int n) -> Status { return n < 3 ? Fail(kBoom) : Ok(); },
       3, nullptr, milliseconds(2 * 20)},
      {"other errors end at once without all-errors", 5, false, [](int) -> Status { return Fail(kBoom); }, 1,
       &kBoom, milliseconds(0)},
      {"a wrapped deadline is not exactly the deadline error", 5, false,
       [&](int) -> Status { return Fail(Wrap("x", deadline)); }, 1, &deadline, milliseconds(0)},
      {"the deadline error is retried without all-errors", 2, false,
       [&](int) -> Status { return Fail(deadline); }, 2, &deadline, milliseconds(2 * 20)},
      {"zero attempts still runs one", 0, true, [](int) -> Status { return Fail(kBoom); }, 1, &kBoom,
       milliseconds(20)},
      {"negative attempts still runs one", -3, true, [](int) { return Ok(); }, 1, nullptr, milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Retrier for each case, because OnAllErrors can only switch the flag on.
    Retrier r;
    r.WithMaxRetries(c.max_retries).WithRetryTimeout(Duration::Milliseconds(20));
    if (c.all_errors) r.OnAllErrors();
    auto o = RunExec(r, Context::Background(), c.attempt);
    EXPECT_EQ(o.attempts, c.want_attempts);
    if (c.want_error == nullptr) {
      EXPECT_TRUE(o.status) << o.status.error().Message();
    } else {
      ASSERT_FALSE(o.status);
      // Is looks through wrapping, so the wrapped deadline matches here too; its single attempt is
      // what shows that Exec compares more strictly.
      EXPECT_TRUE(o.status.error().Is(*c.want_error)) << o.status.error().Message();
    }
    EXPECT_GE(o.took, c.min_took);
  }
}

TEST(Retrier, EachAttemptIsBoundedByTheFunctionTimeout) {
  Retrier r;
  r.WithMaxRetries(2).WithFuncTimeout(Duration::Milliseconds(30)).WithRetryTimeout(Duration::Milliseconds(1));
  EXPECT_EQ(r.GetFuncTimeout(), Duration::Milliseconds(30));
  int attempts = 0;
  auto st = r.Exec(Context::Background(), [&](const Context& ctx) -> Status {
    ++attempts;
    // The background context never ends, so only the 30 ms limit on the child lets this return.
    ctx.Wait();  // a request that never answers
    return Fail(ctx.Err().error());
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(ErrDeadlineExceeded));
  EXPECT_EQ(attempts, 2);
}

TEST(Retrier, CancelledCallerEndsThePauseAtOnce) {
  Retrier r;
  r.WithRetryTimeout(Duration::Seconds(30)).OnAllErrors();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel();
  });
  auto o = RunExec(r, ctx, [](int) -> Status { return Fail(kBoom); });
  // Joined before the assertions: a failed ASSERT leaves the test, and destroying a joinable
  // std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().Message(), "context canceled");
  // The cancel at 50 ms falls into the first 30 s pause, so no second attempt starts.
  EXPECT_EQ(o.attempts, 1);
  EXPECT_LT(o.took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quillmar::store::retrier

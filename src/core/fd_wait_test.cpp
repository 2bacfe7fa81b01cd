/*
 * Exercises FdWaiter on real pipes, with contexts that are cancelled, expire or are absent. A
 * table covers which event ends a wait; a second test blocks the deadline thread to show that a
 * wait keeps to its context's deadline without it. Elapsed time is checked only against a generous
 * bound, so a slow machine does not fail the tests.
 */
#include "core/fd_wait.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace quillmar {
namespace {

using Clock = Context::Clock;
using Woke = FdWaiter::Woke;

// Tests poll fd[0] and write to fd[1]. The write end stays open until destruction, so an empty
// pipe reports no hang-up that would end a wait.
struct PipeFds {
  int fd[2] = {-1, -1};
  PipeFds() { EXPECT_EQ(::pipe(fd), 0); }
  ~PipeFds() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

TEST(FdWaiterTest, EndsOnTheFirstOfDescriptorContextAndTime) {
  struct Case {
    std::string name;
    bool data_ready;                       // a byte waits in the pipe
    bool cancel_before;                    // the context has ended before the wait
    std::optional<Duration> cancel_after;  // another thread cancels after this long
    std::optional<Duration> timeout;       // the context's own deadline
    std::optional<Duration> until;         // the wait's limit
    Woke want;
  };
  const std::vector<Case> cases = {
      {"ready descriptor", true, false, {}, {}, {}, Woke::kReady},
      {"cancel from another thread", false, false, Duration::Milliseconds(30), {}, {}, Woke::kContextDone},
      {"context deadline", false, false, {}, Duration::Milliseconds(30), {}, Woke::kContextDone},
      {"wait limit first",
       false,
       false,
       {},
       Duration::Seconds(60),
       Duration::Milliseconds(30),
       Woke::kTimedOut},
      {"ended context wins over a ready descriptor", true, true, {}, {}, {}, Woke::kContextDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeFds p;
    if (c.data_ready) {
      ASSERT_EQ(::write(p.fd[1], "x", 1), 1);
    }
    auto [ctx, cancel] =
        c.timeout ? WithTimeout(Context::Background(), *c.timeout) : WithCancel(Context::Background());
    // In the case that also has data ready, poll returns for the pipe, yet Wait checks the context
    // before it reports kReady.
    if (c.cancel_before) cancel();
    FdWaiter waiter(ctx);
    std::thread canceller;
    if (c.cancel_after) {
      canceller = std::thread([&, d = *c.cancel_after] {
        std::this_thread::sleep_for(d.Chrono());
        cancel();
      });
    }
    pollfd fd{p.fd[0], POLLIN, 0};
    std::optional<Clock::time_point> until;
    if (c.until) until = Clock::now() + c.until->Chrono();
    auto woke = waiter.Wait({&fd, 1}, until);
    // Must come before the ASSERT: returning from the test with a joinable thread would terminate
    // the process, and the thread uses cancel by reference.
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(woke) << woke.error().Message();
    EXPECT_EQ(*woke, c.want);
    // In the wait limit case the context still has most of its 60 seconds left, so this must be
    // false.
    EXPECT_EQ(waiter.ContextDone(), c.want == Woke::kContextDone);
    cancel();
  }
}

// A context's deadline ends the wait by itself: a deadline thread held up by somebody's
// blocking callback does not hold up this wait.
TEST(FdWaiterTest, DeadlineEndsTheWaitWhileTheDeadlineThreadIsBusy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  auto [blocker, cancel_blocker] = WithTimeout(Context::Background(), Duration::Milliseconds(1));
  auto bad = blocker.OnDone([&] {
    entered.set_value();
    released.wait();  // what no callback may do: it stalls every deadline of the process
  });
  // Makes sure the callback is already blocking before the second context gets its deadline.
  entered.get_future().wait();

  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Milliseconds(50));
  FdWaiter waiter(ctx);
  PipeFds p;
  pollfd fd{p.fd[0], POLLIN, 0};
  const auto start = Clock::now();
  // The 30 second limit is only a backstop. Wait shortens it to the context's 50ms deadline, so
  // poll returns by itself.
  auto woke = waiter.Wait({&fd, 1}, Clock::now() + std::chrono::seconds(30));
  const auto took = Clock::now() - start;
  // Released before the ASSERT, because an early return would destroy the registration, which
  // waits for the running callback and would hang.
  release.set_value();
  ASSERT_TRUE(woke);
  EXPECT_EQ(*woke, Woke::kContextDone);
  EXPECT_LT(took, std::chrono::seconds(10));
  cancel();
  cancel_blocker();
}

TEST(FdWaiterTest, WithoutAContext) {
  FdWaiter waiter;
  PipeFds p;
  pollfd fd{p.fd[0], POLLIN, 0};
  auto woke = waiter.Wait({&fd, 1}, Clock::now() + std::chrono::milliseconds(20));
  ASSERT_TRUE(woke);
  EXPECT_EQ(*woke, Woke::kTimedOut);
  ASSERT_EQ(::write(p.fd[1], "x", 1), 1);
  // No time limit and no context here: only the byte written above lets this call return.
  woke = waiter.Wait({&fd, 1});
  ASSERT_TRUE(woke);
  EXPECT_EQ(*woke, Woke::kReady);
  EXPECT_TRUE(fd.revents & POLLIN);
  EXPECT_FALSE(waiter.ContextDone());
}

}  // namespace
}  // namespace quillmar

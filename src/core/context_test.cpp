#include "core/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>
#include <vector>

#include "core/channel.h"

namespace quillmar {
namespace {

TEST(Context, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  auto [child2, cancel2] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(child2.Done());
  EXPECT_EQ(child2.Err().error().Message(), "context canceled");
  EXPECT_TRUE(child2.Err().error().Is(ErrCanceled));
  // A child of a cancelled parent is born cancelled.
  auto [child3, cancel3] = WithCancel(parent);
  EXPECT_TRUE(child3.Done());
}

TEST(Context, DeadlineFiresCallbacksAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Milliseconds(30));
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(Duration::Seconds(10)));
  EXPECT_TRUE(ctx.Err().error().Is(ErrDeadlineExceeded));
  // The timer thread runs the callback; give it a moment after the waiter wakes.
  for (int i = 0; i < 100 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(fired);
  // A child inherits the earlier deadline and its error.
  auto [child, cancel_child] = WithTimeout(ctx, Duration::Hours(1));
  EXPECT_TRUE(child.Err().error().Is(ErrDeadlineExceeded));
}

// The deadline thread keeps only deadlines that can still fire: contexts cancelled or dropped
// before their deadline leave its queue at once.
TEST(Context, DeadlineThreadForgetsEndedContexts) {
  const size_t before = detail::PendingDeadlines();
  {
    std::vector<std::pair<Context, Context::CancelFunc>> live;
    for (int i = 0; i < 10000; ++i) live.push_back(WithTimeout(Context::Background(), Duration::Hours(1)));
    EXPECT_GE(detail::PendingDeadlines(), before + 10000);
    for (int i = 0; i < 5000; ++i) live[i].second();
    EXPECT_LT(detail::PendingDeadlines(), before + 5001);
  }
  EXPECT_EQ(detail::PendingDeadlines(), before);
  // A child whose deadline is not earlier than its parent's needs no timer of its own.
  auto [parent, cancel] = WithTimeout(Context::Background(), Duration::Seconds(30));
  const size_t with_parent = detail::PendingDeadlines();
  auto [child, cancel_child] = WithTimeout(parent, Duration::Hours(1));
  EXPECT_EQ(detail::PendingDeadlines(), with_parent);
  cancel();
  EXPECT_TRUE(child.Err().error().Is(ErrCanceled));
}

// The deadline thread sleeps until the earliest deadline it knows of and is woken only for an
// earlier one: deadlines that come in later than it, earlier than it, or after an earlier one
// went away all fire, from the thread (the callbacks say so).
TEST(Context, DeadlinesFireWhateverOrderTheyComeIn) {
  Channel<int> fired(8);
  auto timed = [&](Duration after, int id) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), after);
    auto reg = ctx.OnDone([&fired, id] { fired.TrySend(id); });
    return std::tuple{ctx, cancel, std::move(reg)};
  };
  auto hour = timed(Duration::Hours(1), 0);
  auto later = timed(Duration::Milliseconds(300), 1);
  auto earlier = timed(Duration::Milliseconds(50), 2);
  auto gone = timed(Duration::Milliseconds(20), 3);
  std::get<1>(gone)();
  ASSERT_EQ(fired.TryRecv(), 3);  // cancelled, which runs its callback at once
  auto after_gone = timed(Duration::Milliseconds(100), 4);
  auto [wait, cancel_wait] = WithTimeout(Context::Background(), Duration::Seconds(30));
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    auto id = fired.Recv(wait);
    ASSERT_TRUE(id) << "deadline " << i << " did not fire";
    order.push_back(*id);
  }
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
  for (auto* t : {&later, &earlier, &after_gone}) {
    EXPECT_TRUE(std::get<0>(*t).Err().error().Is(ErrDeadlineExceeded));
  }
  EXPECT_FALSE(std::get<0>(hour).Done());
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool fired = false;
  {
    auto reg = ctx.OnDone([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired);
}

TEST(Channel, BoundsCloseAndCancellation) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  auto st = ch.Send(ctx, 3);  // blocks until cancelled
  t.join();
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  ch.Close();
  EXPECT_EQ(*ch.Recv(Context::Background()), 1);  // a closed channel still drains
  EXPECT_EQ(*ch.Recv(Context::Background()), 2);
  EXPECT_TRUE(ch.Recv(Context::Background()).error().Is(ErrChannelClosed));
}

TEST(Channel, RecvWakesOnSendFromAnotherThread) {
  Channel<std::string> ch(1);
  WaitGroup wg;
  wg.Add();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)ch.Send(Context::Background(), "x");
    wg.Done();
  });
  EXPECT_EQ(*ch.Recv(Context::Background()), "x");
  wg.Wait();
  t.join();
  EXPECT_FALSE(ch.RecvFor(Context::Background(), Duration::Milliseconds(5)).has_value());
}

}  // namespace
}  // namespace quillmar

#include "core/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillmar {
namespace {

TEST(Selector, ServesReadySourcesInTurn) {
  Channel<int> busy(100);
  Channel<int> quiet(1);
  Selector sel(Context::Background());
  const auto b = sel.Add(busy);
  const auto q = sel.Add(quiet);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(busy.TrySend(i));
  ASSERT_TRUE(quiet.TrySend(7));
  // However full the busy channel is, the quiet one is served within two turns.
  bool served = false;
  for (int turn = 0; turn < 2 && !served; ++turn) {
    const auto id = sel.Wait();
    if (id == q) {
      EXPECT_EQ(*quiet.TryRecv(), 7);
      served = true;
    } else {
      ASSERT_EQ(id, b);
      ASSERT_TRUE(busy.TryRecv());
    }
  }
  EXPECT_TRUE(served);
}

TEST(Selector, TimersAreOneShotAndWakeTheWait) {
  Selector sel(Context::Background());
  const auto t = sel.AddTimer();
  EXPECT_FALSE(sel.Armed(t));
  sel.ArmAfter(t, Duration::Milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sel.Wait(), t);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_FALSE(sel.Armed(t));
}

TEST(Selector, WakesOnSendCloseAndContextEnd) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Channel<std::string> ch(1);
  Selector sel(ctx);
  const auto id = sel.Add(ch);
  std::thread producer([&] { (void)ch.Send(Context::Background(), "x"); });
  EXPECT_EQ(sel.Wait(), id);
  EXPECT_EQ(*ch.TryRecv(), "x");
  producer.join();
  std::thread closer([&] { ch.Close(); });
  EXPECT_EQ(sel.Wait(), id);  // a closed channel is ready so that the loop notices
  closer.join();
  sel.Remove(id);
  std::thread canceller([c = cancel] { c(); });
  EXPECT_EQ(sel.Wait(), Selector::kDone);
  canceller.join();
}

// Producers keep sending while loops come and go: a send after a selector is gone must touch
// nothing of it.
TEST(Selector, TeardownWhileProducersSend) {
  Channel<int> ch(Channel<int>::kUnbounded);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    for (int i = 0; !stop; ++i) {
      (void)ch.TrySend(i);
      if (ch.Size() > 1000) (void)ch.TryRecv();
    }
  });
  for (int round = 0; round < 2000; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto sel = std::make_unique<Selector>(ctx);
    sel->Add(ch);
    (void)sel->Wait();
    cancel();
    sel.reset();
  }
  stop = true;
  producer.join();
}

}  // namespace
}  // namespace quillmar

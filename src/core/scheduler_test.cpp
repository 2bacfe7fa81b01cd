#include "core/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace quillmar {
namespace {

// Polls until ok() or a generous limit; the tests never assert on timing.
bool Eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 2000; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ok();
}

constexpr Duration kLong = Duration::Hours(1);

TEST(Scheduler, RunsEachActivityAtOnceThenAfterItsInterval) {
  Scheduler s;
  std::atomic<int> fast = 0, slow = 0;
  const auto a = s.Add("fast", [&](const Context&) { ++fast; }, [] { return Duration::Milliseconds(1); });
  const auto b = s.Add("slow", [&](const Context&) { ++slow; }, [] { return kLong; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread runner([&, c = ctx] { s.Run(c); });
  EXPECT_TRUE(Eventually([&] { return fast >= 5; }));
  EXPECT_EQ(slow.load(), 1);  // only the first run: its interval has not passed
  cancel();
  runner.join();
  EXPECT_EQ(s.Runs(b), 1u);
  EXPECT_GE(s.Runs(a), 5u);
}

TEST(Scheduler, WakeRunsADueActivityAtOnce) {
  Scheduler s;
  std::atomic<int> runs = 0;
  const auto a = s.Add("a", [&](const Context&) { ++runs; }, [] { return kLong; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread runner([&, c = ctx] { s.Run(c); });
  ASSERT_TRUE(Eventually([&] { return s.Runs(a) == 1; }));
  s.Wake(a);
  EXPECT_TRUE(Eventually([&] { return s.Runs(a) == 2; }));
  cancel();
}

// A wake-up that arrives while the activity runs is not lost, and several count as one: the
// run under way may have read the data from before the change.
TEST(Scheduler, WakeDuringARunRunsOnceMoreAfterIt) {
  Scheduler s;
  std::latch entered(1);
  std::atomic<bool> release = false;
  std::atomic<int> runs = 0;
  const auto a = s.Add(
      "a",
      [&](const Context&) {
        if (++runs == 1) {
          entered.count_down();
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      [] { return kLong; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread runner([&, c = ctx] { s.Run(c); });
  entered.wait();
  s.Wake(a);
  s.Wake(a);
  release = true;
  ASSERT_TRUE(Eventually([&] { return s.Runs(a) == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(s.Runs(a), 2u);
  cancel();
}

TEST(Scheduler, AnActivityNeverOverlapsItselfAndTheIntervalIsReadAfterEachRun) {
  Scheduler s;
  std::atomic<int> inside = 0, overlaps = 0, runs = 0;
  std::atomic<int64_t> interval_ms = 0;
  const auto a = s.Add(
      "a",
      [&](const Context&) {
        if (++inside > 1) ++overlaps;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --inside;
        if (++runs == 3) interval_ms = 3'600'000;  // later runs wait for a wake-up
      },
      [&] { return Duration::Milliseconds(interval_ms.load()); });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread runner([&, c = ctx] { s.Run(c); });
  ASSERT_TRUE(Eventually([&] { return s.Runs(a) == 3; }));
  for (int i = 0; i < 20; ++i) s.Wake(a);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_LE(s.Runs(a), 3u + 20u);
  cancel();
}

// The end waits for a run under way: nothing it does can follow Run's return.
TEST(Scheduler, RunReturnsOnlyAfterTheRunsUnderWay) {
  Scheduler s;
  std::latch entered(1);
  std::atomic<bool> finished = false;
  s.Add(
      "a",
      [&](const Context& c) {
        entered.count_down();
        c.Wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished = true;
      },
      [] { return kLong; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread runner([&, c = ctx] { s.Run(c); });
  entered.wait();
  cancel();
  runner.join();
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace quillmar

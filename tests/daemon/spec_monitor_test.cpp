// The spec-monitor task against a real etcd: three nodes' monitors in one process, with a short
// tick and key lifetime, and updaters that count their runs.
#include "quillmard/spec_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "cluster/cluster_store.h"
#include "support/etcd_fixture.h"
#include "support/eventually.h"
#include "support/recording_logger.h"

namespace quillmar::daemon {
namespace {

using testing::Eventually;

class CountingUpdater final : public SpecUpdater {
 public:
  explicit CountingUpdater(bool fail) : fail_(fail) {}
  Status Exec(const Context& ctx) override {
    ++runs;
    if (ctx.Done()) return ctx.Err();
    return fail_ ? Status(Fail("no quorum of sentinels")) : Ok();
  }
  // The first run asks for another one this long after it; later runs ask for none.
  std::optional<Time> NextDue() const override {
    if (runs != 1 || due_after == Duration(0)) return std::nullopt;
    return Time::Now().Add(due_after);
  }
  std::atomic<int> runs{0};
  Duration due_after{0};

 private:
  bool fail_;
};

class SpecMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flags_.ClusterName = "monitor";
    flags_.ConnInfo.Endpoints = testing::SharedEtcd().Endpoints();
    flags_.StoreTimeout = Duration::Seconds(5);
    flags_.Retries = 1;
    flags_.SessionTimeout = 10;
    log_ = std::make_shared<testing::RecordingLogger>();
    auto cs = cluster::NewClusterStore(flags_, log_);
    ASSERT_TRUE(cs) << cs.error().Message();
    cs_ = *cs;
    ASSERT_TRUE(cs_->GetStore()->Delete(ctx_, MonitorKey("monitor"), false));
  }
  void TearDown() override {
    for (auto& [host, n] : nodes_) n.cancel();
    for (auto& [host, n] : nodes_) {
      if (n.task.joinable()) n.task.join();
    }
    if (cs_) {
      EXPECT_TRUE(cs_->Close());
    }
  }

  struct MonitorNode {
    std::shared_ptr<CountingUpdater> updater;
    Context::CancelFunc cancel;
    std::thread task;
  };
  void StartNode(const std::string& host, bool failing = false, Duration tick = Duration::Milliseconds(200),
                 int64_t key_ttl = 2, Duration due_after = Duration(0)) {
    auto& n = nodes_[host];
    n.updater = std::make_shared<CountingUpdater>(failing);
    n.updater->due_after = due_after;
    auto [ctx, cancel] = WithCancel(ctx_);
    n.cancel = cancel;
    auto run = MakeSpecMonitorRunner(cs_, log_, host, {.tick = tick, .key_ttl = key_ttl});
    n.task = std::thread([run, ctx, u = n.updater] { run(ctx, u); });
  }
  std::string Holder() {
    auto kv = cs_->GetStore()->Get(ctx_, MonitorKey("monitor"));
    return kv && *kv ? (*kv)->Value : "";
  }
  int Runs(const std::string& host) { return nodes_[host].updater->runs; }
  // The nodes whose updater has run.
  std::set<std::string> RunningNodes() {
    std::set<std::string> out;
    for (const auto& [host, n] : nodes_) {
      if (n.updater->runs > 0) out.insert(host);
    }
    return out;
  }

  settings::CommonFlags flags_;
  Context ctx_ = Context::Background();
  std::shared_ptr<testing::RecordingLogger> log_;
  std::shared_ptr<cluster::ClusterStore> cs_;
  std::map<std::string, MonitorNode> nodes_;
};

TEST_F(SpecMonitorTest, OneHolderRunsTheUpdaterAndAnotherTakesOverWhenItStops) {
  for (const char* h : {"node1", "node2", "node3"}) StartNode(h);
  // All three find the key empty at their first tick and write it; the last write wins, and
  // from the next tick on only that node runs its updater.
  ASSERT_TRUE(Eventually([&] { return !RunningNodes().empty(); }, std::chrono::seconds(10)));
  const std::string first = Holder();
  EXPECT_EQ(RunningNodes(), std::set<std::string>{first});
  ASSERT_TRUE(Eventually([&] { return Runs(first) >= 5; }, std::chrono::seconds(10)));
  EXPECT_EQ(Holder(), first);
  for (const char* h : {"node1", "node2", "node3"}) {
    if (h != first) {
      EXPECT_EQ(Runs(h), 0) << h;
    }
  }

  // The holder stops refreshing: once its key runs out another node claims it, and runs the
  // updater from its next tick on.
  nodes_[first].cancel();
  nodes_[first].task.join();
  ASSERT_TRUE(Eventually([&] { return RunningNodes().size() > 1; }, std::chrono::seconds(10)));
  const std::string second = Holder();
  EXPECT_EQ(RunningNodes(), (std::set<std::string>{first, second}));
  EXPECT_TRUE(Eventually([&] { return Runs(second) >= 3; }, std::chrono::seconds(10)));
  for (const char* h : {"node1", "node2", "node3"}) {
    if (h != first && h != second) {
      EXPECT_EQ(Runs(h), 0) << h;
    }
  }
  EXPECT_FALSE(log_->Messages(logger::Level::kInfo).empty());
  bool stopped = false;
  for (const auto& m : log_->Messages(logger::Level::kInfo)) stopped |= m == "stopping spec monitor pinger";
  EXPECT_TRUE(stopped);

  // A key deleted by hand is claimed again at the next tick.
  ASSERT_TRUE(cs_->GetStore()->Delete(ctx_, MonitorKey("monitor"), false));
  EXPECT_TRUE(Eventually([&] { return !Holder().empty(); }, std::chrono::seconds(10)));
}

TEST_F(SpecMonitorTest, AFailingUpdaterKeepsTheRole) {
  StartNode("node1", /*failing=*/true);
  ASSERT_TRUE(Eventually([&] { return Runs("node1") >= 1; }, std::chrono::seconds(10)));
  StartNode("node2");
  // Well past the key's 2 s lifetime, node1 still holds it: the key is refreshed after every
  // run, failed or not, and node2 never runs its updater.
  ASSERT_TRUE(Eventually([&] { return Runs("node1") >= 20; }, std::chrono::seconds(20)));
  EXPECT_EQ(Holder(), "node1");
  EXPECT_EQ(Runs("node2"), 0);
  bool reported = false;
  for (const auto& m : log_->Messages(logger::Level::kError)) {
    reported |= m == "update specification: no quorum of sentinels";
  }
  EXPECT_TRUE(reported);
}

// An updater that sees a keeper on its way to the unhealthy timeout runs again at that moment,
// not at the next tick.
TEST_F(SpecMonitorTest, AnUpdaterRunsAgainWhenItIsDueBetweenTicks) {
  // node1 holds the key already, so its first tick (4 s on) runs the updater, which asks for a
  // run 0.3 s later; the next tick would come 4 s later.
  ASSERT_TRUE(cs_->GetStore()->PutWithTTL(ctx_, MonitorKey("monitor"), "node1", 30));
  StartNode("node1", false, Duration::Seconds(4), 30, Duration::Milliseconds(300));
  ASSERT_TRUE(Eventually([&] { return Runs("node1") >= 1; }, std::chrono::seconds(15)));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return Runs("node1") >= 2; }, std::chrono::seconds(15)));
  EXPECT_LT(std::chrono::steady_clock::now() - first, std::chrono::seconds(3))
      << "the extra run came with a tick";
}

// Nodes that find the key empty at the same tick all claim it; the one whose name is stored
// once the claims have settled runs the updater then, not at its next tick, and alone.
TEST_F(SpecMonitorTest, TheNodeWhoseClaimHeldRunsBeforeItsNextTick) {
  const auto start = std::chrono::steady_clock::now();
  for (const char* h : {"node1", "node2"}) StartNode(h, false, Duration::Seconds(5), 30);
  ASSERT_TRUE(Eventually([&] { return !RunningNodes().empty(); }, std::chrono::seconds(20)));
  // Claimed at the first tick (5 s), run 2 s later; the second tick would be at 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  EXPECT_EQ(RunningNodes(), std::set<std::string>{Holder()});
}

}  // namespace
}  // namespace quillmar::daemon

/*
 * Drives klog between two fakes: a store that records each mirrored error and a logger that
 * records what klog passes on. Mirrored writes arrive on klog's own writer task, not on the
 * calling thread, so the tests log something, wait in WaitPuts until the write has landed, and
 * only then compare keys and texts. Hold parks that writer inside the store, which makes it
 * certain which messages are still waiting when the next one is logged.
 */
#include "ha/keeper/klog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/recording_logger.h"

namespace quillmar::ha::keeper {
namespace {

using ha::store::KVPair;
using logger::Level;
using testing::RecordingLogger;

// Records the error mirror's writes. Every other operation of the store is outside klog's
// business and fails.
class FeedbackStore final : public ha::store::Store {
 public:
  struct Put {
    std::string key, text;
    std::optional<Context::Clock::time_point> deadline;
  };

  // The write is recorded before the method blocks, so WaitPuts can report it while Hold still
  // keeps the writer here. Waiting on cv_ gives up mu_, which lets the test call Puts, WaitPuts
  // and Hold meanwhile. Each call ends in failure, so any later write also shows that a failed one
  // does not stop the mirror.
  Status PutKeeperFeedback(const Context& ctx, const std::string& key, const std::string& text) override {
    std::unique_lock lock(mu_);
    puts_.push_back(Put{key, text, ctx.Deadline()});
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    if (log_through) log_through->Error("store failed while mirroring");
    return Fail("the store says no");
  }

  // Waits until n writes have arrived, and returns them.
  std::vector<Put> WaitPuts(size_t n) {
    // A timeout is recorded as a non-fatal failure and the shorter list is returned, so callers
    // assert the size before they index into it. The result is a copy, taken under the lock, and
    // holds all writes since the store was made.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] { return puts_.size() >= n; }))
        << "waited for " << n << " writes, have " << puts_.size();
    return puts_;
  }
  std::vector<Put> Puts() {
    std::lock_guard lock(mu_);
    return puts_;
  }
  // Writers and WaitPuts sleep on the same condition variable with different predicates, hence
  // notify_all both here and on each new write.
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }

  // Not owned. Null keeps the store quiet; tests that use it set it before the first error is
  // logged.
  logger::Logger* log_through = nullptr;  // a logger the store logs its own errors to

  Result<ha::store::ClusterDataRead> GetClusterData(const Context&) override { return Fail("unused"); }
  Result<KVPair> AtomicPutClusterData(const Context&, const cluster::ClusterData&,
                                      const std::optional<KVPair>&) override {
    return Fail("unused");
  }
  Status PutClusterData(const Context&, const cluster::ClusterData&) override { return Fail("unused"); }
  Status SetKeeperInfo(const Context&, const std::string&, const cluster::KeeperInfo&, Duration) override {
    return Fail("unused");
  }
  Result<cluster::KeepersInfo> GetKeepersInfo(const Context&) override { return Fail("unused"); }
  Status SetSentinelInfo(const Context&, const cluster::SentinelInfo&, Duration) override {
    return Fail("unused");
  }
  Result<cluster::SentinelsInfo> GetSentinelsInfo(const Context&) override { return Fail("unused"); }
  Result<std::optional<int64_t>> SentinelInfoTimeToLive(const Context&, const std::string&) override {
    return Fail("unused");
  }
  Status SetProxyInfo(const Context&, const cluster::ProxyInfo&, Duration) override { return Fail("unused"); }
  Result<cluster::ProxiesInfo> GetProxiesInfo(const Context&) override { return Fail("unused"); }
  Result<std::optional<KVPair>> GetQuillmarInfo(const Context&, const std::string&,
                                                const std::string&) override {
    return Fail("unused");
  }
  Status Close() override { return Ok(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Put> puts_;
  bool hold_ = false;
};

class KlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<FeedbackStore>();
    inner_ = std::make_shared<RecordingLogger>();
    // No UID is set yet, so keys start out without that segment. The base path ends in a slash
    // here and has none in KeysFollowTheUid's second logger; both must give single separators.
    log_ = klog::New(inner_, {store_, "quillmar/c0/ha/remoteLogs/", "node1", "rg1"});
  }
  std::shared_ptr<FeedbackStore> store_;
  std::shared_ptr<RecordingLogger> inner_;
  std::shared_ptr<klog> log_;
};

TEST_F(KlogTest, KeysFollowTheUid) {
  EXPECT_EQ(log_->Key("error"), "quillmar/c0/ha/remoteLogs/node1/rg1/error");
  log_->SetUID("keeper_1");
  EXPECT_EQ(log_->Key("error"), "quillmar/c0/ha/remoteLogs/node1/rg1/keeper_1/error");
  EXPECT_EQ(log_->Key("fatal"), "quillmar/c0/ha/remoteLogs/node1/rg1/keeper_1/fatal");
  // An empty host drops its segment altogether instead of leaving "//" in the key.
  auto no_host = klog::New(inner_, {store_, "quillmar/c0/ha/remoteLogs", "", "rg1"});
  no_host->SetUID("ab12cd34");
  EXPECT_EQ(no_host->Key("error"), "quillmar/c0/ha/remoteLogs/rg1/ab12cd34/error");
}

TEST_F(KlogTest, ValueFormats) {
  log_->SetUID("keeper_1");
  const std::string key = "quillmar/c0/ha/remoteLogs/node1/rg1/keeper_1/error";
  struct Case {
    std::function<void(logger::Logger&)> log;
    std::string key, text;
  };
  // Error puts a space only between neighbours that are both non-strings: "failed", 1, 2, "x",
  // true gives "failed1 2xtrue". Errorw writes the "error" value bare and any other pair as "key:
  // value, ", then joins these parts with ", ". So error e, db d1, n 3 become "e", "db: d1, " and
  // "n: 3, ", which join to "e, db: d1, , n: 3, ". The doubled comma is part of the expected
  // format.
  const std::vector<Case> cases = {
      {[](logger::Logger& l) { l.Error("failed", 1, 2, "x", true); }, key, "failed1 2xtrue"},
      {[](logger::Logger& l) { l.Errorf("error retrieving cluster data: {}", Error::New("boom")); }, key,
       "error retrieving cluster data: boom"},
      {[](logger::Logger& l) { l.Errorw("failed to stop", "error", Error::New("boom <1>")); }, key,
       "failed to stop: boom <1>"},
      {[](logger::Logger& l) { l.Errorw("cannot resync", "error", Error::New("e"), "db", "d1", "n", 3); },
       key, "cannot resync: e, db: d1, , n: 3, "},
      {[](logger::Logger& l) { l.Errorw("odd", "db", "d1", "error", "e"); }, key, "odd: db: d1, , e"},
      {[this](logger::Logger&) { log_->FErrorw("lost it", "error", Error::New("e")); },
       "quillmar/c0/ha/remoteLogs/node1/rg1/keeper_1/fatal", "lost it: e"},
  };
  // Each write is awaited before the next case logs, because a text still waiting would be
  // replaced by a newer one. The store's list keeps growing, so case i is found at index i.
  for (size_t i = 0; i < cases.size(); ++i) {
    cases[i].log(*log_);
    auto puts = store_->WaitPuts(i + 1);
    ASSERT_GT(puts.size(), i);
    EXPECT_EQ(puts[i].key, cases[i].key);
    EXPECT_EQ(puts[i].text, cases[i].text);
    // Each write has its own short deadline.
    ASSERT_TRUE(puts[i].deadline.has_value());
    // The clock is read after the write arrived, so a deadline set up to three seconds ahead at
    // the time of the write passes however late this line runs.
    EXPECT_LE(*puts[i].deadline, Context::Clock::now() + std::chrono::seconds(3));
  }
  // Everything reached the wrapped logger too, FErrorw at error level, and nothing else was mirrored.
  EXPECT_EQ(inner_->Messages(Level::kError).size(), cases.size());
  // The wrapped logger gets the bare message; the error value is folded into the text only for the
  // mirror.
  EXPECT_EQ(inner_->Messages(Level::kError).back(), "lost it");
  log_->Info("fine");
  log_->Warnw("careful", "k", "v");
  EXPECT_EQ(inner_->Entries().size(), cases.size() + 2);
  EXPECT_EQ(store_->Puts().size(), cases.size());
}

// With "first" stuck in the store, "second", "third" and "fourth" each replace the text waiting
// behind it, so two writes come out of four errors.
TEST_F(KlogTest, ASlowStoreNeverHoldsTheCallerAndOnlyTheNewestTextWaits) {
  store_->Hold(true);
  log_->Error("first");
  store_->WaitPuts(1);  // the writer is now stuck in the store
  log_->Error("second");
  log_->Error("third");
  auto child = log_->With("db", "d1");  // shares the writer
  child->Error("fourth");
  // Checked while the store is still held: all four calls have returned and reached the wrapped
  // logger, so none of them waited for the store.
  EXPECT_EQ(inner_->Messages(Level::kError),
            (std::vector<std::string>{"first", "second", "third", "fourth"}));
  store_->Hold(false);
  auto puts = store_->WaitPuts(2);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].text, "first");
  EXPECT_EQ(puts[1].text, "fourth");
}

TEST_F(KlogTest, ErrorsLoggedWhileMirroringAreNotMirroredAgain) {
  store_->log_through = log_.get();
  log_->Error("one");
  store_->WaitPuts(1);
  // The store's own error was logged on the writer task; had it been mirrored, a second write
  // would follow. A later error from the caller is the next write.
  log_->Error("two");
  auto puts = store_->WaitPuts(2);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].text, "two");
  // Only a lower bound is checked, since the store's own errors are logged on the writer task and
  // the last one may still be on its way.
  EXPECT_GE(inner_->Messages(Level::kError).size(), 2u);
  store_->log_through = nullptr;
}

TEST_F(KlogTest, ErrorsAreMirroredWhateverTheWrappedLevel) {
  // Reports every level as disabled and fails the test if Write is called anyway, so klog has to
  // ask Enabled before it passes a message on.
  struct Quiet final : logger::Logger, std::enable_shared_from_this<Quiet> {
    bool Enabled(Level) const override { return false; }
    void Write(Level, std::string_view, const logger::Fields&, const std::source_location&) override {
      ADD_FAILURE() << "written although disabled";
    }
    [[noreturn]] void WriteFatal(std::string_view, const logger::Fields&,
                                 const std::source_location&) override {
      std::abort();
    }
    std::string GetLevel() const override { return "fatal"; }
    void SetLevel(std::string_view) override {}
    // shared_from_this needs an object already owned by a shared_ptr, which the make_shared below
    // provides.
    std::shared_ptr<Logger> WithFields(logger::Fields) override { return shared_from_this(); }
    void StackTrace(std::string_view, std::source_location) override {}
  };
  auto log = klog::New(std::make_shared<Quiet>(), {store_, "r", "h", "g"});
  EXPECT_FALSE(log->Enabled(Level::kInfo));
  log->Info("not mirrored, not written");
  log->Errorf("mirrored {}", 1);
  auto puts = store_->WaitPuts(1);
  EXPECT_EQ(puts[0].key, "r/h/g/error");
  EXPECT_EQ(puts[0].text, "mirrored 1");
}

}  // namespace
}  // namespace quillmar::ha::keeper

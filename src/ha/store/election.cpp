#include "ha/store/election.h"

#include <algorithm>
#include <charconv>

#include "core/channel.h"
#include "ha/store/store.h"
#include "store/etcd/concurrency.h"

namespace quillmar::ha::store {

namespace etcd = quillmar::store::etcd;

namespace {

Error MapElectionError(const Error& e) {
  if (e.Is(etcd::ErrElectionNoLeader)) return ErrElectionNoLeader;
  if (e.Message() == "etcdserver: key not found") return ErrKeyNotFound;
  return e;
}

// Sends v unless the campaign is over; a send still waiting when it ends is abandoned.
template <typename T>
bool SendUnlessDone(const Context& ctx, Channel<T>& ch, T v) {
  if (ctx.Done()) return false;
  return ch.Send(ctx, std::move(v)).has_value();
}

}  // namespace

etcdv3Election::etcdv3Election(std::shared_ptr<quillmar::store::Store> kv, std::string path,
                               std::string candidateUID, Duration ttl, Duration requestTimeout,
                               logger::LoggerPtr log)
    : kv_(std::move(kv)),
      path_(std::move(path)),
      candidateUID_(std::move(candidateUID)),
      ttl_(ttl),
      requestTimeout_(requestTimeout),
      log_(log ? std::move(log) : logger::Global()) {}

etcdv3Election::~etcdv3Election() {
  std::thread task;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    running_ = false;
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

int64_t etcdv3Election::ttlSeconds() const { return ttl_.Nanoseconds() / Duration::Seconds(1).Nanoseconds(); }

Result<ElectionQueues> etcdv3Election::RunForElection() {
  std::thread previous;
  ElectionQueues q{std::make_shared<Channel<bool>>(0), std::make_shared<Channel<Error>>(0)};
  {
    std::lock_guard lock(mu_);
    if (running_) return Fail("already running");
    previous = std::move(task_);
  }
  // A campaign that ended on its own error has already left; collect its thread.
  if (previous.joinable()) previous.join();
  std::lock_guard lock(mu_);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = cancel;
  running_ = true;
  task_ = std::thread([this, ctx = ctx, q] { campaign(ctx, q); });
  return q;
}

Status etcdv3Election::Stop() {
  std::thread task;
  {
    std::lock_guard lock(mu_);
    if (!running_) return Fail("not running");
    cancel_();
    running_ = false;
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
  return Ok();
}

void etcdv3Election::release(etcd::Session& s) const {
  // Revoking the lease removes our candidate key at once, so that another candidate takes over
  // without waiting for the lease to run out.
  auto [rctx, cancel] = WithTimeout(Context::Background(), requestTimeout_);
  if (auto st = s.Revoke(rctx); !st) {
    log_->Debugw("failed to revoke election session lease", "error", st.error());
  }
  cancel();
}

void etcdv3Election::campaign(Context ctx, ElectionQueues q) {
  for (;;) {
    if (!SendUnlessDone(ctx, *q.elected, false)) break;

    // The session's grant is bounded by the campaign; its keep-alive ends when the campaign
    // does (every way out below releases or orphans it).
    auto session = kv_->NewSession(ctx, ttlSeconds());
    if (!session) {
      SendUnlessDone(ctx, *q.errors, session.error());
      break;
    }
    etcd::Election election(**session, path_);
    // A session lost while waiting takes our candidate key with it: stop waiting then, or we
    // would report a leadership that no key backs.
    Status campaigned = Ok();
    {
      auto [cctx, ccancel] = WithCancel(ctx);
      auto on_lost = (*session)->Done().OnDone(ccancel);
      campaigned = election.Campaign(cctx, candidateUID_);
      on_lost.Reset();
      ccancel();
    }
    const bool lost = !ctx.Done() && (*session)->Done().Done();
    if (!campaigned && !lost) {
      release(**session);
      SendUnlessDone(ctx, *q.errors, campaigned.error());
      break;
    }
    if (!lost) {
      if (!SendUnlessDone(ctx, *q.elected, true)) {
        release(**session);
        break;
      }
      // Leading: until the campaign is stopped or the session's lease is lost.
      Event over;
      {
        auto on_stop = ctx.OnDone([&over] { over.Set(); });
        auto on_lost = (*session)->Done().OnDone([&over] { over.Set(); });
        over.Wait();
      }
      if (ctx.Done()) {
        release(**session);
        break;
      }
    }
    log_->Infow("election session lost", "candidate", candidateUID_);
    (*session)->Orphan();
    if (!SendUnlessDone(ctx, *q.elected, false)) break;
  }
  q.elected->Close();
  q.errors->Close();
}

Result<std::string> etcdv3Election::Leader(const Context& ctx) {
  auto session = kv_->NewSession(ctx, ttlSeconds());
  if (!session) return Fail(MapElectionError(session.error()));
  etcd::Election election(**session, path_);
  auto [lctx, cancel] = WithTimeout(ctx, requestTimeout_);
  auto leader = election.Leader(lctx);
  cancel();
  release(**session);
  if (!leader) return Fail(MapElectionError(leader.error()));
  return leader->Value;
}

Result<Candidacy> etcdv3Election::Candidates(const Context& ctx) {
  auto [lctx, cancel] = WithTimeout(ctx, requestTimeout_);
  const std::string prefix = path_ + "/";
  auto keys = kv_->List(lctx, prefix);
  if (!keys) return Fail(keys.error());
  Candidacy c{.campaigning = static_cast<int64_t>(keys->size())};
  if (c.campaigning < 2) return c;
  // Leadership passes in the order the candidates' keys were created.
  std::stable_sort(keys->begin(), keys->end(),
                   [](const auto& a, const auto& b) { return a.CreateIndex < b.CreateIndex; });
  for (size_t i = 0; i < keys->size(); ++i) {
    const auto& kv = (*keys)[i];
    bool lapsing = true;
    // A candidate's key names its session's lease in hexadecimal; any other key is renewed by
    // nobody.
    const std::string_view id = std::string_view(kv.Key).substr(prefix.size());
    int64_t lease = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), lease, 16);
    if (ec == std::errc() && end == id.data() + id.size()) {
      QM_ASSIGN_OR_RETURN(int64_t left, kv_->LeaseTimeToLive(lctx, lease));
      // A live session renews every third of its time to live, so it keeps more than two
      // thirds of it; below half, it has missed a renewal by more than a slow one would.
      lapsing = left < ttlSeconds() / 2;
    }
    c.lapsing += lapsing;
    if (i == 1) {
      c.next = kv.Value;
      c.next_lapsing = lapsing;
    }
  }
  return c;
}

Result<std::unique_ptr<Election>> NewEtcdv3Election(std::shared_ptr<quillmar::store::Store> kv,
                                                    const std::string& groupPath, std::string candidateUID,
                                                    Duration requestTimeout, logger::LoggerPtr log) {
  if (!kv) return Fail("election needs a store");
  return std::unique_ptr<Election>(
      new etcdv3Election(std::move(kv), quillmar::store::KeyJoin({groupPath, "sentinel-leader"}),
                         std::move(candidateUID), ElectionTTL, requestTimeout, std::move(log)));
}

}  // namespace quillmar::ha::store

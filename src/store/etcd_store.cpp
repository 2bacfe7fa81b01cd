/*
 * Implements the Store interface over the etcd client and opens it from a list of endpoints.
 * Reads, writes and lease requests go through Retry, which repeats an attempt under the retrier's
 * limits and returns the value of the one that succeeded, while Watch, NewSession and the lock's
 * own requests use the client directly. Locks pair a detached session with a mutex inside
 * StoreLock, whose watcher thread ends the process if the session is lost before the release. The
 * meta lock adds a stored record of its holder, written after the lock is taken and removed before
 * it is given up.
 */
#include "store/etcd_store.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "core/channel.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "logger/logger.h"
#include "store/etcd/concurrency.h"
#include "store/retrier.h"
#include "store/tls.h"

namespace quillmar::store {
namespace {

// A retrier that reports success without running its attempt must not let an operation hand
// out a value that was never read.
const Error ErrNotAttempted = Error::New("store request was not attempted");

// A held lock: its session, its mutex, and the task that ends the process if the session is
// lost while the lock is held.
class StoreLock final : public store::Lock {
 public:
  // Taking a shared pointer to the store keeps its retrier, logger and client usable for the
  // release, even if the caller has dropped the store.
  StoreLock(std::shared_ptr<EtcdV3Store> store, std::unique_ptr<etcd::Session> s,
            std::unique_ptr<etcd::Mutex> m)
      : s_(std::move(s)), m_(std::move(m)), store_(std::move(store)) {
    auto [c, close] = WithCancel(Context::Background());
    c_ = c;
    close_c_ = close;
  }

  ~StoreLock() override {
    // A handle that goes out of scope releases its lock: nothing else could.
    Unlock(Context::Background());
  }

  // Must be called at most once, after the lock is held: from then on the end of the session is
  // fatal to the process.
  void StartWatcher() {
    wg_.Add(1);
    watcher_ = std::thread([this] {
      // Derived from the release signal and also cancelled by the session's end, so one wait
      // covers both.
      auto [either, wake] = WithCancel(c_);
      auto reg = s_->Done().OnDone(wake);
      either.Wait();
      // Tells the two causes apart. If the release signal is set, this is an ordinary unlock, even
      // when the session has ended as well.
      if (!c_.Done()) {
        // The session ended first: whatever the lock protects is no longer protected.
        std::fwrite(kSessionLostMessage.data(), 1, kSessionLostMessage.size(), stdout);
        std::fputc('\n', stdout);
        // _exit skips the flushing of stdio buffers, so without this the message could be lost.
        std::fflush(stdout);
        ::_exit(1);
      }
      wg_.Done();
    });
  }

  void Unlock(const Context& ctx) override {
    // An explicit Unlock followed by the destructor releases only once. A second thread calling at
    // the same time blocks until the first has finished the release.
    std::call_once(once_, [&] { UnlockOnce(ctx); });
  }

 private:
  // One time limit covers the removal of the record and of the mutex key, and failures of either
  // do not stop the release: closing the session revokes the lease, which removes the mutex key
  // too.
  void UnlockOnce(const Context& ctx) {
    auto [uctx, cancel] = WithTimeout(ctx, store_->GetRetrier().GetFuncTimeout());
    // For the meta lock the record has to go while the lock is still held, or the delete could hit
    // the record of the next holder.
    if (auto st = store_->Delete(uctx, MetaLockInfoKey(store_->ClusterName()), false); !st) {
      store_->Log().Debugf("remove lock info: {}", st.error().Message());
    }
    (void)m_->Unlock(uctx);
    // Release before closing the session, so the watcher always ends on the release signal.
    close_c_();
    wg_.Wait();
    // There is no thread to join if StartWatcher was never called; the wait group is at zero in
    // that case.
    if (watcher_.joinable()) watcher_.join();
    (void)s_->Close();
    cancel();
  }

  std::unique_ptr<etcd::Session> s_;
  // Refers to the session in s_, so it is declared after it and destroyed before it.
  std::unique_ptr<etcd::Mutex> m_;
  std::shared_ptr<EtcdV3Store> store_;
  Context c_ = Context::Background();  // the release signal: cancelled once, by Unlock
  Context::CancelFunc close_c_;
  std::once_flag once_;
  WaitGroup wg_;
  std::thread watcher_;
};

// The kernel ends each argument with a zero byte. For the five bytes of "a" and "-b" with their
// terminators, the cuts fall at 1 and 4 and start ends at 5, the size, so the last terminator adds
// no empty argument; an empty argument in the middle is kept. If the file can't be read, an empty
// list is encoded.
std::string CommandLineJSON() {
  std::vector<std::string> args;
  if (auto text = ReadFile("/proc/self/cmdline")) {
    size_t start = 0;
    while (start < text->size()) {
      size_t end = text->find('\0', start);
      if (end == std::string::npos) end = text->size();
      args.push_back(text->substr(start, end - start));
      start = end + 1;
    }
  }
  return json::Encode(args);
}

}  // namespace

std::shared_ptr<EtcdV3Store> EtcdV3Store::New(std::shared_ptr<etcd::Client> c, std::string clusterName,
                                              std::shared_ptr<Retrier> retrier, int64_t sessionTimeout,
                                              std::shared_ptr<logger::Logger> log) {
  // The constructor is private, which rules out make_shared. The store must be owned by a
  // shared_ptr because lockWith calls shared_from_this.
  auto s = std::shared_ptr<EtcdV3Store>(new EtcdV3Store());
  s->c_ = std::move(c);
  s->clusterName_ = std::move(clusterName);
  s->retrier_ = std::move(retrier);
  s->sessionTimeout_ = sessionTimeout;
  s->log_ = log ? std::move(log) : logger::Global();
  return s;
}

// The attempt may run several times, so it must not use up what it captures. Its value is stored
// only on success, and failed attempts leave nothing behind for the caller.
template <typename T, typename F>
Result<T> EtcdV3Store::Retry(const Context& ctx, F&& attempt) {
  std::optional<T> out;
  auto st = retrier_->Exec(ctx, [&](const Context& actx) -> Status {
    auto r = attempt(actx);
    if (!r) return Fail(std::move(r).error());
    out = std::move(*r);
    return Ok();
  });
  if (!st) return Fail(st.error());
  if (!out) return Fail(ErrNotAttempted);
  return std::move(*out);
}

Result<KVPair> EtcdV3Store::AtomicPutWithTTL(const Context& ctx, const std::string& key,
                                             std::string_view value, const std::optional<KVPair>& previous,
                                             int64_t ttl) {
  // The write goes through only if the key is still in the state the caller last saw. A ttl of
  // zero or less writes the key without a lease; otherwise each attempt is granted a lease of its
  // own.
  QM_ASSIGN_OR_RETURN(int64_t revision, Retry<int64_t>(ctx, [&](const Context& actx) -> Result<int64_t> {
                        int64_t lease = 0;
                        if (ttl > 0) {
                          QM_ASSIGN_OR_RETURN(auto grant, c_->Grant(actx, ttl));
                          lease = grant.ID;
                        }
                        // With previous, the key must not have been modified since that revision;
                        // without it, a creation revision of 0 means that the key must not exist
                        // yet.
                        const auto cmp =
                            previous ? etcd::Compare::ModRevision(key, etcd::Compare::Result::kEqual,
                                                                  static_cast<int64_t>(previous->LastIndex))
                                     : etcd::Compare::CreateRevision(key, etcd::Compare::Result::kEqual, 0);
                        auto resp = c_->Txn(actx, {cmp}, {etcd::Op::PutOp(key, std::string(value), lease)});
                        if (!resp) return Fail(Wrap("failed to commit tx", resp.error()));
                        if (!resp->Succeeded) return Fail(ErrKeyModified);
                        // The revision of the put itself is preferred; the transaction's header
                        // serves when the put's header carries none.
                        if (!resp->Responses.empty() && resp->Responses[0].Put.Hdr.Revision != 0) {
                          return resp->Responses[0].Put.Hdr.Revision;
                        }
                        return resp->Hdr.Revision;
                      }));
  // The revision sits where Get places the modification revision, so the result can be passed as
  // previous to the next call. Creation revision and lease are not filled in.
  return KVPair{key, std::string(value), static_cast<uint64_t>(revision)};
}

Status EtcdV3Store::Close() {
  c_->Close();
  return Ok();
}

Status EtcdV3Store::Delete(const Context& ctx, const std::string& key, bool prefix) {
  // Retry needs a value to store, so operations without a result return a bool that nobody reads.
  QM_TRY(Retry<bool>(ctx, [&](const Context& actx) -> Result<bool> {
    QM_TRY(c_->Delete(actx, key, prefix));
    return true;
  }));
  return Ok();
}

Result<std::optional<KVPair>> EtcdV3Store::Get(const Context& ctx, const std::string& key) {
  return Retry<std::optional<KVPair>>(ctx, [&](const Context& actx) -> Result<std::optional<KVPair>> {
    QM_ASSIGN_OR_RETURN(auto resp, c_->Get(actx, key));
    // A missing key is a successful answer, not an error, so it is not retried.
    if (resp.Kvs.empty()) return std::optional<KVPair>();
    auto& kv = resp.Kvs[0];
    return std::optional<KVPair>(KVPair{std::move(kv.Key), std::move(kv.Value),
                                        static_cast<uint64_t>(kv.ModRevision), kv.CreateRevision, kv.Lease});
  });
}

Result<std::vector<KVPair>> EtcdV3Store::List(const Context& ctx, const std::string& prefix) {
  return Retry<std::vector<KVPair>>(ctx, [&](const Context& actx) -> Result<std::vector<KVPair>> {
    etcd::GetOptions opts;
    opts.Prefix = true;
    QM_ASSIGN_OR_RETURN(auto resp, c_->Get(actx, prefix, opts));
    std::vector<KVPair> out;
    out.reserve(resp.Kvs.size());
    for (auto& kv : resp.Kvs) {
      out.push_back(KVPair{std::move(kv.Key), std::move(kv.Value), static_cast<uint64_t>(kv.ModRevision),
                           kv.CreateRevision, kv.Lease});
    }
    return out;
  });
}

Result<std::vector<std::vector<KVPair>>> EtcdV3Store::ListMany(const Context& ctx,
                                                               const std::vector<std::string>& prefixes) {
  // Built once and shared by the attempts, which only read it.
  std::vector<etcd::Op> reads;
  etcd::GetOptions opts;
  opts.Prefix = true;
  for (const auto& p : prefixes) reads.push_back(etcd::Op::GetOp(p, opts));
  return Retry<std::vector<std::vector<KVPair>>>(
      ctx, [&](const Context& actx) -> Result<std::vector<std::vector<KVPair>>> {
        // A transaction without comparisons takes its success branch, so the reads run there and
        // see the store at a single revision. Separate List calls could see changes in between.
        QM_ASSIGN_OR_RETURN(auto resp, c_->Txn(actx, {}, reads));
        // Results are matched to prefixes by position alone, so a differing count would assign
        // pairs to the wrong prefix.
        if (resp.Responses.size() != prefixes.size()) {
          return Fail(Errorf("etcdclient: {} answers to {} reads", resp.Responses.size(), prefixes.size()));
        }
        std::vector<std::vector<KVPair>> out;
        for (auto& r : resp.Responses) {
          auto& pairs = out.emplace_back();
          pairs.reserve(r.Get.Kvs.size());
          for (auto& kv : r.Get.Kvs) {
            pairs.push_back(KVPair{std::move(kv.Key), std::move(kv.Value), static_cast<uint64_t>(kv.ModRevision),
                                   kv.CreateRevision, kv.Lease});
          }
        }
        return out;
      });
}

Status EtcdV3Store::Put(const Context& ctx, const std::string& key, std::string_view value) {
  QM_TRY(Retry<bool>(ctx, [&](const Context& actx) -> Result<bool> {
    QM_TRY(c_->Put(actx, key, value));
    return true;
  }));
  return Ok();
}

Status EtcdV3Store::PutWithTTL(const Context& ctx, const std::string& key, std::string_view value,
                               int64_t ttl) {
  QM_TRY(Retry<bool>(ctx, [&](const Context& actx) -> Result<bool> {
    // The lease is granted anew in each attempt. Unlike in AtomicPutWithTTL, a ttl of zero is
    // passed on to Grant and does not mean a put without lease.
    QM_ASSIGN_OR_RETURN(auto grant, c_->Grant(actx, ttl));
    QM_TRY(c_->Put(actx, key, value, grant.ID));
    return true;
  }));
  return Ok();
}

Result<Lease> EtcdV3Store::Grant(const Context& ctx, int64_t ttl) {
  return Retry<Lease>(ctx, [&](const Context& actx) -> Result<Lease> {
    QM_ASSIGN_OR_RETURN(auto grant, c_->Grant(actx, ttl));
    // Reports the time to live from the server's answer, which need not equal the one asked for.
    return Lease{grant.ID, grant.TTL};
  });
}

Result<int64_t> EtcdV3Store::KeepAliveOnce(const Context& ctx, int64_t lease) {
  return Retry<int64_t>(ctx, [&](const Context& actx) { return c_->KeepAliveOnce(actx, lease); });
}

Result<int64_t> EtcdV3Store::LeaseTimeToLive(const Context& ctx, int64_t lease) {
  return Retry<int64_t>(ctx, [&](const Context& actx) -> Result<int64_t> {
    QM_ASSIGN_OR_RETURN(auto r, c_->TimeToLive(actx, lease));
    return r.TTL;
  });
}

Status EtcdV3Store::PutWithLease(const Context& ctx, const std::string& key, std::string_view value,
                                 int64_t lease) {
  // A lease that is gone stays gone: that answer is final, not a failure to repeat.
  QM_ASSIGN_OR_RETURN(bool found, Retry<bool>(ctx, [&](const Context& actx) -> Result<bool> {
                        auto put = c_->Put(actx, key, value, lease);
                        // Returning false counts as success for the retrier and so ends the
                        // retries; it is turned back into ErrLeaseNotFound after the loop.
                        if (!put && put.error().Is(etcd::ErrLeaseNotFound)) return false;
                        if (!put) return Fail(std::move(put).error());
                        return true;
                      }));
  if (!found) return Fail(etcd::ErrLeaseNotFound);
  return Ok();
}

Result<LockPtr> EtcdV3Store::Lock(const Context& ctx, const std::string& name) {
  bool contended = false;
  // ctx bounds only the wait for the mutex. The grant runs under the background context and is
  // limited by the session's time to live.
  return lockWith(ctx, Context::Background(), name, &contended);
}

Result<LockPtr> EtcdV3Store::lockWith(const Context& ctx, const Context& grant_ctx, const std::string& name,
                                      bool* contended) {
  // The session outlives this call: it is bound to the lock, not to the caller's context.
  auto session = etcd::Session::NewDetached(c_, sessionTimeout_, grant_ctx);
  if (!session) return Fail(Errorf("failed to create new etcd session: {}", session.error().Message()));
  // The mutex keeps a reference to the Session object. Moving the unique_ptr into StoreLock later
  // does not move the object, so the reference stays valid.
  auto mutex = std::make_unique<etcd::Mutex>(**session, name);
  auto st = mutex->Lock(ctx);
  *contended = mutex->Waited();
  // Closing revokes the lease, so a key that the failed attempt left in the queue disappears and
  // does not hold up others.
  if (!st) {
    (void)(*session)->Close();
    return Fail(Wrap("failed to lock mutex", st.error()));
  }
  auto lock = std::make_unique<StoreLock>(shared_from_this(), std::move(*session), std::move(mutex));
  // Started only now, because a session lost while still queuing should fail the call and not end
  // the process.
  lock->StartWatcher();
  return LockPtr(std::move(lock));
}

Result<LockPtr> EtcdV3Store::TryLock(const Context& ctx, const std::string& name) {
  // The whole attempt, the session's grant included, is bounded by the per-attempt limit. Only
  // a limit reached while another session held the lock means "already acquired": a grant or a
  // request that was merely slow is reported as what it is.
  auto [tctx, cancel] = WithTimeout(ctx, retrier_->GetFuncTimeout());
  bool contended = false;
  auto lock = lockWith(tctx, tctx, name, &contended);
  cancel();
  // The mutex hands back the context's error and lockWith wraps it, so the deadline is looked up
  // with Is. An earlier deadline on the caller's own ctx gives the same result.
  if (!lock && contended && lock.error().Is(ErrDeadlineExceeded)) return Fail(ErrLockAlreadyAcquired);
  return lock;
}

Result<std::shared_ptr<etcd::Watcher>> EtcdV3Store::Watch(const Context& ctx, const std::string& key,
                                                          const WatchOptions& opts) {
  // Not retried: the watcher is a long-lived stream tied to ctx, and the per-attempt limit would
  // not suit it.
  return c_->Watch(ctx, key, opts);
}

Result<std::unique_ptr<etcd::Session>> EtcdV3Store::NewSession(const Context& ctx, int64_t ttl) {
  // ctx bounds the grant and the first renewal only; afterwards the caller who owns the session
  // ends it.
  return etcd::Session::NewDetached(c_, ttl, ctx);
}

Status EtcdV3Store::writeLockInfo(const Context& ctx) {
  auto host = Hostname();
  if (!host) return Fail(Wrap("get hostname", host.error()));
  MetaLockInfo info{clusterName_, CommandLineJSON(), *host, Time::Now()};
  return Put(ctx, MetaLockInfoKey(clusterName_), json::Encode(info));
}

Result<LockPtr> EtcdV3Store::MetaLock(const Context& ctx) {
  QM_ASSIGN_OR_RETURN(LockPtr lock, Lock(ctx, MetaLockName(clusterName_)));
  // A lock without its record would make GetMetaLockInfo fail for others, so the lock is given
  // back if the record can't be written.
  if (auto st = writeLockInfo(ctx); !st) {
    lock->Unlock(ctx);
    return Fail(st.error());
  }
  return lock;
}

Result<LockPtr> EtcdV3Store::TryMetaLock(const Context& ctx) {
  QM_ASSIGN_OR_RETURN(LockPtr lock, TryLock(ctx, MetaLockName(clusterName_)));
  if (auto st = writeLockInfo(ctx); !st) {
    lock->Unlock(ctx);
    return Fail(st.error());
  }
  return lock;
}

// Finds out whether the lock is held by trying to take it, so a call on a free lock briefly holds
// it and writes and removes a record. An empty result means that nobody held it; when it is held,
// the call may first wait up to the per-attempt limit.
Result<std::optional<MetaLockInfo>> EtcdV3Store::GetMetaLockInfo(const Context& ctx) {
  auto lock = TryMetaLock(ctx);
  if (lock) {
    (*lock)->Unlock(ctx);  // nobody held it
    return std::optional<MetaLockInfo>();
  }
  if (!lock.error().Is(ErrLockAlreadyAcquired)) return Fail(lock.error());
  QM_ASSIGN_OR_RETURN(auto kv, Get(ctx, MetaLockInfoKey(clusterName_)));
  // The record can be absent although the lock is held: the holder writes it after locking and
  // deletes it before unlocking.
  if (!kv) return Fail(Wrapf(ErrGetMetaLockInfo, "lock: {}", MetaLockName(clusterName_)));
  QM_ASSIGN_OR_RETURN(auto info, json::Decode<MetaLockInfo>(kv->Value));
  return std::optional<MetaLockInfo>(std::move(info));
}

Result<std::shared_ptr<Store>> Open(const OpenOptions& opts) {
  auto log = opts.Log ? opts.Log : logger::Global();
  etcd::Config cfg;
  bool tls = false;
  size_t start = 0;
  // Splits at commas without trimming: "a,b" yields "a" from 0 to 1, then start is 2 and the rest,
  // "b", ends the loop. An empty list still yields one empty endpoint.
  for (;;) {
    const size_t comma = opts.Endpoints.find(',', start);
    std::string piece =
        opts.Endpoints.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // One endpoint starting with https is enough to load the TLS settings, which then belong to
    // the configuration shared by the whole list.
    if (piece.starts_with("https")) tls = true;
    cfg.Endpoints.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (tls) {
    auto t = NewTLSConfig(opts.CertFile, opts.KeyFile, opts.CAFile, false);
    if (!t) return Fail(Errorf("failed to create store tls config: {}", t.error().Message()));
    cfg.TLS = std::move(*t);
  }
  cfg.DialTimeout = opts.Timeout;
  cfg.Log = log;
  auto client = etcd::Client::New(cfg);
  if (!client) {
    // The cause goes to the log only; the caller gets the general ErrClusterUnavailable to test
    // for.
    log->Warnf("etcd client: {}", client.error().Message());
    return Fail(ErrClusterUnavailable);
  }
  auto retrier = std::make_shared<retrier::Retrier>();
  // The same timeout serves as dial timeout and as limit per attempt, so it also bounds how long
  // TryLock waits and the first two steps of a release. Retry counts below 1 are raised to 1.
  retrier->WithFuncTimeout(opts.Timeout)
      .WithRetryTimeout(Duration::Seconds(1))
      .WithMaxRetries(opts.Retries < 1 ? 1 : opts.Retries)
      .OnAllErrors();
  return std::shared_ptr<Store>(
      EtcdV3Store::New(std::move(*client), opts.ClusterName, std::move(retrier), opts.SessionTimeout, log));
}

}  // namespace quillmar::store

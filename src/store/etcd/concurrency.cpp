/*
 * Keeps etcd leases alive and builds on them a lock and a leader election that rank contenders by
 * the creation revision of their keys. Mutex::Lock and Election::Campaign both create a key bound
 * to the session's lease in one transaction, or reuse the key the session already has, then call
 * WaitDeletes until no older key is left under the prefix. Both classes hold only a reference to
 * the Session, so it has to outlive them. When a lease is revoked or runs out, etcd deletes its
 * keys, which lets the next contender through.
 */
#include "store/etcd/concurrency.h"

#include <fmt/format.h>

namespace quillmar::store::etcd {

const Error ErrElectionNotLeader = Error::New("election: not leader");
const Error ErrElectionNoLeader = Error::New("election: no leader");
const Error ErrSessionExpired = Error::New("mutex: session is expired");

namespace {

// The lease is written in lower-case hex without padding: prefix "jobs/" and lease 255 give
// "jobs/ff".
std::string LeaseKey(std::string_view pfx, int64_t lease) { return fmt::format("{}{:x}", pfx, lease); }

// Waits for the deletion of key, watching from rev on.
Status WaitDelete(const Context& ctx, Client& c, const std::string& key, int64_t rev) {
  auto [wctx, cancel] = WithCancel(ctx);
  WatchOptions opts;
  // rev is the revision at which the caller's read still saw the key, so a delete that lands
  // between that read and this watch is replayed instead of missed.
  opts.StartRevision = rev;
  auto w = c.Watch(wctx, key, opts);
  if (!w) {
    cancel();
    return Fail(w.error());
  }
  for (;;) {
    auto r = (*w)->Recv(wctx);
    if (!r) break;
    for (const auto& ev : r->Events) {
      if (ev.T == Event::Type::kDelete) {
        cancel();
        return Ok();
      }
    }
    if (r->Canceled) {
      cancel();
      // The caller's own context error wins over the watch error, so that a deadline can still be
      // recognised further up, as TryLock does.
      if (ctx.Done()) return Fail(ctx.Err().error());
      return Fail(r->Err.value_or(ErrWatchClosed));
    }
  }
  cancel();
  if (ctx.Done()) return Fail(ctx.Err().error());
  return Fail("lost watcher waiting for delete");
}

}  // namespace

Status WaitDeletes(const Context& ctx, Client& c, const std::string& pfx, int64_t maxCreateRev) {
  GetOptions opts = GetOptions::LastCreate();
  opts.MaxCreateRevision = maxCreateRev;
  // Only the newest of the older keys is watched, so one deletion does not wake the whole queue.
  // The read is repeated because that key may belong to a waiter that gave up: with keys created
  // at 5, 7 and 9, the waiter at 9 passes 8 and watches 7; once 7 is gone it finds 5 and waits
  // again.
  for (;;) {
    QM_ASSIGN_OR_RETURN(auto resp, c.Get(ctx, pfx, opts));
    if (resp.Kvs.empty()) return Ok();
    QM_TRY(WaitDelete(ctx, c, resp.Kvs[0].Key, resp.Hdr.Revision));
  }
}

// ---- Session ----

Result<std::unique_ptr<Session>> Session::New(std::shared_ptr<Client> client, int64_t ttl,
                                              const Context& ctx) {
  return Start(std::move(client), ttl, ctx, ctx);
}

Result<std::unique_ptr<Session>> Session::NewDetached(std::shared_ptr<Client> client, int64_t ttl,
                                                      const Context& ctx) {
  return Start(std::move(client), ttl, ctx, Context::Background());
}

Result<std::unique_ptr<Session>> Session::Start(std::shared_ptr<Client> client, int64_t ttl,
                                                const Context& ctx, const Context& life) {
  if (ttl <= 0) ttl = kDefaultTTL;
  auto [gctx, cancel] = WithTimeout(ctx, Duration::Seconds(ttl));
  auto grant = client->Grant(gctx, ttl);
  cancel();
  if (!grant) return Fail(grant.error());
  // The keep-alive lives as long as life (its first renewal is bounded by the dial timeout).
  auto [kctx, kcancel] = WithCancel(life);
  auto ka = client->KeepAlive(kctx, grant->ID);
  if (!ka) {
    kcancel();
    // The lease is already granted, so it is revoked rather than left to run out. A fresh context
    // is used because ctx may be what ended the keep-alive.
    auto [rctx, rcancel] = WithTimeout(Context::Background(), Duration::Seconds(ttl));
    (void)client->Revoke(rctx, grant->ID);
    rcancel();
    return Fail(ka.error());
  }
  auto s = std::unique_ptr<Session>(new Session());
  s->client_ = std::move(client);
  s->lease_ = grant->ID;
  s->ttl_ = ttl;
  s->keepalive_ = std::move(*ka);
  s->life_cancel_ = kcancel;
  return s;
}

Session::~Session() { Orphan(); }

// The destructor calls this again after Close or Revoke, so stopping and cancelling must both bear
// repetition.
void Session::Orphan() {
  if (keepalive_) keepalive_->Stop();
  if (life_cancel_) life_cancel_();
}

Status Session::Close() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(ttl_));
  auto st = Revoke(ctx);
  cancel();
  return st;
}

Status Session::Revoke(const Context& ctx) {
  Orphan();
  return client_->Revoke(ctx, lease_);
}

// ---- Mutex ----

Mutex::Mutex(Session& session, std::string_view prefix) : s_(session), pfx_(std::string(prefix) + "/") {}

Status Mutex::Lock(const Context& ctx) {
  Client& c = s_.client();
  key_ = LeaseKey(pfx_, s_.Lease());
  // Create our key unless this session already has one; either way learn who owns the lock.
  auto resp = c.Txn(ctx, {Compare::CreateRevision(key_, Compare::Result::kEqual, 0)},
                    {Op::PutOp(key_, "", s_.Lease()), Op::GetOp(pfx_, GetOptions::FirstCreate())},
                    {Op::GetOp(key_), Op::GetOp(pfx_, GetOptions::FirstCreate())});
  if (!resp) return Fail(resp.error());
  // A key put by this transaction has the transaction's revision as its creation revision. If the
  // key existed before, the older revision must be taken instead: with a reply at 40 and a key
  // created at 12, using 40 would make WaitDeletes wait for our own key.
  rev_ = resp->Hdr.Revision;
  if (!resp->Succeeded) {
    const auto& mine = resp->Responses.at(0).Get.Kvs;
    if (mine.empty()) return Fail("etcd mutex: own key vanished");
    rev_ = mine[0].CreateRevision;
  }
  // Both branches of the transaction place the owner read second, so index 1 is valid whichever
  // one ran.
  const auto& owner = resp->Responses.at(1).Get.Kvs;
  waited_ = false;
  if (owner.empty() || owner[0].CreateRevision == rev_) return Ok();

  // Wait for every earlier waiter to go; on failure take our key back out of the queue.
  waited_ = true;
  auto st = WaitDeletes(ctx, c, pfx_, rev_ - 1);
  if (st) {
    // The earlier keys are gone, but so may be ours: a lease that ran out or was revoked while
    // we queued takes our key along, and the lock would be held with nothing behind it.
    auto mine = c.Get(ctx, key_);
    if (!mine) {
      st = Fail(mine.error());
    } else if (mine->Kvs.empty()) {
      st = Fail(ErrSessionExpired);
    }
  }
  if (!st) {
    // ctx may already have ended, and the key would then stay in the queue and block later waiters
    // until the lease is gone.
    auto [uctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(s_.TTL()));
    (void)Unlock(uctx);
    cancel();
  }
  return st;
}

Status Mutex::Unlock(const Context& ctx) {
  // A failed delete returns here with key_ and rev_ untouched, so Unlock can be called again for
  // the same key.
  QM_TRY(s_.client().Delete(ctx, key_));
  key_ = std::string(1, '\0');
  rev_ = -1;
  return Ok();
}

// ---- Election ----

Election::Election(Session& session, std::string_view prefix)
    : s_(session), pfx_(std::string(prefix) + "/") {}

Status Election::Campaign(const Context& ctx, std::string_view value) {
  Client& c = s_.client();
  const std::string k = LeaseKey(pfx_, s_.Lease());
  auto resp = c.Txn(ctx, {Compare::CreateRevision(k, Compare::Result::kEqual, 0)},
                    {Op::PutOp(k, std::string(value), s_.Lease())}, {Op::GetOp(k)});
  if (!resp) return Fail(resp.error());
  leader_key_ = k;
  leader_rev_ = resp->Hdr.Revision;
  // Set before the wait, because Proclaim and Resign do their work only when it is true and both
  // may be needed while still queued. It therefore does not prove that the election is won.
  leading_ = true;
  if (!resp->Succeeded) {
    const auto& kvs = resp->Responses.at(0).Get.Kvs;
    if (kvs.empty()) return Fail("etcd election: own key vanished");
    leader_rev_ = kvs[0].CreateRevision;
    if (kvs[0].Value != value) {
      if (auto st = Proclaim(ctx, value); !st) {
        (void)Resign(ctx);
        return st;
      }
    }
  }
  auto st = WaitDeletes(ctx, c, pfx_, leader_rev_ - 1);
  if (!st) {
    if (ctx.Done()) {
      auto [rctx, cancel] = WithTimeout(Context::Background(), Duration::Seconds(s_.TTL()));
      (void)Resign(rctx);
      cancel();
    } else {
      leading_ = false;
    }
    return st;
  }
  return Ok();
}

Status Election::Proclaim(const Context& ctx, std::string_view value) {
  if (!leading_) return Fail(ErrElectionNotLeader);
  // Comparing the creation revision ties the write to the key of this campaign: a key deleted and
  // created anew under the same name has another revision and is left alone.
  auto resp =
      s_.client().Txn(ctx, {Compare::CreateRevision(leader_key_, Compare::Result::kEqual, leader_rev_)},
                      {Op::PutOp(leader_key_, std::string(value), s_.Lease())});
  if (!resp) return Fail(resp.error());
  if (!resp->Succeeded) {
    leader_key_.clear();
    return Fail(ErrElectionNotLeader);
  }
  return Ok();
}

// Local state is dropped even when the request fails. A comparison that does not hold still
// returns Ok, since the key of this campaign no longer exists then.
Status Election::Resign(const Context& ctx) {
  if (!leading_) return Ok();
  auto resp =
      s_.client().Txn(ctx, {Compare::CreateRevision(leader_key_, Compare::Result::kEqual, leader_rev_)},
                      {Op::DeleteOp(leader_key_)});
  leader_key_.clear();
  leading_ = false;
  if (!resp) return Fail(resp.error());
  return Ok();
}

Result<KeyValue> Election::Leader(const Context& ctx) {
  QM_ASSIGN_OR_RETURN(auto resp, s_.client().Get(ctx, pfx_, GetOptions::FirstCreate()));
  if (resp.Kvs.empty()) return Fail(ErrElectionNoLeader);
  return resp.Kvs[0];
}

}  // namespace quillmar::store::etcd

// The standard etcd recipes on a lease: session, mutex and election.
//
// They speak what every etcd v3 client speaks (etcdctl lock / elect included): a waiter's key
// is "<prefix>/<lease id in hex>", bound to its session's lease; the key with the lowest
// creation revision under the prefix holds the mutex or leads the election; everyone else
// waits for the deletion of the key created just before its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "store/etcd/client.h"

namespace quillmar::store::etcd {

extern const Error ErrElectionNotLeader;  // "election: not leader"
extern const Error ErrElectionNoLeader;   // "election: no leader"

// A lease kept alive for as long as the session lives.
class Session {
 public:
  static constexpr int64_t kDefaultTTL = 60;

  // Grants a lease of ttl seconds (<= 0: kDefaultTTL) and keeps it alive until Close, Orphan or
  // the end of ctx. The grant itself is bounded by ctx and by the TTL.
  static Result<std::unique_ptr<Session>> New(std::shared_ptr<Client> client, int64_t ttl,
                                              const Context& ctx = Context::Background());
  // As New, but ctx bounds only the grant and the first renewal: the session then lives until
  // Close or Orphan, whatever becomes of ctx.
  static Result<std::unique_ptr<Session>> NewDetached(std::shared_ptr<Client> client, int64_t ttl,
                                                      const Context& ctx);
  ~Session();  // orphans

  Client& client() const { return *client_; }
  int64_t Lease() const { return lease_; }
  int64_t TTL() const { return ttl_; }
  // Cancelled when the session ends: its lease was lost, it expired, or it was closed.
  const Context& Done() const { return keepalive_->Done(); }
  // Why the session ended (see LeaseKeepAlive::Err).
  std::optional<Error> Err() const { return keepalive_->Err(); }

  // Stops keeping the lease alive; it runs out by itself.
  void Orphan();
  // Orphans and revokes the lease (so its keys vanish at once), bounded by the TTL.
  Status Close();
  // Orphans and revokes the lease, bounded by ctx.
  Status Revoke(const Context& ctx);

 private:
  Session() = default;
  static Result<std::unique_ptr<Session>> Start(std::shared_ptr<Client> client, int64_t ttl,
                                                const Context& ctx, const Context& life);
  std::shared_ptr<Client> client_;
  int64_t lease_ = 0;
  int64_t ttl_ = 0;
  std::shared_ptr<LeaseKeepAlive> keepalive_;
  Context::CancelFunc life_cancel_;
};

extern const Error ErrSessionExpired;  // "mutex: session is expired"

class Mutex {
 public:
  // The lock's keys live under prefix + "/".
  Mutex(Session& session, std::string_view prefix);

  // Waits until this session holds the lock or ctx ends (then the waiter's key is removed and
  // the context's error returned). A waiter whose key vanished while it queued (its lease ran
  // out or was revoked) fails with ErrSessionExpired instead of reporting a lock that no key
  // backs.
  Status Lock(const Context& ctx);
  // Whether the last Lock found the lock held by another session and had to wait.
  bool Waited() const { return waited_; }
  Status Unlock(const Context& ctx);
  // "<prefix>/<lease hex>" while locked.
  const std::string& Key() const { return key_; }
  int64_t Revision() const { return rev_; }

 private:
  Session& s_;
  std::string pfx_;
  std::string key_;
  int64_t rev_ = -1;
  bool waited_ = false;
};

class Election {
 public:
  // The candidates' keys live under prefix + "/".
  Election(Session& session, std::string_view prefix);

  // Puts the value under "<prefix>/<lease hex>" and waits until it leads or ctx ends.
  Status Campaign(const Context& ctx, std::string_view value);
  // Replaces the leader's value; ErrElectionNotLeader when it no longer leads.
  Status Proclaim(const Context& ctx, std::string_view value);
  // Gives up leadership (deletes the key).
  Status Resign(const Context& ctx);
  // The current leader's key and value; ErrElectionNoLeader when nobody campaigns.
  Result<KeyValue> Leader(const Context& ctx);

  const std::string& Key() const { return leader_key_; }
  int64_t Rev() const { return leader_rev_; }

 private:
  Session& s_;
  std::string pfx_;
  std::string leader_key_;
  int64_t leader_rev_ = 0;
  bool leading_ = false;
};

// Waits until every key under pfx created at or before maxCreateRev is deleted.
Status WaitDeletes(const Context& ctx, Client& c, const std::string& pfx, int64_t maxCreateRev);

}  // namespace quillmar::store::etcd

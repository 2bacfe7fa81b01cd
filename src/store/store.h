// The key-value store: every component reaches the cluster's shared state through Store.
//
// Store is an abstract interface so that unit tests can stand in a double; its only real
// implementation is EtcdV3Store (store/etcd_store.h), opened once per process with Open() and
// shared by all tasks. Every request of Get, List, Put, PutWithTTL, AtomicPutWithTTL and Delete
// runs inside the store's Retrier: each attempt is bounded by the store timeout and failed
// attempts are repeated after a pause, so an operation that keeps failing returns the last
// attempt's error (or the caller's context error when the caller gives up first).
//
// Keys are plain text; values are bytes carried in std::string.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "store/etcd/client.h"
#include "store/etcd/concurrency.h"

namespace quillmar::logger {
class Logger;
}

namespace quillmar::store {

using WatchOptions = etcd::WatchOptions;

// Shared error values, compared with err.Is(...).
extern const Error ErrKeyModified;          // "unable to complete atomic operation, key modified"
extern const Error ErrLockAlreadyAcquired;  // "lock already acquired"
extern const Error ErrGetMetaLockInfo;      // "get meta lock info"
extern const Error ErrClusterUnavailable;   // "etcd cluster unavailable"

// One key as read from or written to the store.
struct KVPair {
  std::string Key;
  std::string Value;
  // The key's modification revision when read; after AtomicPutWithTTL, the revision of that
  // write. Hand it back as the previous pair of the next compare-and-set write.
  uint64_t LastIndex = 0;
  // As read by Get and List: the revision that created the key, and the lease it is bound to
  // (0: none).
  int64_t CreateIndex = 0;
  int64_t Lease = 0;

  friend bool operator==(const KVPair&, const KVPair&) = default;
};

// A lease granted by the store: its id and the time to live, in seconds, that the server gave
// it (which may be longer than asked for: etcd raises very short ones to its minimum).
struct Lease {
  int64_t ID = 0;
  int64_t TTL = 0;
};

// Who holds the meta lock; stored as JSON under quillmar/<cluster>/data/metalock_info.
struct MetaLockInfo {
  std::string Cluster;
  std::string Command;  // the holder's argument list as JSON array text
  std::string Host;
  Time LockTime;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("cluster", &MetaLockInfo::Cluster), json::F("command", &MetaLockInfo::Command),
                      json::F("host", &MetaLockInfo::Host), json::F("lock_time", &MetaLockInfo::LockTime)};
  }
};

// A held lock. Unlock releases it; it may be called any number of times and from any thread,
// and only the first call does anything. Destroying a handle that is still held releases it
// (nothing else could).
class Lock {
 public:
  virtual ~Lock() = default;
  virtual void Unlock(const Context& ctx) = 0;
};
using LockPtr = std::unique_ptr<Lock>;

// Runs one request with a per-attempt limit, repeating failed attempts (see store/retrier.h for
// the implementation and its rules).
class Retrier {
 public:
  using Attempt = std::function<Status(const Context&)>;
  virtual ~Retrier() = default;
  virtual Status Exec(const Context& ctx, const Attempt& attempt) = 0;
  virtual Duration GetFuncTimeout() const = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // Compare-and-set write. With previous set, succeeds only if the key's modification revision
  // still equals previous->LastIndex; without it, only if the key does not exist. ttl > 0
  // binds the key to a fresh lease of ttl seconds; ttl <= 0 writes it without a lease. A lost
  // comparison fails with ErrKeyModified (after all of the retrier's attempts). Returns the
  // written pair, whose LastIndex is the revision of this write.
  virtual Result<KVPair> AtomicPutWithTTL(const Context& ctx, const std::string& key, std::string_view value,
                                          const std::optional<KVPair>& previous, int64_t ttl) = 0;
  // Closes the etcd client. Operations after Close fail.
  virtual Status Close() = 0;
  // Deletes the key; with prefix set, every key that begins with the key text (no "/" is
  // added). Deleting nothing is no error.
  virtual Status Delete(const Context& ctx, const std::string& key, bool prefix) = 0;
  // Reads exactly one key. A missing key gives nullopt and no error.
  virtual Result<std::optional<KVPair>> Get(const Context& ctx, const std::string& key) = 0;
  // Who holds the meta lock: nullopt when nobody does; ErrGetMetaLockInfo (wrapped as
  // "lock: <meta lock name>: get meta lock info") when it is held but no info was written.
  virtual Result<std::optional<MetaLockInfo>> GetMetaLockInfo(const Context& ctx) = 0;
  // Every key that begins with the prefix text (no "/" is added), in key order. Nothing found
  // gives an empty list.
  virtual Result<std::vector<KVPair>> List(const Context& ctx, const std::string& prefix) = 0;
  // List of each prefix, all from one revision of the store. The store reads them in one
  // request; this default lists them one after another.
  virtual Result<std::vector<std::vector<KVPair>>> ListMany(const Context& ctx,
                                                            const std::vector<std::string>& prefixes) {
    std::vector<std::vector<KVPair>> out;
    for (const auto& p : prefixes) {
      QM_ASSIGN_OR_RETURN(auto pairs, List(ctx, p));
      out.push_back(std::move(pairs));
    }
    return out;
  }
  // Takes the cluster-wide lock of that name, waiting as long as ctx allows. While the lock is
  // held, losing its etcd session ends the process with status 1.
  virtual Result<LockPtr> Lock(const Context& ctx, const std::string& name) = 0;
  // Lock on quillmar/<cluster>/data/metalock, then writes the lock information.
  virtual Result<LockPtr> MetaLock(const Context& ctx) = 0;
  // Unconditional write without a lease.
  virtual Status Put(const Context& ctx, const std::string& key, std::string_view value) = 0;
  // Write bound to a fresh lease of ttl seconds (earlier leases of the key simply run out).
  virtual Status PutWithTTL(const Context& ctx, const std::string& key, std::string_view value,
                            int64_t ttl) = 0;
  // Grants a lease of ttl seconds. Nothing keeps it alive: its owner renews it with
  // KeepAliveOnce (or lets it run out).
  virtual Result<Lease> Grant(const Context& ctx, int64_t ttl) = 0;
  // Renews the lease once: its time to live from now, in seconds, or 0 when the lease is gone
  // (expired or revoked; its keys are gone with it).
  virtual Result<int64_t> KeepAliveOnce(const Context& ctx, int64_t lease) = 0;
  // The seconds the lease has left, without renewing it; -1 when it is gone.
  virtual Result<int64_t> LeaseTimeToLive(const Context& ctx, int64_t lease) = 0;
  // Write bound to an existing lease; etcd::ErrLeaseNotFound when the lease is gone.
  virtual Status PutWithLease(const Context& ctx, const std::string& key, std::string_view value,
                              int64_t lease) = 0;
  // As Lock, but gives up after the retrier's per-attempt limit with ErrLockAlreadyAcquired.
  virtual Result<LockPtr> TryLock(const Context& ctx, const std::string& name) = 0;
  // TryLock on the meta-lock name, then writes the lock information.
  virtual Result<LockPtr> TryMetaLock(const Context& ctx) = 0;
  // Opens a watch on key (or, with opts.Prefix, every key under it) and waits until the store
  // has created it, bounded by ctx and the store timeout. The watch lives until ctx ends or it
  // is closed.
  virtual Result<std::shared_ptr<etcd::Watcher>> Watch(const Context& ctx, const std::string& key,
                                                       const WatchOptions& opts) = 0;
  // A lease of ttl seconds kept alive until the session is closed or orphaned (not tied to
  // ctx, which bounds only the grant). Elections campaign on sessions.
  virtual Result<std::unique_ptr<etcd::Session>> NewSession(const Context& ctx, int64_t ttl) = 0;
};

// What opening the store needs: the node's store settings.
struct OpenOptions {
  std::string ClusterName;
  // Comma-separated etcd endpoints ("http://127.0.0.1:2379,https://..."); split at every ","
  // without trimming. One endpoint beginning with "https" switches TLS on for all of them.
  std::string Endpoints;
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  // Dial timeout and per-attempt limit of every request.
  Duration Timeout = Duration::Seconds(5);
  // Total attempts per request. Values below 1 are treated as 1: a request is always tried at
  // least once, so an operation never reports a result that no attempt produced.
  int Retries = 5;
  // Time to live, in seconds, of the lease behind a lock's session; <= 0 leaves 60 s.
  int64_t SessionTimeout = 30;
  // The daemon's logger; its level also sets the etcd client's diagnostics level. nullptr:
  // the global logger.
  std::shared_ptr<logger::Logger> Log;
};

// Opens the etcd-backed store: connects within Timeout (blocking dial). Fails with
// "failed to create store tls config: <cause>" when the TLS files are unusable and with
// ErrClusterUnavailable when no endpoint answers or the endpoint list is unusable.
Result<std::shared_ptr<Store>> Open(const OpenOptions& opts);

// The meta-lock keys of a cluster.
std::string MetaLockName(std::string_view cluster);     // quillmar/<cluster>/data/metalock
std::string MetaLockInfoKey(std::string_view cluster);  // quillmar/<cluster>/data/metalock_info

// Joins key elements with "/", skipping empty ones, cleans the result lexically (repeated "/"
// collapse, "." vanishes, ".." removes the element before it, a trailing "/" goes) and finally
// turns every backslash into "/". KeyJoin({"a/b", "../c"}) == "a/c".
std::string KeyJoin(std::initializer_list<std::string_view> elems);
std::string KeyJoin(const std::vector<std::string>& elems);

}  // namespace quillmar::store

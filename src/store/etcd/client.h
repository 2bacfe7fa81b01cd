// A small etcd v3 client over etcd's gRPC API.
//
// Every call is bounded by the caller's Context: its deadline becomes the gRPC deadline and its
// cancellation cancels the call in flight, and such a call fails with the context's own error
// (ErrCanceled / ErrDeadlineExceeded), so callers can recognise it. Server errors keep etcd's
// texts ("etcdserver: no leader", ...). The client is safe for concurrent use by any number of
// threads.
//
// Endpoints: one gRPC channel per endpoint. Requests go to the current endpoint; when a request
// finds it unavailable the client moves on to the next one, so the caller's next attempt (the
// store's retrier) reaches another member.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "store/tls.h"

namespace quillmar::logger {
class Logger;
}

namespace quillmar::store::etcd {

extern const Error ErrClientClosed;     // "etcdclient: client is closed"
extern const Error ErrNoLeader;         // "etcdserver: no leader"
extern const Error ErrCompacted;        // "mvcc: required revision has been compacted"
extern const Error ErrLeaseNotFound;    // "etcdserver: requested lease not found"
extern const Error ErrKeepAliveHalted;  // "etcdclient: lease keepalive halted"
extern const Error ErrWatchClosed;      // "etcdclient: watch closed"

struct Header {
  uint64_t ClusterID = 0;
  uint64_t MemberID = 0;
  int64_t Revision = 0;
  uint64_t RaftTerm = 0;
};

struct KeyValue {
  std::string Key;
  std::string Value;
  int64_t CreateRevision = 0;
  int64_t ModRevision = 0;
  int64_t Version = 0;
  int64_t Lease = 0;
};

enum class SortOrder { kNone, kAscend, kDescend };
enum class SortTarget { kKey, kVersion, kCreate, kMod, kValue };

struct GetOptions {
  bool Prefix = false;  // every key that begins with the key text
  int64_t Limit = 0;
  int64_t Revision = 0;
  SortOrder Order = SortOrder::kNone;
  SortTarget Target = SortTarget::kKey;
  int64_t MaxCreateRevision = 0;
  bool KeysOnly = false;

  // The prefix's key with the lowest / highest creation revision.
  static GetOptions FirstCreate();
  static GetOptions LastCreate();
};

struct GetResponse {
  Header Hdr;
  std::vector<KeyValue> Kvs;
  bool More = false;
  int64_t Count = 0;
};
struct PutResponse {
  Header Hdr;
};
struct DeleteResponse {
  Header Hdr;
  int64_t Deleted = 0;
};

struct Compare {
  enum class Target { kVersion, kCreate, kMod, kValue, kLease };
  enum class Result { kEqual, kGreater, kLess, kNotEqual };
  std::string Key;
  Target Tgt = Target::kMod;
  Result Res = Result::kEqual;
  int64_t Number = 0;  // version, revision or lease
  std::string Value;   // for kValue

  static Compare CreateRevision(std::string key, Result r, int64_t rev);
  static Compare ModRevision(std::string key, Result r, int64_t rev);
  static Compare Version(std::string key, Result r, int64_t version);
  static Compare ValueIs(std::string key, Result r, std::string value);
};

struct Op {
  enum class Kind { kGet, kPut, kDelete };
  Kind K = Kind::kGet;
  std::string Key;
  std::string Value;
  int64_t Lease = 0;
  GetOptions Get;
  bool Prefix = false;  // for kDelete

  static Op GetOp(std::string key, GetOptions opts = {});
  static Op PutOp(std::string key, std::string value, int64_t lease = 0);
  static Op DeleteOp(std::string key, bool prefix = false);
};

struct OpResponse {
  Op::Kind K = Op::Kind::kGet;
  GetResponse Get;     // for kGet
  PutResponse Put;     // for kPut
  DeleteResponse Del;  // for kDelete
};

struct TxnResponse {
  Header Hdr;
  bool Succeeded = false;
  std::vector<OpResponse> Responses;
};

struct LeaseGrantResponse {
  Header Hdr;
  int64_t ID = 0;
  int64_t TTL = 0;
};

struct LeaseTimeToLiveResponse {
  Header Hdr;
  int64_t ID = 0;
  int64_t TTL = 0;  // -1: expired or never granted
  int64_t GrantedTTL = 0;
  std::vector<std::string> Keys;
};

struct Event {
  enum class Type { kPut, kDelete };
  Type T = Type::kPut;
  KeyValue Kv;
};

struct WatchResponse {
  Header Hdr;
  std::vector<Event> Events;
  // The watch ended: the server cancelled it, the stream broke, or the client closed. Error
  // says why; it is the last response of the watch.
  bool Canceled = false;
  int64_t CompactRevision = 0;
  std::string CancelReason;
  std::optional<quillmar::Error> Err;
};

struct WatchOptions {
  bool Prefix = false;
  // 0: from the current revision on.
  int64_t StartRevision = 0;
  // Send the require-leader metadata ("hasleader" = "true"): the server cancels the watch
  // when its member loses the cluster's leader, and the watch reports it with ErrNoLeader.
  bool RequireLeader = false;
};

class WatchStream;
struct WatcherState;

// One watch. Responses queue up without bound (the reader of the shared stream never waits for
// a slow consumer). A watch that the server cancels (no leader, compacted revision) delivers a
// last response with Canceled set; a watch whose stream breaks simply closes. After Close
// or the end of the watch's context nothing more is delivered; the responses channel is closed
// once the watch is over, so Recv fails with ErrChannelClosed after the queue is drained.
class Watcher {
 public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Waits for the next response. ErrChannelClosed when the watch is over and drained, or the
  // context's error.
  quillmar::Result<WatchResponse> Recv(const Context& ctx);
  std::optional<WatchResponse> TryRecv();
  // The responses as a channel, for loops that wait on several sources (core/select.h).
  Channel<WatchResponse>& Responses();
  // Cancels the watch at the server. Never blocks; safe to call more than once, from any thread.
  void Close();
  // The revision the watch started after: events have higher revisions.
  int64_t StartRevision() const;

 private:
  friend class Client;
  explicit Watcher(std::shared_ptr<WatcherState> s) : state_(std::move(s)) {}
  std::shared_ptr<WatcherState> state_;
};

struct KeepAliveState;

// Keeps one lease alive: renews it every third of its time to live, re-trying every 500 ms
// while the server is unreachable. It ends when Stop is called, when the server reports the
// lease gone, or when the lease's deadline passes without a renewal; then Done() is cancelled
// and Err() says why.
class LeaseKeepAlive {
 public:
  ~LeaseKeepAlive();  // stops
  LeaseKeepAlive(const LeaseKeepAlive&) = delete;
  LeaseKeepAlive& operator=(const LeaseKeepAlive&) = delete;

  int64_t ID() const;
  const Context& Done() const;
  // Why it ended: ErrLeaseNotFound, ErrKeepAliveHalted (deadline passed), ErrCanceled (stopped).
  std::optional<quillmar::Error> Err() const;
  // Stops renewing (does not revoke) and waits for the task to end.
  void Stop();

 private:
  friend class Client;
  explicit LeaseKeepAlive(std::shared_ptr<KeepAliveState> s) : state_(std::move(s)) {}
  std::shared_ptr<KeepAliveState> state_;
};

struct Config {
  // "http://host:port", "https://host:port" or "host:port".
  std::vector<std::string> Endpoints;
  // Dialling waits at most this long for the first endpoint to connect.
  Duration DialTimeout = Duration::Seconds(5);
  std::optional<TLSConfig> TLS;
  // Diagnostics (endpoint switches, keep-alive retries); nullptr: the global logger.
  std::shared_ptr<logger::Logger> Log;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Connects: waits until one endpoint is up or DialTimeout has passed. Fails on an empty or
  // malformed endpoint list and when no endpoint answers in time.
  static quillmar::Result<std::shared_ptr<Client>> New(const Config& cfg);
  ~Client();

  quillmar::Result<GetResponse> Get(const Context& ctx, std::string_view key, const GetOptions& opts = {});
  quillmar::Result<PutResponse> Put(const Context& ctx, std::string_view key, std::string_view value,
                                    int64_t lease = 0);
  quillmar::Result<DeleteResponse> Delete(const Context& ctx, std::string_view key, bool prefix = false);
  // If every comparison holds, runs then; else otherwise.
  quillmar::Result<TxnResponse> Txn(const Context& ctx, const std::vector<Compare>& cmps,
                                    const std::vector<Op>& then, const std::vector<Op>& otherwise = {});

  quillmar::Result<LeaseGrantResponse> Grant(const Context& ctx, int64_t ttl);
  quillmar::Status Revoke(const Context& ctx, int64_t id);
  quillmar::Result<LeaseTimeToLiveResponse> TimeToLive(const Context& ctx, int64_t id, bool keys = false);
  // Starts keeping the lease alive until ctx ends or Stop; the first renewal must succeed
  // within ctx's deadline or the dial timeout.
  quillmar::Result<std::shared_ptr<LeaseKeepAlive>> KeepAlive(const Context& ctx, int64_t id);
  // Renews the lease once, bounded by ctx: its time to live from now, in seconds. A lease that
  // is gone (expired or revoked) gives 0, not an error. One request on a stream of its own, for
  // callers that renew on their own schedule instead of keeping a task for it.
  quillmar::Result<int64_t> KeepAliveOnce(const Context& ctx, int64_t id);

  // Opens a watch on key (or prefix) and waits until the server has created it (bounded by
  // ctx and the dial timeout). The watch lives until ctx ends or the Watcher is closed.
  quillmar::Result<std::shared_ptr<Watcher>> Watch(const Context& ctx, std::string_view key,
                                                   const WatchOptions& opts = {});

  // Ends every watch and keep-alive and refuses further calls with ErrClientClosed.
  void Close();
  const std::vector<std::string>& Endpoints() const { return endpoints_; }

  struct Impl;

 private:
  Client() = default;
  std::vector<std::string> endpoints_;
  std::shared_ptr<Impl> impl_;
};

// The end of the key range that holds every key beginning with prefix.
std::string PrefixRangeEnd(std::string_view prefix);

}  // namespace quillmar::store::etcd

// The sentinels' leader election for one replication group.
//
// Candidates campaign under "<group path>/sentinel-leader/": each puts its UID under
// "<group path>/sentinel-leader/<lease id in hex>", bound to its own session's lease, and the key
// with the lowest creation revision leads. This is etcd's standard election recipe, so
// `etcdctl elect --listen <group path>/sentinel-leader` shows the same leader.
//
//   auto q = election->RunForElection();
//   // read q->elected (false, then true when elected; false, false after a lost session, then
//   // true again once a new session wins) and q->errors until Stop.
//   election->Stop();
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/channel.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "logger/logger.h"
#include "store/etcd/client.h"
#include "store/etcd/concurrency.h"
#include "store/store.h"

namespace quillmar::ha::store {

// What a campaign reports. The campaign task is the only sender; it closes both queues on every
// way out, so a reader sees ErrChannelClosed once the task has ended.
struct ElectionQueues {
  std::shared_ptr<Channel<bool>> elected;  // the candidate's current state
  std::shared_ptr<Channel<Error>> errors;  // the error that ended the campaign
};

// Who campaigns now: every candidate, this one included, and how many of them hold a session
// that has missed its renewals. Such a session most likely belonged to a node that died; its key
// stays, and may lead, until the lease runs out.
struct Candidacy {
  int64_t campaigning = 0;
  int64_t lapsing = 0;
  // The candidate that leads once the leader gives up (the second in campaign order): its UID,
  // and whether its session lapses. Empty with fewer than two candidates.
  std::string next;
  bool next_lapsing = false;
};

class Election {
 public:
  virtual ~Election() = default;
  // Starts the campaign task. Fails with "already running" while a campaign runs (until Stop).
  virtual Result<ElectionQueues> RunForElection() = 0;
  // The current leader's UID: ErrElectionNoLeader when nobody campaigns, ErrKeyNotFound for the
  // server's "key not found", other errors unchanged.
  virtual Result<std::string> Leader(const Context& ctx) = 0;
  // Ends the campaign (a held leadership is given up at once) and waits for the task to end.
  // Fails with "not running" when no campaign runs.
  virtual Status Stop() = 0;
  // Who campaigns now; the sessions are checked only when there is more than one candidate.
  // Safe beside the task that campaigns.
  virtual Result<Candidacy> Candidates(const Context& ctx) = 0;
};

// The election over etcd v3. Used by one task at a time (the sentinel's election loop).
class etcdv3Election final : public Election {
 public:
  // path: the election key, "<group path>/sentinel-leader"; ttl: the campaign sessions' lease
  // (whole seconds); requestTimeout bounds Leader's query and the release of a session.
  etcdv3Election(std::shared_ptr<quillmar::store::Store> kv, std::string path, std::string candidateUID,
                 Duration ttl, Duration requestTimeout, logger::LoggerPtr log);
  ~etcdv3Election() override;
  etcdv3Election(const etcdv3Election&) = delete;
  etcdv3Election& operator=(const etcdv3Election&) = delete;

  Result<ElectionQueues> RunForElection() override;
  Result<std::string> Leader(const Context& ctx) override;
  Status Stop() override;
  Result<Candidacy> Candidates(const Context& ctx) override;

 private:
  void campaign(Context ctx, ElectionQueues q);
  void release(quillmar::store::etcd::Session& s) const;
  int64_t ttlSeconds() const;

  std::shared_ptr<quillmar::store::Store> kv_;
  std::string path_;
  std::string candidateUID_;
  Duration ttl_;
  Duration requestTimeout_;
  logger::LoggerPtr log_;

  std::mutex mu_;
  bool running_ = false;
  Context::CancelFunc cancel_;
  std::thread task_;
};

// The election lease of a sentinel's campaign.
inline constexpr Duration ElectionTTL = Duration::Seconds(20);

// An election for the group at groupPath, on kv's sessions. requestTimeout is the store timeout.
Result<std::unique_ptr<Election>> NewEtcdv3Election(std::shared_ptr<quillmar::store::Store> kv,
                                                    const std::string& groupPath, std::string candidateUID,
                                                    Duration requestTimeout, logger::LoggerPtr log);

}  // namespace quillmar::ha::store

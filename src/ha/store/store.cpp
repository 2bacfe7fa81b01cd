/*
 * Keeps a replication group's shared state as JSON values under the group's path in the key-value
 * store. The cluster data is one document, replaced either outright or against an earlier read,
 * while keepers, sentinels and proxies each publish an info value with a time to live. Readers
 * list a prefix and decode what they find, and a key that is not there mostly becomes an empty
 * result instead of an error. The follow functions pass new values to a callback until their
 * context ends. The leases held for sentinel infos are the one state changed between calls,
 * guarded by a mutex.
 */
#include "ha/store/store.h"

namespace quillmar::ha::store {

// The methods below test for this with Is and turn it into an empty list or nullopt, so an error
// that stands for absence must wrap it.
const Error ErrKeyNotFound = Error::New("Key not found in store");
const Error ErrElectionNoLeader = Error::New("election: no leader");

namespace {
using quillmar::store::KeyJoin;
}  // namespace

// Both writers and FollowClusterData take the key from here, so that they cannot drift apart.
std::string ClusterDataKey(std::string_view group_path) { return KeyJoin({group_path, "clusterdata"}); }

namespace {

// Blocks until ctx is done and calls on_change on the caller's thread, so a slow callback delays
// the next receive. A watch that cannot be opened, fails or is canceled is replaced by a new one;
// no position is carried over from the old one.
void Follow(const Context& ctx, quillmar::store::Store& kv, const std::string& key, bool prefix,
            const std::function<void(std::string_view)>& on_change) {
  constexpr Duration kReopenPause = Duration::Seconds(1);
  while (!ctx.Done()) {
    // With RequireLeader, etcd cancels the watch when its member loses the leader, instead of
    // leaving it open and silent.
    auto w = kv.Watch(ctx, key, quillmar::store::WatchOptions{.Prefix = prefix, .RequireLeader = true});
    if (w) {
      for (;;) {
        auto r = (*w)->Recv(ctx);
        if (!r || r->Canceled) break;
        for (const auto& e : r->Events) {
          // Deletions are passed over: they carry no new value to hand on.
          if (e.T == quillmar::store::etcd::Event::Type::kPut) on_change(e.Kv.Value);
        }
      }
      (*w)->Close();
    }
    // The pause also follows a failed open, which keeps an unreachable store from being retried in
    // a tight loop.
    if (ctx.WaitFor(kReopenPause)) return;
  }
}

}  // namespace

void FollowClusterData(const Context& ctx, quillmar::store::Store& kv, std::string_view group_path,
                       const std::function<void(std::string_view)>& on_change) {
  Follow(ctx, kv, ClusterDataKey(group_path), false, on_change);
}

void FollowKeepersInfo(const Context& ctx, quillmar::store::Store& kv, std::string_view group_path,
                       const std::function<void(std::string_view)>& on_change) {
  // The trailing separator keeps out keys that merely begin with the same letters
  // (".../keepers/information").
  Follow(ctx, kv, KeyJoin({group_path, "keepers", "info"}) + "/", true, on_change);
}

// Raises ttl to MinTTL first, then cuts it to whole seconds: 20.9 s, where that is above MinTTL,
// gives 20.
int64_t LeaseSeconds(Duration ttl) {
  if (ttl < MinTTL) ttl = MinTTL;
  return ttl.Nanoseconds() / Duration::Seconds(1).Nanoseconds();
}

KVBackedStore::KVBackedStore(std::string path, std::shared_ptr<quillmar::store::Store> kv,
                             logger::LoggerPtr log)
    : clusterPath_(std::move(path)), store_(std::move(kv)), log_(log ? std::move(log) : logger::Global()) {}

std::shared_ptr<KVBackedStore> NewKVBackedStore(std::string path, std::shared_ptr<quillmar::store::Store> kv,
                                                logger::LoggerPtr log) {
  return std::make_shared<KVBackedStore>(std::move(path), std::move(kv), std::move(log));
}

Result<ClusterDataRead> KVBackedStore::GetClusterData(const Context& ctx) {
  QM_ASSIGN_OR_RETURN(auto read, ReadClusterData<cluster::ClusterData>(ctx, *store_, clusterPath_));
  if (!read) return ClusterDataRead{};
  return ClusterDataRead{std::move(read->first), std::move(read->second)};
}

Result<KVPair> KVBackedStore::AtomicPutClusterData(const Context& ctx, const cluster::ClusterData& cd,
                                                   const std::optional<KVPair>& previous) {
  std::optional<KVPair> prev;
  // Only the key and its index go along, without the old value, so the comparison rests on the
  // index and not on contents.
  if (previous) prev = KVPair{previous->Key, {}, previous->LastIndex};
  return store_->AtomicPutWithTTL(ctx, ClusterDataKey(clusterPath_), json::Encode(cd), prev, 0);
}

// Overwrites whatever is there, with no check against an earlier read; AtomicPutClusterData is the
// one that compares.
Status KVBackedStore::PutClusterData(const Context& ctx, const cluster::ClusterData& cd) {
  return store_->Put(ctx, ClusterDataKey(clusterPath_), json::Encode(cd));
}

Result<std::vector<KVPair>> KVBackedStore::list(const Context& ctx, const std::string& prefix) {
  auto pairs = store_->List(ctx, prefix);
  if (!pairs) {
    if (pairs.error().Is(ErrKeyNotFound)) return std::vector<KVPair>{};
    return Fail(pairs.error());
  }
  return std::move(*pairs);
}

// The key is built from keeper_uid, but GetKeepersInfo files the value under info.UID, so the two
// must agree.
Status KVBackedStore::SetKeeperInfo(const Context& ctx, const std::string& keeper_uid,
                                    const cluster::KeeperInfo& info, Duration ttl) {
  return store_->PutWithTTL(ctx, KeyJoin({clusterPath_, "keepers", "info", keeper_uid}), json::Encode(info),
                            LeaseSeconds(ttl));
}

namespace {

// Published information by the UID inside each value (not by the key name).
template <typename Infos>
Result<Infos> DecodeInfos(const std::vector<KVPair>& pairs) {
  // One value that does not decode fails the whole call. If two values carry the same UID, the
  // later in the list wins.
  Infos out;
  for (const auto& kv : pairs) {
    QM_ASSIGN_OR_RETURN(typename Infos::mapped_type info, json::Decode<typename Infos::mapped_type>(kv.Value));
    // Copied out first, because info itself is moved into the map by the same call.
    std::string uid = info.UID;
    out.insert_or_assign(std::move(uid), std::move(info));
  }
  return out;
}

}  // namespace

std::string KVBackedStore::keepersPrefix() const { return KeyJoin({clusterPath_, "keepers", "info"}); }
std::string KVBackedStore::proxiesPrefix() const { return KeyJoin({clusterPath_, "proxies", "info"}); }

Result<cluster::KeepersInfo> KVBackedStore::GetKeepersInfo(const Context& ctx) {
  QM_ASSIGN_OR_RETURN(auto pairs, list(ctx, keepersPrefix()));
  return DecodeInfos<cluster::KeepersInfo>(pairs);
}

// Renews the lease from the last call while the value and ttl are unchanged, and writes the key
// only otherwise. The first call finds id 0, grants a lease and puts the key; an identical second
// call sees time left and returns without a write; if the lease has run out, the entry is reset
// and both are made anew.
Status KVBackedStore::SetSentinelInfo(const Context& ctx, const cluster::SentinelInfo& info, Duration ttl) {
  const std::string key = KeyJoin({clusterPath_, "sentinels", "info", info.UID});
  const std::string value = json::Encode(info);
  const int64_t seconds = LeaseSeconds(ttl);
  // Held across the store requests, so that two calls for one key cannot both grant a lease; calls
  // for other keys wait as well.
  std::lock_guard lock(leases_mu_);
  HeldLease& held = sentinel_leases_[key];
  // The ttl compared is the one after LeaseSeconds, so two values below MinTTL count as equal.
  // After a change the old lease simply runs out: etcd ties a key to the lease of its latest put,
  // so the key survives that.
  if (held.id != 0 && held.ttl == seconds && held.value == value) {
    QM_ASSIGN_OR_RETURN(int64_t left, store_->KeepAliveOnce(ctx, held.id));
    if (left > 0) return Ok();
    held = {};  // gone, and the key with it
  }
  QM_ASSIGN_OR_RETURN(auto lease, store_->Grant(ctx, seconds));
  QM_TRY(store_->PutWithLease(ctx, key, value, lease.ID));
  // Recorded only once the put succeeded; otherwise a later call could renew a lease that no key
  // is bound to.
  held = HeldLease{lease.ID, seconds, value};
  return Ok();
}

Result<cluster::SentinelsInfo> KVBackedStore::GetSentinelsInfo(const Context& ctx) {
  QM_ASSIGN_OR_RETURN(auto pairs, list(ctx, KeyJoin({clusterPath_, "sentinels", "info"})));
  cluster::SentinelsInfo out;
  out.reserve(pairs.size());
  for (const auto& kv : pairs) {
    QM_ASSIGN_OR_RETURN(cluster::SentinelInfo info, json::Decode<cluster::SentinelInfo>(kv.Value));
    out.push_back(std::move(info));
  }
  return out;
}

// Gives nullopt when the key is missing, has no lease, or its lease ran out between the two
// requests.
Result<std::optional<int64_t>> KVBackedStore::SentinelInfoTimeToLive(const Context& ctx, const std::string& uid) {
  QM_ASSIGN_OR_RETURN(auto kv, store_->Get(ctx, KeyJoin({clusterPath_, "sentinels", "info", uid})));
  if (!kv || kv->Lease == 0) return std::optional<int64_t>();
  auto left = store_->LeaseTimeToLive(ctx, kv->Lease);
  if (!left) return Fail(left.error());
  if (*left <= 0) return std::optional<int64_t>();
  return std::optional<int64_t>(*left);
}

Status KVBackedStore::SetProxyInfo(const Context& ctx, const cluster::ProxyInfo& info, Duration ttl) {
  return store_->PutWithTTL(ctx, KeyJoin({clusterPath_, "proxies", "info", info.UID}), json::Encode(info),
                            LeaseSeconds(ttl));
}

Result<cluster::ProxiesInfo> KVBackedStore::GetProxiesInfo(const Context& ctx) {
  QM_ASSIGN_OR_RETURN(auto pairs, list(ctx, proxiesPrefix()));
  return DecodeInfos<cluster::ProxiesInfo>(pairs);
}

// Lists both prefixes in one request, with results in the order asked: keepers, then proxies. A
// failed request fails both halves, but each half is decoded on its own, so a bad proxy value
// leaves the keepers usable.
Store::KeepersAndProxies KVBackedStore::GetKeepersAndProxiesInfo(const Context& ctx) {
  auto lists = store_->ListMany(ctx, {keepersPrefix(), proxiesPrefix()});
  if (!lists) {
    if (lists.error().Is(ErrKeyNotFound)) return {cluster::KeepersInfo{}, cluster::ProxiesInfo{}};
    return {Fail(lists.error()), Fail(lists.error())};
  }
  return {DecodeInfos<cluster::KeepersInfo>((*lists)[0]), DecodeInfos<cluster::ProxiesInfo>((*lists)[1])};
}

Status KVBackedStore::PutKeeperFeedback(const Context& ctx, const std::string& key, const std::string& text) {
  return store_->Put(ctx, key, text);
}

// Looks under the caller's prefix, not this store's cluster path. An ErrKeyNotFound and an empty
// answer both reach the caller as nullopt.
Result<std::optional<KVPair>> KVBackedStore::GetQuillmarInfo(const Context& ctx, const std::string& prefix,
                                                             const std::string& key) {
  const std::string path = KeyJoin({prefix, key});
  log_->Infow("got quillmar cluster path", "path", path);
  auto kv = store_->Get(ctx, path);
  if (!kv) {
    if (kv.error().Is(ErrKeyNotFound)) return std::optional<KVPair>();
    return Fail(kv.error());
  }
  return std::move(*kv);
}

// The store is shared, so this closes it for its other holders too.
Status KVBackedStore::Close() { return store_->Close(); }

}  // namespace quillmar::ha::store

// An in-memory replication-group store for decision tests of keepers and sentinels: it holds
// one cluster data document, the published keeper information and any other documents a test
// puts in, and can be told to fail reads the way an unreachable etcd would.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "ha/store/store.h"

namespace quillmar::testing {

class FakeHaStore final : public ha::store::Store {
 public:
  std::optional<ha::cluster::ClusterData> data;
  bool unreachable = false;
  // Other documents, by their full key (GetQuillmarInfo joins prefix and key).
  std::map<std::string, std::string> documents;
  ha::cluster::KeepersInfo published;
  std::map<std::string, std::string> feedback;
  int keepers_reads = 0;  // GetKeepersInfo calls

  Result<ha::store::ClusterDataRead> GetClusterData(const Context&) override {
    std::lock_guard lock(mu_);
    if (unreachable) return Fail("etcdserver: request timed out");
    return ha::store::ClusterDataRead{.data = data};
  }
  Result<quillmar::store::KVPair> AtomicPutClusterData(
      const Context&, const ha::cluster::ClusterData& cd,
      const std::optional<quillmar::store::KVPair>&) override {
    std::lock_guard lock(mu_);
    data = cd;
    return quillmar::store::KVPair{};
  }
  Status PutClusterData(const Context&, const ha::cluster::ClusterData& cd) override {
    std::lock_guard lock(mu_);
    data = cd;
    return Ok();
  }
  Status SetKeeperInfo(const Context&, const std::string& uid, const ha::cluster::KeeperInfo& info,
                       Duration) override {
    std::lock_guard lock(mu_);
    if (unreachable) return Fail("etcdserver: request timed out");
    published[uid] = info;
    return Ok();
  }
  // What the keeper last published, read under the lock (for tests that publish from a thread).
  std::optional<ha::cluster::KeeperInfo> Published(const std::string& uid) {
    std::lock_guard lock(mu_);
    auto it = published.find(uid);
    return it == published.end() ? std::nullopt : std::optional(it->second);
  }
  Result<ha::cluster::KeepersInfo> GetKeepersInfo(const Context&) override {
    std::lock_guard lock(mu_);
    ++keepers_reads;
    return published;
  }
  Status SetSentinelInfo(const Context&, const ha::cluster::SentinelInfo&, Duration) override { return Ok(); }
  Result<ha::cluster::SentinelsInfo> GetSentinelsInfo(const Context&) override {
    return ha::cluster::SentinelsInfo{};
  }
  Result<std::optional<int64_t>> SentinelInfoTimeToLive(const Context&, const std::string&) override {
    return std::optional<int64_t>();
  }
  Status SetProxyInfo(const Context&, const ha::cluster::ProxyInfo&, Duration) override { return Ok(); }
  Result<ha::cluster::ProxiesInfo> GetProxiesInfo(const Context&) override {
    return ha::cluster::ProxiesInfo{};
  }
  Status PutKeeperFeedback(const Context&, const std::string& key, const std::string& text) override {
    std::lock_guard lock(mu_);
    feedback[key] = text;
    return Ok();
  }
  Result<std::optional<quillmar::store::KVPair>> GetQuillmarInfo(const Context&, const std::string& prefix,
                                                                 const std::string& key) override {
    std::lock_guard lock(mu_);
    const std::string full = quillmar::store::KeyJoin({prefix, key});
    auto it = documents.find(full);
    if (it == documents.end()) return std::optional<quillmar::store::KVPair>();
    return std::optional<quillmar::store::KVPair>(quillmar::store::KVPair{.Key = full, .Value = it->second});
  }
  Status Close() override { return Ok(); }

 private:
  std::mutex mu_;
};

}  // namespace quillmar::testing

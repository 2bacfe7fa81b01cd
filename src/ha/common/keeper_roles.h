// KeeperRoles: the node's shared map from keeper service name to the keeper's current role.
//
// Every keeper keeps its own entry up to date ("master", "standby", or "undefined" while its
// database is not initialised) and removes it when it ends; the service manager removes the
// entry of a keeper it kills; the HTTP role checks and the role gauges read it. Reads vastly
// outnumber writes (load balancers poll the role checks), so readers share the lock.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

namespace quillmar::ha::common {

class KeeperRoles {
 public:
  void Store(const std::string& service_name, std::string role) {
    std::unique_lock lock(mu_);
    roles_.insert_or_assign(service_name, std::move(role));
  }
  void Delete(const std::string& service_name) {
    std::unique_lock lock(mu_);
    roles_.erase(service_name);
  }
  std::optional<std::string> Load(const std::string& service_name) const {
    std::shared_lock lock(mu_);
    if (auto it = roles_.find(service_name); it != roles_.end()) return it->second;
    return std::nullopt;
  }
  // Calls fn(name, role) for every entry, in name order, under the read lock: fn must not call
  // back into this map's writers.
  void Range(const std::function<void(const std::string&, const std::string&)>& fn) const {
    std::shared_lock lock(mu_);
    for (const auto& [name, role] : roles_) fn(name, role);
  }
  // The number of entries whose role is exactly role.
  size_t Count(const std::string& role) const {
    std::shared_lock lock(mu_);
    size_t n = 0;
    for (const auto& [name, r] : roles_) n += r == role ? 1 : 0;
    return n;
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return roles_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> roles_;
};

}  // namespace quillmar::ha::common

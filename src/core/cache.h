// A two-generation result cache: the most recent keys stay retrievable without an unbounded
// map. Set fills the current generation; when it holds `limit` entries, it becomes the previous
// generation (the older one is dropped) and a new one starts. So between limit and 2 × limit of
// the most recently added keys are found. Safe for concurrent readers and writers.
#pragma once

#include <any>
#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace quillmar {

template <typename V = std::any>
class Cache {
 public:
  // The daemon's cache of asynchronous command results.
  static constexpr size_t kDefaultLimit = 89;
  static constexpr size_t kDefaultAlloc = 128;

  explicit Cache(size_t limit = kDefaultLimit, size_t alloc = kDefaultAlloc)
      : limit_(limit == 0 ? 1 : limit) {
    ring1_.reserve(alloc);
    ring2_.reserve(alloc);
  }

  // The value of key: the current generation first, then the previous one.
  std::optional<V> Get(const std::string& key) const {
    std::shared_lock lock(mt_);
    if (auto it = ring1_.find(key); it != ring1_.end()) return it->second;
    if (auto it = ring2_.find(key); it != ring2_.end()) return it->second;
    return std::nullopt;
  }

  void Set(const std::string& key, V value) {
    std::unique_lock lock(mt_);
    if (auto it = ring1_.find(key); it != ring1_.end()) {
      it->second = std::move(value);
      return;
    }
    if (used_ == limit_) {
      ring2_ = std::move(ring1_);
      ring1_ = {};
      ring1_.reserve(limit_);
      used_ = 0;
    }
    ring1_.emplace(key, std::move(value));
    ++used_;
  }

 private:
  std::unordered_map<std::string, V> ring1_;  // current generation
  std::unordered_map<std::string, V> ring2_;  // previous generation
  mutable std::shared_mutex mt_;
  size_t limit_;
  size_t used_ = 0;
};

}  // namespace quillmar

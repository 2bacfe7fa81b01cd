// Helpers shared by the store's integration tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "store/etcd_store.h"
#include "store/retrier.h"
#include "support/etcd_fixture.h"

namespace quillmar::store {

// A key prefix no other test uses.
inline std::string UniquePrefix(std::string_view what) {
  // Counts across all calls in the process, so two calls with the same name in one test still
  // differ.
  static std::atomic<int> n{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The second call in a test gives, for example, "t/4711/CompareAndSet/kv/1". The process id
  // separates parallel test binaries, and "x" stands in when no test is running.
  return fmt::format("t/{}/{}/{}/{}", ::getpid(), info ? info->name() : "x", what, n++);
}

// Opens a store on the given endpoints with short timeouts, so failing paths stay quick.
inline std::shared_ptr<EtcdV3Store> OpenFast(const std::string& endpoints, std::string cluster,
                                             Duration timeout = Duration::Seconds(1), int retries = 2,
                                             Duration pause = Duration::Milliseconds(50)) {
  etcd::Config cfg;
  size_t start = 0;
  for (;;) {
    size_t comma = endpoints.find(',', start);
    // In "a,b" the first pass takes one character and the second has no comma, so npos as the
    // length takes the rest. An empty string still yields one empty endpoint.
    cfg.Endpoints.push_back(endpoints.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  cfg.DialTimeout = Duration::Seconds(5);
  auto client = etcd::Client::New(cfg);
  EXPECT_TRUE(client) << client.error().Message();
  if (!client) return nullptr;
  auto r = std::make_shared<retrier::Retrier>();
  // OnAllErrors also repeats lost comparisons, which sets the minimum times some tests expect.
  r->WithFuncTimeout(timeout).WithRetryTimeout(pause).WithMaxRetries(retries).OnAllErrors();
  return EtcdV3Store::New(std::move(*client), std::move(cluster), r, 2, nullptr);
}

inline double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace quillmar::store

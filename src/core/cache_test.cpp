#include "core/cache.h"

#include <gtest/gtest.h>

#include <thread>

namespace quillmar {
namespace {

TEST(Cache, KeepsTwoGenerations) {
  Cache<int> c;
  for (int i = 0; i < 90; ++i) c.Set("k" + std::to_string(i), i);
  for (int i = 0; i < 90; ++i) EXPECT_EQ(c.Get("k" + std::to_string(i)), i) << i;
  for (int i = 90; i < 178; ++i) c.Set("k" + std::to_string(i), i);
  // Two full generations: all 178 keys are found.
  for (int i = 0; i < 178; ++i) EXPECT_EQ(c.Get("k" + std::to_string(i)), i) << i;
  // The next key starts a third generation: the first one (k0..k88) is dropped.
  c.Set("k178", 178);
  for (int i = 0; i < 89; ++i) EXPECT_FALSE(c.Get("k" + std::to_string(i)).has_value()) << i;
  for (int i = 89; i < 179; ++i) EXPECT_EQ(c.Get("k" + std::to_string(i)), i) << i;
}

TEST(Cache, ReplacingAKeyDoesNotCount) {
  Cache<std::string> c(2, 2);
  c.Set("a", "1");
  c.Set("a", "2");
  c.Set("b", "3");
  EXPECT_EQ(c.Get("a"), "2");
  c.Set("c", "4");  // new generation; a and b move to the previous one
  c.Set("a", "5");  // a is not in the current generation: added there
  c.Set("d", "6");  // another generation: b is dropped
  EXPECT_EQ(c.Get("a"), "5");
  EXPECT_FALSE(c.Get("b"));
  EXPECT_EQ(c.Get("c"), "4");
  EXPECT_EQ(c.Get("d"), "6");
}

TEST(Cache, ConcurrentUse) {
  Cache<> c;
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i) c.Set(std::to_string(i), i);
  });
  std::thread reader([&] {
    for (int i = 0; i < 5000; ++i) {
      if (auto v = c.Get(std::to_string(i))) {
        EXPECT_EQ(std::any_cast<int>(*v), i);
      }
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(std::any_cast<int>(*c.Get("4999")), 4999);
}

}  // namespace
}  // namespace quillmar

// Small list helpers of the keeper and the sentinel.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace quillmar::ha::util {

// True when a and b hold the same strings the same number of times, in any order.
inline bool CompareStringSliceNoOrder(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

}  // namespace quillmar::ha::util

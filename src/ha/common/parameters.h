// PostgreSQL parameters: name to value text, as the cluster data carries them and as the keeper
// sets them on its instance.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quillmar::ha::common {

using Parameters = std::map<std::string, std::string>;

// Deep equality. Where a caller must tell a never-set map from an empty one it holds an
// std::optional<Parameters>, whose own == keeps the two apart.
inline bool Equals(const Parameters& a, const Parameters& b) { return a == b; }

// The names whose values differ between a and b: first every name of b that a lacks or holds
// with another value, then every name of a that b lacks.
inline std::vector<std::string> Diff(const Parameters& a, const Parameters& b) {
  std::vector<std::string> names;
  for (const auto& [name, value] : b) {
    auto it = a.find(name);
    if (it == a.end() || it->second != value) names.push_back(name);
  }
  for (const auto& [name, value] : a) {
    if (!b.contains(name)) names.push_back(name);
  }
  return names;
}

}  // namespace quillmar::ha::common

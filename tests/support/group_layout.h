// The ladle's layout for replication groups spread over nodes, one keeper of each group per node:
// what the multi-node tests publish.
#pragma once

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

namespace quillmar::testing {

// One replication group of a layout: its name, each node's PostgreSQL port, which node's keeper
// is the preferred one, and how each keeper's transport port follows from its PostgreSQL port
// (port + offset; an offset of 0 leaves every keeper's TarvPort 0, the ladle's default).
struct LayoutGroup {
  std::string name;
  std::map<std::string, int> pg_port;
  size_t preferred = 0;
  int tarv_offset = 1000;
};

// The JSON text of the "Layout" object (without its braces): every node with one keeper of each
// group, keeper ids numbered 1, 2, ... by node within each group.
inline std::string KeepersLayout(const std::vector<std::string>& nodes, const std::vector<LayoutGroup>& groups) {
  std::string layout;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::string& n = nodes[i];
    std::string keepers;
    for (const auto& g : groups) {
      const int port = g.pg_port.at(n);
      keepers += fmt::format(
          R"({}{{"Id":{{"RepGroup":"{}","Uid":{}}},"Preferred":{},"PgPort":{},"TarvPort":{}}})",
          keepers.empty() ? "" : ",", g.name, i + 1, i == g.preferred ? "true" : "false", port,
          g.tarv_offset == 0 ? 0 : port + g.tarv_offset);
    }
    layout += fmt::format(R"({}"{}":{{"Keepers":[{}]}})", i ? "," : "", n, keepers);
  }
  return layout;
}

// The layout of group "rg1" alone: the first node's keeper is the preferred one, each keeper's
// transport port is its PostgreSQL port + 1000.
inline std::string OneKeeperPerNodeLayout(const std::vector<std::string>& nodes,
                                          const std::map<std::string, int>& pg_port) {
  return KeepersLayout(nodes, {LayoutGroup{.name = "rg1", .pg_port = pg_port}});
}

}  // namespace quillmar::testing

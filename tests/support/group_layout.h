// The ladle's layout for one replication group spread over nodes, one keeper per node: what the
// multi-node tests publish. The first node's keeper is the preferred one; each keeper's
// transport port is its PostgreSQL port + 1000.
#pragma once

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

namespace quillmar::testing {

// The JSON text of the "Layout" object (without its braces) for group "rg1".
inline std::string OneKeeperPerNodeLayout(const std::vector<std::string>& nodes,
                                          const std::map<std::string, int>& pg_port) {
  std::string layout;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::string& n = nodes[i];
    const int port = pg_port.at(n);
    layout += fmt::format(
        R"({}"{}":{{"Keepers":[{{"Id":{{"RepGroup":"rg1","Uid":{}}},"Preferred":{},"PgPort":{},"TarvPort":{}}}]}})",
        i ? "," : "", n, i + 1, i == 0 ? "true" : "false", port, port + 1000);
  }
  return layout;
}

}  // namespace quillmar::testing

#include "quillmarctl/common.h"

#include "pg/params/params.h"
#include "pg/text.h"

namespace quillmar::ctl {

Result<std::pair<int64_t, entities::cluster::RepGroup>> FindGroup(cluster::ClusterStore& cs,
                                                                  const Context& ctx,
                                                                  const std::string& group) {
  QM_ASSIGN_OR_RETURN(auto table, cs.GetRepGroups(ctx));
  if (table) {
    for (const auto& [number, rg] : *table) {
      if (rg.HaName == group) return std::pair{number, rg};
    }
  }
  return Fail(
      Errorf("group {} is not in the replication-group table of cluster {}", group, cs.GetClusterName()));
}

Result<DescriptionOptions> TemplateOptions(const Session& s, const std::string& options_template) {
  // One template per run: loading appends to the process's lists, so they start empty.
  pg::params::ResetForTesting();
  QM_TRY(pg::params::LoadPgOptionsFile(options_template));
  return DescriptionOptions{.cluster_name = s.ClusterName(),
                            .default_api_port = s.Settings().api_port,
                            .fdw_options = pg::params::FdwOptions(true),
                            .pg_options = pg::params::PgOptions(true)};
}

std::string SuperuserConnString(const entities::cluster::ClusterData& cd, const std::string& host,
                                const std::string& port) {
  auto params = cluster::SuperuserConnParams(entities::ha::Endpoint{.Address = host, .Port = port}, cd);
  params["application_name"] = "quillmarctl";
  // The connection is bounded by the caller's context too; the timeout keeps a silent address
  // from holding one attempt for long.
  return pg::ConnString(params) + " connect_timeout=3";
}

}  // namespace quillmar::ctl

// Small pieces more than one command needs.
#pragma once

#include <string>
#include <utility>

#include "cluster/cluster_store.h"
#include "core/context.h"
#include "core/error.h"
#include "quillmarctl/description.h"
#include "quillmarctl/session.h"

namespace quillmar::ctl {

// The group's number and entry in the replication-group table; refused, naming the group,
// when the table has no such group.
Result<std::pair<int64_t, entities::cluster::RepGroup>> FindGroup(cluster::ClusterStore& cs,
                                                                  const Context& ctx,
                                                                  const std::string& group);

// The options template loaded afresh, and the description options built from it.
Result<DescriptionOptions> TemplateOptions(const Session& s, const std::string& options_template);

// A superuser connection string for one instance, as the cluster document's superuser.
std::string SuperuserConnString(const entities::cluster::ClusterData& cd, const std::string& host,
                                const std::string& port);

}  // namespace quillmar::ctl

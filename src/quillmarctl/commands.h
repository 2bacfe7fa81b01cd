// The tool's commands. Each prints what it did on the session's output (a table, or the
// documents with --json) and returns an error that names the field, group, keeper or node it
// refused.
#pragma once

#include <string>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "quillmarctl/session.h"

namespace quillmar::ctl {

struct InitOptions {
  std::string file;              // the cluster description (YAML)
  bool force = false;            // replace an existing cluster's documents
  bool dry_run = false;          // build and check everything, write nothing
  bool json = false;             // print the documents
  std::string options_template;  // the options template the cluster document is fixed with
};
Status Init(Session& s, const InitOptions& o);

struct ListOptions {
  std::string group;  // empty: every group
  bool watch = false;
  bool json = false;
};
Status List(Session& s, const ListOptions& o);

struct SwitchoverOptions {
  std::string group;
  std::string to;  // keeper UID or node name; empty: the best standby
  Duration wait = Duration::Seconds(60);
  bool json = false;
};
Status Switchover(Session& s, const SwitchoverOptions& o);

struct SetOptions {
  std::string group;                     // empty: the cluster document's replication-group spec
  std::vector<std::string> assignments;  // key=value
  std::string options_template;
  bool json = false;
};
Status Set(Session& s, const SetOptions& o);

struct AuditOptions {
  std::string node;
  bool system = false, user = false, catalog = false, output = false;
  Duration wait = Duration::Minutes(10);
  bool json = false;
};
Status Audit(Session& s, const AuditOptions& o);

struct HistoryOptions {
  std::string group;
  bool json = false;
};
Status History(Session& s, const HistoryOptions& o);

}  // namespace quillmar::ctl

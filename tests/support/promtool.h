// promtool (Debian's prometheus package) as the judge of an exposition and of PromQL: tests
// check our output with the tool operators use, rather than with our own reading.
#pragma once

#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "core/process.h"

namespace quillmar::testing {

inline constexpr const char* kPromtool = "/usr/bin/promtool";

inline bool HavePromtool() { return ::access(kPromtool, X_OK) == 0; }

// The problems `promtool check metrics` reports for an exposition, one per line ("<metric>
// <problem>"); empty when it is clean. Fails when promtool cannot run or cannot parse the text.
inline Result<std::set<std::string>> PromtoolLint(const std::string& exposition) {
  ProcessOptions opts;
  opts.argv = {kPromtool, "check", "metrics"};
  opts.stdin_data = exposition;
  std::string out;
  opts.stdout_sink = [&out](std::string_view d) { out.append(d); };
  opts.stderr_sink = [&out](std::string_view d) { out.append(d); };
  QM_ASSIGN_OR_RETURN(auto r, RunProcess(Context::Background(), std::move(opts)));
  std::set<std::string> problems;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) problems.insert(line);
  }
  // 0: clean; 3: lint problems only. Anything else is a failure to read the text at all.
  if (r.status != 0 && r.status != 3)
    return Fail(Errorf("promtool check metrics failed ({}): {}", r.status, out));
  return problems;
}

// What promtool says of the daemon's names that dashboards and alerts have long used, and that
// the exposition therefore keeps as they are: two counters without the "_total" suffix it asks
// for, and two gauges whose names end in "_counter".
inline const std::set<std::string>& AcceptedPromtoolProblems() {
  static const std::set<std::string> accepted = {
      "quillmard_request counter metrics should have \"_total\" suffix",
      "quillmard_min_sync_standbys_updates counter metrics should have \"_total\" suffix",
      "quillmard_master_counter metric name should not include type 'counter'",
      "quillmard_replica_counter metric name should not include type 'counter'",
  };
  return accepted;
}

// The problems of an exposition other than the accepted ones.
inline Result<std::set<std::string>> UnexpectedPromtoolProblems(const std::string& exposition) {
  QM_ASSIGN_OR_RETURN(auto problems, PromtoolLint(exposition));
  for (const auto& p : AcceptedPromtoolProblems()) problems.erase(p);
  return problems;
}

}  // namespace quillmar::testing

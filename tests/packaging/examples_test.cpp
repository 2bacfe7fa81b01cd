// The shipped Grafana dashboard and alert rules ask only for metrics the daemon exports, and the
// dashboard's queries are PromQL that Prometheus accepts.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "metric/daemon_metrics.h"
#include "support/promtool.h"

namespace quillmar {
namespace {

const std::string kExamples = std::string(QUILLMAR_SOURCE_DIR) + "/packaging/examples";

// Every series name the daemon's exposition can hold: each family's name, and a histogram's
// bucket, sum and count series.
std::set<std::string> ExportedSeries() {
  std::set<std::string> names;
  for (const auto& f : metric::DaemonFamilies()) {
    const std::string name = "quillmard_" + f.name;
    names.insert(name);
    if (f.type == "histogram") {
      for (const char* suffix : {"_bucket", "_sum", "_count"}) names.insert(name + suffix);
    }
  }
  return names;
}

// The daemon's metric names a text mentions.
std::set<std::string> MentionedMetrics(const std::string& text) {
  static const std::regex name("\\bquillmard_[A-Za-z0-9_:]+");
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
    found.insert(it->str());
  }
  return found;
}

// Every "expr" of the document's panels, at any depth.
void CollectExprs(const json::Value& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "expr" && it.value().is_string()) {
        out.push_back(it.value().get<std::string>());
      } else {
        CollectExprs(it.value(), out);
      }
    }
  } else if (v.is_array()) {
    for (const auto& e : v) CollectExprs(e, out);
  }
}

TEST(Examples, DashboardAndAlertsUseExportedMetricsOnly) {
  const auto exported = ExportedSeries();
  for (const char* file : {"grafana-dashboard.json", "quillmard-alerts.yml"}) {
    SCOPED_TRACE(file);
    auto text = ReadFile(kExamples + "/" + file);
    ASSERT_TRUE(text) << text.error().Message();
    const auto mentioned = MentionedMetrics(*text);
    EXPECT_FALSE(mentioned.empty());
    for (const auto& m : mentioned)
      EXPECT_TRUE(exported.contains(m)) << m << " is not a metric the daemon exports";
  }
}

TEST(Examples, DashboardQueriesArePromQL) {
  auto text = ReadFile(kExamples + "/grafana-dashboard.json");
  ASSERT_TRUE(text) << text.error().Message();
  auto doc = json::Parse(*text);
  ASSERT_TRUE(doc) << doc.error().Message();
  std::vector<std::string> exprs;
  CollectExprs((*doc)["panels"], exprs);
  ASSERT_FALSE(exprs.empty());
  // New families are on the dashboard.
  const std::string all = [&] {
    std::string s;
    for (const auto& e : exprs) s += e + "\n";
    return s;
  }();
  for (const char* family : {"quillmard_database_role", "quillmard_database_replication_lag_bytes",
                             "quillmard_master_changes_total", "quillmard_last_failover_duration_seconds"}) {
    EXPECT_NE(all.find(family), std::string::npos) << family;
  }
  if (!testing::HavePromtool()) GTEST_SKIP() << "promtool (Debian's prometheus package) is not installed";
  // Grafana fills in its variables before Prometheus sees a query: stand-ins of the same kind.
  std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
  for (size_t i = 0; i < exprs.size(); ++i) {
    std::string e = std::regex_replace(exprs[i], std::regex("\\$__rate_interval|\\$__interval"), "5m");
    e = std::regex_replace(e, std::regex("\\$__range"), "6h");
    e = std::regex_replace(e, std::regex("\\$\\{?[A-Za-z_]+\\}?"), ".*");
    rules += fmt::format("      - record: dashboard:query_{}\n        expr: {}\n", i, json::Encode(e));
  }
  auto dir = MakeTempDir("quillmar-dashboard");
  ASSERT_TRUE(dir);
  const std::string file = *dir + "/rules.yml";
  ASSERT_TRUE(WriteFileAtomic(file, rules, 0644));
  auto r =
      RunProcess(Context::Background(), ProcessOptions{.argv = {testing::kPromtool, "check", "rules", file}});
  (void)RemoveAll(*dir);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 0) << r->output << "\n" << rules;
}

}  // namespace
}  // namespace quillmar

// Reads a Prometheus text exposition back with the reference parser (python3-prometheus-client),
// so tests check our output against a real consumer rather than against our own reading.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"

namespace quillmar::testing {

struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct PromFamily {
  std::string type;
  std::vector<PromSample> samples;
};

// Families by name (as the parser names them: a counter's "_total" suffix is dropped).
// Fails when the parser rejects the text.
inline Result<std::map<std::string, PromFamily>> ParsePrometheus(const std::string& text) {
  static constexpr const char* kScript = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = {}
for f in text_string_to_metric_families(sys.stdin.read()):
    out[f.name] = {"type": f.type, "samples": [
        {"name": s.name, "labels": s.labels, "value": s.value} for s in f.samples]}
print(json.dumps(out))
)";
  ProcessOptions opts;
  // Debian's interpreter: the parser is the python3-prometheus-client package.
  opts.argv = {"/usr/bin/python3", "-c", kScript};
  opts.stdin_data = text;
  std::string out;
  std::string err;
  opts.stdout_sink = [&out](std::string_view d) { out.append(d); };
  opts.stderr_sink = [&err](std::string_view d) { err.append(d); };
  QM_ASSIGN_OR_RETURN(auto r, RunProcess(Context::Background(), std::move(opts)));
  if (r.status != 0) return Fail(Errorf("prometheus parser failed: {}", err));
  QM_ASSIGN_OR_RETURN(json::Value doc, json::Parse(out));
  std::map<std::string, PromFamily> families;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    PromFamily f;
    f.type = it.value()["type"].get<std::string>();
    for (const auto& s : it.value()["samples"]) {
      PromSample ps;
      ps.name = s["name"].get<std::string>();
      for (auto l = s["labels"].begin(); l != s["labels"].end(); ++l) ps.labels[l.key()] = l.value().get<std::string>();
      ps.value = s["value"].get<double>();
      f.samples.push_back(std::move(ps));
    }
    families[it.key()] = std::move(f);
  }
  return families;
}

// The value of the sample with this name and exactly these labels besides service_name, or
// nullopt.
inline std::optional<double> SampleValue(const std::map<std::string, PromFamily>& fams, const std::string& family,
                                         const std::string& sample, std::map<std::string, std::string> labels) {
  auto it = fams.find(family);
  if (it == fams.end()) return std::nullopt;
  for (const auto& s : it->second.samples) {
    auto l = s.labels;
    l.erase("service_name");
    if (s.name == sample && l == labels) return s.value;
  }
  return std::nullopt;
}

}  // namespace quillmar::testing

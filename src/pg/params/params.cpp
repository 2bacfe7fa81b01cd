/*
 * Decodes the YAML template into plain lists and sorts those into two process-wide tables, one for
 * wrapper options and one for server parameters. LoadPgOptionsFile only opens the stream;
 * LoadPgOptions runs DecodeList on both lists and calls Append after both have succeeded, so a
 * template that fails to decode leaves the tables as they were. The tables are shared without a
 * lock, so loading has to be finished before other threads start reading through FdwOptions and
 * PgOptions.
 */
#include "pg/params/params.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "core/json.h"

namespace quillmar::pg::params {
namespace {

// Both keys exist from construction on, so the at() calls in FdwOptions and PgOptions find a list
// even before the first load.
struct Tables {
  std::map<bool, std::vector<Option>> fdw{{true, {}}, {false, {}}};
  std::map<bool, std::vector<Option>> pg{{true, {}}, {false, {}}};
};

Tables& Loaded() {
  static Tables t;
  return t;
}

// A template element as it stands in the file.
struct ConfigOption {
  std::string name;
  // Absent for a missing key or a YAML null; a quoted empty string stays a present, empty value.
  std::optional<std::string> value;
  std::string kind;
  bool hidden = false;
  bool forced = false;
  std::string tarv_usage;
};

Result<std::vector<ConfigOption>> DecodeList(const YAML::Node& list) {
  std::vector<ConfigOption> out;
  // The undefined test comes first because yaml-cpp throws when a missing node is asked for its
  // type.
  if (!list || list.IsNull()) return out;
  if (!list.IsSequence()) return Fail("expected a list of options");
  for (const auto& el : list) {
    if (!el.IsMap()) return Fail("expected an option mapping");
    ConfigOption o;
    // A missing or null key leaves dst empty. A list or mapping in its place makes as() throw,
    // which LoadPgOptions catches and reports as a parse error.
    auto text = [&](const char* key, std::string& dst) {
      if (const auto n = el[key]; n && !n.IsNull()) dst = n.as<std::string>();
    };
    text("name", o.name);
    text("kind", o.kind);
    text("tarv_usage", o.tarv_usage);
    if (const auto v = el["value"]; v && !v.IsNull()) o.value = v.as<std::string>();
    if (const auto h = el["hidden"]; h && !h.IsNull()) o.hidden = h.as<bool>();
    if (const auto f = el["forced"]; f && !f.IsNull()) o.forced = f.as<bool>();
    // Names and values end up in the cluster document, whose JSON would replace the bytes of
    // any other encoding: refuse them here rather than store something else.
    for (const std::string* text : {&o.name, &o.kind, &o.tarv_usage}) {
      // The element is not in `out` yet, so size() + 1 is its one-based position: with two decoded
      // before it, the message says "option 3".
      if (!json::ValidUTF8(*text)) return Fail(Errorf("option {}: not valid UTF-8", out.size() + 1));
    }
    if (o.value && !json::ValidUTF8(*o.value)) {
      return Fail(Errorf("option {}: value not valid UTF-8", out.size() + 1));
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Appends the loadable elements of one list to the tables for each transport they apply to.
void Append(const std::vector<ConfigOption>& list, std::map<bool, std::vector<Option>>& table) {
  for (const auto& o : list) {
    if (!(o.kind.empty() || o.kind == kKindGlobal || o.kind == kKindSample)) continue;
    const Option opt{o.name, o.value, o.forced, o.hidden};
    const std::string& u = o.tarv_usage;
    // An empty or "always" usage passes both tests and lands in both lists. An unknown one such as
    // "sometimes" passes neither and is dropped without an error.
    if (u == kTarvUsageOn || u.empty() || u == kTarvUsageAlways) table[true].push_back(opt);
    if (u == kTarvUsageOff || u.empty() || u == kTarvUsageAlways) table[false].push_back(opt);
  }
}

}  // namespace

Status LoadPgOptionsFile(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) {
    return Fail(Wrap("couldn't open PGOptions file", Errorf("open {}: {}", path, std::strerror(errno))));
  }
  return LoadPgOptions(in);
}

Status LoadPgOptions(std::istream& in) {
  auto parse_error = [](Error cause) { return Fail(Wrap("error parsing options config to maps", cause)); };
  std::vector<ConfigOption> fdw, pg;
  try {
    const YAML::Node doc = YAML::Load(in);
    if (!doc.IsDefined() || doc.IsNull()) return parse_error(Error::New("EOF"));
    if (!doc.IsMap()) return parse_error(Error::New("the template is not a mapping of sections"));
    // A template without this section is valid: both lists stay empty and the load succeeds.
    if (const auto options = doc["options"]; options && !options.IsNull()) {
      if (!options.IsMap()) return parse_error(Error::New("section \"options\" is not a mapping of lists"));
      auto f = DecodeList(options["fdwoptions"]);
      if (!f) return parse_error(Wrap("fdwoptions", f.error()));
      auto p = DecodeList(options["pgoptions"]);
      if (!p) return parse_error(Wrap("pgoptions", p.error()));
      fdw = std::move(*f);
      pg = std::move(*p);
    }
  } catch (const YAML::Exception& e) {
    return parse_error(Error::New(e.what()));
  }
  Append(fdw, Loaded().fdw);
  Append(pg, Loaded().pg);
  return Ok();
}

const std::vector<Option>& FdwOptions(bool tarv) { return Loaded().fdw.at(tarv); }
const std::vector<Option>& PgOptions(bool tarv) { return Loaded().pg.at(tarv); }

// Replaces the maps themselves, so references obtained earlier from FdwOptions or PgOptions must
// not be used afterwards.
void ResetForTesting() { Loaded() = Tables{}; }

}  // namespace quillmar::pg::params

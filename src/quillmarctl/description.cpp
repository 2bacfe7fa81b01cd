/*
 * Builds the documents of a new cluster from one YAML description, in memory only, and refuses the
 * description at the first fault with the path of the field concerned. Small readers turn YAML
 * nodes into texts, integers, booleans or JSON, and Mapping tracks which fields were asked for.
 * DocumentsFromYaml drives them section by section: nodes come first because keepers and clovers
 * refer to them, port defaults come before the keepers that inherit them, and the replication
 * factor follows from the finished groups. The spec is then fixed and validated, and the ladle is
 * assembled last from the checked parts.
 */
#include "quillmarctl/description.h"

#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "core/ids.h"
#include "entities/ha/ha_spec.h"
#include "ha/cluster/cluster.h"
#include "ha/keeper/config.h"
#include "logger/stub.h"

namespace quillmar::ctl {

namespace ec = entities::cluster;

namespace {

constexpr int64_t kDefaultPgPort = 6432;
constexpr int64_t kDefaultTarvPort = 7432;
constexpr const char* kRedacted = "******";

// Puts the field's path in front of the complaint, as in "groups[0].name: is required".
Error At(std::string_view path, std::string_view what) { return Errorf("{}: {}", path, what); }

// The top level has an empty path, so its fields read "nodes" and not ".nodes".
std::string Child(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}
std::string Index(std::string_view path, size_t i) { return fmt::format("{}[{}]", path, i); }

// A YAML mapping read key by key: every key read is remembered, so that a key nobody read (a
// misspelt field) is refused rather than silently ignored.
class Mapping {
 public:
  // The constructor is private, so a Mapping can only exist around a node that was checked to be a
  // map.
  static Result<Mapping> Of(const YAML::Node& n, std::string path) {
    if (!n.IsMap()) return Fail(At(path, "must be a mapping of fields"));
    return Mapping(n, std::move(path));
  }
  // The value of key, or an undefined node when the key is absent or null.
  YAML::Node Get(const std::string& key) {
    // The key is recorded even when it is absent, so that optional fields appear among the known
    // names when NoOthers refuses a misspelt one.
    known_.insert(key);
    YAML::Node v = n_[key];
    // A key written without a value, such as "address:", is treated as absent: an optional field
    // keeps its default and a required one is reported as missing.
    if (v && v.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
    return v;
  }
  std::string PathOf(std::string_view key) const { return Child(path_, key); }
  // Must be called after the last Get, since a field not yet asked for counts as unknown. A key
  // that is not a scalar reads as the empty string and is refused the same way.
  Status NoOthers() const {
    for (const auto& kv : n_) {
      const std::string key = kv.first.as<std::string>("");
      if (!known_.contains(key)) {
        std::vector<std::string> names(known_.begin(), known_.end());
        return Fail(At(Child(path_, key), fmt::format("unknown field (known: {})", fmt::join(names, ", "))));
      }
    }
    return Ok();
  }

 private:
  Mapping(YAML::Node n, std::string path) : n_(std::move(n)), path_(std::move(path)) {}
  YAML::Node n_;
  std::string path_;
  std::set<std::string> known_;
};

bool Present(const YAML::Node& n) { return n.IsDefined() && !n.IsNull(); }

// Any scalar will do, quoted or not, so a name written as 5 is the text "5".
Result<std::string> Text(const YAML::Node& n, const std::string& path) {
  if (!n.IsScalar()) return Fail(At(path, "must be a text"));
  return n.Scalar();
}

// Reads a decimal integer and checks it against the inclusive range from min to max.
Result<int64_t> Integer(const YAML::Node& n, const std::string& path, int64_t min, int64_t max) {
  if (!n.IsScalar()) return Fail(At(path, "must be an integer"));
  const std::string& s = n.Scalar();
  int64_t v = 0;
  // The whole text must be used up: "6432x" stops at the x and is refused, as is a number too
  // large for 64 bits. Inside this function ec is the conversion's error code and hides the
  // namespace alias.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size())
    return Fail(At(path, fmt::format("{:?} is not an integer", s)));
  if (v < min || v > max) return Fail(At(path, fmt::format("{} is out of range [{}, {}]", v, min, max)));
  return v;
}

// Accepts only the spellings of true and false tested here, so "yes" and "on" are errors.
Result<bool> Boolean(const YAML::Node& n, const std::string& path) {
  if (n.IsScalar()) {
    const std::string& s = n.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
  }
  return Fail(At(path, "must be true or false"));
}

// A name that goes into keys, service names and directory names as it stands.
Status CheckName(std::string_view name, const std::string& path, std::string_view extra_chars) {
  // The length counts bytes. The loop below also goes byte by byte, so a letter outside ASCII is
  // refused.
  if (name.empty() || name.size() > 63) return Fail(At(path, "must have 1 to 63 characters"));
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    extra_chars.find(c) != std::string_view::npos;
    if (!ok)
      return Fail(At(path, fmt::format("{:?} may hold only letters, digits, _ and {}", name, extra_chars)));
  }
  // Needed because extra_chars may admit "-" and "." inside a name, where they do no harm, while
  // neither may begin one.
  if (name.front() == '-' || name.front() == '.')
    return Fail(At(path, fmt::format("{:?} must not begin with {:?}", name, name.front())));
  return Ok();
}

// YAML to JSON for the spec sections. A quoted scalar is a text; a plain one is a boolean, an
// integer or null when it reads as one, else a text. With `texts`, every scalar is a text (maps
// of PostgreSQL parameters and foreign-server options hold texts only).
Result<json::Value> ToJson(const YAML::Node& n, const std::string& path, bool texts) {
  // Recurses through lists and maps, handing down the path and the texts setting, so that
  // everything below pgParameters, for example, stays text.
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return json::Value(nullptr);
    case YAML::NodeType::Sequence: {
      json::Value out = json::Value::array();
      for (size_t i = 0; i < n.size(); ++i) {
        QM_ASSIGN_OR_RETURN(json::Value v, ToJson(n[i], Index(path, i), texts));
        out.push_back(std::move(v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      json::Value out = json::Value::object();
      for (const auto& kv : n) {
        const std::string key = kv.first.as<std::string>("");
        QM_ASSIGN_OR_RETURN(json::Value v, ToJson(kv.second, Child(path, key), texts));
        out[key] = std::move(v);
      }
      return out;
    }
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string& s = n.Scalar();
  // yaml-cpp tags a quoted scalar with "!", which is how '10' stays a text while a plain 10
  // becomes an integer. With texts set, the plain 10 is a text as well.
  if (texts || n.Tag() == "!") return json::Value(s);
  if (s == "true" || s == "True" || s == "TRUE") return json::Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return json::Value(false);
  if (s == "~" || s == "null") return json::Value(nullptr);
  // Only a scalar that is a number to its end becomes one: "10s" stops at the s and falls through
  // to text, and so does a number beyond 64 bits.
  int64_t i = 0;
  if (auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
      !s.empty() && ec == std::errc() && end == s.data() + s.size()) {
    return json::Value(i);
  }
  return json::Value(s);
}

// The "ha" section: the cluster document's HaSpec, each key as the document spells it and
// decoded by the document's own codec, so that a value the daemons would not read is refused
// here with its field's name.
Result<entities::ha::HaSpec> HaSpecOf(const YAML::Node& n, const std::string& path) {
  entities::ha::HaSpec spec;
  // A missing section gives a spec with nothing set, which is then left to the validation of the
  // whole document.
  if (!Present(n)) return spec;
  if (!n.IsMap()) return Fail(At(path, "must be a mapping of fields"));
  // The section is copied into a map because the loop below runs over the spec's fields and looks
  // each of them up by key.
  std::map<std::string, YAML::Node> given;
  for (const auto& kv : n) given[kv.first.as<std::string>("")] = kv.second;
  std::set<std::string> known;
  Status st = Ok();
  // Walks the fields of HaSpec itself, so a field added to that type is read here without a
  // change. The callback cannot end the walk, so after the first error st makes the remaining
  // calls return at once and that error is kept.
  json::ForEachField<entities::ha::HaSpec>([&](const auto& f) {
    const std::string key(f.key);
    known.insert(key);
    auto it = given.find(key);
    if (!st || it == given.end()) return;
    // Parameters are texts in the document, so a plain 100 given for one must arrive as "100".
    const bool texts = key == "pgParameters";
    auto value = ToJson(it->second, Child(path, key), texts);
    if (!value) {
      st = Fail(value.error());
      return;
    }
    if (auto d = json::DecodeValue(*value, spec.*(f.member)); !d)
      st = Fail(At(Child(path, key), d.error().Message()));
  });
  // A bad value in a known field is reported before an unknown field is.
  QM_TRY(st);
  for (const auto& [key, _] : given) {
    if (!known.contains(key)) {
      return Fail(At(Child(path, key), "unknown field of the replication-group spec"));
    }
  }
  return spec;
}

// One database user as described; a field that was not given stays empty.
struct User {
  std::string name, method, password, cert, key;
};

// A database user: name, authentication method, and a password given inline or, better, in a
// file that the tool reads (trailing line ends removed, as the keepers read theirs).
Result<User> UserOf(const YAML::Node& n, const std::string& path) {
  User u;
  // A user left out comes back with all fields empty and is no error here; the checks on the
  // complete spec decide about it.
  if (!Present(n)) return u;
  QM_ASSIGN_OR_RETURN(Mapping m, Mapping::Of(n, path));
  if (auto v = m.Get("name"); Present(v)) {
    QM_ASSIGN_OR_RETURN(u.name, Text(v, m.PathOf("name")));
  }
  if (auto v = m.Get("authMethod"); Present(v)) {
    QM_ASSIGN_OR_RETURN(u.method, Text(v, m.PathOf("authMethod")));
  }
  if (auto v = m.Get("password"); Present(v)) {
    QM_ASSIGN_OR_RETURN(u.password, Text(v, m.PathOf("password")));
  }
  if (auto v = m.Get("passwordFile"); Present(v)) {
    // Works because password has been read by now. An empty inline password does not count as
    // given, so passwordFile may stand beside it.
    if (!u.password.empty())
      return Fail(At(m.PathOf("passwordFile"), "give either password or passwordFile"));
    QM_ASSIGN_OR_RETURN(std::string file, Text(v, m.PathOf("passwordFile")));
    logger::Stub quiet;
    auto pw = ha::keeper::ReadPasswordFromFile(file, quiet);
    if (!pw) return Fail(At(m.PathOf("passwordFile"), pw.error().Message()));
    u.password = std::move(*pw);
    // Removes line ends only: "abc \r\n" becomes "abc " with its space kept.
    while (!u.password.empty() && (u.password.back() == '\n' || u.password.back() == '\r'))
      u.password.pop_back();
    // A file holding nothing but line ends is refused instead of giving an empty password.
    if (u.password.empty())
      return Fail(At(m.PathOf("passwordFile"), fmt::format("{} holds no password", file)));
  }
  if (auto v = m.Get("sslCert"); Present(v)) {
    QM_ASSIGN_OR_RETURN(u.cert, Text(v, m.PathOf("sslCert")));
  }
  if (auto v = m.Get("sslKey"); Present(v)) {
    QM_ASSIGN_OR_RETURN(u.key, Text(v, m.PathOf("sslKey")));
  }
  QM_TRY(m.NoOthers());
  return u;
}

// One keeper with its defaults already filled in. The path is its place in the description, kept
// for the port check, which runs after all groups are read.
struct KeeperDesc {
  std::string node;
  int64_t uid = 0;
  int64_t pg_port = 0;
  int64_t tarv_port = 0;
  bool preferred = false;
  std::string path;
};

struct GroupDesc {
  std::string name;
  int64_t number = 0;
  std::vector<KeeperDesc> keepers;
  std::string path;
};

// The keepers' credentials as a keeper will check them when it starts: a description that a
// keeper would refuse is refused now, before anything is written.
Status CheckAsKeeper(const ec::ClusterSpec& s, const std::string& path) {
  // The check works on a complete keeper configuration, so the addresses, port and UID that the
  // cluster spec does not hold get fixed values. Only the credentials come from the description.
  ha::keeper::Config cfg;
  cfg.PgListenAddress = "0.0.0.0";
  cfg.PgAdvertiseAddress = "0.0.0.0";
  cfg.PgPort = "5432";
  cfg.UID = "keeper_0";
  cfg.PgReplAuthMethod = s.PgReplAuthMethod;
  cfg.PgReplUsername = s.PgReplUsername;
  cfg.PgReplPassword = s.PgReplPassword;
  cfg.PgReplSSLKey = s.PgReplSSLKey;
  cfg.PgReplSSLCert = s.PgReplSSLCert;
  cfg.PgSUAuthMethod = s.PgSuAuthMethod;
  cfg.PgSUUsername = s.PgSuUsername;
  cfg.PgSUPassword = s.PgSuPassword;
  cfg.PgSUSSLKey = s.PgSuSSLKey;
  cfg.PgSUSSLCert = s.PgSuSSLCert;
  logger::Stub quiet;
  // The complaint is placed under the given path as a whole, because the check does not say which
  // YAML field it concerns.
  if (auto st = ha::keeper::preprocessParams(cfg, quiet); !st) return Fail(At(path, st.error().Message()));
  return Ok();
}

// Checks only the form of the list; whether the nodes exist is for the caller to test.
Result<std::vector<std::string>> NodeList(const YAML::Node& n, const std::string& path) {
  if (!n.IsSequence()) return Fail(At(path, "must be a list of node names"));
  std::vector<std::string> out;
  for (size_t i = 0; i < n.size(); ++i) {
    QM_ASSIGN_OR_RETURN(std::string name, Text(n[i], Index(path, i)));
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

// Depends on the cluster name alone, so all groups of a cluster share it: for "prod" it is
// "quillmar/prod/ha/cluster".
std::string RepGroupStorePrefix(std::string_view cluster_name) {
  return fmt::format("quillmar/{}/ha/cluster", cluster_name);
}

// Works on a copy, so the document to be written keeps its passwords. An empty password stays
// empty, which lets a reader see that none is set.
ec::ClusterData Redacted(const ec::ClusterData& cd) {
  ec::ClusterData out = cd;
  if (!out.Spec.PgSuPassword.empty()) out.Spec.PgSuPassword = kRedacted;
  if (!out.Spec.PgReplPassword.empty()) out.Spec.PgReplPassword = kRedacted;
  return out;
}

Result<Documents> DocumentsFromYaml(std::string_view yaml, const DescriptionOptions& opts,
                                    logger::Logger& log) {
  // The cluster name comes from the settings and not from the YAML, so the error names the flag.
  // It becomes part of the store prefix, hence the check.
  QM_TRY(CheckName(opts.cluster_name, "--cluster-name", "-"));
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines and columns from zero, while editors count from one.
    return Fail(Errorf("the description is no valid YAML: line {}, column {}: {}", e.mark.line + 1,
                       e.mark.column + 1, e.msg));
  }
  if (!Present(root)) return Fail(Error::New("the description is empty"));
  QM_ASSIGN_OR_RETURN(Mapping top, Mapping::Of(root, ""));
  Documents docs;

  // ---- nodes ----
  std::vector<std::string> nodes;
  // Maps a name to its position in nodes. It serves to find duplicates, to resolve the names in
  // groups and clovers, and to derive default keeper uids.
  std::map<std::string, size_t> node_index;
  {
    YAML::Node n = top.Get("nodes");
    if (!Present(n) || !n.IsSequence() || n.size() == 0)
      return Fail(At("nodes", "must list at least one node"));
    for (size_t i = 0; i < n.size(); ++i) {
      const std::string path = Index("nodes", i);
      QM_ASSIGN_OR_RETURN(Mapping m, Mapping::Of(n[i], path));
      YAML::Node name_node = m.Get("name");
      if (!Present(name_node)) return Fail(At(m.PathOf("name"), "is required"));
      QM_ASSIGN_OR_RETURN(std::string name, Text(name_node, m.PathOf("name")));
      QM_TRY(CheckName(name, m.PathOf("name"), "-."));
      if (node_index.contains(name))
        return Fail(At(m.PathOf("name"), fmt::format("node {} is listed twice", name)));
      // Without an address the node's name is used as one, so it must then be a name that
      // resolves.
      NodeAddress a{.Address = name, .ApiPort = opts.default_api_port};
      if (auto v = m.Get("address"); Present(v)) {
        QM_ASSIGN_OR_RETURN(a.Address, Text(v, m.PathOf("address")));
        if (a.Address.empty()) return Fail(At(m.PathOf("address"), "must not be empty"));
      }
      if (auto v = m.Get("apiPort"); Present(v)) {
        QM_ASSIGN_OR_RETURN(a.ApiPort, Integer(v, m.PathOf("apiPort"), 1, 65535));
      }
      QM_TRY(m.NoOthers());
      node_index[name] = nodes.size();
      nodes.push_back(name);
      docs.addresses[name] = a;
    }
  }

  // ---- the ladle's settings ----
  ec::LadleSpec& ls = docs.ladle.Spec;
  ls.PlacementPolicy.Value = "clover";
  // Both ports are set before the groups are read, because each keeper starts from them.
  ls.PGsInitialPort = kDefaultPgPort;
  ls.TarvInitialPort = kDefaultTarvPort;
  if (auto v = top.Get("dataDir"); Present(v)) {
    QM_ASSIGN_OR_RETURN(ls.DataDir, Text(v, "dataDir"));
    if (!ls.DataDir.starts_with("/")) return Fail(At("dataDir", "must be an absolute path"));
  }
  if (auto v = top.Get("placementPolicy"); Present(v)) {
    QM_ASSIGN_OR_RETURN(ls.PlacementPolicy.Value, Text(v, "placementPolicy"));
  }
  if (auto v = top.Get("pgInitialPort"); Present(v)) {
    QM_ASSIGN_OR_RETURN(ls.PGsInitialPort, Integer(v, "pgInitialPort", 1, 65535));
  }
  if (auto v = top.Get("tarvInitialPort"); Present(v)) {
    // Zero is allowed for this port but not for pgInitialPort; the port check below passes over
    // zeros.
    QM_ASSIGN_OR_RETURN(ls.TarvInitialPort, Integer(v, "tarvInitialPort", 0, 65535));
  }

  // ---- groups and their keepers ----
  std::vector<GroupDesc> groups;
  {
    YAML::Node n = top.Get("groups");
    if (!Present(n) || !n.IsSequence() || n.size() == 0)
      return Fail(At("groups", "must list at least one replication group"));
    std::set<std::string> names;
    std::set<int64_t> numbers;
    for (size_t i = 0; i < n.size(); ++i) {
      GroupDesc g{.path = Index("groups", i)};
      QM_ASSIGN_OR_RETURN(Mapping m, Mapping::Of(n[i], g.path));
      YAML::Node name_node = m.Get("name");
      if (!Present(name_node)) return Fail(At(m.PathOf("name"), "is required"));
      QM_ASSIGN_OR_RETURN(g.name, Text(name_node, m.PathOf("name")));
      QM_TRY(CheckName(g.name, m.PathOf("name"), "-"));
      if (!names.insert(g.name).second)
        return Fail(At(m.PathOf("name"), fmt::format("group {} is listed twice", g.name)));
      // The default is the group's position counted from 1. Explicit and default numbers share one
      // space: if the first group asks for number 2 and the second gives none, the second also
      // gets 2 and is refused.
      g.number = static_cast<int64_t>(i) + 1;
      if (auto v = m.Get("number"); Present(v)) {
        QM_ASSIGN_OR_RETURN(g.number, Integer(v, m.PathOf("number"), 1, INT32_MAX));
      }
      if (!numbers.insert(g.number).second)
        return Fail(
            At(m.PathOf("number"), fmt::format("group number {} is taken by another group", g.number)));
      YAML::Node ks = m.Get("keepers");
      if (!Present(ks) || !ks.IsSequence() || ks.size() == 0)
        return Fail(At(m.PathOf("keepers"), "must list at least one keeper"));
      // Both sets start afresh for each group, so a node may host keepers of several groups and a
      // uid may recur in another group.
      std::set<std::string> on_nodes;
      std::set<int64_t> uids;
      for (size_t j = 0; j < ks.size(); ++j) {
        KeeperDesc k{.path = Index(m.PathOf("keepers"), j)};
        QM_ASSIGN_OR_RETURN(Mapping km, Mapping::Of(ks[j], k.path));
        YAML::Node node_node = km.Get("node");
        if (!Present(node_node)) return Fail(At(km.PathOf("node"), "is required"));
        QM_ASSIGN_OR_RETURN(k.node, Text(node_node, km.PathOf("node")));
        auto at = node_index.find(k.node);
        if (at == node_index.end())
          return Fail(At(km.PathOf("node"), fmt::format("node {} is not in nodes", k.node)));
        if (!on_nodes.insert(k.node).second)
          return Fail(At(km.PathOf("node"),
                         fmt::format("node {} already hosts a keeper of group {}", k.node, g.name)));
        // Derived from the node's position in nodes and not from the place in this list: a keeper
        // on the second node gets uid 2 in every group that sets no uid for it.
        k.uid = static_cast<int64_t>(at->second) + 1;
        if (auto v = km.Get("uid"); Present(v)) {
          QM_ASSIGN_OR_RETURN(k.uid, Integer(v, km.PathOf("uid"), 0, INT32_MAX));
        }
        if (!uids.insert(k.uid).second)
          return Fail(At(km.PathOf("uid"), fmt::format("keeper uid {} is taken in group {}", k.uid, g.name)));
        // Keepers of two groups on one node both start from the same port, so at least one of them
        // has to name its own or the port check refuses the description.
        k.pg_port = ls.PGsInitialPort;
        if (auto v = km.Get("pgPort"); Present(v)) {
          QM_ASSIGN_OR_RETURN(k.pg_port, Integer(v, km.PathOf("pgPort"), 1, 65535));
        }
        k.tarv_port = ls.TarvInitialPort;
        if (auto v = km.Get("tarvPort"); Present(v)) {
          QM_ASSIGN_OR_RETURN(k.tarv_port, Integer(v, km.PathOf("tarvPort"), 0, 65535));
        }
        if (auto v = km.Get("preferred"); Present(v)) {
          QM_ASSIGN_OR_RETURN(k.preferred, Boolean(v, km.PathOf("preferred")));
        }
        QM_TRY(km.NoOthers());
        g.keepers.push_back(std::move(k));
      }
      QM_TRY(m.NoOthers());
      groups.push_back(std::move(g));
    }
  }

  // Two instances of one node cannot listen on one port.
  {
    // Keyed by node and port for both kinds of port together, so one keeper's pgPort may not equal
    // another's tarvPort on that node, nor its own.
    std::map<std::pair<std::string, int64_t>, std::string> taken;
    for (const auto& g : groups) {
      for (const auto& k : g.keepers) {
        for (auto [port, what] : {std::pair{k.pg_port, "pgPort"}, std::pair{k.tarv_port, "tarvPort"}}) {
          if (port == 0) continue;
          auto [it, fresh] = taken.emplace(std::pair{k.node, port}, g.name);
          if (!fresh) {
            return Fail(At(Child(k.path, what),
                           fmt::format("port {} of node {} is already used by a keeper of group {}", port,
                                       k.node, it->second)));
          }
        }
      }
    }
  }

  // ---- clovers ----
  std::map<int64_t, ec::CloverNodeList> clovers;
  if (auto n = top.Get("clovers"); Present(n)) {
    if (!n.IsMap()) return Fail(At("clovers", "must map clover numbers to lists of nodes"));
    std::map<std::string, int64_t> seen;
    for (const auto& kv : n) {
      const std::string key = kv.first.as<std::string>("");
      const std::string path = Child("clovers", key);
      QM_ASSIGN_OR_RETURN(int64_t number, Integer(kv.first, path, 0, INT32_MAX));
      QM_ASSIGN_OR_RETURN(auto list, NodeList(kv.second, path));
      for (const auto& name : list) {
        // Clovers may name only nodes from the nodes section.
        if (!node_index.contains(name)) return Fail(At(path, fmt::format("node {} is not in nodes", name)));
        // A node belongs to one clover at most. The test also catches a node repeated within one
        // list, because its first entry is already in seen.
        if (auto [it, fresh] = seen.emplace(name, number); !fresh)
          return Fail(At(path, fmt::format("node {} is already in clover {}", name, it->second)));
      }
      clovers[number] = std::move(list);
    }
  } else {
    // Without the section all nodes form clover 0.
    clovers[0] = nodes;
  }

  // ---- the cluster document ----
  ec::ClusterSpec& cs = docs.cluster.Spec;
  if (auto n = top.Get("postgres"); Present(n)) {
    QM_ASSIGN_OR_RETURN(Mapping m, Mapping::Of(n, "postgres"));
    QM_ASSIGN_OR_RETURN(User su, UserOf(m.Get("superuser"), m.PathOf("superuser")));
    QM_ASSIGN_OR_RETURN(User repl, UserOf(m.Get("replication"), m.PathOf("replication")));
    // Copied even when empty; CheckAsKeeper judges the resulting credentials further down.
    cs.PgSuUsername = su.name, cs.PgSuAuthMethod = su.method, cs.PgSuPassword = su.password;
    cs.PgSuSSLCert = su.cert, cs.PgSuSSLKey = su.key;
    cs.PgReplUsername = repl.name, cs.PgReplAuthMethod = repl.method, cs.PgReplPassword = repl.password;
    cs.PgReplSSLCert = repl.cert, cs.PgReplSSLKey = repl.key;
    if (auto v = m.Get("sslRootCert"); Present(v)) {
      QM_ASSIGN_OR_RETURN(cs.PgSSLRootCert, Text(v, m.PathOf("sslRootCert")));
    }
    if (auto v = m.Get("sslMode"); Present(v)) {
      QM_ASSIGN_OR_RETURN(cs.PgSSLMode, Text(v, m.PathOf("sslMode")));
    }
    QM_TRY(m.NoOthers());
  }
  QM_ASSIGN_OR_RETURN(cs.HaSpec, HaSpecOf(top.Get("ha"), "ha"));
  if (auto n = top.Get("fdwOptions"); Present(n)) {
    QM_ASSIGN_OR_RETURN(json::Value v, ToJson(n, "fdwOptions", true));
    // Created only when the section is present, so options left out stay distinct from an empty
    // set.
    cs.FDWOptions.emplace();
    if (auto st = json::DecodeValue(v, *cs.FDWOptions); !st)
      return Fail(At("fdwOptions", st.error().Message()));
  }

  // The smallest group sets the limit, since one keeper is the master and the others are its
  // possible standbys. Groups of 3 and 2 keepers give a factor of 1. Each group has a keeper by
  // now, so the subtraction cannot go below zero.
  size_t fewest_keepers = std::numeric_limits<size_t>::max();
  for (const auto& g : groups) fewest_keepers = std::min(fewest_keepers, g.keepers.size());
  docs.repfactor = static_cast<uint16_t>(fewest_keepers - 1);
  if (auto v = top.Get("repfactor"); Present(v)) {
    // The operator may lower the factor but not raise it above what the smallest group can hold.
    QM_ASSIGN_OR_RETURN(int64_t r, Integer(v, "repfactor", 0, static_cast<int64_t>(fewest_keepers) - 1));
    docs.repfactor = static_cast<uint16_t>(r);
  }
  // All top-level fields have been asked for by now; called any earlier, this would refuse the
  // ones still to be read.
  QM_TRY(top.NoOthers());

  // The document's rules would lower a minimum of synchronous standbys that a group cannot
  // give to what it can: an operator who asked for more copies of every commit is told instead.
  if (const auto& min = cs.HaSpec.MinSynchronousStandbys;
      min && *min > docs.repfactor && cs.HaSpec.SynchronousReplication.value_or(true)) {
    // Looks for a group of the smallest size to name in the message. A minimum of 2 with a group
    // of two keepers is refused as more than its 1 standby; the factor is mentioned only when it
    // was set below what the groups allow.
    for (const auto& g : groups) {
      if (g.keepers.size() - 1 == fewest_keepers - 1) {
        return Fail(
            At("ha.minSynchronousStandbys",
               fmt::format("{} synchronous standbys are more than group {} can give ({} standby(s){})", *min,
                           g.name, g.keepers.size() - 1,
                           size_t{docs.repfactor} + 1 < fewest_keepers
                               ? fmt::format(", repfactor {}", docs.repfactor)
                               : "")));
      }
    }
  }
  docs.cluster.FormatVersion = 1;
  // May change the spec, so it runs before the checks below and before the document is used: they
  // must see the values that will be stored.
  if (auto st = cs.ValidateAndFix(log, docs.repfactor, opts.fdw_options, opts.pg_options); !st) {
    return Fail(Wrap("the cluster document", st.error()));
  }
  if (auto st = cs.HaSpec.ValidateSpec(); !st) return Fail(At("ha", st.error().Message()));
  QM_TRY(CheckAsKeeper(cs, "postgres"));
  // Every group gets this spec as its own: refused here as the group's creation would refuse it.
  auto group_spec = json::Decode<ha::cluster::ClusterSpec>(json::Encode(cs.HaSpec));
  // Going through JSON turns the document's spec into the type that the groups use, so a value
  // which that type cannot read shows up here.
  if (!group_spec) return Fail(At("ha", group_spec.error().Message()));
  if (auto st = group_spec->Validate(); !st) return Fail(At("ha", st.error().Message()));

  // ---- the ladle ----
  docs.ladle.FormatVersion = 1;
  ls.Repfactor = docs.repfactor;
  docs.ladle.Layout.emplace();
  // Every node gets an entry with an empty keeper list, even one that hosts nothing. The next loop
  // relies on this when it appends to the list without testing for it.
  for (const auto& name : nodes)
    (*docs.ladle.Layout)[name] = ec::NodeLayout{.Keepers = std::vector<ec::KeeperInfo>{}};
  for (const auto& g : groups) {
    for (const auto& k : g.keepers) {
      (*docs.ladle.Layout)[k.node]->Keepers->push_back(
          ec::KeeperInfo{.Id = {.RepGroup = g.name, .Uid = k.uid},
                         .Preferred = k.preferred,
                         .PgPort = k.pg_port,
                         .TarvPort = k.tarv_port});
    }
  }
  docs.ladle.Clovers = std::move(clovers);
  // One past the highest clover number: clovers 0 and 4 give 5. The map is sorted, so its last key
  // is the highest; an empty map gives 0.
  docs.ladle.CloverSeq = docs.ladle.Clovers->empty() ? 0 : docs.ladle.Clovers->rbegin()->first + 1;
  // Made anew on each call, so two runs over the same description differ in this value.
  docs.ladle.ClusterUUID = UUID();

  // The numbers were checked to be unique, so no group overwrites another in the table.
  for (const auto& g : groups) {
    docs.repgroups[g.number] =
        ec::RepGroup{.HaName = g.name, .StorePrefix = RepGroupStorePrefix(opts.cluster_name)};
  }
  return docs;
}

}  // namespace quillmar::ctl

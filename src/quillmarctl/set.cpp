// set: a change of a group's spec (or of the cluster document's replication-group spec), made
// as the documents' own rules allow it and written by compare-and-set under the meta lock.
#include "quillmarctl/set.h"

#include <fmt/ranges.h>

#include <ostream>
#include <set>

#include "quillmarctl/commands.h"
#include "quillmarctl/common.h"
#include "store/store.h"

namespace quillmar::ctl {

namespace hac = ha::cluster;
namespace ec = entities::cluster;

namespace {

// Longest wait for the meta lock, given to MetaLock by both SetGroup and SetClusterDocument.
constexpr Duration kLockWait = Duration::Seconds(30);
// Tries SetGroup makes when another writer changes the group's data between its read and its
// write. SetClusterDocument makes a single try.
constexpr int kCasAttempts = 10;

template <typename T>
std::set<std::string> FieldNames() {
  // The accepted names come from the struct's own field list, so a field added to T can be set
  // without a change here. The ordered set also keeps the "known:" list of the error message
  // sorted.
  std::set<std::string> out;
  json::ForEachField<T>([&](const auto& f) { out.emplace(f.key); });
  return out;
}

// Decodes one field alone, so that a value of the wrong kind is refused under its own name.
template <typename T>
Status CheckField(const std::string& key, const json::Value& v) {
  // A default-constructed T gives the decoder a field of the right type to write into, and is then
  // thrown away. A key that matches no field returns Ok, so callers must have had unknown names
  // refused by ParseAssignments first.
  T probe;
  Status st = Ok();
  json::ForEachField<T>([&](const auto& f) {
    if (f.key != key) return;
    if (auto d = json::DecodeValue(v, probe.*(f.member)); !d)
      st = Fail(Errorf("{}: {}", key, d.error().Message()));
  });
  return st;
}

// An absent value and a JSON null print alike. Strings keep the quotes that dump() adds, so 5s
// shows as "5s".
std::string Show(const json::Value* v) { return v == nullptr || v->is_null() ? "(unset)" : v->dump(); }

}  // namespace

// The first bad text fails the whole call, so no partial list is returned. Repeated keys are kept
// in the order given, and ApplyAssignments then lets the last one win.
Result<std::vector<Assignment>> ParseAssignments(const std::vector<std::string>& texts,
                                                 const std::set<std::string>& fields,
                                                 const std::set<std::string>& map_fields) {
  if (texts.empty()) return Fail(Error::New("nothing to set: give key=value"));
  std::vector<Assignment> out;
  for (const auto& text : texts) {
    // The split is at the first '=', so the value may contain more of them: "pgParameters.x=a=b"
    // gives the value "a=b".
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return Fail(Errorf("{:?}: expected key=value", text));
    Assignment a{.key = text.substr(0, eq)};
    const std::string value = text.substr(eq + 1);
    // The split is at the first dot of the key, so an entry name may itself be dotted:
    // "pgParameters.my.opt=1" gives key pgParameters and entry my.opt. The entry has to be cut out
    // before the key is shortened.
    if (const auto dot = a.key.find('.'); dot != std::string::npos) {
      a.entry = a.key.substr(dot + 1);
      a.key = a.key.substr(0, dot);
      if (!map_fields.contains(a.key) || a.entry.empty())
        return Fail(Errorf("{}: only {} take an entry (key.name=value)", text, fmt::join(map_fields, ", ")));
    }
    if (!fields.contains(a.key))
      return Fail(Errorf("{}: unknown field (known: {})", a.key, fmt::join(fields, ", ")));
    // This test comes before the entry test so that a single map entry can be unset too.
    if (value.empty() || value == "null") {
      a.value = nullptr;  // unset: back to the default
    } else if (!a.entry.empty()) {
      // Map entries stay text even when they look like numbers: pgParameters.port_x=5432 stores
      // the string "5432".
      a.value = value;
    } else if (auto parsed = json::Parse(value); parsed && !parsed->is_string()) {
      a.value = std::move(*parsed);
    } else {
      a.value = value;
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Edits obj in place, in list order. A null erases the key and is not stored, so that a later
// decode finds no value and leaves the field at its default.
void ApplyAssignments(json::Value& obj, const std::vector<Assignment>& as) {
  for (const auto& a : as) {
    if (a.entry.empty()) {
      if (a.value.is_null()) {
        obj.erase(a.key);
      } else {
        obj[a.key] = a.value;
      }
      continue;
    }
    // An absent map is made an empty object first, so that its first entry can be added. Unsetting
    // an entry of an absent map therefore leaves an empty object behind.
    json::Value& map = obj[a.key];
    if (!map.is_object()) map = json::Value::object();
    if (a.value.is_null()) {
      map.erase(a.entry);
    } else {
      map[a.entry] = a.value;
    }
  }
}

namespace {

// What changed, key by key: the value before and after (as the document holds it).
json::Value Changes(const std::vector<Assignment>& as, const json::Value& before, const json::Value& after) {
  json::Value out = json::Value::array();
  std::set<std::string> seen;
  for (const auto& a : as) {
    const std::string name = a.entry.empty() ? a.key : a.key + "." + a.entry;
    // A name assigned several times is reported once, with its net change: if the document holds
    // maxStandbys 2, then maxStandbys=3 followed by maxStandbys=null gives old 2 and new null.
    if (!seen.insert(name).second) continue;
    // Returns a pointer into the document, or null when the field or its entry is absent.
    auto pick = [&](const json::Value& doc) -> const json::Value* {
      auto it = doc.find(a.key);
      if (it == doc.end()) return nullptr;
      if (a.entry.empty()) return &*it;
      auto e = it->find(a.entry);
      return e == it->end() ? nullptr : &*e;
    };
    const json::Value* old_value = pick(before);
    const json::Value* new_value = pick(after);
    out.push_back({{"key", name},
                   {"old", old_value ? *old_value : json::Value(nullptr)},
                   {"new", new_value ? *new_value : json::Value(nullptr)}});
  }
  return out;
}

void Print(Session& s, bool as_json, const std::string& what, const json::Value& changes) {
  if (as_json) {
    s.Out() << json::Value{{"target", what}, {"changes", changes}}.dump() << "\n";
    return;
  }
  for (const auto& c : changes) {
    s.Out() << fmt::format("{}: {}: {} -> {}\n", what, c["key"].get<std::string>(), Show(&c["old"]),
                           Show(&c["new"]));
  }
}

// Parses and checks the values before it reads the store or asks for the lock. The assignments,
// not a finished spec, are applied again to each fresh read, so a concurrent change to another
// field survives.
Status SetGroup(Session& s, const SetOptions& o, cluster::ClusterStore& cs) {
  const Context bg = Context::Background();
  QM_ASSIGN_OR_RETURN(auto as,
                      ParseAssignments(o.assignments, FieldNames<hac::ClusterSpec>(), {"pgParameters"}));
  for (const auto& a : as) {
    // Only whole fields are checked alone here. A map entry is judged when the merged spec is
    // decoded below.
    if (a.entry.empty()) QM_TRY(CheckField<hac::ClusterSpec>(a.key, a.value));
  }
  auto [ctx, cancel] = WithTimeout(bg, s.Settings().common.StoreTimeout * 2);
  // An unknown group fails here, before the wait for the lock.
  auto group = FindGroup(cs, ctx, o.group);
  cancel();
  if (!group) return Fail(group.error());
  QM_ASSIGN_OR_RETURN(store::LockPtr lock, s.MetaLock(bg, kLockWait));
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    // A new deadline for each try, so a retry does not inherit the time that a lost race used up.
    auto [c, cc] = WithTimeout(bg, s.Settings().common.StoreTimeout * 2);
    auto read = cs.GetHaClusterData(c, group->second);
    if (!read) {
      cc();
      return Fail(Wrapf(read.error(), "group {}", o.group));
    }
    // UpdateSpec changes this copy, which is then what gets written, while read->pair is what the
    // write is compared against.
    hac::ClusterData cd = read->data;
    if (!cd.Cluster || !cd.Cluster->Spec) {
      cc();
      return Fail(Errorf("group {}'s cluster data has no spec", o.group));
    }
    const json::Value before = *json::Parse(json::Encode(*cd.Cluster->Spec));
    json::Value after = before;
    ApplyAssignments(after, as);
    // Decoding into a fresh spec, not over the current one, is what returns an erased key to its
    // default.
    hac::ClusterSpec next;
    if (auto st = json::DecodeValue(after, next); !st) {
      cc();
      return Fail(Errorf("group {}: {}", o.group, st.error().Message()));
    }
    // The group's own rules: the spec must validate, and neither the init mode nor a master
    // group's role may change.
    if (auto st = cd.Cluster->UpdateSpec(next); !st) {
      cc();
      return Fail(Errorf("group {}: {}", o.group, st.error().Message()));
    }
    auto put = cs.AtomicPutHaClusterData(c, group->second, cd, read->pair);
    cc();
    if (put) {
      lock->Unlock(bg);
      // The new values are taken from the spec as written, not from `after`.
      Print(s, o.json, "group " + o.group,
            Changes(as, before, *json::Parse(json::Encode(*cd.Cluster->Spec))));
      return Ok();
    }
    // Only a lost race is tried again; any other store error ends the command.
    if (!put.error().Is(store::ErrKeyModified)) return Fail(Wrapf(put.error(), "group {}", o.group));
  }
  return Fail(Errorf("group {}'s cluster data kept changing under the change", o.group));
}

// Works like SetGroup on the cluster document's HaSpec, but a lost race is reported to the user
// instead of being retried.
Status SetClusterDocument(Session& s, const SetOptions& o, cluster::ClusterStore& cs) {
  const Context bg = Context::Background();
  QM_ASSIGN_OR_RETURN(auto as,
                      ParseAssignments(o.assignments, FieldNames<entities::ha::HaSpec>(), {"pgParameters"}));
  for (const auto& a : as) {
    if (a.entry.empty()) QM_TRY(CheckField<entities::ha::HaSpec>(a.key, a.value));
  }
  QM_ASSIGN_OR_RETURN(DescriptionOptions dopts, TemplateOptions(s, o.options_template));
  QM_ASSIGN_OR_RETURN(store::LockPtr lock, s.MetaLock(bg, kLockWait));
  auto [c, cc] = WithTimeout(bg, s.Settings().common.StoreTimeout * 2);
  // The raw pair is fetched, not just the decoded document, because the write at the end compares
  // against it.
  auto raw = cs.GetStore()->Get(c, cs.ClusterDataStorePath());
  auto ladle = cs.GetLadleData(c);
  if (!raw || !*raw) {
    cc();
    return Fail(raw ? Errorf("cluster {} has no cluster document", s.ClusterName()) : raw.error());
  }
  auto doc = json::Decode<ec::ClusterData>((*raw)->Value);
  if (!doc) {
    cc();
    return Fail(Wrapf(doc.error(), "{}", cs.ClusterDataStorePath()));
  }
  const json::Value before = *json::Parse(json::Encode(doc->Spec.HaSpec));
  json::Value after = before;
  ApplyAssignments(after, as);
  entities::ha::HaSpec next;
  if (auto st = json::DecodeValue(after, next); !st) {
    cc();
    return Fail(Errorf("cluster document: {}", st.error().Message()));
  }
  // Changes go into a copy, so that `doc` still holds the old settings for the comparison after
  // the write.
  ec::ClusterData changed = *doc;
  changed.Spec.HaSpec = next;
  // The ladle is needed only for this number. If it cannot be read, is absent or leaves the factor
  // unset, 0 is passed.
  const uint16_t repfactor =
      ladle && *ladle && (*ladle)->Spec.Repfactor ? static_cast<uint16_t>(*(*ladle)->Spec.Repfactor) : 0;
  // Validation runs on the very object that is encoded below, so whatever it adjusts is also
  // written and reported.
  if (auto st = changed.Spec.ValidateAndFix(s.Log(), repfactor, dopts.fdw_options, dopts.pg_options); !st) {
    cc();
    return Fail(Errorf("cluster document: {}", st.error().Message()));
  }
  if (auto st = changed.Spec.HaSpec.ValidateSpec(); !st) {
    cc();
    return Fail(Errorf("cluster document: {}", st.error().Message()));
  }
  auto put = cs.GetStore()->AtomicPutWithTTL(c, cs.ClusterDataStorePath(), json::Encode(changed), **raw, 0);
  cc();
  if (!put) {
    if (put.error().Is(store::ErrKeyModified))
      return Fail(Error::New("the cluster document changed meanwhile: try again"));
    return Fail(put.error());
  }
  lock->Unlock(bg);
  Print(s, o.json, "cluster document", Changes(as, before, *json::Parse(json::Encode(changed.Spec.HaSpec))));
  // Compares values, not assigned keys, so setting either field to what it already was prints no
  // note. The note goes to Err, which keeps JSON output on Out parseable.
  if (changed.Spec.HaSpec.MasterDemotionEnabled != doc->Spec.HaSpec.MasterDemotionEnabled ||
      changed.Spec.HaSpec.MasterDemotionTimeout != doc->Spec.HaSpec.MasterDemotionTimeout) {
    s.Err() << "quillmarctl: note: every keeper restarts to apply the master-demotion settings\n";
  }
  return Ok();
}

}  // namespace

// An empty group name is what selects the cluster document.
Status Set(Session& s, const SetOptions& o) {
  QM_ASSIGN_OR_RETURN(cluster::ClusterStore * cs, s.Store());
  return o.group.empty() ? SetClusterDocument(s, o, *cs) : SetGroup(s, o, *cs);
}

}  // namespace quillmar::ctl

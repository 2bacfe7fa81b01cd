// init: a cluster from its description, in one transaction.
//
// Every document is built and checked in memory first (description.cpp). The writes then go
// to etcd as one transaction under the meta lock: either the whole cluster appears (the
// replication-group table, each group's initial cluster data, the cluster document, the tool's
// node addresses and, as the daemons read them, the ladle) or nothing changes. The same
// transaction checks that none of the keys exists yet, so two operators racing on one cluster
// cannot both create it; --force replaces what is there instead.
#include <ostream>

#include "core/files.h"
#include "core/ids.h"
#include "ha/store/store.h"
#include "pg/extension.h"
#include "quillmarctl/commands.h"
#include "quillmarctl/common.h"
#include "quillmarctl/table.h"
#include "store/etcd/client.h"
#include "store/etcd_store.h"

namespace quillmar::ctl {

namespace ec = entities::cluster;
namespace hac = ha::cluster;
namespace etcd = store::etcd;

namespace {

constexpr Duration kLockWait = Duration::Seconds(30);

// A group's initial cluster data: what the group's creation writes (format 1, a new cluster
// UID, generation 1, phase "initializing", no keepers or databases yet), with the cluster
// document's spec and the group's number among its parameters, as a spec update sets it.
Result<hac::ClusterData> InitialGroupData(const entities::ha::HaSpec& ha, int64_t number) {
  entities::ha::HaSpec s = ha.DeepCopy();
  if (!s.PGParameters) s.PGParameters.emplace();
  (*s.PGParameters)[std::string(pg::extension::kRepGroupID)] = std::to_string(number);
  auto spec = json::Decode<hac::ClusterSpec>(json::Encode(s));
  if (!spec) return Fail(Wrap("failed to unmarshal cluster spec", spec.error()));
  if (auto st = spec->Validate(); !st) return Fail(Wrap("invalid cluster spec", st.error()));
  return hac::NewClusterData(hac::NewCluster(UID(), std::move(*spec)));
}

struct Write {
  std::string key;
  std::string value;
};

}  // namespace

Status Init(Session& s, const InitOptions& o) {
  QM_ASSIGN_OR_RETURN(std::string yaml, ReadFile(o.file));
  QM_ASSIGN_OR_RETURN(DescriptionOptions dopts, TemplateOptions(s, o.options_template));
  auto built = DocumentsFromYaml(yaml, dopts, s.Log());
  if (!built) return Fail(Wrapf(built.error(), "{}", o.file));
  const Documents& docs = *built;

  std::map<std::string, hac::ClusterData> group_data;
  for (const auto& [number, rg] : docs.repgroups) {
    QM_ASSIGN_OR_RETURN(group_data[rg.HaName], InitialGroupData(docs.cluster.Spec.HaSpec, number));
  }

  auto print = [&](std::string_view verdict) {
    if (o.json) {
      json::Value out = json::Value::object();
      out["ladle"] = *json::Parse(json::Encode(docs.ladle));
      out["cluster"] = *json::Parse(json::Encode(Redacted(docs.cluster)));
      out["repgroups"] = *json::Parse(json::Encode(docs.repgroups));
      out["groups"] = *json::Parse(json::Encode(group_data));
      out["nodes"] = *json::Parse(json::Encode(docs.addresses));
      s.Out() << out.dump(2) << "\n";
      return;
    }
    s.Out() << fmt::format("cluster {} {} (configuration {})\n", s.ClusterName(), verdict,
                           docs.ladle.ClusterUUID);
    Table t({"GROUP", "NUMBER", "KEEPER", "NODE", "ADDRESS", "PG PORT", "PREFERRED"});
    for (const auto& [number, rg] : docs.repgroups) {
      for (const auto& [node, layout] : *docs.ladle.Layout) {
        for (const auto& k : *layout->Keepers) {
          if (k.Id.RepGroup != rg.HaName) continue;
          t.Add({rg.HaName, std::to_string(number), k.UID(), node, docs.addresses.at(node).Address,
                 std::to_string(k.PgPort), k.Preferred ? "yes" : "no"});
        }
      }
    }
    s.Out() << t.Render(false);
  };
  if (o.dry_run) {
    print("checked, nothing written");
    return Ok();
  }

  QM_ASSIGN_OR_RETURN(cluster::ClusterStore * cs, s.Store());
  auto* etcd_store = dynamic_cast<store::EtcdV3Store*>(cs->GetStore().get());
  if (etcd_store == nullptr) return Fail(Error::New("the cluster store is not etcd v3"));
  const Context ctx = Context::Background();
  QM_ASSIGN_OR_RETURN(store::LockPtr lock, s.MetaLock(ctx, kLockWait));

  std::vector<Write> writes;
  writes.push_back({cs->RepGroupsDataStorePath(), json::Encode(docs.repgroups)});
  for (const auto& [name, data] : group_data) {
    writes.push_back(
        {ha::store::ClusterDataKey(cluster::HaClusterPrefix(s.ClusterName(), name)), json::Encode(data)});
  }
  writes.push_back({AddressesKey(s.ClusterName()), json::Encode(docs.addresses)});
  writes.push_back({cs->ClusterDataStorePath(), json::Encode(docs.cluster)});
  writes.push_back({cs->LadleDataStorePath(), json::Encode(docs.ladle)});

  auto [tctx, cancel] = WithTimeout(ctx, s.Settings().common.StoreTimeout);
  std::vector<etcd::Compare> absent;
  std::vector<etcd::Op> ops;
  for (const auto& w : writes) {
    absent.push_back(etcd::Compare::CreateRevision(w.key, etcd::Compare::Result::kEqual, 0));
    ops.push_back(etcd::Op::PutOp(w.key, w.value));
  }
  if (o.force) {
    // The groups of the cluster being replaced that the new one does not have lose their data
    // with it; the others' data is overwritten.
    absent.clear();
    auto old = cs->GetRepGroups(tctx);
    if (!old) {
      cancel();
      return Fail(Wrap("reading the replication-group table", old.error()));
    }
    if (*old) {
      for (const auto& [number, rg] : **old) {
        if (group_data.contains(rg.HaName) || rg.HaName.empty()) continue;
        ops.push_back(etcd::Op::DeleteOp(
            ha::store::ClusterDataKey(cluster::HaClusterPrefix(s.ClusterName(), rg.HaName))));
      }
    }
  }
  auto r = etcd_store->Client()->Txn(tctx, absent, ops);
  if (r && !r->Succeeded) {
    // Name what is there: the first of the keys, in write order, that exists.
    std::string existing;
    for (const auto& w : writes) {
      auto kv = cs->GetStore()->Get(tctx, w.key);
      if (kv && *kv) {
        existing = w.key;
        break;
      }
    }
    cancel();
    return Fail(Errorf("cluster {} exists ({} is set): nothing was written; --force replaces it",
                       s.ClusterName(), existing.empty() ? "one of its keys" : existing));
  }
  cancel();
  if (!r) return Fail(Wrap("writing the cluster's documents", r.error()));
  lock->Unlock(ctx);
  print(o.force ? "replaced" : "created");
  return Ok();
}

}  // namespace quillmar::ctl

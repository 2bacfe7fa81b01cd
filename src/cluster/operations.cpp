// Operations on all replication groups at once: the two-phase commit across groups, the
// extension's dictionary of distributed tables, the wait for a new group to come online, and the
// creation and update of a group's spec. The administration side uses them; the node daemon
// does not.
#include <charconv>
#include <mutex>
#include <thread>

#include "cluster/cluster_store.h"
#include "core/ids.h"
#include "pg/extension.h"
#include "pg/text.h"

namespace quillmar::cluster {

namespace hac = ::quillmar::ha::cluster;
using entities::cluster::ErrNoMastersFound;
using entities::cluster::ExtensionDictionary;
using entities::cluster::GlobalTable;
using entities::cluster::ShardedTable;

namespace {

// The prepared-transaction statements get their own limit: once the coordinator has committed
// or rolled back, the participants must follow even if the caller has given up meanwhile.
constexpr Duration kPreparedTimeout = Duration::Seconds(10);
// Bounds the loop in HaUpdate: after three writes in a row that found the data changed, it gives
// up with an error.
constexpr int kHaUpdateAttempts = 3;

// Every sharded table with its number of partitions and the table it is colocated with.
constexpr std::string_view kShardedTablesQuery =
    "SELECT n.nspname, c.relname, st.nparts, coalesce(cn.nspname::text, ''), coalesce(cc.relname::text, '') "
    "FROM quillmar.sharded_tables st "
    "JOIN pg_catalog.pg_class c ON c.oid = st.rel "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "LEFT JOIN pg_catalog.pg_class cc ON cc.oid = st.colocated_with "
    "LEFT JOIN pg_catalog.pg_namespace cn ON cn.oid = cc.relnamespace "
    "ORDER BY n.nspname, c.relname";
constexpr std::string_view kGlobalTablesQuery =
    "SELECT n.nspname, c.relname "
    "FROM quillmar.global_tables gt "
    "JOIN pg_catalog.pg_class c ON c.oid = gt.rel "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "ORDER BY n.nspname, c.relname";

// Reads every row of the statement with read(rows) per row; closes the rows on every way out.
template <typename F>
Status ForEachRow(const Context& ctx, pg::Connect& conn, std::string_view statement, F&& read) {
  QM_ASSIGN_OR_RETURN(pg::RowsPtr rows, conn.Query(ctx, statement));
  Status st = Ok();
  while (st && rows->Next()) st = read(*rows);
  // Err tells a complete result from one that broke off. It is asked only while st is good, so an
  // error from read is the one returned.
  if (st) st = rows->Err();
  (void)rows->Close();
  return st;
}

// Uses one connection, one statement after another. The sharded tables are collected completely
// before their partitions are queried, so no second query starts while the rows of the first are
// open. A failure at any step discards what was read.
Result<ExtensionDictionary> ReadDictionary(const Context& ctx, pg::Connect& conn) {
  ExtensionDictionary d;
  QM_TRY(ForEachRow(ctx, conn, kShardedTablesQuery, [&](pg::Rows& r) -> Status {
    ShardedTable t;
    QM_TRY(r.Scan(&t.Schema, &t.Relname, &t.Nparts, &t.ColocateWithSchema, &t.ColocateWithRelname));
    // A negative count has to stop here, because the cast to size_t below would turn -1 into the
    // largest possible size for the partition map.
    if (t.Nparts < 0)
      return Fail(Errorf("sharded table {}.{} has {} partitions", t.Schema, t.Relname, t.Nparts));
    d.ShardedTables.push_back(std::move(t));
    return Ok();
  }));
  for (auto& t : d.ShardedTables) {
    // The index is the partition number, the value its replication group id. A partition without a
    // row in quillmar.parts keeps 0: with Nparts 4 and the rows (0,1), (1,2) and (3,1) the map
    // becomes 1, 2, 0, 1.
    t.Partmap.assign(static_cast<size_t>(t.Nparts), 0);
    // Quoted twice: each part as an identifier, then the whole as a literal for the regclass cast,
    // which parses identifiers again. Without the inner quoting, upper-case letters would be
    // folded and a dot inside a name would split it.
    const std::string rel = pg::QI(t.Schema) + "." + pg::QI(t.Relname);
    const std::string query =
        fmt::format("select pnum, rgid from quillmar.parts where rel = {}::regclass", pg::QL(rel));
    QM_TRY(ForEachRow(ctx, conn, query, [&](pg::Rows& r) -> Status {
      int64_t pnum = 0, rgid = 0;
      QM_TRY(r.Scan(&pnum, &rgid));
      // A row beyond the table's partitions would index past the map: report it instead.
      if (pnum < 0 || pnum >= t.Nparts) {
        return Fail(
            Errorf("partition {} of {} is out of range: the table has {} partitions", pnum, rel, t.Nparts));
      }
      t.Partmap[static_cast<size_t>(pnum)] = rgid;
      return Ok();
    }));
  }
  QM_TRY(ForEachRow(ctx, conn, kGlobalTablesQuery, [&](pg::Rows& r) -> Status {
    GlobalTable g;
    QM_TRY(r.Scan(&g.Schema, &g.Relname));
    d.GlobalTables.push_back(std::move(g));
    return Ok();
  }));
  return d;
}

// The integer a setting's text holds, or nullopt.
std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "1" gives 1, while "", "1s" and " 1" give nullopt. from_chars
  // stops without an error at the first foreign character, hence the comparison of ptr with the
  // end.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// ---- coordinator ----

Result<pg::ConnectPtr> ClusterStore::connectCoordinator(const Context& ctx, const RepGroups& groups,
                                                        const ClusterData& cd) const {
  // The first group in the container's order serves as the coordinator. begin() is dereferenced
  // unchecked, so callers must rule out an empty container first, as GetTwophaseGID and
  // GetExtensionDictionary do.
  QM_ASSIGN_OR_RETURN(std::string connstr, GetSuConnstr(ctx, groups.begin()->second, cd));
  return connector_->Connect(ctx, connstr);
}

// Opens a transaction on the coordinator and reads in it the id that CommitTx and RollbackTx
// expect. On success the transaction is still open and one of those two has to end it; a failure
// after connecting closes the connection here.
Result<ClusterStore::TwophaseTx> ClusterStore::GetTwophaseGID(const Context& ctx) const {
  auto groups = GetRepGroups(ctx);
  if (!groups) return Fail(Wrap("failed to get rep groups", groups.error()));
  auto cd = GetClusterData(ctx);
  if (!cd || !*cd) return Fail(ErrGetClusterData);
  if (!*groups || (*groups)->empty()) return Fail(ErrNoRepGroups);

  QM_ASSIGN_OR_RETURN(pg::ConnectPtr conn, connectCoordinator(ctx, **groups, **cd));
  auto tx = conn->Begin(ctx);
  if (!tx) {
    log_->Errorf("begin transaction error: {}", tx.error().Message());
    (void)conn->Close(ctx);
    return Fail(Wrap("begin transaction error", tx.error()));
  }
  std::string gid;
  if (auto st = (*tx)->Get(ctx, &gid, "SELECT quillmar.get_twophase_gid()"); !st) {
    log_->Errorf("failed SELECT quillmar.get_twophase_gid(): {}", st.error().Message());
    (void)(*tx)->Rollback(ctx);
    (void)conn->Close(ctx);
    return Fail(st.error());
  }
  log_->Debugw("begin transaction on coordinator", "gid", gid);
  TwophaseTx out;
  out.tx = *tx;
  // The transaction lives in this connection's session, so both are handed over together; closing
  // the connection here would abort the transaction.
  out.conn = std::move(conn);
  out.gid = std::move(gid);
  return out;
}

// The coordinator's commit decides the outcome: if it reports an error, no prepared transaction is
// committed. The limit for the prepared statements starts only after that commit, so a slow one
// does not use up their time.
Status ClusterStore::CommitTx(const Context& ctx, const ClusterData& cd, pg::TinyTx& tx,
                              const std::string& gid) const {
  log_->Debugw("commit transaction on coordinator", "gid", gid);
  if (auto st = tx.Commit(ctx); !st) {
    log_->Errorf("coordinator commit error: {}", st.error().Message());
    return st;
  }
  auto [pctx, cancel] = WithTimeout(Context::Background(), kPreparedTimeout);
  auto st = runPrepared(pctx, cd, "commit prepared", gid);
  cancel();
  return st;
}

// The caller's context is ignored from the start, since it may already have ended when a rollback
// is needed. One limit covers both the coordinator's rollback and the prepared statements, and the
// latter are not sent if the former fails.
Status ClusterStore::RollbackTx(const Context&, const ClusterData& cd, pg::TinyTx& tx,
                                const std::string& gid) const {
  auto [pctx, cancel] = WithTimeout(Context::Background(), kPreparedTimeout);
  log_->Debugw("rollback transaction on coordinator", "gid", gid);
  if (auto st = tx.Rollback(pctx); !st) {
    log_->Errorf("coordinator rollback error: {}", st.error().Message());
    cancel();
    return st;
  }
  auto st = runPrepared(pctx, cd, "rollback prepared", gid);
  cancel();
  return st;
}

// Sends the same statement to all groups at once, with one thread and one connection per group. A
// failed connection does not stop the other groups; the first one recorded becomes the returned
// error.
Status ClusterStore::runPrepared(const Context& ctx, const ClusterData& cd, std::string_view statement,
                                 const std::string& gid) const {
  auto groups = GetRepGroups(ctx);
  if (!groups) return Fail(Wrap("failed to get rep groups", groups.error()));
  if (!*groups) return Ok();
  // The id goes in as a quoted literal: it comes from the coordinator, but nothing read from a
  // server is ever spliced into a statement unquoted.
  const std::string sql = fmt::format("{} {}", statement, pg::QL(gid));
  std::mutex mu;
  std::vector<Error> errors;
  std::vector<std::thread> tasks;
  tasks.reserve((*groups)->size());
  for (const auto& [id, rg] : **groups) {
    // The thread uses this function's locals by reference, and rg refers into the container held
    // by groups, so the joins below must come before the function returns.
    tasks.emplace_back([&, &rg = rg] {
      auto conn = GetSuConnection(ctx, rg, cd);
      if (!conn) {
        std::lock_guard lock(mu);
        errors.push_back(Wrapf(conn.error(), "connect to {} error", rg.HaName));
        return;
      }
      if (auto st = (*conn)->Exec(ctx, sql); !st) {
        log_->Errorw(fmt::format("{} failed", statement), "gid", gid, "rg", rg.HaName, "error", st.error());
      } else {
        log_->Debugw(fmt::format("{} success", statement), "gid", gid, "rg", rg.HaName);
      }
      (void)(*conn)->Close(ctx);
    });
  }
  for (auto& t : tasks) t.join();
  if (!errors.empty()) return Fail(errors.front());
  return Ok();
}

// ---- dictionary ----

Result<ExtensionDictionary> ClusterStore::GetExtensionDictionary(const Context& ctx) const {
  QM_ASSIGN_OR_RETURN(auto cd, GetClusterData(ctx));
  if (!cd) return Fail(Errorf("Data for cluster {} not found", cluster_name_));
  QM_ASSIGN_OR_RETURN(auto groups, GetRepGroups(ctx));
  if (!groups || groups->empty()) return Fail(ErrNoRepGroups);
  auto conn = connectCoordinator(ctx, *groups, *cd);
  if (!conn) return Fail(Errorf("Unable to connect to database: {}", conn.error().Message()));
  // Kept as a Result instead of being unwrapped by the macro, so that the connection is closed
  // after a failed read too.
  auto d = ReadDictionary(ctx, **conn);
  (void)(*conn)->Close(ctx);
  return d;
}

Result<std::pair<std::vector<ShardedTable>, std::vector<GlobalTable>>> ClusterStore::GetTables(
    const Context& ctx) const {
  QM_ASSIGN_OR_RETURN(ExtensionDictionary d, GetExtensionDictionary(ctx));
  return std::pair{std::move(d.ShardedTables), std::move(d.GlobalTables)};
}

// Joins the quoted names of the global tables with ", "; sharded tables are not included. An empty
// string means either that there are no global tables or that the dictionary could not be read.
Result<std::string> ClusterStore::FormRelationsOpt(const Context& ctx) const {
  auto d = GetExtensionDictionary(ctx);
  // The option is a convenience: without a readable dictionary the relations are simply left out.
  if (!d) return std::string();
  std::string out;
  for (const auto& g : d->GlobalTables) {
    if (!out.empty()) out += ", ";
    out += pg::QI(g.Schema) + "." + pg::QI(g.Relname);
  }
  return out;
}

// ---- a new group coming online ----

Status ClusterStore::WaitRepGroupGoingOnline(const Context& ctx, const ClusterData& cd, const RepGroup& rg,
                                             const std::string& check_query) const {
  auto show = [&](const std::string& line) {
    if (progress_) *progress_ << line << "\n";
  };
  show(fmt::format("Waiting for replication group daemons of rg {}", rg.HaName));
  // Set once the check query has run and answered false: the group is up, but its configuration is
  // not applied yet. It makes a deadline give ErrConfigNotChanged instead of the context's own
  // error.
  bool config_seen = false;
  // Each round tests in order that a master is known, has priority 1, accepts a connection, shows
  // keeper_priority 1, is out of recovery and satisfies the check query. The first test that fails
  // supplies the status line, and the next round follows after wait_interval_. There is no limit
  // on rounds besides the context.
  for (;;) {
    if (ctx.Done()) {
      if (config_seen) return Fail(ErrConfigNotChanged);
      return Fail(ctx.Err().error());
    }
    std::string status;
    bool done = false;
    auto master = GetSuConnstrWithPriority(ctx, rg, cd);
    if (!master) {
      // A group without a master is an expected state while it starts, so the wait goes on; any
      // other lookup error ends it.
      if (!master.error().Is(ErrNoMastersFound)) {
        if (ctx.Done() && config_seen) return Fail(ErrConfigNotChanged);
        return Fail(Wrap("failed to check connstring of new rg", master.error()));
      }
      status = master.error().Message();
    } else if (master->second != 1) {
      status = fmt::format("Found master has wrong priority {}", master->second);
    } else if (auto conn = connector_->NoLogger()->Connect(ctx, master->first); !conn) {
      // A connection cut short by the caller's deadline says nothing about the group: the top
      // of the loop reports what was seen before it.
      if (ctx.Done()) continue;
      // The earlier answer no longer describes a group that cannot be reached, so a deadline gives
      // the context's error again until the check query has answered once more.
      config_seen = false;
      status = conn.error().Message();
    } else {
      // SHOW returns text, which is parsed below. Text that is not a number gives nullopt, which
      // compares unequal to 1 and so counts as a wrong priority.
      std::string priority;
      bool primary = false;
      if (auto st = (*conn)->Get(ctx, &priority, "show quillmar.keeper_priority"); !st) {
        status = Wrap("postgres master instance isn't started yet, retry", st.error()).Message();
      } else if (ParseInt(priority) != 1) {
        status = fmt::format("postgres master instance started with wrong priority '{}'", priority);
      } else if (auto rec = (*conn)->Get(ctx, &primary, "select not pg_is_in_recovery()"); !rec || !primary) {
        status = "postgres instance we are connected to is in recovery";
      } else if (check_query.empty()) {
        done = true;
      } else {
        // The check query is the administrator's own statement about the new group.
        bool applied = false;
        if (auto q = (*conn)->Get(ctx, &applied, check_query); !q) {
          status = q.error().Message();
        } else if (applied) {
          done = true;
        } else {
          status = "apply configuration";
          config_seen = true;
        }
      }
      (void)(*conn)->Close(ctx);
    }
    if (done) {
      show("success");
      return Ok();
    }
    show(status);
    if (ctx.WaitFor(wait_interval_)) {
      if (config_seen) return Fail(ErrConfigNotChanged);
      return Fail(ctx.Err().error());
    }
  }
}

// ---- a group's spec ----

Status ClusterStore::HaInit(const Context& ctx, const RepGroup& rg, const entities::ha::HaSpec& spec) const {
  auto fail = [](Error e) { return Fail(std::move(e)); };
  // JSON bridges the two spec types: a field carries over by its key. Validation follows before
  // anything is written.
  auto cs = json::Decode<hac::ClusterSpec>(json::Encode(spec));
  if (!cs) return fail(Wrap("failed to unmarshal cluster spec", cs.error()));
  if (auto st = cs->Validate(); !st) return fail(Wrap("invalid cluster spec", st.error()));
  // Nothing is read first: the group gets new cluster data under a fresh UID, whereas HaUpdate
  // changes the data already stored.
  hac::ClusterData cd = hac::NewClusterData(hac::NewCluster(UID(), std::move(*cs)));
  if (auto st = PutHaClusterData(ctx, rg, cd); !st)
    return fail(Wrap("cannot update cluster data", st.error()));
  return Ok();
}

// Reads the data, computes the next spec and writes it only if the stored data is still what was
// read, starting over when it is not. Other errors are logged and returned at once. With patch the
// given spec is merged into the stored one; without it, the next spec is built from the given one
// alone.
Status ClusterStore::HaUpdate(const Context& ctx, const RepGroup& rg, int64_t rg_id, bool patch,
                              const entities::ha::HaSpec& spec) const {
  auto fail = [&](Error e) {
    log_->Error(e.Message());
    return Fail(std::move(e));
  };
  // A copy is needed because the group's id is added to the parameters. It replaces any value the
  // caller put under the same key, in both modes.
  entities::ha::HaSpec s = spec.DeepCopy();
  if (!s.PGParameters) s.PGParameters.emplace();
  (*s.PGParameters)[std::string(pg::extension::kRepGroupID)] = std::to_string(rg_id);
  const std::string encoded = json::Encode(s);
  auto encoded_value = json::Parse(encoded);
  if (!encoded_value) return fail(encoded_value.error());

  for (int attempt = 0; attempt < kHaUpdateAttempts; ++attempt) {
    // Read again in each attempt: the write compares against the pair that came with the data, so
    // keeping an outdated pair would make the retries pointless.
    auto read = GetHaClusterData(ctx, rg);
    if (!read) return fail(Wrap("failed to get ha cluster data", read.error()));
    hac::ClusterData& cd = read->data;
    if (!cd.Cluster) return fail(Wrap("cannot update cluster spec", Error::New("cluster unavailable")));

    hac::ClusterSpec next;
    if (patch) {
      auto patched = [&]() -> Result<hac::ClusterSpec> {
        auto current = json::Parse(json::Encode(cd.Cluster->Spec.value_or(hac::ClusterSpec{})));
        if (!current) return Fail(Wrap("failed to marshal cluster spec", current.error()));
        try {
          // Follows JSON merge patch: null removes a member, objects merge member by member, and
          // other values, arrays included, are replaced whole. {"a":1,"b":{"c":2,"d":3}} patched
          // with {"b":{"c":null}} becomes {"a":1,"b":{"d":3}}.
          current->merge_patch(*encoded_value);
        } catch (const std::exception& e) {
          return Fail(Wrap("failed to merge patch cluster spec", Error::New(e.what())));
        }
        hac::ClusterSpec out;
        if (auto st = json::DecodeValue(*current, out); !st) {
          return Fail(Wrap("failed to unmarshal patched cluster spec", st.error()));
        }
        return out;
      }();
      if (!patched) return fail(Wrap("failed to patch cluster spec", patched.error()));
      next = std::move(*patched);
    } else {
      auto fresh = json::Decode<hac::ClusterSpec>(encoded);
      if (!fresh) return fail(Wrap("failed to unmarshal cluster spec", fresh.error()));
      next = std::move(*fresh);
    }
    if (auto st = cd.Cluster->UpdateSpec(next); !st)
      return fail(Wrap("cannot update cluster spec", st.error()));

    auto put = AtomicPutHaClusterData(ctx, rg, cd, read->pair);
    if (put) return Ok();
    if (!put.error().Is(store::ErrKeyModified)) return fail(Wrap("cannot update cluster data", put.error()));
    log_->Debugw("cluster data changed meanwhile, trying again", "rg", rg.HaName, "attempt", attempt + 1);
  }
  return fail(Error::New("failed to put ha data, max retries has been reached"));
}

}  // namespace quillmar::cluster

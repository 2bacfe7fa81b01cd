// The statements sent to the instance. Each function opens one connection and closes it on
// every way out (row sets are closed before it by the client layer's Get/Select, or by
// declaration order where rows are read by hand).
#include "ha/postgresql/queries.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "core/json.h"
#include "ha/common/slot_name.h"
#include "pg/text.h"

namespace quillmar::ha::postgresql {

namespace {

// An open connection that is closed when it goes out of scope.
class Conn {
 public:
  // A failed connect returns the error and creates no guard, so there is nothing to close.
  static Result<Conn> Open(const Context& ctx, pg::Connector& connector, const ConnParams& params) {
    QM_ASSIGN_OR_RETURN(pg::ConnectPtr c, connector.Connect(ctx, params.ConnString()));
    return Conn(ctx, std::move(c));
  }
  // For a connection opened from a ready connection string instead of ConnParams, as
  // updateRemoteForeignServer does.
  static Conn Adopt(const Context& ctx, pg::ConnectPtr c) { return Conn(ctx, std::move(c)); }
  Conn(Conn&&) = default;
  ~Conn() {
    // The pointer is null after a move, so only the final holder closes. The result of Close is
    // dropped because the outcome of the statement is already settled by then.
    if (conn_) (void)conn_->Close(ctx_);
  }
  pg::Connect* operator->() const { return conn_.get(); }

 private:
  Conn(const Context& ctx, pg::ConnectPtr c) : ctx_(ctx), conn_(std::move(c)) {}
  // Held by reference and used again in the destructor, so the context passed in must outlive the
  // guard.
  const Context& ctx_;
  pg::ConnectPtr conn_;
};

// Runs one statement without arguments (the simple protocol) on its own connection.
Status ExecOnce(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                const std::string& sql) {
  QM_ASSIGN_OR_RETURN(Conn conn, Conn::Open(ctx, connector, params));
  return conn->Exec(ctx, sql);
}

// Reads a single value on a connection of its own. The arguments travel as statement parameters
// ($1 and so on), not as part of the SQL text.
template <typename T, typename... A>
Result<T> GetOnce(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                  std::string_view sql, const A&... args) {
  QM_ASSIGN_OR_RETURN(Conn conn, Conn::Open(ctx, connector, params));
  T v{};
  QM_TRY(conn->Get(ctx, &v, sql, args...));
  return v;
}

// Runs before any connection is opened, so a bad name costs no round trip and gives a clearer
// message than the server's.
Status CheckSlotName(std::string_view name) {
  if (!common::IsValidReplSlotName(name)) {
    return Fail(Errorf("invalid replication slot name {}: only a-z, 0-9 and _ are allowed", pg::QL(name)));
  }
  return Ok();
}

// A text array literal ({"a","b\"c"}) for a text[] parameter.
std::string TextArray(const std::vector<std::string>& items) {
  // Every item is quoted, so a comma, an empty string or the word NULL inside one stays plain
  // text. No items give {}, which matches nothing in = ANY($1).
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// The first row of a replication command's answer, every column as text (nullopt for NULL).
Result<std::vector<std::optional<std::string>>> ReplicationRow(const Context& ctx, pg::Connector& connector,
                                                               const ConnParams& params,
                                                               const std::string& cmd) {
  // Works on a copy, because the caller's parameters must go on opening ordinary connections.
  ConnParams repl = params.Copy();
  // Asks the server for a replication session; IDENTIFY_SYSTEM and TIMELINE_HISTORY are refused on
  // an ordinary one.
  repl.Set("replication", "1");
  repl.Set("client_encoding", "UTF8");
  QM_ASSIGN_OR_RETURN(Conn conn, Conn::Open(ctx, connector, repl));
  QM_ASSIGN_OR_RETURN(pg::RowsPtr rows, conn->Query(ctx, cmd));
  if (!rows->Next()) {
    // Next is false both at the end and on an error, so the real error is returned first and "0
    // rows" is reported only when there was none.
    QM_TRY(rows->Err());
    return Fail("query returned 0 rows");
  }
  auto values = rows->Values();
  (void)rows->Close();
  return values;
}

}  // namespace

Status Ping(const Context& ctx, pg::Connector& connector, const ConnParams& params) {
  // The answer itself is not read: that the statement ran shows that the server accepts
  // connections and executes queries.
  return ExecOnce(ctx, connector, params, "select 1");
}

Status Checkpoint(const Context& ctx, pg::Connector& connector, const ConnParams& params) {
  // The statement returns only when the checkpoint is complete, so with many dirty buffers this
  // call can take long.
  return ExecOnce(ctx, connector, params, "CHECKPOINT");
}

Status WakeStandbys(const Context& ctx, pg::Connector& connector, const ConnParams& params) {
  // With false the message is not transactional: it goes into the write-ahead log at once and
  // changes no table, which gives the standbys a new record to receive. A server in recovery
  // refuses it, so this is for a primary.
  return ExecOnce(ctx, connector, params, "SELECT pg_logical_emit_message(false, 'quillmar', '')");
}

Result<bool> GetIsInRecovery(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                             logger::Logger& log) {
  // A failed query comes back as an error, not as false. awaitPromotion depends on the difference:
  // only a clear false counts as having left recovery.
  QM_ASSIGN_OR_RETURN(bool in_recovery, GetOnce<bool>(ctx, connector, params, "SELECT pg_is_in_recovery()"));
  if (in_recovery) log.Debug("instance is still in recovery");
  return in_recovery;
}

Result<std::vector<StreamingStandby>> GetStreamingStandbys(const Context& ctx, pg::Connector& connector,
                                                           const ConnParams& params) {
  QM_ASSIGN_OR_RETURN(Conn conn, Conn::Open(ctx, connector, params));
  QM_ASSIGN_OR_RETURN(pg::RowsPtr rows,
                      conn->Query(ctx, "select application_name, sync_state from pg_stat_replication"));
  std::vector<StreamingStandby> out;
  while (rows->Next()) {
    // Either column can be NULL, for instance when the connected role may not see the details of
    // other sessions. Such a row is kept with empty strings instead of failing the whole list.
    std::optional<std::string> name, state;
    QM_TRY(rows->Scan(&name, &state));
    out.push_back({name.value_or(""), state.value_or("")});
  }
  // The loop also ends when the connection breaks; without this check a partial list would pass
  // for the full one.
  QM_TRY(rows->Err());
  QM_TRY(rows->Close());
  return out;
}

Result<std::vector<std::string>> GetSyncStandbys(const Context& ctx, pg::Connector& connector,
                                                 const ConnParams& params) {
  QM_ASSIGN_OR_RETURN(auto standbys, GetStreamingStandbys(ctx, connector, params));
  std::vector<std::string> out;
  for (auto& s : standbys) {
    // Keeps the order of the server's rows; the names are moved out because the full list is
    // discarded afterwards.
    if (s.Synchronous()) out.push_back(std::move(s.Name));
  }
  return out;
}

Result<std::vector<std::string>> GetReplicationSlots(const Context& ctx, pg::Connector& connector,
                                                     const ConnParams& params, int major_version) {
  // The temporary column exists from version 10 on, and naming it on an older server would be an
  // error. Temporary slots are left out since they belong to a session and disappear with it.
  const char* sql = major_version >= 10
                        ? "select slot_name from pg_replication_slots where temporary is false"
                        : "select slot_name from pg_replication_slots";
  QM_ASSIGN_OR_RETURN(Conn conn, Conn::Open(ctx, connector, params));
  std::vector<std::string> out;
  QM_TRY(conn->Select(ctx, &out, sql));
  return out;
}

Status CreateReplicationSlot(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                             std::string_view name) {
  QM_TRY(CheckSlotName(name));
  // Creates a physical slot. Without the function's second argument the slot holds back no log
  // until a standby first streams from it. An existing slot of that name makes the server return
  // an error, which is passed on.
  return ExecOnce(ctx, connector, params, "select pg_create_physical_replication_slot(" + pg::QL(name) + ")");
}

Status DropReplicationSlot(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                           std::string_view name) {
  QM_TRY(CheckSlotName(name));
  // The server refuses to drop a slot that a standby is using, and that error reaches the caller.
  return ExecOnce(ctx, connector, params, "select pg_drop_replication_slot(" + pg::QL(name) + ")");
}

Result<bool> GetPGMode(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                       logger::Logger& log) {
  log.Info("connecting to the local instance");
  // Any value other than 'off' counts as true.
  return GetOnce<bool>(ctx, connector, params,
                       "select case when setting = 'off' then false else true end as mode from "
                       "pg_catalog.pg_settings where name = 'quillmar.pre_promote_mode'");
}

Result<int64_t> GetLocalReplGroupId(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                                    logger::Logger& log) {
  log.Info("connecting to the local instance");
  // The local group is the row without a server id; QuillmarPromote passes its id on to the other
  // groups' primaries.
  return GetOnce<int64_t>(ctx, connector, params, "select id from quillmar.repgroups where srvid is null");
}

Result<std::string> GetSharedPreloadLibraries(const Context& ctx, pg::Connector& connector,
                                              const ConnParams& params) {
  return GetOnce<std::string>(ctx, connector, params,
                              "select setting from pg_catalog.pg_settings where name = "
                              "'shared_preload_libraries'");
}

Result<bool> HasSharedPreloadLibrary(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                                     std::string_view name) {
  QM_ASSIGN_OR_RETURN(std::string setting, GetSharedPreloadLibraries(ctx, connector, params));
  // A plain substring search over the whole setting: "quillmar" is found in
  // "pg_stat_statements,quillmar" whatever its position.
  return setting.find(name) != std::string::npos;
}

Result<bool> HasExtension(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                          std::string_view name) {
  // count always yields one row, so an extension that is unknown or not installed gives false and
  // not an empty result. installed_version refers to the connected database, so the database in
  // params decides the answer.
  return GetOnce<bool>(
      ctx, connector, params,
      "SELECT case when count(1) = 1 then true else false end as present \n"
      "FROM pg_catalog.pg_available_extensions WHERE name = $1 AND installed_version is not null",
      name);
}

Result<bool> CheckQuillmar(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                           std::string_view name) {
  // Hands over the fetched setting unchecked; the other overload turns a failure into its own
  // error.
  return CheckQuillmar(ctx, connector, params, name, GetSharedPreloadLibraries(ctx, connector, params));
}

// Takes the setting as a Result so that a caller that has already read it need not ask again. A
// name that is absent from it gives false without a second connection; only then is the installed
// extension looked up.
Result<bool> CheckQuillmar(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                           std::string_view name, const Result<std::string>& preload_libraries) {
  if (!preload_libraries) return Fail(Wrap("failed to check extension exists", preload_libraries.error()));
  if (preload_libraries->find(name) == std::string::npos) return false;
  auto installed = HasExtension(ctx, connector, params, name);
  if (!installed) return Fail(Wrap("failed to check extension enabled", installed.error()));
  return *installed;
}

bool HasSslEnabled(const Context& ctx, pg::Connector& connector, const ConnParams& params) {
  auto r = GetOnce<bool>(ctx, connector, params,
                         "select case when setting = 'on' then true else false end as sslmode from "
                         "pg_catalog.pg_settings where name='ssl'");
  // Failure to ask counts as no SSL. In getFdwConnString this leads to sslmode=disable when the
  // server record has no sslmode and no client certificate is configured.
  return r && *r;
}

Result<SystemData> GetSystemData(const Context& ctx, pg::Connector& connector, const ConnParams& params) {
  QM_ASSIGN_OR_RETURN(auto row, ReplicationRow(ctx, connector, params, "IDENTIFY_SYSTEM"));
  // The columns are system id, timeline, log position and database name. The fourth is NULL on a
  // physical replication connection, so only the first three are checked for NULL below.
  if (row.size() < 4) return Fail(Errorf("IDENTIFY_SYSTEM returned {} columns, expected 4", row.size()));
  if (!row[0] || !row[1] || !row[2]) return Fail("IDENTIFY_SYSTEM returned a null value");
  SystemData d;
  d.SystemID = *row[0];
  uint64_t tl = 0;
  // from_chars stops at the first character that is no digit, so the end pointer is compared too:
  // "3x" would otherwise pass as timeline 3.
  auto [p, ec] = std::from_chars(row[1]->data(), row[1]->data() + row[1]->size(), tl);
  if (ec != std::errc() || p != row[1]->data() + row[1]->size() || row[1]->empty()) {
    return Fail(Errorf("cannot parse timeline \"{}\" of IDENTIFY_SYSTEM", *row[1]));
  }
  d.TimelineID = tl;
  // The position arrives as text such as 0/3000060, two hexadecimal halves, and is stored as one
  // number.
  QM_ASSIGN_OR_RETURN(d.XLogPos, PGLsnToInt(*row[2]));
  return d;
}

Result<std::vector<TimelineHistory>> GetTimelinesHistory(const Context& ctx, pg::Connector& connector,
                                                         const ConnParams& params, uint64_t timeline) {
  QM_ASSIGN_OR_RETURN(auto row,
                      ReplicationRow(ctx, connector, params, fmt::format("TIMELINE_HISTORY {}", timeline)));
  // The first column is the history file's name, the second its content. Timeline 1 has no such
  // file, so asking for it ends in a server error before this point.
  if (row.size() < 2 || !row[1]) return Fail("TIMELINE_HISTORY returned no history content");
  return ParseTimelinesHistory(*row[1]);
}

Result<std::map<std::string, std::string>> GetConfigFilePGParameters(const Context& ctx,
                                                                     pg::Connector& connector,
                                                                     const ConnParams& params) {
  QM_ASSIGN_OR_RETURN(Conn conn, Conn::Open(ctx, connector, params));
  // Probes for the view, which servers before 9.5 lack, and stays on the same connection for the
  // query that follows.
  std::vector<int32_t> view;
  QM_TRY(conn->Select(
      ctx, &view,
      "select 1 from information_schema.tables where table_schema = 'pg_catalog' and table_name = "
      "'pg_file_settings'"));
  std::map<std::string, std::string> out;
  if (!view.empty()) {
    // Lines the server could not parse have a NULL name; the filter keeps them out because Scan
    // fills plain strings here.
    QM_ASSIGN_OR_RETURN(pg::RowsPtr rows,
                        conn->Query(ctx,
                                    "select name, setting from pg_file_settings where name IS NOT NULL and "
                                    "setting IS NOT NULL"));
    while (rows->Next()) {
      std::string name, setting;
      QM_TRY(rows->Scan(&name, &setting));
      // A parameter set several times in the files has one row for each; the row read last wins.
      out[name] = setting;
    }
    QM_TRY(rows->Err());
    QM_TRY(rows->Close());
    return out;
  }
  // The fallback shows values in force, not the text of the files, and in the server's base units:
  // shared_buffers = 128MB reads as 16384 pages of 8 kB.
  QM_ASSIGN_OR_RETURN(pg::RowsPtr rows, conn->Query(ctx, "select name, setting, source from pg_settings"));
  while (rows->Next()) {
    std::string name, setting, source;
    QM_TRY(rows->Scan(&name, &setting, &source));
    // Drops defaults and values that came from the command line, the environment or a role or
    // database setting.
    if (source == "configuration file") out[name] = setting;
  }
  QM_TRY(rows->Err());
  QM_TRY(rows->Close());
  return out;
}

Result<bool> IsRestartRequired(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                               Version version, const std::vector<std::string>& changed_names) {
  QM_ASSIGN_OR_RETURN(Conn conn, Conn::Open(ctx, connector, params));
  // Servers before 9.5 have no pending_restart, so there any changed name that only takes effect
  // at server start means a restart. From 9.5 on changed_names is ignored and the server's own
  // flag decides; the server sets it when it rereads its configuration, so a reload has to come
  // before this call.
  QM_ASSIGN_OR_RETURN(
      pg::RowsPtr rows,
      version.Major == 9 && version.Minor < 5
          ? conn->Query(ctx,
                        "select count(*) > 0 from pg_settings where context = 'postmaster' and "
                        "name = ANY($1)",
                        TextArray(changed_names))
          : conn->Query(ctx, "select count(*) > 0 from pg_settings where pending_restart;"));
  bool required = false;
  if (rows->Next()) QM_TRY(rows->Scan(&required));
  QM_TRY(rows->Err());
  QM_TRY(rows->Close());
  return required;
}

// ---- foreign servers ----

Result<FdwServers> getForeignServersList(const Context& ctx, pg::Connector& connector,
                                         const ConnParams& params, logger::Logger& log) {
  // Logs and returns the same error. A failed connect below does not pass through it and is
  // returned without a log line here.
  auto logged = [&](Error e) {
    log.Errorf("error: {}", e);
    return Fail(std::move(e));
  };
  QM_ASSIGN_OR_RETURN(Conn conn, Conn::Open(ctx, connector, params));
  auto rows = conn->Query(ctx, kForeignServersListSQL);
  if (!rows) return logged(rows.error());
  FdwServers out;
  while ((*rows)->Next()) {
    int64_t id = 0;
    std::string name, options;
    if (auto st = (*rows)->Scan(&id, &name, &options); !st) return logged(st.error());
    FdwServerRecord record{.Srvname = name};
    // Options arrive as a JSON object of strings. One server with options that cannot be decoded
    // fails the whole list, so a promotion never starts from an incomplete set of groups.
    auto opts = json::Decode<std::map<std::string, std::string>>(options);
    if (!opts) return logged(Errorf("options of foreign server {}: {}", Quoted(name), opts.error()));
    record.Srvopts = std::move(*opts);
    // The key is the id as decimal text, for example 2 becomes "2"; QuillmarPromote looks up the
    // masters by this same key.
    out[std::to_string(id)] = std::move(record);
  }
  if (auto st = (*rows)->Err(); !st) return logged(st.error());
  (void)(*rows)->Close();
  return out;
}

Status updateRemoteForeignServer(const Context& ctx, pg::Connector& connector, const std::string& connstr,
                                 int64_t local_group, int local_port, int tarv_port,
                                 const std::string& server_name, logger::Logger& log) {
  char host_buf[256] = {};
  // One byte less than the buffer is offered, so the last one stays zero and the name is
  // terminated even if gethostname cuts it off.
  if (::gethostname(host_buf, sizeof host_buf - 1) != 0) {
    return Fail(Errorf("cannot read the host name: {}", std::strerror(errno)));
  }
  const std::string host = host_buf;
  QM_ASSIGN_OR_RETURN(pg::ConnectPtr raw, connector.Connect(ctx, connstr));
  Conn conn = Conn::Adopt(ctx, std::move(raw));
  // Asks first whether the remote entry already has this host and port and the transport port. If
  // so nothing is written, so a promotion that is repeated after a partial failure updates only
  // the groups still missing.
  bool points_here = false;
  // The check compares option texts such as "port=5432", whereas the update further down takes the
  // bare values.
  if (auto st = conn->Get(ctx, &points_here, kRemoteForeignServerCheckSQL, local_group, "host=" + host,
                          "port=" + std::to_string(local_port), std::to_string(tarv_port));
      !st) {
    return Fail(Errorf("failed to check srvoptions: {}", st.error()));
  }
  if (points_here) return Ok();
  log.Debugw("quillmar.update_foreign_server", "rgid", local_group, "destrg", server_name, "host", host,
             "port", local_port, "tarvPort", tarv_port);
  if (auto st = conn->Exec(ctx, kRemoteForeignServerUpdateSQL, local_group, host, local_port, tarv_port);
      !st) {
    return Fail(Errorf("failed to update foreign server {}", st.error()));
  }
  return Ok();
}

// ---- roles ----

namespace {

// Runs "<head> '<verifier>';" on a connection of its own, the verifier computed on that
// connection from the password.
Status ExecWithVerifier(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                        std::string_view role, std::string_view password, std::string_view auth_method,
                        const std::string& head) {
  QM_ASSIGN_OR_RETURN(Conn conn, Conn::Open(ctx, connector, params));
  QM_ASSIGN_OR_RETURN(std::string verifier,
                      conn->EncryptPassword(password, role, PasswordAlgorithm(auth_method)));
  // The statement carries the verifier and not the password, so the password cannot show up in the
  // server's statement log. Role commands accept no parameters, hence the quoted literal in the
  // text.
  return conn->Exec(ctx, head + pg::QL(verifier) + ";");
}

}  // namespace

std::string_view PasswordAlgorithm(std::string_view auth_method) {
  // Whatever is not exactly "md5" selects SCRAM, including "trust" and an empty method.
  return auth_method == "md5" ? "md5" : "scram-sha-256";
}

Status setPassword(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                   std::string_view role, std::string_view password, std::string_view auth_method) {
  // Changes the password alone; the role's LOGIN and REPLICATION attributes stay as they are,
  // unlike with alterRole.
  return ExecWithVerifier(ctx, connector, params, role, password, auth_method,
                          "ALTER ROLE " + pg::QuoteIdent(role) + " WITH PASSWORD ");
}

Status createRole(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                  std::string_view role, std::string_view password, std::string_view auth_method) {
  // Fails when the role already exists; alterRole is the counterpart for that case.
  return ExecWithVerifier(
      ctx, connector, params, role, password, auth_method,
      "CREATE ROLE " + pg::QuoteIdent(role) + " WITH LOGIN REPLICATION ENCRYPTED PASSWORD ");
}

Status createPasswordlessRole(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                              std::string_view role) {
  // With no password stored, the role can log in only through methods that ask for none, such as
  // trust or a client certificate.
  return ExecOnce(ctx, connector, params, "CREATE ROLE " + pg::QuoteIdent(role) + " WITH LOGIN REPLICATION;");
}

Status alterRole(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                 std::string_view role, std::string_view password, std::string_view auth_method) {
  return ExecWithVerifier(
      ctx, connector, params, role, password, auth_method,
      "ALTER ROLE " + pg::QuoteIdent(role) + " WITH LOGIN REPLICATION ENCRYPTED PASSWORD ");
}

Status alterPasswordlessRole(const Context& ctx, pg::Connector& connector, const ConnParams& params,
                             std::string_view role) {
  // A password the role already has is kept, since ALTER ROLE changes only the attributes it
  // names.
  return ExecOnce(ctx, connector, params, "ALTER ROLE " + pg::QuoteIdent(role) + " WITH LOGIN REPLICATION;");
}

}  // namespace quillmar::ha::postgresql

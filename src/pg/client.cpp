#include "pg/client.h"

#include <cxxabi.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "logger/stub.h"

namespace quillmar::pg {

const Error ErrNoTransaction = Error::New("no transaction");
const Error ErrTxAlreadyBegun = Error::New("transaction already begin");
const Error ErrNoRows = Error::New("no rows in result set");

namespace rowscan {
const Error ErrNoRowFound = Error::New("rowscan: no row was found");

std::string SnakeCase(std::string_view name) {
  // Step 1: "_" before an upper-case letter that starts a lower-case run (XMLData -> XML_Data).
  std::string a;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i > 0 && std::isupper(static_cast<unsigned char>(c)) && i + 1 < name.size() &&
        std::islower(static_cast<unsigned char>(name[i + 1]))) {
      a.push_back('_');
    }
    a.push_back(c);
  }
  // Step 2: "_" between a lower-case letter or digit and a following upper-case letter.
  std::string b;
  for (size_t i = 0; i < a.size(); ++i) {
    const char c = a[i];
    if (i > 0 && std::isupper(static_cast<unsigned char>(c))) {
      const auto p = static_cast<unsigned char>(a[i - 1]);
      if (std::islower(p) || std::isdigit(p)) b.push_back('_');
    }
    b.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return b;
}
}  // namespace rowscan

std::string DemangledName(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(mangled);
}

namespace detail {

Error NullError(std::string_view type) { return Errorf("cannot scan NULL into {}", type); }
Error ParseError(std::string_view text, std::string_view type) {
  return Errorf("cannot scan \"{}\" into {}", text, type);
}

Result<std::vector<std::optional<std::string>>> SplitArray(std::string_view text) {
  std::vector<std::optional<std::string>> out;
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    return Fail(Errorf("cannot scan \"{}\" into a list: not an array", text));
  }
  std::string_view body = text.substr(1, text.size() - 2);
  if (body.empty()) return out;
  size_t i = 0;
  while (i <= body.size()) {
    std::string item;
    bool quoted = false;
    if (i < body.size() && body[i] == '"') {
      quoted = true;
      ++i;
      while (i < body.size() && body[i] != '"') {
        if (body[i] == '\\' && i + 1 < body.size()) ++i;
        item.push_back(body[i++]);
      }
      if (i >= body.size()) return Fail(Errorf("cannot scan \"{}\" into a list: unterminated element", text));
      ++i;  // closing quote
    } else {
      while (i < body.size() && body[i] != ',') {
        if (body[i] == '{') return Fail(Errorf("cannot scan \"{}\" into a list: nested arrays", text));
        item.push_back(body[i++]);
      }
    }
    if (!quoted && item == "NULL") {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::move(item));
    }
    if (i >= body.size()) break;
    if (body[i] != ',') return Fail(Errorf("cannot scan \"{}\" into a list: unexpected character", text));
    ++i;
  }
  return out;
}

// "2026-12-16 06:16:55.12+00" (or +05:30, or without a zone) -> RFC 3339.
Result<Time> ParseTimestamp(std::string_view text) {
  std::string s(text);
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  // The zone: "+HH", "+HH:MM" or "+HH:MM:SS" after the time; none for timestamp without zone.
  const size_t t = s.find('T');
  size_t z = std::string::npos;
  if (t != std::string::npos) z = s.find_first_of("+-Z", t);
  if (z == std::string::npos) {
    s += "Z";
  } else if (s[z] != 'Z') {
    std::string zone = s.substr(z);
    if (zone.size() == 3) zone += ":00";
    if (zone.size() == 9) zone.resize(6);
    s = s.substr(0, z) + zone;
  }
  auto r = Time::ParseRFC3339(s);
  if (!r) return Fail(Errorf("cannot scan \"{}\" into time", text));
  return r;
}

}  // namespace detail

namespace {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The error of a result: "ERROR: <message> (SQLSTATE <code>)" for a server error.
Error ResultError(const PGresult* r, PGconn* conn) {
  if (r != nullptr) {
    const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
    const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    if (msg != nullptr) {
      return Errorf("{}: {} (SQLSTATE {})", sev ? sev : "ERROR", msg, code ? code : "");
    }
    std::string m = Trim(PQresultErrorMessage(r));
    if (!m.empty()) return Error::New(m);
  }
  std::string m = Trim(PQerrorMessage(conn));
  return Error::New(m.empty() ? "unexpected result" : m);
}

// Ends a COPY that a statement started without streaming it, and collects the remaining
// results, so that the connection can run the next statement.
void AbandonCopy(PGconn* conn, ExecStatusType status, const char* reason) {
  if (status == PGRES_COPY_IN) PQputCopyEnd(conn, reason);
  if (status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
    char* data = nullptr;
    int n = 0;
    while ((n = PQgetCopyData(conn, &data, 0)) > 0) PQfreemem(data);
  }
  while (ResultPtr rest{PQgetResult(conn)}) {
    const ExecStatusType s = PQresultStatus(rest.get());
    if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH) break;  // cannot end it: give up
  }
}

class PgRows final : public Rows {
 public:
  explicit PgRows(ResultPtr r) : res_(std::move(r)), nrows_(PQntuples(res_.get())), ncols_(PQnfields(res_.get())) {}

  Status Close() override {
    res_.reset();
    return Ok();
  }
  Result<std::vector<std::string>> Columns() override {
    if (!res_) return Fail("rows are closed");
    std::vector<std::string> out;
    out.reserve(ncols_);
    for (int i = 0; i < ncols_; ++i) out.emplace_back(PQfname(res_.get(), i));
    return out;
  }
  Status Err() override { return Ok(); }
  bool Next() override {
    if (!res_ || cur_ + 1 >= nrows_) {
      cur_ = nrows_;
      return false;
    }
    ++cur_;
    return true;
  }
  Status ScanDests(std::span<const Dest> dests) override {
    if (!res_ || cur_ < 0 || cur_ >= nrows_) return Fail("no current row");
    if (static_cast<int>(dests.size()) != ncols_) {
      return Fail(Errorf("number of field descriptions must equal number of destinations, got {} and {}", ncols_,
                         dests.size()));
    }
    for (int i = 0; i < ncols_; ++i) {
      if (auto st = dests[i].Assign(CellAt(i)); !st) {
        return Fail(Wrapf(st.error(), "can't scan into dest[{}] (column {})", i, PQfname(res_.get(), i)));
      }
    }
    return Ok();
  }
  Result<std::vector<std::optional<std::string>>> Values() override {
    if (!res_ || cur_ < 0 || cur_ >= nrows_) return Fail("no current row");
    std::vector<std::optional<std::string>> out;
    for (int i = 0; i < ncols_; ++i) {
      const Cell c = CellAt(i);
      out.push_back(c.null ? std::nullopt : std::optional<std::string>(std::string(c.text)));
    }
    return out;
  }

 private:
  Cell CellAt(int i) const {
    PGresult* r = res_.get();
    return Cell{PQfname(r, i), PQftype(r, i), PQgetisnull(r, cur_, i) != 0,
                std::string_view(PQgetvalue(r, cur_, i), PQgetlength(r, cur_, i))};
  }

  ResultPtr res_;
  int nrows_;
  int ncols_;
  int cur_ = -1;
};

class PgRow final : public Row {
 public:
  explicit PgRow(Result<RowsPtr> rows) : rows_(std::move(rows)) {}
  Status ScanDests(std::span<const Dest> dests) override {
    if (!rows_) return Fail(rows_.error());
    Rows& r = **rows_;
    if (!r.Next()) {
      (void)r.Close();
      return Fail(ErrNoRows);
    }
    auto st = r.ScanDests(dests);
    (void)r.Close();
    return st;
  }

 private:
  Result<RowsPtr> rows_;
};

// Sends a cancel request for the running statement when the context ends while libpq blocks.
class CancelOnDone {
 public:
  CancelOnDone(const Context& ctx, PGcancel* cancel) {
    if (cancel != nullptr) {
      reg_ = ctx.OnDone([cancel] {
        char buf[256];
        PQcancel(cancel, buf, sizeof buf);
      });
    }
  }

 private:
  CallbackRegistration reg_;
};

class Client final : public pg::Connect, public Tx {
 public:
  Client(PGconn* conn, logger::LoggerPtr log, std::string connstr)
      : conn_(conn), cancel_(PQgetCancel(conn)), log_(std::move(log)), connstr_(std::move(connstr)) {
    // Server notices go to the connection's log instead of the process's standard error.
    PQsetNoticeProcessor(conn_, &Client::Notice, log_.get());
  }
  ~Client() override {
    if (cancel_ != nullptr) PQfreeCancel(cancel_);
    if (conn_ != nullptr) PQfinish(conn_);
  }

  // ---- statements ----

  Status ExecParams(const Context& ctx, std::string_view statement, const Params& args) override {
    QM_ASSIGN_OR_RETURN(ResultPtr r, Run(ctx, statement, args));
    return Ok();
  }

  Result<RowsPtr> QueryParams(const Context& ctx, std::string_view statement, const Params& args) override {
    auto r = Run(ctx, statement, args);
    if (!r) {
      log_->Errorf("query: {} failed: {}", statement, r.error().Message());
      return Fail(Errorf("query: {} failed: {}", statement, r.error().Message()));
    }
    return RowsPtr(std::make_unique<PgRows>(std::move(*r)));
  }

  RowPtr QueryRowParams(const Context& ctx, std::string_view statement, const Params& args) override {
    return std::make_unique<PgRow>(QueryParams(ctx, statement, args));
  }

  Status CopyFrom(const Context& ctx, std::istream& in, std::string_view statement) override {
    auto st = DoCopyFrom(ctx, in, statement);
    if (!st) log_->Errorf("copy from error: {}", st.error().Message());
    return st;
  }

  Status CopyTo(const Context& ctx, std::ostream& out, std::string_view statement) override {
    auto st = DoCopyTo(ctx, out, statement);
    if (!st) log_->Errorf("copy to error: {}", st.error().Message());
    return st;
  }

  // ---- transactions ----

  Result<Tx*> Begin(const Context& ctx) override {
    if (in_tx_) {
      log_->Error("transaction already begin");
      return Fail(ErrTxAlreadyBegun);
    }
    if (auto r = Run(ctx, "BEGIN ISOLATION LEVEL READ COMMITTED", {}); !r) {
      log_->Errorf("begin transaction error: {}", r.error().Message());
      return Fail(Errorf("begin transaction error: {}", r.error().Message()));
    }
    in_tx_ = true;
    return static_cast<Tx*>(this);
  }

  Status Commit(const Context& ctx) override {
    log_->Info("commit");
    log_->StackTrace("info");
    if (!in_tx_) {
      log_->Error("no transaction");
      return Fail(ErrNoTransaction);
    }
    in_tx_ = false;
    auto r = Run(ctx, "COMMIT", {});
    if (!r) {
      log_->Errorf("transaction commit error: {}", r.error().Message());
      return Fail(r.error());
    }
    // A COMMIT of a failed transaction rolls back and says so only in its command tag.
    if (std::strcmp(PQcmdStatus(r->get()), "ROLLBACK") == 0) {
      Error e = Error::New("commit unexpectedly resulted in rollback");
      log_->Errorf("transaction commit error: {}", e.Message());
      return Fail(e);
    }
    return Ok();
  }

  Status Rollback(const Context& ctx) override {
    log_->Info("rollback");
    log_->StackTrace("info");
    if (!in_tx_) return Ok();
    in_tx_ = false;
    if (auto r = Run(ctx, "ROLLBACK", {}); !r) {
      log_->Errorf("transaction rollback error: {}", r.error().Message());
      return Fail(r.error());
    }
    return Ok();
  }

  Status PrepareTransaction(const Context& ctx, std::string_view gid) override {
    if (!in_tx_) {
      log_->Error("no transaction");
      return Fail(ErrNoTransaction);
    }
    std::string statement = "PREPARE TRANSACTION " + QL(gid);
    if (auto r = Run(ctx, statement, {}); !r) {
      Error e = Wrap("prepare transaction error", r.error());
      log_->Error(e.Message());
      return Fail(e);
    }
    in_tx_ = false;
    return Ok();
  }

  Status BeginFunc(const Context& ctx, const TxFunc& fn) override {
    QM_TRY(Begin(ctx));
    Status result = fn(ctx, *this);
    if (result) result = Commit(ctx);
    (void)Rollback(ctx);
    return result;
  }

  Status Close(const Context& ctx) override {
    if (closed_) return Ok();
    if (in_tx_) {
      in_tx_ = false;
      if (auto r = Run(ctx, "ROLLBACK", {}); !r) return Fail(r.error());
    }
    closed_ = true;
    PQfinish(conn_);
    conn_ = nullptr;
    return Ok();
  }

  pg::Config Config() const override {
    pg::Config c;
    if (conn_ == nullptr) return c;
    auto str = [](const char* s) { return s ? std::string(s) : std::string(); };
    c.Host = str(PQhost(conn_));
    const std::string port = str(PQport(conn_));
    unsigned v = 0;
    if (auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v); ec == std::errc() && v <= 65535) {
      c.Port = static_cast<uint16_t>(v);
    }
    c.User = str(PQuser(conn_));
    c.Password = str(PQpass(conn_));
    c.Database = str(PQdb(conn_));
    // The SSL settings as written in a key=value string (a URL yields none).
    std::istringstream words(connstr_);
    std::string w;
    while (words >> w) {
      auto take = [&](std::string_view key, std::string& into) {
        if (w.rfind(key, 0) == 0) into = w.substr(key.size());
      };
      take("sslmode=", c.SSLMode);
      take("sslkey=", c.SSLKey);
      take("sslcert=", c.SSLCert);
      take("sslrootcert=", c.SSLRootCert);
    }
    return c;
  }

  bool IsClosed() const override { return conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK; }
  void Release() override {}

 private:
  // Runs one statement: the simple protocol without arguments (several statements allowed,
  // replication commands work), the extended protocol with them.
  Result<ResultPtr> Run(const Context& ctx, std::string_view statement, const Params& args) {
    QM_TRY(Ready(ctx));
    const std::string sql(statement);
    ResultPtr r;
    {
      CancelOnDone guard(ctx, cancel_);
      if (args.empty()) {
        r.reset(PQexec(conn_, sql.c_str()));
      } else {
        std::vector<const char*> values;
        values.reserve(args.size());
        for (const auto& a : args) values.push_back(a ? a->c_str() : nullptr);
        r.reset(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0));
      }
    }
    const ExecStatusType s = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_EMPTY_QUERY) return r;
    if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH) {
      AbandonCopy(conn_, s, "COPY is not run through this call");
      return Fail("COPY statements go through CopyFrom and CopyTo");
    }
    if (ctx.Done()) return Fail(ctx.Err().error());
    return Fail(ResultError(r.get(), conn_));
  }

  Status Ready(const Context& ctx) {
    if (conn_ == nullptr) return Fail("conn closed");
    if (ctx.Done()) return Fail(ctx.Err().error());
    return Ok();
  }

  Status DoCopyFrom(const Context& ctx, std::istream& in, std::string_view statement) {
    QM_TRY(Ready(ctx));
    CancelOnDone guard(ctx, cancel_);
    ResultPtr r(PQexec(conn_, std::string(statement).c_str()));
    if (!r || PQresultStatus(r.get()) != PGRES_COPY_IN) {
      if (r && (PQresultStatus(r.get()) == PGRES_COPY_OUT)) {
        AbandonCopy(conn_, PGRES_COPY_OUT, nullptr);
        return Fail("not a COPY FROM STDIN statement");
      }
      return Fail(ResultError(r.get(), conn_));
    }
    std::vector<char> buf(64 * 1024);
    const char* abort_reason = nullptr;
    while (true) {
      if (ctx.Done()) {
        abort_reason = "canceled";
        break;
      }
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const auto n = in.gcount();
      if (n > 0 && PQputCopyData(conn_, buf.data(), static_cast<int>(n)) != 1) {
        return Fail(ResultError(nullptr, conn_));
      }
      if (in.eof()) break;
      if (!in) {
        abort_reason = "error reading the input";
        break;
      }
    }
    if (PQputCopyEnd(conn_, abort_reason) != 1) return Fail(ResultError(nullptr, conn_));
    Status st = Ok();
    while (ResultPtr res{PQgetResult(conn_)}) {
      if (PQresultStatus(res.get()) != PGRES_COMMAND_OK && st) st = Fail(ResultError(res.get(), conn_));
    }
    if (abort_reason != nullptr && ctx.Done()) return Fail(ctx.Err().error());
    if (abort_reason != nullptr && st) return Fail(abort_reason);
    return st;
  }

  Status DoCopyTo(const Context& ctx, std::ostream& out, std::string_view statement) {
    QM_TRY(Ready(ctx));
    CancelOnDone guard(ctx, cancel_);
    ResultPtr r(PQexec(conn_, std::string(statement).c_str()));
    if (!r || PQresultStatus(r.get()) != PGRES_COPY_OUT) {
      if (r && PQresultStatus(r.get()) == PGRES_COPY_IN) {
        AbandonCopy(conn_, PGRES_COPY_IN, "not a COPY TO STDOUT statement");
        return Fail("not a COPY TO STDOUT statement");
      }
      return Fail(ResultError(r.get(), conn_));
    }
    Status st = Ok();
    while (true) {
      char* data = nullptr;
      const int n = PQgetCopyData(conn_, &data, 0);
      if (n > 0) {
        if (st) {
          out.write(data, n);
          if (!out) st = Fail("error writing the output");
        }
        PQfreemem(data);
        continue;
      }
      if (n == -2) st = Fail(ResultError(nullptr, conn_));
      break;
    }
    while (ResultPtr res{PQgetResult(conn_)}) {
      if (PQresultStatus(res.get()) != PGRES_COMMAND_OK && st) st = Fail(ResultError(res.get(), conn_));
    }
    if (!st && ctx.Done()) return Fail(ctx.Err().error());
    return st;
  }

  static void Notice(void* arg, const char* message) {
    static_cast<logger::Logger*>(arg)->Debugf("postgres: {}", Trim(message));
  }

  PGconn* conn_;
  PGcancel* cancel_;
  logger::LoggerPtr log_;
  std::string connstr_;
  bool in_tx_ = false;
  bool closed_ = false;
};

// Connects without blocking past the context: polls the socket in short slices.
Result<PGconn*> ConnectPolling(const Context& ctx, const std::string& connstr) {
  PGconn* conn = PQconnectStart(connstr.c_str());
  if (conn == nullptr) return Fail("out of memory");
  auto fail = [&](Error e) -> Result<PGconn*> {
    PQfinish(conn);
    return Fail(std::move(e));
  };
  if (PQstatus(conn) == CONNECTION_BAD) return fail(Error::New(Trim(PQerrorMessage(conn))));
  PostgresPollingStatusType poll_status = PGRES_POLLING_WRITING;
  while (true) {
    if (poll_status == PGRES_POLLING_OK) return conn;
    if (poll_status == PGRES_POLLING_FAILED) return fail(Error::New(Trim(PQerrorMessage(conn))));
    if (ctx.Done()) return fail(ctx.Err().error());
    pollfd pfd{PQsocket(conn), static_cast<short>(poll_status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const int rc = ::poll(&pfd, 1, 50);
    if (rc < 0 && errno != EINTR) return fail(Errorf("poll: {}", std::strerror(errno)));
    if (rc == 0) continue;
    poll_status = PQconnectPoll(conn);
  }
}

class PgConnector final : public Connector, public std::enable_shared_from_this<PgConnector> {
 public:
  explicit PgConnector(logger::LoggerPtr log) : log_(std::move(log)) {}
  Result<ConnectPtr> Connect(const Context& ctx, const std::string& connstr) override {
    return New(ctx, connstr, log_);
  }
  ConnectorPtr NoLogger() override { return std::make_shared<PgConnector>(std::make_shared<logger::Stub>("debug")); }

 private:
  logger::LoggerPtr log_;
};

}  // namespace

Result<ConnectPtr> New(const Context& ctx, const std::string& connstr, logger::LoggerPtr log) {
  if (!log) log = logger::Global();
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(connstr.c_str(), &err);
  if (opts == nullptr) {
    const std::string msg = err ? Trim(err) : "out of memory";
    if (err) PQfreemem(err);
    Error e = Wrap("invalid source database connect string", Error::New(msg));
    log->Error(e.Message());
    return Fail(e);
  }
  PQconninfoFree(opts);
  auto conn = ConnectPolling(ctx, connstr);
  if (!conn) {
    Error e = Wrap("unable to connect to database", conn.error());
    log->Error(e.Message());
    return Fail(e);
  }
  return ConnectPtr(std::make_unique<Client>(*conn, std::move(log), connstr));
}

ConnectorPtr NewConnector(logger::LoggerPtr log) {
  if (!log) log = logger::Global();
  return std::make_shared<PgConnector>(std::move(log));
}

}  // namespace quillmar::pg

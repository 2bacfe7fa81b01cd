#include "pg/client.h"

#include <cxxabi.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <sstream>
#include <vector>

#include "core/fd_wait.h"
#include "logger/stub.h"
#include "pg/cancel.h"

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
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                           std::free);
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

using Clock = std::chrono::steady_clock;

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

class PgRows final : public Rows {
 public:
  explicit PgRows(ResultPtr r)
      : res_(std::move(r)), nrows_(PQntuples(res_.get())), ncols_(PQnfields(res_.get())) {}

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
      return Fail(Errorf("number of field descriptions must equal number of destinations, got {} and {}",
                         ncols_, dests.size()));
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

// What the waiting thread spends on a statement whose context has ended: at most kDrainTimeout
// in all for cancel requests and collecting what the server still sends, each request limited
// to kCancelTimeout and repeated when the statement has not ended kCancelRepeat after it. A
// connection that is not back in order by then is closed.
constexpr auto kCancelTimeout = std::chrono::seconds(1);
constexpr auto kCancelRepeat = std::chrono::milliseconds(250);
constexpr auto kDrainTimeout = std::chrono::seconds(2);
// COMMIT or ROLLBACK asked for with a context that has already ended still runs, under a
// deadline of its own, so that the server is not left holding the transaction.
constexpr Duration kEndTxTimeout = Duration::Seconds(3);

// Every wait of a connection is a poll on its socket together with the context's eventfd: the
// context's OnDone callback only writes that eventfd, and the cancel request, the draining and
// the closing happen here, on the thread that runs the statement. Nothing runs on the thread
// that cancels, which may be the one thread that fires every deadline of the process.
class Client final : public pg::Connect, public Tx {
 public:
  Client(PGconn* conn, logger::LoggerPtr log, pg::Config config)
      : conn_(conn), log_(std::move(log)), config_(std::move(config)) {
    // Server notices go to the connection's log instead of the process's standard error.
    PQsetNoticeProcessor(conn_, &Client::Notice, log_.get());
  }
  ~Client() override {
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
    if (ctx.Done()) {
      // Too late to commit: the transaction ends the other way, and the caller hears why.
      (void)EndTransaction(ctx, "ROLLBACK");
      Error e = ctx.Err().error();
      log_->Errorf("transaction commit error: {}", e.Message());
      return Fail(e);
    }
    auto r = EndTransaction(ctx, "COMMIT");
    if (!r) {
      Error e = r.error();
      if (conn_ == nullptr) e = Wrap("connection closed before the commit was confirmed", e);
      log_->Errorf("transaction commit error: {}", e.Message());
      return Fail(e);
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
    if (auto r = EndTransaction(ctx, "ROLLBACK"); !r) {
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
      if (auto r = EndTransaction(ctx, "ROLLBACK"); !r) return Fail(r.error());
    }
    closed_ = true;
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
    return Ok();
  }

  pg::Config Config() const override { return config_; }

  bool IsClosed() const override { return conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK; }
  void Release() override {}

  Result<std::string> EncryptPassword(std::string_view password, std::string_view user,
                                      std::string_view algorithm) override {
    if (conn_ == nullptr) return Fail("cannot encrypt a password: the connection is closed");
    std::string secret(password);
    const std::string name(user), algo(algorithm);
    char* verifier = PQencryptPasswordConn(conn_, secret.c_str(), name.c_str(), algo.c_str());
    explicit_bzero(secret.data(), secret.size());
    if (verifier == nullptr)
      return Fail(Errorf("cannot encrypt a password: {}", Trim(PQerrorMessage(conn_))));
    std::string out(verifier);
    PQfreemem(verifier);
    return out;
  }

  bool Reusable() override {
    if (closed_ || conn_ == nullptr || in_tx_ || PQisBusy(conn_) != 0) return false;
    // While the connection sat idle the server may have sent something unasked: a notice, a
    // changed parameter, or, when it shut down or the backend was terminated, an error and the
    // end of the connection (which may arrive apart, hence more than one look).
    for (int i = 0; i < 4 && Idle(); ++i) {
      pollfd p{PQsocket(conn_), POLLIN, 0};
      const int r = ::poll(&p, 1, 0);
      if (r == 0) break;
      if (r < 0 || PQconsumeInput(conn_) == 0) return false;
      while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
    }
    return Idle();
  }

 private:
  // Runs one statement: the simple protocol without arguments (several statements allowed,
  // replication commands work), the extended protocol with them.
  Result<ResultPtr> Run(const Context& ctx, std::string_view statement, const Params& args) {
    QM_TRY(Ready(ctx));
    // Armed before the statement goes out: a context that ends at any later moment, even
    // between the check above and the send, wakes the wait below.
    FdWaiter waiter(ctx);
    const std::string sql(statement);
    int sent = 0;
    if (args.empty()) {
      sent = PQsendQuery(conn_, sql.c_str());
    } else {
      std::vector<const char*> values;
      values.reserve(args.size());
      for (const auto& a : args) values.push_back(a ? a->c_str() : nullptr);
      sent = PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0);
    }
    if (sent == 0) return Fail(ResultError(nullptr, conn_));
    QM_ASSIGN_OR_RETURN(ResultPtr r, Collect(ctx, waiter));
    const ExecStatusType s = PQresultStatus(r.get());
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_EMPTY_QUERY) return r;
    if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH) {
      if (!Drain(Clock::now() + kDrainTimeout)) Abandon();
      return Fail("COPY statements go through CopyFrom and CopyTo");
    }
    return Fail(ResultError(r.get(), conn_));
  }

  // Open and outside any transaction, as the server last said.
  bool Idle() const { return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE; }

  Status Ready(const Context& ctx) {
    if (conn_ == nullptr) return Fail("conn closed");
    if (ctx.Done()) return Fail(ctx.Err().error());
    return Ok();
  }

  // COMMIT or ROLLBACK, after which this side has no transaction, and neither may the server:
  // a context that has already ended gives the statement a short deadline of its own, and a
  // server that still reports a transaction afterwards (the statement failed, was cut short or
  // never ran) loses the connection, which ends the transaction there.
  Result<ResultPtr> EndTransaction(const Context& ctx, std::string_view statement) {
    in_tx_ = false;
    auto [end_ctx, cancel] = ctx.Done() ? WithTimeout(Context::Background(), kEndTxTimeout) : WithCancel(ctx);
    auto r = Run(end_ctx, statement, {});
    cancel();
    if (conn_ != nullptr && PQtransactionStatus(conn_) != PQTRANS_IDLE) Abandon();
    return r;
  }

  // Waits for the socket (and for writing when `write`), the context, or `until`.
  Result<FdWaiter::Woke> WaitSocket(FdWaiter& waiter, bool write,
                                    std::optional<Clock::time_point> until = std::nullopt) {
    const int fd = PQsocket(conn_);
    if (fd < 0) return Fail(ResultError(nullptr, conn_));
    pollfd p{fd, static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0};
    return waiter.Wait({&p, 1}, until);
  }

  // Sends what libpq has buffered and collects the statement's results: the last one, or the
  // first error (as PQexec does), stopping at a COPY. When the context ends first, the
  // statement is interrupted.
  Result<ResultPtr> Collect(const Context& ctx, FdWaiter& waiter) {
    for (;;) {
      const int pending = PQflush(conn_);
      if (pending < 0) return Fail(ResultError(nullptr, conn_));
      if (pending == 0) break;
      QM_ASSIGN_OR_RETURN(auto woke, WaitSocket(waiter, true));
      if (woke == FdWaiter::Woke::kContextDone) return Interrupt(ctx);
      // The server may be sending while we wait to write; reading keeps both sides moving.
      if (PQconsumeInput(conn_) == 0) break;
    }
    ResultPtr kept;
    for (;;) {
      while (PQisBusy(conn_) != 0) {
        QM_ASSIGN_OR_RETURN(auto woke, WaitSocket(waiter, false));
        if (woke == FdWaiter::Woke::kContextDone) return Interrupt(ctx);
        if (PQconsumeInput(conn_) == 0) break;  // the connection failed: the next result says so
      }
      ResultPtr r(PQgetResult(conn_));
      if (!r) break;
      const ExecStatusType s = PQresultStatus(r.get());
      if (!kept || PQresultStatus(kept.get()) != PGRES_FATAL_ERROR) kept = std::move(r);
      if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH) break;
      if (PQstatus(conn_) == CONNECTION_BAD) break;
    }
    if (!kept) return Fail(ResultError(nullptr, conn_));
    return kept;
  }

  // The context ended while the server works on the statement: ask the server to cancel it,
  // then collect what it sends back, so that the connection can be used again. A cancel that
  // reaches the backend before it has read the statement is dropped there, so the request is
  // repeated while the statement runs on. A connection that cannot be brought back in time is
  // closed. A statement that completed anyway reports its result; otherwise the context's
  // error is the outcome.
  Result<ResultPtr> Interrupt(const Context& ctx) {
    const auto until = Clock::now() + kDrainTimeout;
    Error cause = ctx.Err() ? Error::New("context ended") : ctx.Err().error();
    ResultPtr last;
    for (;;) {
      const auto now = Clock::now();
      if (auto sent = SendCancel(conn_, std::min(until, now + kCancelTimeout)); !sent) {
        log_->Debugf("statement cancel failed, closing the connection: {}", sent.error().Message());
        Abandon();
        return Fail(cause);
      }
      if (Drain(std::min(until, Clock::now() + kCancelRepeat), &last)) break;
      if (Clock::now() >= until) {
        log_->Debug("statement did not end after its cancel, closing the connection");
        Abandon();
        return Fail(cause);
      }
    }
    if (last) {
      const ExecStatusType s = PQresultStatus(last.get());
      if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_EMPTY_QUERY) return last;
    }
    return Fail(cause);
  }

  // Reads and drops everything the server still sends for the current statement (ending a
  // COPY in either direction) until the connection is idle; false when `until` came first or
  // the connection failed. *last receives the last result (the first error), across calls.
  bool Drain(Clock::time_point until, ResultPtr* last = nullptr) {
    FdWaiter no_context;
    ResultPtr ignored;
    ResultPtr& kept = last != nullptr ? *last : ignored;
    for (;;) {
      const int pending = PQflush(conn_);
      if (pending < 0) return false;
      if (pending == 1 || PQisBusy(conn_) != 0) {
        auto woke = WaitSocket(no_context, pending == 1, until);
        if (!woke || *woke != FdWaiter::Woke::kReady) return false;
        if (PQconsumeInput(conn_) == 0) return false;
        continue;
      }
      ResultPtr r(PQgetResult(conn_));
      if (!r) return true;
      switch (PQresultStatus(r.get())) {
        case PGRES_COPY_IN:
          if (PQputCopyEnd(conn_, "canceled") < 0) return false;
          break;
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          if (!DiscardCopyOut(until)) return false;
          break;
        default:
          if (!kept || PQresultStatus(kept.get()) != PGRES_FATAL_ERROR) kept = std::move(r);
      }
      if (PQstatus(conn_) == CONNECTION_BAD) return false;
    }
  }

  // Reads a COPY's output to its end without keeping it; false when `until` came first.
  bool DiscardCopyOut(Clock::time_point until) {
    FdWaiter no_context;
    for (;;) {
      char* data = nullptr;
      const int n = PQgetCopyData(conn_, &data, 1);
      if (n > 0) {
        PQfreemem(data);
        continue;
      }
      if (n < 0) return n == -1;
      auto woke = WaitSocket(no_context, false, until);
      if (!woke || *woke != FdWaiter::Woke::kReady || PQconsumeInput(conn_) == 0) return false;
    }
  }

  // Closes a connection that cannot be brought back in order. The server ends the backend's
  // transaction, if any, when it sees the connection go.
  void Abandon() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
    in_tx_ = false;
  }

  // Starts a COPY statement and waits until the server is ready for the data (or sends it).
  Result<ResultPtr> StartCopy(const Context& ctx, FdWaiter& waiter, std::string_view statement) {
    QM_TRY(Ready(ctx));
    if (PQsendQuery(conn_, std::string(statement).c_str()) == 0) return Fail(ResultError(nullptr, conn_));
    return Collect(ctx, waiter);
  }

  // Queues one call's worth of COPY data (or the end of it), waiting while libpq's buffer is
  // full. False when the context ended first.
  Result<bool> PutCopy(FdWaiter& waiter, const std::function<int()>& put) {
    for (;;) {
      const int rc = put();
      if (rc < 0) return Fail(ResultError(nullptr, conn_));
      if (rc == 1) return true;
      QM_ASSIGN_OR_RETURN(auto woke, WaitSocket(waiter, true));
      if (woke == FdWaiter::Woke::kContextDone) return false;
      if (PQconsumeInput(conn_) == 0 || PQflush(conn_) < 0) return Fail(ResultError(nullptr, conn_));
    }
  }

  Status DoCopyFrom(const Context& ctx, std::istream& in, std::string_view statement) {
    FdWaiter waiter(ctx);
    QM_ASSIGN_OR_RETURN(ResultPtr r, StartCopy(ctx, waiter, statement));
    if (PQresultStatus(r.get()) != PGRES_COPY_IN) {
      if (PQresultStatus(r.get()) == PGRES_COPY_OUT) {
        if (!Drain(Clock::now() + kDrainTimeout)) Abandon();
        return Fail("not a COPY FROM STDIN statement");
      }
      return Fail(ResultError(r.get(), conn_));
    }
    std::vector<char> buf(64 * 1024);
    const char* abort_reason = nullptr;
    while (true) {
      if (waiter.ContextDone()) {
        abort_reason = "canceled";
        break;
      }
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const auto n = in.gcount();
      if (n > 0) {
        QM_ASSIGN_OR_RETURN(bool queued, PutCopy(waiter, [&] {
                              return PQputCopyData(conn_, buf.data(), static_cast<int>(n));
                            }));
        if (!queued) {
          abort_reason = "canceled";
          break;
        }
      }
      if (in.eof()) break;
      if (!in) {
        abort_reason = "error reading the input";
        break;
      }
    }
    if (abort_reason != nullptr) {
      // Ending the COPY with an error message makes the server abort it: no cancel needed.
      if (PQputCopyEnd(conn_, abort_reason) < 0 || !Drain(Clock::now() + kDrainTimeout)) Abandon();
      if (ctx.Done()) return Fail(ctx.Err().error());
      return Fail(abort_reason);
    }
    QM_ASSIGN_OR_RETURN(bool ended, PutCopy(waiter, [&] { return PQputCopyEnd(conn_, nullptr); }));
    if (!ended) {
      if (!Drain(Clock::now() + kDrainTimeout)) Abandon();
      return Fail(ctx.Err().error());
    }
    QM_ASSIGN_OR_RETURN(ResultPtr done, Collect(ctx, waiter));
    if (PQresultStatus(done.get()) != PGRES_COMMAND_OK) return Fail(ResultError(done.get(), conn_));
    return Ok();
  }

  Status DoCopyTo(const Context& ctx, std::ostream& out, std::string_view statement) {
    FdWaiter waiter(ctx);
    QM_ASSIGN_OR_RETURN(ResultPtr r, StartCopy(ctx, waiter, statement));
    if (PQresultStatus(r.get()) != PGRES_COPY_OUT) {
      if (PQresultStatus(r.get()) == PGRES_COPY_IN) {
        const bool ended = PQputCopyEnd(conn_, "not a COPY TO STDOUT statement") >= 0;
        if (!ended || !Drain(Clock::now() + kDrainTimeout)) Abandon();
        return Fail("not a COPY TO STDOUT statement");
      }
      return Fail(ResultError(r.get(), conn_));
    }
    Status st = Ok();
    for (;;) {
      char* data = nullptr;
      const int n = PQgetCopyData(conn_, &data, 1);
      if (n > 0) {
        if (st) {
          out.write(data, n);
          if (!out) st = Fail("error writing the output");
        }
        PQfreemem(data);
        continue;
      }
      if (n == -1) break;
      if (n == -2) return Fail(ResultError(nullptr, conn_));
      QM_ASSIGN_OR_RETURN(auto woke, WaitSocket(waiter, false));
      if (woke == FdWaiter::Woke::kContextDone) {
        QM_TRY(Interrupt(ctx));
        return Fail(ctx.Err().error());
      }
      if (PQconsumeInput(conn_) == 0) return Fail(ResultError(nullptr, conn_));
    }
    QM_ASSIGN_OR_RETURN(ResultPtr done, Collect(ctx, waiter));
    if (PQresultStatus(done.get()) != PGRES_COMMAND_OK && st) st = Fail(ResultError(done.get(), conn_));
    return st;
  }

  static void Notice(void* arg, const char* message) {
    static_cast<logger::Logger*>(arg)->Debugf("postgres: {}", Trim(message));
  }

  PGconn* conn_;
  logger::LoggerPtr log_;
  pg::Config config_;
  bool in_tx_ = false;
  bool closed_ = false;
};

// What a connection was opened with: host, port, user, password and database as libpq
// resolved them, and the SSL settings as written in a key=value string (a URL yields none).
pg::Config ConfigOf(PGconn* conn, const std::string& connstr) {
  pg::Config c;
  auto str = [](const char* s) { return s ? std::string(s) : std::string(); };
  c.Host = str(PQhost(conn));
  const std::string port = str(PQport(conn));
  unsigned v = 0;
  if (auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
      ec == std::errc() && v <= 65535) {
    c.Port = static_cast<uint16_t>(v);
  }
  c.User = str(PQuser(conn));
  c.Password = str(PQpass(conn));
  c.Database = str(PQdb(conn));
  std::istringstream words(connstr);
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

// The connect_timeout of a parsed connection string, or of the environment (PGCONNECT_TIMEOUT)
// when the string has none. libpq's blocking connect applies it; its asynchronous connect,
// which this layer uses, does not, so the layer bounds the whole attempt with it. Zero or less
// means no limit, as for libpq.
Result<std::optional<Duration>> ConnectTimeout(const PQconninfoOption* parsed) {
  auto find = [](const PQconninfoOption* opts) -> std::optional<std::string> {
    for (const PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; ++o) {
      if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr && *o->val != '\0')
        return o->val;
    }
    return std::nullopt;
  };
  std::optional<std::string> text = find(parsed);
  if (!text) {
    PQconninfoOption* defaults = PQconndefaults();
    text = find(defaults);
    PQconninfoFree(defaults);
  }
  if (!text) return std::optional<Duration>();
  std::string_view t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    return Fail(Errorf("invalid integer value \"{}\" for connection option \"connect_timeout\"", *text));
  }
  if (seconds <= 0) return std::optional<Duration>();
  return std::optional<Duration>(Duration::Seconds(seconds));
}

// Connects with libpq's asynchronous connect, waiting on the socket and the context together,
// within `timeout` when there is one.
Result<PGconn*> ConnectAsync(const Context& ctx, const std::string& connstr,
                             std::optional<Duration> timeout) {
  if (ctx.Done()) return Fail(ctx.Err().error());
  PGconn* conn = PQconnectStart(connstr.c_str());
  if (conn == nullptr) return Fail("out of memory");
  auto fail = [&](Error e) -> Result<PGconn*> {
    PQfinish(conn);
    return Fail(std::move(e));
  };
  if (PQstatus(conn) == CONNECTION_BAD) return fail(Error::New(Trim(PQerrorMessage(conn))));
  std::optional<Clock::time_point> until;
  if (timeout) until = Clock::now() + timeout->Chrono();
  FdWaiter waiter(ctx);
  PostgresPollingStatusType poll_status = PGRES_POLLING_WRITING;
  for (;;) {
    if (poll_status == PGRES_POLLING_OK) break;
    if (poll_status == PGRES_POLLING_FAILED) return fail(Error::New(Trim(PQerrorMessage(conn))));
    // The socket changes when libpq moves on to the next address: ask each time.
    pollfd p{PQsocket(conn), static_cast<short>(poll_status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    auto woke = waiter.Wait({&p, 1}, until);
    if (!woke) return fail(woke.error());
    if (*woke == FdWaiter::Woke::kContextDone) return fail(ctx.Err().error());
    if (*woke == FdWaiter::Woke::kTimedOut) return fail(Error::New("timeout expired"));
    poll_status = PQconnectPoll(conn);
  }
  if (PQsetnonblocking(conn, 1) != 0) return fail(Error::New(Trim(PQerrorMessage(conn))));
  return conn;
}

class PgConnector final : public Connector, public std::enable_shared_from_this<PgConnector> {
 public:
  explicit PgConnector(logger::LoggerPtr log) : log_(std::move(log)) {}
  Result<ConnectPtr> Connect(const Context& ctx, const std::string& connstr) override {
    return New(ctx, connstr, log_);
  }
  ConnectorPtr NoLogger() override {
    return std::make_shared<PgConnector>(std::make_shared<logger::Stub>("debug"));
  }

 private:
  logger::LoggerPtr log_;
};

}  // namespace

Result<ConnectPtr> New(const Context& ctx, const std::string& connstr, logger::LoggerPtr log) {
  if (!log) log = logger::Global();
  auto invalid = [&](const std::string& msg) {
    Error e = Wrap("invalid source database connect string", Error::New(msg));
    log->Error(e.Message());
    return Fail(e);
  };
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(connstr.c_str(), &err);
  if (opts == nullptr) {
    const std::string msg = err ? Trim(err) : "out of memory";
    if (err) PQfreemem(err);
    return invalid(msg);
  }
  auto timeout = ConnectTimeout(opts);
  PQconninfoFree(opts);
  if (!timeout) return invalid(timeout.error().Message());
  auto conn = ConnectAsync(ctx, connstr, *timeout);
  if (!conn) {
    Error e = Wrap("unable to connect to database", conn.error());
    log->Error(e.Message());
    return Fail(e);
  }
  pg::Config config = ConfigOf(*conn, connstr);
  return ConnectPtr(std::make_unique<Client>(*conn, std::move(log), std::move(config)));
}

ConnectorPtr NewConnector(logger::LoggerPtr log) {
  if (!log) log = logger::Global();
  return std::make_shared<PgConnector>(std::move(log));
}

}  // namespace quillmar::pg

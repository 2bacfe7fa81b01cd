// The PostgreSQL client layer: a Connector opens a Connect from a connection string; a Connect
// runs statements, reads rows, maps rows onto records and holds at most one transaction at a
// time. Callers open a connection per operation and close it on every way out; a caller that
// talks to one server again and again keeps its connection through a KeepingConnector
// (pg/keeping_connector.h). A Connect is used by one task at a time.
//
//   QM_ASSIGN_OR_RETURN(auto conn, connector->Connect(ctx, connstr));
//   bool in_recovery = false;
//   QM_TRY(conn->Get(ctx, &in_recovery, "SELECT pg_is_in_recovery()"));
//   std::vector<Setting> settings;
//   QM_TRY(conn->Select(ctx, &settings, "SELECT name, setting FROM pg_settings WHERE name = $1", name));
//   QM_TRY(conn->Close(ctx));
//
// Statement arguments are positional parameters ($1, $2, ...) sent apart from the statement
// text; outside data never goes into a statement text except through QI/QL.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "logger/logger.h"
#include "pg/rows.h"
#include "pg/rowscan.h"
#include "pg/value.h"

namespace quillmar::pg {

// Shared error values.
// ErrNotFound is quillmar::ErrNotFound ("not found"): Get when the statement returns no row.
extern const Error ErrNoTransaction;   // "no transaction"
extern const Error ErrTxAlreadyBegun;  // "transaction already begin"

// What a Connect was opened with.
struct Config {
  std::string Host;
  uint16_t Port = 0;
  std::string User;
  std::string Password;
  std::string Database;
  std::string SSLKey;
  std::string SSLCert;
  std::string SSLRootCert;
  std::string SSLMode;

  friend bool operator==(const Config&, const Config&) = default;
};

// What a transaction function may do.
class DML {
 public:
  virtual ~DML() = default;

  // Streams `in` into the server with a COPY ... FROM STDIN statement.
  virtual Status CopyFrom(const Context& ctx, std::istream& in, std::string_view statement) = 0;
  // Streams the output of a COPY ... TO STDOUT statement into `out`.
  virtual Status CopyTo(const Context& ctx, std::ostream& out, std::string_view statement) = 0;
  virtual Status ExecParams(const Context& ctx, std::string_view statement, const Params& args) = 0;
  virtual Result<RowsPtr> QueryParams(const Context& ctx, std::string_view statement, const Params& args) = 0;
  virtual RowPtr QueryRowParams(const Context& ctx, std::string_view statement, const Params& args) = 0;

  template <typename... A>
  Status Exec(const Context& ctx, std::string_view statement, const A&... args) {
    return ExecParams(ctx, statement, MakeParams(args...));
  }
  template <typename... A>
  Result<RowsPtr> Query(const Context& ctx, std::string_view statement, const A&... args) {
    return QueryParams(ctx, statement, MakeParams(args...));
  }
  template <typename... A>
  RowPtr QueryRow(const Context& ctx, std::string_view statement, const A&... args) {
    return QueryRowParams(ctx, statement, MakeParams(args...));
  }

  // Maps exactly one row into *dst: a record, a map with text keys or a single value. No row
  // gives ErrNotFound; other mapping errors are "scanning one: <cause>".
  template <typename D, typename... A>
  Status Get(const Context& ctx, D* dst, std::string_view statement, const A&... args) {
    QM_ASSIGN_OR_RETURN(RowsPtr rows, Query(ctx, statement, args...));
    auto st = rowscan::ScanOne(*rows, dst);
    (void)rows->Close();
    if (!st) {
      if (st.error().Is(rowscan::ErrNoRowFound)) return Fail(ErrNotFound);
      return Fail(Wrap("scanning one", st.error()));
    }
    return Ok();
  }

  // Maps every row into a new element of *dst, which is emptied first.
  template <typename E, typename... A>
  Status Select(const Context& ctx, std::vector<E>* dst, std::string_view statement, const A&... args) {
    QM_ASSIGN_OR_RETURN(RowsPtr rows, Query(ctx, statement, args...));
    auto st = rowscan::ScanAll(*rows, dst);
    (void)rows->Close();
    return st;
  }
};

class TinyTx {
 public:
  virtual ~TinyTx() = default;
  virtual Status Close(const Context& ctx) = 0;
  virtual Status Commit(const Context& ctx) = 0;
  virtual Status Rollback(const Context& ctx) = 0;
};

class Tx : public virtual DML, public virtual TinyTx {
 public:
  // Ends the open transaction with PREPARE TRANSACTION '<gid>': it then lives on as a
  // prepared transaction on the server. On failure the transaction stays open here.
  virtual Status PrepareTransaction(const Context& ctx, std::string_view gid) = 0;
};

using TxFunc = std::function<Status(const Context&, DML&)>;

class Connect : public virtual DML {
 public:
  // Begins a read-committed transaction; the Connect itself serves as the Tx, valid until the
  // transaction ends. ErrTxAlreadyBegun while one is open.
  virtual Result<Tx*> Begin(const Context& ctx) = 0;
  // Begin, fn, Commit when fn succeeded; a rollback follows on every way out. The result is
  // fn's error, else the commit's.
  virtual Status BeginFunc(const Context& ctx, const TxFunc& fn) = 0;
  // Rolls an open transaction back (its failure is returned and the connection stays open),
  // then closes the connection. Only the first call does anything.
  virtual Status Close(const Context& ctx) = 0;
  virtual pg::Config Config() const = 0;
  virtual bool IsClosed() const = 0;
  virtual void Release() = 0;
  // The verifier that stores `password` for the role `user` with `algorithm` ("scram-sha-256"
  // or "md5"), computed on this side by the client library. CREATE and ALTER ROLE send it in
  // place of the password, which therefore never appears in a statement text that the server
  // may log (log_statement, the text of a failing statement) or keep.
  virtual Result<std::string> EncryptPassword(std::string_view password, std::string_view user,
                                              std::string_view algorithm) = 0;
  // Whether the connection can serve another caller as it is: open, in no transaction on either
  // side, and not ended by the server meanwhile (what the server sent while it sat idle is read
  // here, without waiting). A connection that cannot tell answers false.
  virtual bool Reusable() { return false; }
};
using ConnectPtr = std::unique_ptr<pg::Connect>;

class Connector {
 public:
  virtual ~Connector() = default;
  // Opens a connection from a key=value or URL connection string; the attempt is bounded by
  // the context (and by a connect_timeout in the string).
  virtual Result<ConnectPtr> Connect(const Context& ctx, const std::string& connstr) = 0;
  // A connector whose connections log nothing.
  virtual std::shared_ptr<Connector> NoLogger() = 0;
};
using ConnectorPtr = std::shared_ptr<Connector>;

}  // namespace quillmar::pg

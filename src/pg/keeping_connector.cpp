#include "pg/keeping_connector.h"

#include <mutex>
#include <utility>

namespace quillmar::pg {

struct KeepingConnector::Pool {
  std::mutex mu;
  ConnectPtr kept;
  std::string kept_connstr;
  // Raised by Reset: a connection handed out under an earlier generation is not kept.
  uint64_t generation = 0;
  uint64_t opened = 0;

  // Takes back a connection handed out under `gen`; false (the caller closes it) when the
  // generation has passed or another connection is kept already.
  bool Keep(ConnectPtr& conn, const std::string& connstr, uint64_t gen) {
    std::lock_guard lock(mu);
    if (gen != generation || kept) return false;
    kept = std::move(conn);
    kept_connstr = connstr;
    return true;
  }
};

namespace {

const Error ErrLentClosed = Error::New("conn closed");

class ClosedRow final : public Row {
 public:
  Status ScanDests(std::span<const Dest>) override { return Fail(ErrLentClosed); }
};

// A connection handed out by the connector: the caller's until Close, which gives it back.
class Lent final : public pg::Connect {
 public:
  Lent(std::shared_ptr<KeepingConnector::Pool> pool, ConnectPtr conn, std::string connstr, uint64_t gen)
      : pool_(std::move(pool)),
        conn_(std::move(conn)),
        config_(conn_->Config()),
        connstr_(std::move(connstr)),
        gen_(gen) {}
  ~Lent() override { GiveBack(); }

  Status CopyFrom(const Context& ctx, std::istream& in, std::string_view statement) override {
    if (!conn_) return Fail(ErrLentClosed);
    return conn_->CopyFrom(ctx, in, statement);
  }
  Status CopyTo(const Context& ctx, std::ostream& out, std::string_view statement) override {
    if (!conn_) return Fail(ErrLentClosed);
    return conn_->CopyTo(ctx, out, statement);
  }
  Status ExecParams(const Context& ctx, std::string_view statement, const Params& args) override {
    if (!conn_) return Fail(ErrLentClosed);
    return conn_->ExecParams(ctx, statement, args);
  }
  Result<RowsPtr> QueryParams(const Context& ctx, std::string_view statement, const Params& args) override {
    if (!conn_) return Fail(ErrLentClosed);
    return conn_->QueryParams(ctx, statement, args);
  }
  RowPtr QueryRowParams(const Context& ctx, std::string_view statement, const Params& args) override {
    if (!conn_) return std::make_unique<ClosedRow>();
    return conn_->QueryRowParams(ctx, statement, args);
  }
  Result<Tx*> Begin(const Context& ctx) override {
    if (!conn_) return Fail(ErrLentClosed);
    return conn_->Begin(ctx);
  }
  Status BeginFunc(const Context& ctx, const TxFunc& fn) override {
    if (!conn_) return Fail(ErrLentClosed);
    return conn_->BeginFunc(ctx, fn);
  }
  Status Close(const Context& ctx) override {
    if (!conn_) return Ok();
    if (conn_->Reusable() && pool_->Keep(conn_, connstr_, gen_)) return Ok();
    QM_TRY(conn_->Close(ctx));  // a failed rollback leaves it open, as the caller may try again
    conn_.reset();
    return Ok();
  }
  pg::Config Config() const override { return config_; }
  bool IsClosed() const override { return !conn_ || conn_->IsClosed(); }
  void Release() override {}
  Result<std::string> EncryptPassword(std::string_view password, std::string_view user,
                                      std::string_view algorithm) override {
    if (!conn_) return Fail(ErrLentClosed);
    return conn_->EncryptPassword(password, user, algorithm);
  }
  bool Reusable() override { return conn_ && conn_->Reusable(); }

 private:
  // A caller that drops the connection without closing it gives it back all the same.
  void GiveBack() {
    if (conn_ && conn_->Reusable()) (void)pool_->Keep(conn_, connstr_, gen_);
  }

  std::shared_ptr<KeepingConnector::Pool> pool_;
  ConnectPtr conn_;
  pg::Config config_;
  std::string connstr_;
  uint64_t gen_;
};

}  // namespace

KeepingConnector::KeepingConnector(ConnectorPtr inner)
    : inner_(std::move(inner)), pool_(std::make_shared<Pool>()) {}

KeepingConnector::~KeepingConnector() { Reset(); }

Result<ConnectPtr> KeepingConnector::Connect(const Context& ctx, const std::string& connstr) {
  ConnectPtr kept;
  bool same = false;
  uint64_t gen = 0;
  {
    std::lock_guard lock(pool_->mu);
    kept = std::move(pool_->kept);
    same = pool_->kept_connstr == connstr;
    pool_->kept_connstr.clear();
    gen = pool_->generation;
  }
  if (kept && same && kept->Reusable()) {
    return ConnectPtr(std::make_unique<Lent>(pool_, std::move(kept), connstr, gen));
  }
  // Ended by the server, or opened with other parameters (a changed password, say): of no more
  // use.
  if (kept) (void)kept->Close(ctx);
  QM_ASSIGN_OR_RETURN(ConnectPtr conn, inner_->Connect(ctx, connstr));
  {
    std::lock_guard lock(pool_->mu);
    ++pool_->opened;
  }
  return ConnectPtr(std::make_unique<Lent>(pool_, std::move(conn), connstr, gen));
}

ConnectorPtr KeepingConnector::NoLogger() { return inner_->NoLogger(); }

void KeepingConnector::Reset() {
  ConnectPtr kept;
  {
    std::lock_guard lock(pool_->mu);
    ++pool_->generation;
    kept = std::move(pool_->kept);
    pool_->kept_connstr.clear();
  }
  if (kept) (void)kept->Close(Context::Background());
}

uint64_t KeepingConnector::Opened() const {
  std::lock_guard lock(pool_->mu);
  return pool_->opened;
}

}  // namespace quillmar::pg

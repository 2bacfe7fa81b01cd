// A connector that keeps one connection open between uses, for a caller that asks the same
// server again and again (a keeper and its own instance): a new session costs the server a
// process and, with password authentication, both sides a SCRAM exchange, which is most of
// what a short statement costs.
//
//   auto local = std::make_shared<KeepingConnector>(NewConnector(log));
//   QM_ASSIGN_OR_RETURN(auto conn, local->Connect(ctx, connstr));  // the kept one, if usable
//   ...
//   (void)conn->Close(ctx);  // kept for the next caller, if reusable; closed otherwise
//
// Connect hands out the kept connection when it was opened with the same connection string
// and is still reusable (Connect::Reusable: open, in no transaction, not ended by the server),
// and opens a new one otherwise: a server that restarted, a changed password or changed
// parameters give a new session, and a connection that failed is never handed out again.
// Closing what Connect handed out keeps it if it is reusable then, and closes it otherwise. At
// most one connection is kept: one opened for a concurrent caller is closed when it comes
// back.
//
// Callers leave no session state behind: no SET outside a transaction, no temporary tables,
// prepared statements or LISTEN. A kept session sees reloaded server settings from its next
// statement on, as any session does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pg/connect.h"

namespace quillmar::pg {

class KeepingConnector final : public Connector {
 public:
  explicit KeepingConnector(ConnectorPtr inner);
  // Closes the kept connection; connections handed out and not yet closed close when they are.
  ~KeepingConnector() override;

  Result<ConnectPtr> Connect(const Context& ctx, const std::string& connstr) override;
  // The inner connector's: its connections log nothing and are not kept.
  ConnectorPtr NoLogger() override;

  // Closes the kept connection, and closes rather than keeps every connection handed out
  // before, when it comes back. For a server that is about to stop or restart: a smart
  // shutdown waits for every session to end, and a session of the old server is of no use.
  void Reset();

  // How many connections the inner connector has opened for this one.
  uint64_t Opened() const;

  struct Pool;

 private:
  ConnectorPtr inner_;
  std::shared_ptr<Pool> pool_;  // shared with the connections handed out
};

}  // namespace quillmar::pg

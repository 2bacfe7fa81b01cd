// One statement on a connection of its own, for tests that ask several servers one thing each:
// connect, run, close, and the statement's error (or the connection's) as the result.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "pg/client.h"

namespace quillmar::testing {

template <typename T>
Result<T> QueryOnce(pg::Connector& connector, const Context& ctx, const std::string& conninfo,
                    const std::string& sql) {
  QM_ASSIGN_OR_RETURN(pg::ConnectPtr c, connector.Connect(ctx, conninfo));
  T v{};
  auto st = c->Get(ctx, &v, sql);
  (void)c->Close(ctx);
  QM_TRY(st);
  return v;
}

inline Status ExecOnce(pg::Connector& connector, const Context& ctx, const std::string& conninfo,
                       const std::string& sql) {
  QM_ASSIGN_OR_RETURN(pg::ConnectPtr c, connector.Connect(ctx, conninfo));
  auto st = c->Exec(ctx, sql);
  (void)c->Close(ctx);
  return st;
}

}  // namespace quillmar::testing

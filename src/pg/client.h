// The client layer over libpq.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "logger/logger.h"
#include "pg/connect.h"

namespace quillmar::pg {

// Opens a connection (see Connector::Connect); failures are logged on `log`.
Result<ConnectPtr> New(const Context& ctx, const std::string& connstr, logger::LoggerPtr log);

// The connector of the daemon: every connection logs on `log`.
ConnectorPtr NewConnector(logger::LoggerPtr log);

}  // namespace quillmar::pg

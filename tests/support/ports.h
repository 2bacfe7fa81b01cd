// Free loopback ports for the servers that tests start.
//
// A port is free when chosen; another process may still take it before the server binds it,
// so callers that can retry on "address in use" should.
#pragma once

#include <vector>

#include "core/error.h"

namespace quillmar::testing {

// n distinct free ports on 127.0.0.1: every socket stays bound until all are chosen.
Result<std::vector<int>> FreeLoopbackPorts(int n);
Result<int> FreeLoopbackPort();

// A TCP connection to 127.0.0.1:port (close-on-exec); -1 on failure.
int ConnectLoopback(int port);

}  // namespace quillmar::testing

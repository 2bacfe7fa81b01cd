// A statement cancel that cannot hang: the cancel request of the PostgreSQL protocol, sent with
// a time limit.
//
// libpq 15's PQcancel opens a connection, sends the request and waits for the server to close
// that connection, all with blocking calls and no time limit, so a server that accepts and
// then hangs (or an address that drops packets) holds the calling thread for as long as it
// likes. The request is a 16-byte message (length, cancel code, the backend's process id and
// secret key) sent to the address that libpq connected to; this sends the same message with a
// non-blocking socket and gives up at a deadline. (libpq 17's PQcancelStart/PQcancelPoll do the
// same inside the library.)
#pragma once

#include <libpq-fe.h>

#include <chrono>

#include "core/error.h"

namespace quillmar::pg {

// Asks the server to cancel what conn's backend is running, waiting at most until `until` for
// the server to take the request (it closes the request's connection when it has). Fails when
// the time is up, the server cannot be reached, or libpq does not reveal the backend's key in
// the form this code knows (then nothing is sent).
Status SendCancel(PGconn* conn, std::chrono::steady_clock::time_point until);

}  // namespace quillmar::pg

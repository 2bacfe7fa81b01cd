// Reading one HTTP/1.1 request out of bytes.
//
// The server reads from its sockets with the same parser settings, the same method check, the
// same mapping of parse failures to error answers and the same conversion into a Request as
// ParseRequest applies here to bytes already in memory; only the timing (the header and body
// deadlines) is the server's own. Whatever a client can send therefore gets the answer that
// ParseRequest describes, which is what lets the request path be tested without a socket.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"
#include "http/http.h"

namespace quillmar::http {

struct RequestLimits {
  size_t max_header = 16 << 10;  // request line and header fields, in bytes (else 431)
  size_t max_body = 1 << 20;     // decoded body, in bytes, sized or chunked alike (else 413)
};

// Why bytes do not make a request. Each is answered with its status and the connection closes,
// except ErrRequestIncomplete: the bytes stop before the request ends (a server waits for more,
// or closes silently when the client has gone).
extern const Error ErrRequestIncomplete;  // "incomplete request"
extern const Error ErrBadRequest;         // "bad request" (400)
extern const Error ErrHeaderTooLarge;     // "request header too large" (431)
extern const Error ErrBodyTooLarge;       // "request body too large" (413)

// The status of the error answer for a parse error: 400, 413 or 431; 0 for ErrRequestIncomplete
// and for errors that are not parse errors.
int ParseErrorStatus(const Error& err);

// Parses the request at the start of bytes into out (method, target, percent-decoded path,
// query, header fields in their order, body; not remote_addr) and returns how many bytes it
// took, so that a pipelined request that follows can be parsed next. A request whose method is
// not a standard one is ErrBadRequest.
Result<size_t> ParseRequest(std::string_view bytes, Request& out, const RequestLimits& limits = {});

}  // namespace quillmar::http

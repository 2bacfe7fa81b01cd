// The pieces of request parsing that both ParseRequest (parse.h) and the server's socket reads
// use, so that the two cannot drift apart. Internal to the http module: it exposes Beast.
#pragma once

#include <boost/beast/http.hpp>
#include <optional>

#include "http/http.h"
#include "http/parse.h"

namespace quillmar::http::wire {

namespace bhttp = boost::beast::http;
using Message = bhttp::request<bhttp::string_body>;
using Parser = bhttp::request_parser<bhttp::string_body>;

// A fresh parser with the limits applied.
void Configure(Parser& parser, const RequestLimits& limits);

// GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE and PATCH; any other method gets 400.
bool StandardMethod(bhttp::verb method);

// The parse error that a failed read of the header (reading_body false) or of the body
// stands for, or nullopt when the client went away or the read was cancelled: the connection
// then closes without an answer. Limits are checked while reading.
std::optional<Error> ReadError(const boost::system::error_code& ec, bool reading_body);

// Moves a whole message into req: method, target, path, query, header fields, body.
void FillRequest(Message& msg, Request& req);

}  // namespace quillmar::http::wire

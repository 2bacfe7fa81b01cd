// General-purpose middlewares of the router.
#pragma once

#include "core/duration.h"
#include "http/http.h"
#include "logger/logger.h"

namespace quillmar::http {

// Catches an exception escaping the inner handler: logs it with the stack at error level
// (standard error) and answers 500 with an empty body when nothing was written yet.
Middleware Recoverer(logger::LoggerPtr log);

// Gives the request's context a deadline `timeout` from now. When the inner handler returns
// after the deadline without having written anything, the answer is 504.
Middleware Timeout(Duration timeout);

}  // namespace quillmar::http

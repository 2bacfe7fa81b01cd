// The HTTP face of the metric service: the exposition route and the request-counting
// middleware. The metric module itself knows nothing of HTTP.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "core/error.h"
#include "http/http.h"
#include "metric/metric.h"

namespace quillmar::http {

// The "url" label of every request whose path matches no route. Unknown paths are the client's
// to choose: one series per path would let anyone grow the exposition without bound. Route
// patterns begin with "/", so this value never names a real route.
inline constexpr const char* kUnmatchedRoute = "unmatched";

// Counts every request in the counter "request" (labels method, url, code) and times it in the
// histogram "request_time" (method, url), in seconds, also when the handler throws. url is the
// route pattern the router matched (for a path served under other methods, the pattern of that
// path), else kUnmatchedRoute; code is the answered status (200 when nothing was written).
// Routes in skip_routes are not counted. Both instruments are resolved here, once: when either
// name is taken by another kind of instrument, every request fails with an exception, which
// the server answers with 500.
Middleware RequestMetrics(metric::MetricService& metrics, std::set<std::string> skip_routes);

// The exposition route: the exporter's text as "text/plain; version=0.0.4; charset=utf-8".
// Fails with "no http handler" when the service has no exporter.
Result<Handler> MetricsHandler(metric::MetricService& metrics);

}  // namespace quillmar::http

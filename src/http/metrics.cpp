/*
 * Wraps a handler so that its requests are counted and timed, and serves the collected text. The
 * instruments are looked up once, when the middleware is made, and shared by the handlers it
 * wraps. For each request a recorder watches the writer, and a scope object reports to the
 * instruments when the inner handler returns or throws.
 */
#include "http/metrics.h"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

namespace quillmar::http {

namespace {

// Records one request when it goes out of scope, so that a throwing handler is counted too.
struct RequestRecord {
  const std::set<std::string>& skip;
  metric::IntCounter& requests;
  metric::FloatCounter& times;
  Request& req;
  StatusRecorder& rec;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  // The route is read here and not at construction, because route_pattern may be filled in only
  // while the inner handler runs. Skipping compares patterns, so "/x/{id}" covers each path it
  // matches.
  ~RequestRecord() {
    static const std::string unmatched = kUnmatchedRoute;
    const std::string& route = req.route_pattern.empty() ? unmatched : req.route_pattern;
    if (skip.contains(route)) return;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    times.Add(secs, {{"method", req.method}, {"url", route}});
    requests.Add(1, {{"method", req.method}, {"url", route}, {"code", std::to_string(rec.Status())}});
  }
};

}  // namespace

Middleware RequestMetrics(metric::MetricService& metrics, std::set<std::string> skip_routes) {
  auto requests = metrics.IntCounter("request");
  auto times = metrics.HistFloatCounter("request_time");
  if (!requests || !times) {
    // Someone took these names for other instruments: a programming error, reported as a
    // failed request each time.
    const std::string why = fmt::format("request metrics: {}", !requests ? requests.error() : times.error());
    return [why](Handler) -> Handler {
      return [why](Request&, ResponseWriter&) { throw std::runtime_error(why); };
    };
  }
  auto skip = std::make_shared<const std::set<std::string>>(std::move(skip_routes));
  return [skip, requests = *requests, times = *times](Handler next) -> Handler {
    return [skip, requests, times, next = std::move(next)](Request& req, ResponseWriter& w) {
      StatusRecorder rec(w);
      // Declared after rec, so it is destroyed first and can still read the status from it.
      RequestRecord record{*skip, *requests, *times, req, rec};
      next(req, rec);
    };
  };
}

Result<Handler> MetricsHandler(metric::MetricService& metrics) {
  QM_ASSIGN_OR_RETURN(metric::ScrapeFunc scrape, metrics.Scraper());
  return Handler([scrape = std::move(scrape)](Request&, ResponseWriter& w) {
    // Scraping comes before the first use of w, so an exception from it leaves the response
    // untouched.
    const std::string text = scrape();
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.WriteHeader(200);
    w.Write(text);
  });
}

}  // namespace quillmar::http

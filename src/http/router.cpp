/*
 * Turns registered patterns into segment lists once, at registration, and compares each request's
 * decoded segments with them in a linear scan. Build wraps Dispatch in the middlewares; Dispatch
 * then either runs one route's handler, answers 405 itself, or hands over to not_found_. Both
 * splitters must cut paths the same way, since a route is considered only when the segment counts
 * are equal.
 */
#include "http/router.h"

#include <algorithm>

namespace quillmar::http {

namespace {

// Empty segments are kept, so a trailing slash counts: "/a" gives {"a"}, "/a/" gives {"a", ""} and
// "/" gives {""}.
std::vector<std::string> SplitPattern(const std::string& pattern) {
  std::vector<std::string> out;
  size_t start = 1;  // patterns begin with "/"
  while (start <= pattern.size()) {
    const size_t slash = pattern.find('/', start);
    const size_t end = slash == std::string::npos ? pattern.size() : slash;
    out.push_back(pattern.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// The size test makes "{}" a literal segment, as it has no name to store a value under.
bool IsParam(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

// The raw path of a request target: up to "?" (or "#").
std::string_view RawPath(std::string_view target) {
  const size_t q = target.find_first_of("?#");
  return q == std::string_view::npos ? target : target.substr(0, q);
}

}  // namespace

void HandleNotFound(Request&, ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(404);
  w.Write("Not Found\n");
}

Router::Router() : not_found_(HandleNotFound) {}

void Router::Use(Middleware m) { middlewares_.push_back(std::move(m)); }

void Router::Handle(std::string method, const std::string& pattern, Handler h) {
  routes_.push_back(RouteEntry{std::move(method), pattern, SplitPattern(pattern), std::move(h)});
}

// The handler captures this, so the router must outlive it. Middlewares are applied here, so one
// added after Build has no effect on a handler already built.
Handler Router::Build() const {
  Handler h = [this](Request& req, ResponseWriter& w) { Dispatch(req, w); };
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void Router::Dispatch(Request& req, ResponseWriter& w) const {
  std::string_view raw = RawPath(req.target.empty() ? std::string_view(req.path) : std::string_view(req.target));
  if (raw.empty() || raw.front() != '/') {
    not_found_(req, w);
    return;
  }
  // Raw segments, decoded one by one.
  std::vector<std::string> segs;
  // Splitting comes before decoding: "/a%2Fb" stays one segment, "a/b". One malformed escape sends
  // the whole request to not_found_.
  size_t start = 1;
  while (start <= raw.size()) {
    const size_t slash = raw.find('/', start);
    const size_t end = slash == std::string_view::npos ? raw.size() : slash;
    auto decoded = PercentDecode(raw.substr(start, end - start));
    if (!decoded) {
      not_found_(req, w);
      return;
    }
    segs.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }

  std::vector<std::string> allowed;
  const RouteEntry* path_match = nullptr;
  // Registration order decides: "/x/{id}" added before "/x/new" takes both paths for the same
  // method.
  for (const auto& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    bool match = true;
    for (size_t i = 0; i < segs.size() && match; ++i) {
      match = IsParam(r.segments[i]) ? !segs[i].empty() : r.segments[i] == segs[i];
    }
    if (!match) continue;
    if (r.method != req.method) {
      if (path_match == nullptr) path_match = &r;
      if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) allowed.push_back(r.method);
      continue;
    }
    // Parameters are stored only after path and method both match, so rejected candidates leave
    // none behind. For "{id}", substr(1, 2) gives "id".
    for (size_t i = 0; i < segs.size(); ++i) {
      if (IsParam(r.segments[i])) req.path_params[r.segments[i].substr(1, r.segments[i].size() - 2)] = segs[i];
    }
    req.route_pattern = r.pattern;
    r.handler(req, w);
    return;
  }
  if (!allowed.empty()) {
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    req.route_pattern = path_match->pattern;
    w.Header().Set("Allow", allow);
    w.WriteHeader(405);
    return;
  }
  not_found_(req, w);
}

}  // namespace quillmar::http

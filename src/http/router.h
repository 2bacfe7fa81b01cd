// Router: routes by method and path pattern, with groups, "{name}" path parameters and
// middlewares.
//
// A pattern is a path whose segments are literal or "{name}" (one whole, non-empty segment).
// Matching works on the raw path split at "/", each segment percent-decoded afterwards, so a
// parameter may hold an encoded "/". A path that matches no pattern goes to the not-found
// handler; a path that matches with another method gets 405 with an empty body and an "Allow"
// header. Matching compares segments: no regular expression runs per request. Middlewares run
// outermost first, around the routing, so an outer middleware sees the matched pattern in
// Request::route_pattern once its inner handler returns (for a 405, the pattern of the path).
#pragma once

#include <string>
#include <vector>

#include "http/http.h"

namespace quillmar::http {

class Router {
 public:
  Router();

  // Adds a middleware; they apply in the order added, the first one outermost.
  void Use(Middleware m);
  void Handle(std::string method, const std::string& pattern, Handler h);
  void Get(const std::string& pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void Post(const std::string& pattern, Handler h) { Handle("POST", pattern, std::move(h)); }
  void NotFound(Handler h) { not_found_ = std::move(h); }

  // A group of routes under a common prefix.
  class Group {
   public:
    void Handle(std::string method, const std::string& pattern, Handler h) {
      router_.Handle(std::move(method), prefix_ + pattern, std::move(h));
    }
    void Get(const std::string& pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
    void Post(const std::string& pattern, Handler h) { Handle("POST", pattern, std::move(h)); }

   private:
    friend class Router;
    Group(Router& r, std::string prefix) : router_(r), prefix_(std::move(prefix)) {}
    Router& router_;
    std::string prefix_;
  };
  Group Route(std::string prefix) { return Group(*this, std::move(prefix)); }

  // The complete handler: middlewares around the routing. Routes added later are still seen.
  Handler Build() const;

 private:
  struct RouteEntry {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;
  };
  void Dispatch(Request& req, ResponseWriter& w) const;

  std::vector<Middleware> middlewares_;
  std::vector<RouteEntry> routes_;
  Handler not_found_;
};

// 404, "text/plain; charset=utf-8", "Not Found" and a newline.
void HandleNotFound(Request& req, ResponseWriter& w);

}  // namespace quillmar::http

// The HTTP abstractions every handler and middleware is written against.
//
// A Handler answers one Request through a ResponseWriter; a Middleware wraps a Handler. The
// server (server.h) adapts the underlying HTTP library to these types, so handlers, the router
// and the metric service's middleware never see the library.
//
// ResponseWriter follows the usual rules: headers are set before the status is written; the
// first WriteHeader wins; Write without a prior WriteHeader writes status 200 first.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"

namespace quillmar::http {

// Header fields, names compared without regard to ASCII letter case.
class Headers {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class Request {
 public:
  std::string method;
  std::string path;    // the path, percent-decoded
  std::string target;  // the request URI as received: path and query
  Headers headers;
  std::multimap<std::string, std::string> query;  // decoded query parameters
  std::string body;
  std::string remote_addr;

  // Filled by the router.
  std::map<std::string, std::string> path_params;
  // The matched route ("/x/{id}"); for a 405, the pattern of the path served under other
  // methods; empty when no route has the path.
  std::string route_pattern;

  explicit Request(Context base = Context::Background()) : base_(std::move(base)) {}
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The first value of a query parameter.
  std::optional<std::string> Query(std::string_view name) const;
  // A path parameter of the matched route, or "".
  std::string PathParam(const std::string& name) const;

  // The request's context: the server's request context with the request's deadline, if any.
  // Made on first use, so handlers that never block pay nothing for it.
  const Context& Ctx();
  // Sets the deadline for Ctx() (before its first use; a later one is applied on next use).
  void SetDeadline(Context::Clock::time_point deadline);
  std::optional<Context::Clock::time_point> Deadline() const { return deadline_; }
  // Cancels the context made by Ctx(), if any (at the end of the request).
  void ReleaseContext();

 private:
  Context base_;
  std::optional<Context::Clock::time_point> deadline_;
  std::optional<Context> ctx_;
  Context::CancelFunc cancel_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The headers to send; changes after WriteHeader have no effect.
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler)>;

// A writer that keeps the response in memory: the server's own writer, and handy in tests.
class BufferedResponse final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;

  bool HeaderWritten() const { return status_.has_value(); }
  int Status() const { return status_.value_or(200); }
  const Headers& SentHeaders() const { return sent_headers_; }
  const std::string& Body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }

 private:
  Headers headers_;
  Headers sent_headers_;
  std::optional<int> status_;
  std::string body_;
};

// A pass-through writer that remembers what went through: the status of the first
// WriteHeader (200 when the handler only wrote a body, or wrote nothing) and whether anything
// was written at all. Middlewares wrap the writer they are given in one.
class StatusRecorder : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& orig) : orig_(orig) {}
  Headers& Header() override { return orig_.Header(); }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;

  int Status() const { return status_; }
  bool Written() const { return written_; }

 private:
  ResponseWriter& orig_;
  int status_ = 200;
  bool written_ = false;
};

// The standard reason phrase of a status ("Not Found"), or "" for unknown ones.
std::string_view StatusText(int status);

// "%XX" sequences decoded; nullopt for a malformed sequence.
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace quillmar::http

/*
 * Wraps handlers with exception handling and a deadline, each using a StatusRecorder to learn
 * whether an answer has begun, since a status can then no longer be chosen. The deadline
 * interrupts nothing itself: handlers notice it through the request's context.
 */
#include "http/middleware.h"

#include <exception>

namespace quillmar::http {

Middleware Recoverer(logger::LoggerPtr log) {
  return [log](Handler next) -> Handler {
    return [log, next = std::move(next)](Request& req, ResponseWriter& w) {
      StatusRecorder rec(w);
      try {
        next(req, rec);
        return;
      } catch (const std::exception& e) {
        log->Errorf("panic: {} ({} {})", e.what(), req.method, req.path);
      } catch (...) {
        log->Errorf("panic: unknown exception ({} {})", req.method, req.path);
      }
      log->StackTrace("error");
      if (!rec.Written()) w.WriteHeader(500);
    };
  };
}

Middleware Timeout(Duration timeout) {
  return [timeout](Handler next) -> Handler {
    return [timeout, next = std::move(next)](Request& req, ResponseWriter& w) {
      const auto deadline = Context::Clock::now() + timeout.Chrono();
      req.SetDeadline(deadline);
      StatusRecorder rec(w);
      next(req, rec);
      // Not reached when next throws; the Request destructor then cancels the context.
      req.ReleaseContext();
      if (!rec.Written() && Context::Clock::now() >= deadline) w.WriteHeader(504);
    };
  };
}

}  // namespace quillmar::http

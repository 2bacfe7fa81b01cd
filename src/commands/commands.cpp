/*
 * Looks up a named command, runs it and turns the outcome into an ExecResult. Manager::Exec
 * refuses a name that is missing from the map, then an entry without a function, and calls the
 * handler with the raw parameters after both checks. ExecuteRPC moves that result into the reply
 * document.
 */
#include "commands/commands.h"

#include <exception>

namespace quillmar::commands {

const Error ErrUnknownMethod = Error::New("unknown method");
const Error ErrInvalidHandler = Error::New("invalid handler");
const Error ErrInvalidParams = Error::New("invalid params");

// A null log is replaced by the global logger, so Exec can log without checking.
Manager::Manager(logger::LoggerPtr log, std::map<std::string, Handler> handlers)
    : handlers_(std::move(handlers)), log_(log ? std::move(log) : logger::Global()) {}

ExecResult Manager::Exec(const Context& ctx, const std::string& method, const json::Value& params) const {
  ExecResult out;
  auto it = handlers_.find(method);
  if (it == handlers_.end()) {
    out.error = ErrUnknownMethod.Message();
    return out;
  }
  // Calling an empty std::function would throw std::bad_function_call, and its text would take the
  // place of ErrInvalidHandler in the result.
  if (!it->second) {
    out.error = ErrInvalidHandler.Message();
    return out;
  }
  try {
    auto r = it->second(ctx, params);
    if (r) {
      out.success = true;
      out.data = std::move(*r);
    } else {
      out.error = r.error().Message();
    }
  } catch (const std::exception& e) {
    // A failing command must not take the watch loop down: its failure is the result.
    log_->Errorf("command {} failed unexpectedly: {}", method, e.what());
    out = ExecResult{false, json::Value(), e.what()};
  } catch (...) {
    log_->Errorf("command {} failed unexpectedly", method);
    out = ExecResult{false, json::Value(), "unexpected failure"};
  }
  return out;
}

http::dto::DataRPC ExecuteRPC(const Context& ctx, const Manager& manager, const http::dto::RequestRPC& request) {
  auto r = manager.Exec(ctx, request.Method, request.Params);
  return http::dto::DataRPC{r.success, std::move(r.data), std::move(r.error)};
}

}  // namespace quillmar::commands

// The RPC command manager: runs named commands for remote callers.
//
// Requests arrive through the HTTP commands route and the RPC queue; the watch loop executes
// them one at a time with Exec (ExecuteRPC) and keeps each result in the RPC result cache under
// the request's identifier. Exec never fails: every outcome, also an unknown method, bad
// parameters or an exception inside a command, becomes a result with an error text.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "http/dto/dto.h"
#include "logger/logger.h"

namespace quillmar::commands {

extern const Error ErrUnknownMethod;   // "unknown method"
extern const Error ErrInvalidHandler;  // "invalid handler"
extern const Error ErrInvalidParams;   // "invalid params"

// A command: takes the request's raw parameters (null when absent) and gives a result value.
// MakeHandler builds one from a typed function.
using Handler = std::function<Result<json::Value>(const Context& ctx, const json::Value& params)>;

// Wraps fn(ctx, P) -> Result<R>: the raw parameters are decoded into a fresh P (a JSON record:
// unknown keys ignored, null leaves the defaults); anything else, such as a value that is not
// an object or a member of the wrong type, gives ErrInvalidParams without calling fn. The
// result is encoded as JSON. An empty fn gives ErrInvalidHandler when called.
template <json::Record P, typename R>
Handler MakeHandler(std::function<Result<R>(const Context&, P)> fn) {
  return [fn = std::move(fn)](const Context& ctx, const json::Value& raw) -> Result<json::Value> {
    if (!fn) return Fail(ErrInvalidHandler);
    P params{};
    if (!json::DecodeValue(raw, params)) return Fail(ErrInvalidParams);
    QM_ASSIGN_OR_RETURN(R result, fn(ctx, std::move(params)));
    QM_ASSIGN_OR_RETURN(json::Value v, json::Parse(json::Encode(result)));
    return v;
  };
}

struct ExecResult {
  bool success = false;
  json::Value data;   // null when absent
  std::string error;  // empty when absent
};

class Manager {
 public:
  explicit Manager(logger::LoggerPtr log, std::map<std::string, Handler> handlers = {});

  // Runs method with the raw parameters.
  ExecResult Exec(const Context& ctx, const std::string& method, const json::Value& params) const;

 private:
  std::map<std::string, Handler> handlers_;
  logger::LoggerPtr log_;
};

// Executes one queued request: the result document to store under request.ID.
http::dto::DataRPC ExecuteRPC(const Context& ctx, const Manager& manager, const http::dto::RequestRPC& request);

}  // namespace quillmar::commands

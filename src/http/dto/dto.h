// The JSON documents of the daemon's HTTP API, shared with the command-line tool.
//
// Every document is written compactly with the system's escaping ("<", ">", "&" as \u003c,
// \u003e, \u0026) and ends with one newline (WriteDocument).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.h"

namespace quillmar::http::dto {

inline constexpr const char* kVersion = "v1";

// A successful answer carrying any JSON value.
struct Response {
  std::string version = kVersion;
  json::Value data;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("version", &Response::version), json::F("data", &Response::data)};
  }
};

// A successful answer whose data is a record of ours, written in its declared member order.
template <typename T>
struct ResponseOf {
  std::string version = kVersion;
  T data;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("version", &ResponseOf::version), json::F("data", &ResponseOf::data)};
  }
};

struct ErrorResponse {
  std::string version = kVersion;
  std::string error;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("version", &ErrorResponse::version), json::F("error", &ErrorResponse::error)};
  }
};

struct StatusResponseData {
  std::string cluster;
  int64_t uptime = 0;  // whole seconds
  std::vector<std::string> cluster_store;
  std::string log_level;

  static constexpr auto JsonFields() {
    using S = StatusResponseData;
    return std::tuple{json::F("cluster", &S::cluster), json::F("uptime", &S::uptime),
                      json::F("cluster_store", &S::cluster_store), json::F("log_level", &S::log_level)};
  }
};

struct StatusResponse {
  std::string version = kVersion;
  StatusResponseData data;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("version", &StatusResponse::version), json::F("data", &StatusResponse::data)};
  }
};

// The outcome of one RPC command.
struct DataRPC {
  bool IsSuccess = false;
  json::Value Data;   // null: absent
  std::string Error;  // empty: absent

  static constexpr auto JsonFields() {
    return std::tuple{json::F("success", &DataRPC::IsSuccess), json::F("data", &DataRPC::Data, json::kOmitEmpty),
                      json::F("error", &DataRPC::Error, json::kOmitEmpty)};
  }
};

// A command request: the caller chooses the identifier under which it later asks for the
// result. Params is kept as the raw JSON value it was sent as (null when absent).
struct RequestRPC {
  std::string ID;
  std::string Method;
  json::Value Params;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &RequestRPC::ID), json::F("method", &RequestRPC::Method),
                      json::F("params", &RequestRPC::Params)};
  }
};

// The document's text followed by one newline.
template <typename T>
std::string WriteDocument(const T& doc) {
  std::string out = json::Encode(doc);
  out.push_back('\n');
  return out;
}

}  // namespace quillmar::http::dto

// Client: a small HTTP/1.1 client for the daemon's API, plain or over TLS, for the command-line
// tool and for tests.
//
// One connection per request ("Connection: close"); the whole exchange (connect, handshake,
// request, answer) is bounded by the client's timeout and by the caller's context. Over TLS the
// server is always verified: its chain against the configured CAs and its certificate against
// the host of the URL, so an expired, unknown or misnamed certificate fails the request with
// OpenSSL's reason. Failures are errors; any answer, whatever its status, is a response.
//
//   auto tls = http::LoadClientTls({.ca_file = "/etc/quillmar/api-ca.crt"});
//   auto c = http::Client::New("https://node1:15432", {.tls = *tls});
//   auto r = c->Get(ctx, "/quillmard/v1/status");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "http/http.h"
#include "http/tls.h"

namespace quillmar::http {

struct ClientOptions {
  Duration timeout = Duration::Seconds(15);  // the whole exchange
  // For https URLs; null: the system's CAs and no client certificate.
  std::shared_ptr<ClientTls> tls;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

class Client {
 public:
  // base_url: "http://host:port" or "https://host:port" (host a name, an IPv4 address or a
  // bracketed IPv6 address). Fails on any other form.
  static Result<Client> New(std::string_view base_url, ClientOptions options = {});

  // target: the path and query, beginning with "/".
  Result<ClientResponse> Do(const Context& ctx, std::string_view method, std::string_view target,
                            const Headers& headers = {},
                            std::optional<std::string> body = std::nullopt) const;
  Result<ClientResponse> Get(const Context& ctx, std::string_view target, const Headers& headers = {}) const {
    return Do(ctx, "GET", target, headers);
  }
  Result<ClientResponse> Post(const Context& ctx, std::string_view target, std::string body,
                              std::string_view content_type, Headers headers = {}) const {
    headers.Set("Content-Type", std::string(content_type));
    return Do(ctx, "POST", target, headers, std::move(body));
  }

  bool UsesTls() const { return tls_ != nullptr; }

 private:
  Client() = default;
  std::string host_;  // without brackets
  std::string port_;
  Duration timeout_;
  std::shared_ptr<ClientTls> tls_;  // set for https
};

}  // namespace quillmar::http

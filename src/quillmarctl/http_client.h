// The tool's side of the daemons' HTTP API: one request per connection, over TLS when the
// settings say so, every step bounded by a deadline.
#pragma once

#include <string>

#include "core/duration.h"
#include "core/error.h"
#include "settings/settings.h"

namespace quillmar::ctl {

struct HttpResponse {
  int status = 0;
  std::string body;
};

class ApiClient {
 public:
  explicit ApiClient(settings::ApiClientTLS tls) : tls_(std::move(tls)) {}

  // Sends one request to host:port and reads the whole answer, within timeout. A bearer token,
  // when given, goes in the Authorization header. Errors name the address, never the token.
  Result<HttpResponse> Do(const std::string& method, const std::string& host, int64_t port,
                          const std::string& target, const std::string& body, const std::string& bearer,
                          Duration timeout) const;

  // "http://host:port" or "https://host:port", for messages.
  std::string Url(const std::string& host, int64_t port) const;

 private:
  settings::ApiClientTLS tls_;
};

}  // namespace quillmar::ctl

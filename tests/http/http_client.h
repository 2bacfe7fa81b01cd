// A small HTTP/1.1 client for tests (Boost.Beast's client side): one connection per request,
// "Connection: close", every step bounded by a timeout.
#pragma once

#include <strings.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::testing {

using HttpHeaders = std::multimap<std::string, std::string>;

struct HttpResponse {
  int status = 0;
  // Keys keep the spelling the server sent and sort case-sensitively, so repeated fields such as
  // two Set-Cookie lines are all kept, but a plain find() would miss "content-type" when looking
  // for "Content-Type".
  HttpHeaders headers;
  std::string body;

  // The first value of a header (names compared without regard to case), or "".
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      // The sizes are compared first because strncasecmp only looks at k.size() characters;
      // without that check the key "Content" would match a lookup of "Content-Type".
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return {};
  }
  // Tells a missing header from one sent with an empty value, which Header() returns alike as "".
  bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
    }
    return false;
  }
};

class HttpClient {
 public:
  HttpClient(std::string host, int port, std::chrono::seconds timeout = std::chrono::seconds(15))
      : host_(std::move(host)), port_(port), timeout_(timeout) {}

  // nullopt when the exchange failed (refused, reset, timed out, unparsable answer).
  std::optional<HttpResponse> Send(const std::string& method, const std::string& target,
                                   const HttpHeaders& headers = {},
                                   std::optional<std::string> body = std::nullopt,
                                   const std::string& content_type = "") const {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace bhttp = boost::beast::http;
    bhttp::request<bhttp::string_body> req;
    req.version(11);
    req.method_string(method);
    req.target(target);
    req.set(bhttp::field::host, host_ + ":" + std::to_string(port_));
    // insert() appends rather than replaces, so duplicate names in the map are all sent.
    for (const auto& [k, v] : headers) req.insert(k, v);
    // A missing body differs from an empty one: only a body that is present, even "", goes through
    // prepare_payload(), which works out Content-Length from its size. The content type is set
    // after the caller's headers and so replaces one given there.
    if (body) {
      if (!content_type.empty()) req.set(bhttp::field::content_type, content_type);
      req.body() = *body;
      req.prepare_payload();
    }
    req.keep_alive(false);

    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // 64 << 20 is 67,108,864 bytes (64 MiB); a larger answer makes the read fail, and Send()
    // returns nullopt.
    parser.body_limit(64 << 20);
    // Starts out as a failure, so only a read that completes without error can clear it.
    boost::system::error_code result = asio::error::timed_out;
    // Set once, so connect, write and read share a single deadline: with 15 seconds, a connect
    // that takes 5 leaves 10 for the rest.
    stream.expires_after(timeout_);
    const asio::ip::tcp::endpoint ep(asio::ip::make_address(host_), static_cast<uint16_t>(port_));
    stream.async_connect(ep, [&](boost::system::error_code ec) {
      if (ec) {
        result = ec;
        return;
      }
      // Each step starts in the handler of the one before, so an error ends the chain with its
      // code in result.
      bhttp::async_write(stream, req, [&](boost::system::error_code ec, size_t) {
        if (ec) {
          result = ec;
          return;
        }
        bhttp::async_read(stream, buffer, parser, [&](boost::system::error_code ec, size_t) { result = ec; });
      });
    });
    // Blocks until no handler is left to run, which is why the handlers can capture these locals
    // by reference.
    io.run();
    if (result) return std::nullopt;
    HttpResponse out;
    const auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    out.body = res.body();
    return out;
  }

  std::optional<HttpResponse> Get(const std::string& target, const HttpHeaders& headers = {}) const {
    return Send("GET", target, headers);
  }
  std::optional<HttpResponse> Delete(const std::string& target, const HttpHeaders& headers = {}) const {
    return Send("DELETE", target, headers);
  }
  std::optional<HttpResponse> Post(const std::string& target, const std::string& body,
                                   const std::string& content_type) const {
    return Send("POST", target, {}, body, content_type);
  }
  std::optional<HttpResponse> Post(const std::string& target, const HttpHeaders& headers,
                                   const std::string& body, const std::string& content_type) const {
    return Send("POST", target, headers, body, content_type);
  }

 private:
  std::string host_;
  int port_;
  std::chrono::seconds timeout_;
};

}  // namespace quillmar::testing

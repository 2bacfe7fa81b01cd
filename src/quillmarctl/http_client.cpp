/*
 * Sends one HTTP request over a fresh connection, plain or TLS, and hands back the status and
 * body. Do resolves the host, connects, and for TLS sets up verification before the handshake;
 * both paths then meet in Exchange, which writes the request and reads the answer. Exceptions
 * thrown on the way are turned into error results at the end of Do. Nothing is kept between calls
 * except the TLS settings, which also choose the scheme in Url.
 */
#include "quillmarctl/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>

namespace quillmar::ctl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// A template so that the plain and the TLS stream share it; the stream must already be connected
// and, for TLS, past its handshake. An HTTP error status such as 503 is still a successful result:
// only failures to write, read or parse become errors, and Do adds the address to them.
template <typename Stream>
Result<HttpResponse> Exchange(Stream& stream, const std::string& method, const std::string& host,
                              int64_t port, const std::string& target, const std::string& body,
                              const std::string& bearer) {
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, fmt::format("{}:{}", host, port));
  req.set(http::field::user_agent, "quillmarctl");
  req.set(http::field::connection, "close");
  if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  // Sets Content-Length from the body, so the body must be in place by now.
  req.prepare_payload();
  beast::error_code ec;
  http::write(stream, req, ec);
  if (ec) return Fail(ec.message());
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // 4 << 20 is 4 MiB; a longer body makes the read fail rather than come back cut short.
  parser.body_limit(4 << 20);
  http::read(stream, buf, parser, ec);
  if (ec) return Fail(ec.message());
  return HttpResponse{.status = static_cast<int>(parser.get().result_int()), .body = parser.get().body()};
}

}  // namespace

std::string ApiClient::Url(const std::string& host, int64_t port) const {
  // A colon marks an IPv6 literal, bracketed to keep its own colons apart from the port's: ::1 and
  // 80 become [::1]:80.
  const bool v6 = host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}", tls_.Https() ? "https" : "http", v6 ? "[" : "", host, v6 ? "]" : "",
                     port);
}

Result<HttpResponse> ApiClient::Do(const std::string& method, const std::string& host, int64_t port,
                                   const std::string& target, const std::string& body,
                                   const std::string& bearer, Duration timeout) const {
  const auto expiry = std::chrono::nanoseconds(timeout.Nanoseconds());
  auto fail = [&](std::string_view what) { return Fail(Errorf("{}{}: {}", Url(host, port), target, what)); };
  try {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    beast::error_code ec;
    auto endpoints = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return fail(ec.message());
    if (!tls_.Https()) {
      beast::tcp_stream stream(io);
      stream.expires_after(expiry);
      stream.connect(endpoints, ec);
      if (ec) return fail(ec.message());
      auto r = Exchange(stream, method, host, port, target, body, bearer);
      if (!r) return fail(r.error().Message());
      return r;
    }
    asio::ssl::context ssl(asio::ssl::context::tls_client);
    ssl.set_verify_mode(asio::ssl::verify_peer);
    if (tls_.ca_file.empty()) {
      ssl.set_default_verify_paths();
    } else {
      ssl.load_verify_file(tls_.ca_file, ec);
      if (ec) return Fail(Errorf("--api-tls-ca-file {}: {}", tls_.ca_file, ec.message()));
    }
    if (!tls_.cert_file.empty()) {
      ssl.use_certificate_chain_file(tls_.cert_file, ec);
      if (ec) return Fail(Errorf("--api-tls-client-cert-file {}: {}", tls_.cert_file, ec.message()));
      // Without a key file the certificate file is read again for the key, so one PEM file can
      // hold both.
      ssl.use_private_key_file(tls_.key_file.empty() ? tls_.cert_file : tls_.key_file,
                               asio::ssl::context::pem, ec);
      if (ec) return Fail(Errorf("--api-tls-client-key-file {}: {}", tls_.key_file, ec.message()));
    }
    beast::ssl_stream<beast::tcp_stream> stream(io, ssl);
    // The daemon's certificate must name the address the tool dialled: its host name, or its
    // IP address when the description gives one.
    beast::error_code parse_ec;
    // The parsed address is dropped; only success counts. An IP literal is matched against the
    // certificate's IP entries, while a name such as node1 is matched as a host name and also sent
    // as SNI, which does not allow IP literals. This comes before the handshake, where
    // verification happens.
    asio::ip::make_address(host, parse_ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(stream.native_handle());
    if (!parse_ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
      SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    }
    beast::get_lowest_layer(stream).expires_after(expiry);
    beast::get_lowest_layer(stream).connect(endpoints, ec);
    if (ec) return fail(ec.message());
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return fail(fmt::format("TLS handshake: {}", ec.message()));
    auto r = Exchange(stream, method, host, port, target, body, bearer);
    if (!r) return fail(r.error().Message());
    stream.shutdown(ec);  // the answer is read; a peer that just closes is no error
    return r;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace quillmar::ctl

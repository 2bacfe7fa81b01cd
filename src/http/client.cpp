/*
 * Makes one HTTP/1.1 exchange per call, over plain TCP or TLS. New splits the base URL into host,
 * port and TLS choice; Do resolves the host, then runs connect, optional handshake, write and read
 * as a chain of callbacks on its own io_context, on the calling thread. The step that fails, or
 * the final read, stores its outcome in one shared result, and the step name kept beside it shapes
 * the error message.
 */
#include "http/client.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/tls_context.h"

namespace quillmar::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// 64 MiB (64 * 1,048,576 bytes); the parser fails the read on a longer body.
constexpr size_t kBodyLimit = 64 << 20;

bool IsAddress(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

Result<Client> Client::New(std::string_view base_url, ClientOptions options) {
  std::string_view rest = base_url;
  bool tls = false;
  if (rest.starts_with("https://")) {
    tls = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return Fail(Errorf("invalid URL {}: it must begin with http:// or https://", Quoted(base_url)));
  }
  while (rest.ends_with("/")) rest.remove_suffix(1);
  Client c;
  size_t colon = std::string_view::npos;
  // An IPv6 address is bracketed because it has colons of its own: "[::1]:8080" gives host "::1"
  // and port "8080". After the bracket only a colon or the end is accepted.
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("invalid URL {}", Quoted(base_url)));
    c.host_ = std::string(rest.substr(1, close - 1));
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return Fail(Errorf("invalid URL {}", Quoted(base_url)));
      colon = close + 1;
    }
  } else {
    colon = rest.rfind(':');
    // Without a colon, substr(0, npos) takes the whole text.
    c.host_ = std::string(rest.substr(0, colon));
  }
  c.port_ = colon == std::string_view::npos ? (tls ? "443" : "80") : std::string(rest.substr(colon + 1));
  // Also refuses a path: "h/v1" leaves the slash in the host, "h:80/v1" leaves it in the port.
  if (c.host_.empty() || c.port_.empty() || c.host_.find('/') != std::string::npos ||
      c.port_.find_first_not_of("0123456789") != std::string::npos) {
    return Fail(Errorf("invalid URL {}", Quoted(base_url)));
  }
  c.timeout_ = options.timeout;
  if (tls) {
    c.tls_ = options.tls;
    if (!c.tls_) {
      QM_ASSIGN_OR_RETURN(c.tls_, LoadClientTls({}));
    }
  }
  return c;
}

Result<ClientResponse> Client::Do(const Context& ctx, std::string_view method, std::string_view target,
                                  const Headers& headers, std::optional<std::string> body) const {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  const std::string where = fmt::format("{}:{}", host_, port_);
  asio::io_context io;
  error_code ec;
  const auto endpoints = tcp::resolver(io).resolve(host_, port_, ec);
  if (ec) return Fail(Errorf("resolve {}: {}", host_, ec.message()));

  bhttp::request<bhttp::string_body> req;
  req.version(11);
  req.method_string(std::string(method));
  req.target(std::string(target));
  // An IPv6 host was stored without its brackets, and the Host header needs them back.
  req.set(bhttp::field::host,
          host_.find(':') != std::string::npos ? fmt::format("[{}]:{}", host_, port_) : where);
  req.set(bhttp::field::user_agent, "quillmar");
  for (const auto& [k, v] : headers.All()) req.insert(k, v);
  if (body) {
    req.body() = std::move(*body);
    // Sets Content-Length from the body, so it must follow it.
    req.prepare_payload();
  }
  req.keep_alive(false);

  std::optional<ssl::stream<tcp::socket>> secure;
  tcp::socket plain(io);
  if (tls_) secure.emplace(io, tls_->context);
  // With TLS the socket lives inside the stream; this one name lets the connect and the timer work
  // on either.
  tcp::socket& socket = secure ? secure->next_layer() : plain;

  // One deadline for the whole exchange: the client's timeout, or the context's if sooner.
  auto deadline = std::chrono::steady_clock::now() + timeout_.Chrono();
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  bool timed_out = false;
  asio::steady_timer timer(io);
  timer.expires_at(deadline);
  // An error here means finish cancelled the timer. On expiry, closing the socket makes the
  // pending operation end with an error, which lets io.run return.
  timer.async_wait([&](error_code e) {
    if (e) return;
    timed_out = true;
    error_code ignored;
    socket.close(ignored);
  });
  // Cancellation only stops the loop; what it ran is cleaned up here, on this thread.
  auto on_done = ctx.OnDone([&io] { io.stop(); });

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kBodyLimit);
  std::string step = "connect to " + where;
  error_code result = asio::error::operation_aborted;
  bool name_mismatch = false;

  // Ends the chain: without the cancel, the waiting timer would keep io.run going until the
  // deadline.
  auto finish = [&](error_code e) {
    result = e;
    timer.cancel();
  };
  auto exchange = [&](auto& stream) {
    step = "send the request to " + where;
    bhttp::async_write(stream, req, [&](error_code e, size_t) {
      if (e) return finish(e);
      step = "read the answer of " + where;
      bhttp::async_read(stream, buffer, parser, [&](error_code e, size_t) { finish(e); });
    });
  };
  asio::async_connect(socket, endpoints, [&](error_code e, const tcp::endpoint&) {
    if (e) return finish(e);
    if (!secure) return exchange(plain);
    step = "TLS handshake with " + where;
    // Server name indication carries host names, not address literals.
    if (!IsAddress(host_)) ::SSL_set_tlsext_host_name(secure->native_handle(), host_.c_str());
    secure->set_verify_callback(
        [&, check = ssl::host_name_verification(host_)](bool preverified, ssl::verify_context& vctx) mutable {
          // The chain's own verdict comes first; the name is checked on the server's certificate.
          if (!preverified) return false;
          // Certificates above depth 0 are authorities, whose names need not match the host.
          if (::X509_STORE_CTX_get_error_depth(vctx.native_handle()) > 0) return true;
          if (check(preverified, vctx)) return true;
          // Remembered so that the error message can tell a wrong name from a broken chain.
          name_mismatch = true;
          return false;
        });
    secure->async_handshake(ssl::stream_base::client, [&](error_code e) {
      if (e) return finish(e);
      exchange(*secure);
    });
  });
  io.run();

  // The order matters: a cancelled context or the timer also leaves an error in result, so they
  // are reported before it.
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  if (timed_out) return Fail(Errorf("cannot {}: timed out after {}", step, timeout_.String()));
  // A peer's close after a whole answer is not a failure; before that it is.
  if (result && !(result == bhttp::error::end_of_stream && parser.is_done())) {
    std::string why = result.message();
    if (secure && step.starts_with("TLS")) {
      const long verify = ::SSL_get_verify_result(secure->native_handle());
      if (name_mismatch) {
        why += fmt::format(" (the certificate does not name {})", host_);
      } else if (verify != X509_V_OK) {
        why += fmt::format(" ({})", ::X509_verify_cert_error_string(verify));
      }
    }
    return Fail(Errorf("cannot {}: {}", step, why));
  }
  ClientResponse out;
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.Add(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  return out;
}

}  // namespace quillmar::http

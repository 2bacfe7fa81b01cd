#include "http/parse.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "http/wire.h"

namespace quillmar::http {

const Error ErrRequestIncomplete = Error::New("incomplete request");
const Error ErrBadRequest = Error::New("bad request");
const Error ErrHeaderTooLarge = Error::New("request header too large");
const Error ErrBodyTooLarge = Error::New("request body too large");

int ParseErrorStatus(const Error& err) {
  if (err.Is(ErrBadRequest)) return 400;
  if (err.Is(ErrHeaderTooLarge)) return 431;
  if (err.Is(ErrBodyTooLarge)) return 413;
  return 0;
}

namespace wire {

namespace asio = boost::asio;
using boost::system::error_code;

void Configure(Parser& parser, const RequestLimits& limits) {
  // The header limit is a 32-bit count in Beast: a larger setting means "no tighter than that".
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(limits.max_header, UINT32_MAX)));
  parser.body_limit(limits.max_body);
}

bool StandardMethod(bhttp::verb v) {
  switch (v) {
    case bhttp::verb::get:
    case bhttp::verb::head:
    case bhttp::verb::post:
    case bhttp::verb::put:
    case bhttp::verb::delete_:
    case bhttp::verb::connect:
    case bhttp::verb::options:
    case bhttp::verb::trace:
    case bhttp::verb::patch:
      return true;
    default:
      return false;
  }
}

std::optional<Error> ReadError(const error_code& ec, bool reading_body) {
  if (!reading_body && ec == bhttp::error::header_limit) return Wrap(ec.message(), ErrHeaderTooLarge);
  if (ec == bhttp::error::body_limit) return Wrap(ec.message(), ErrBodyTooLarge);
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted || ec == bhttp::error::partial_message) {
    return std::nullopt;
  }
  return Wrap(ec.message(), ErrBadRequest);
}

namespace {

// Query parameters: "&"-separated, "key=value" or a bare "key" (empty value); "+" is a blank
// and "%XX" sequences are decoded (a malformed one is kept as it is).
void ParseQuery(std::string_view query, std::multimap<std::string, std::string>& out) {
  auto decode = [](std::string_view s) {
    std::string plus(s);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    auto decoded = PercentDecode(plus);
    return decoded ? std::move(*decoded) : plus;
  };
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    out.emplace(decode(pair.substr(0, eq)),
                eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
  }
}

}  // namespace

void FillRequest(Message& msg, Request& req) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target().data(), msg.target().size());
  const std::string_view target(msg.target().data(), msg.target().size());
  const size_t q = target.find('?');
  const std::string_view raw_path = target.substr(0, q);
  auto path = PercentDecode(raw_path);
  req.path = path ? std::move(*path) : std::string(raw_path);
  if (q != std::string_view::npos) ParseQuery(target.substr(q + 1), req.query);
  for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(msg.body());
}

}  // namespace wire

Result<size_t> ParseRequest(std::string_view bytes, Request& out, const RequestLimits& limits) {
  wire::Parser parser;
  wire::Configure(parser, limits);
  size_t used = 0;
  // The header first, on its own (as the server reads it), then the body.
  while (!parser.is_done()) {
    const bool reading_body = parser.is_header_done();
    boost::system::error_code ec;
    const size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec && ec != wire::bhttp::error::need_more) {
      auto err = wire::ReadError(ec, reading_body);
      return Fail(err ? *err : ErrRequestIncomplete);
    }
    if (!reading_body && parser.is_header_done()) {
      // The server answers 400 for an unknown method as soon as the header is in.
      if (!wire::StandardMethod(parser.get().method())) return Fail(Wrap("method", ErrBadRequest));
      // The whole input is at hand: take the body in as few steps as it allows.
      parser.eager(true);
      continue;
    }
    // No progress: the bytes stop before the request ends.
    if (n == 0 || used >= bytes.size()) {
      if (!parser.is_done()) return Fail(ErrRequestIncomplete);
    }
  }
  wire::FillRequest(parser.get(), out);
  return used;
}

}  // namespace quillmar::http

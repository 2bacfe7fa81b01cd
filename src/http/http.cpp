/*
 * Keeps the state of one request and its answer in memory for handlers to work on. Header fields
 * sit in one ordered list, searched from the front without regard to case. A request builds its
 * context at the first Ctx() call from its base and deadline, and cancels it on release or
 * destruction. Of the two writers, one stores the answer, while the other passes it on and notes
 * its status.
 */
#include "http/http.h"

#include <strings.h>

namespace quillmar::http {

namespace {
// The sizes are compared first because strncasecmp is bounded by the length of a alone: without
// that check "Host" would equal "Hostname".
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

// Drops the old values and appends the new one, so a replaced field moves to the end of the list.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

Request::~Request() { ReleaseContext(); }

std::optional<std::string> Request::Query(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::string Request::PathParam(const std::string& name) const {
  auto it = path_params.find(name);
  return it == path_params.end() ? std::string() : it->second;
}

// The reference points into ctx_, which a later SetDeadline resets; copy the Context to keep it
// beyond that.
const Context& Request::Ctx() {
  if (!ctx_) {
    if (deadline_) {
      auto [c, cancel] = WithDeadline(base_, *deadline_);
      ctx_ = std::move(c);
      cancel_ = std::move(cancel);
    } else {
      ctx_ = base_;
    }
  }
  return *ctx_;
}

void Request::SetDeadline(Context::Clock::time_point deadline) {
  deadline_ = deadline;
  if (ctx_) {
    // A context already handed out keeps working; later callers get the new deadline.
    base_ = *ctx_;
    ctx_.reset();
  }
}

void Request::ReleaseContext() {
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
}

void BufferedResponse::WriteHeader(int status) {
  if (status_) return;
  status_ = status;
  // A snapshot: later changes through Header() touch headers_ but not what SentHeaders() returns.
  sent_headers_ = headers_;
}

void BufferedResponse::Write(std::string_view data) {
  if (!status_) WriteHeader(200);
  body_.append(data);
}

// Each call is forwarded, but the status is kept only while nothing is written: after a bare Write
// the recorded 200 stands, even if WriteHeader(500) follows.
void StatusRecorder::WriteHeader(int status) {
  if (!written_) status_ = status;
  written_ = true;
  orig_.WriteHeader(status);
}

void StatusRecorder::Write(std::string_view data) {
  written_ = true;
  orig_.Write(data);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::optional<std::string> PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside s: "%41" has index 2 and gives 4 * 16 + 1 = 65, "A", while "%4"
    // has none and fails the whole string.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace quillmar::http

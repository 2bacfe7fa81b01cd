// HTTP over raw loopback sockets, for tests that must send what no well-behaved client sends:
// half a header, a header one byte at a time, endless chunked bodies, pipelined requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "support/ports.h"

namespace quillmar::testing {

// Connects to 127.0.0.1:port; -1 on failure.
inline int Connect(int port) { return ConnectLoopback(port); }

// Sends every byte; false once the peer is gone.
inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The end of the whole response that starts at `from` in text (its Content-Length body
// included), or npos while it is incomplete.
inline size_t ResponseEnd(std::string_view text, size_t from) {
  const size_t end = text.find("\r\n\r\n", from);
  if (end == std::string_view::npos) return std::string_view::npos;
  size_t length = 0;
  const size_t cl = text.substr(from, end - from).find("Content-Length: ");
  if (cl != std::string_view::npos) length = std::strtoul(text.data() + from + cl + 16, nullptr, 10);
  return text.size() < end + 4 + length ? std::string_view::npos : end + 4 + length;
}

// Counts the whole responses in text[from...] and moves from past them. An interim answer
// ("100 Continue") has no body and is not counted.
inline int CountResponses(std::string_view text, size_t& from) {
  int count = 0;
  for (size_t end; (end = ResponseEnd(text, from)) != std::string_view::npos; from = end) {
    if (!text.substr(from).starts_with("HTTP/1.1 1")) ++count;
  }
  return count;
}

// The number of whole responses at the start of text.
inline int CompleteResponses(std::string_view text) {
  size_t from = 0;
  return CountResponses(text, from);
}

// True when text holds one whole response.
inline bool CompleteResponse(const std::string& text) { return CompleteResponses(text) >= 1; }

struct Received {
  std::string text;
  bool closed = false;  // the peer closed (or reset) the connection
};

// Reads until text holds `responses` whole responses, the peer closes, or wait passes.
inline Received ReadResponses(int fd, int responses, std::chrono::milliseconds wait) {
  Received r;
  const auto until = std::chrono::steady_clock::now() + wait;
  char buf[16384];
  size_t counted_to = 0;
  int count = 0;
  while ((count += CountResponses(r.text, counted_to)) < responses) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.text.append(buf, static_cast<size_t>(n));
  }
  return r;
}

// Waits for the peer to close the connection, discarding what it sends meanwhile: how long it
// took, or nullopt when it was still open after wait.
inline std::optional<std::chrono::milliseconds> WaitClosed(int fd, std::chrono::milliseconds wait) {
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + wait;
  char buf[4096];
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
  }
}

// The status code of the first response in text, or 0.
inline int StatusOf(std::string_view text) {
  if (!text.starts_with("HTTP/1.")) return 0;
  return std::atoi(std::string(text.substr(9, 3)).c_str());
}

// A raw client connection to 127.0.0.1:port, closed at the end of its scope.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(Connect(port)) {}
  RawConnection(RawConnection&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RawConnection& operator=(RawConnection&&) = delete;
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  bool Send(std::string_view bytes) const { return SendAll(fd_, bytes); }
  // Sends bytes and reads `responses` answers (see ReadResponses).
  Received Exchange(std::string_view bytes, int responses = 1,
                    std::chrono::milliseconds wait = std::chrono::milliseconds(4000)) const {
    SendAll(fd_, bytes);
    return ReadResponses(fd_, responses, wait);
  }

 private:
  int fd_;
};

}  // namespace quillmar::testing

// Helpers shared by the HTTP tests: free ports, one raw exchange, curl.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>

#include "core/process.h"
#include "support/raw_http.h"

namespace quillmar::testing {

// A free loopback port (for the tests that need two fixed ports).
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Sends raw bytes and reads one response: until it is complete, the server closes the
// connection, or `wait` passes.
inline std::string RawExchange(int port, const std::string& bytes, int wait_ms = 5000) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (CompleteResponse(out)) break;
  }
  ::close(fd);
  return out;
}

struct CurlResult {
  int status = 0;
  std::string headers;
  std::string body;
};

// curl -s -D - ... : the status code, the raw header block and the body.
inline CurlResult Curl(std::vector<std::string> args) {
  ProcessOptions opts;
  opts.argv = {"curl", "-s", "-S", "-D", "/dev/stderr", "-o", "-", "-w", "\n%{http_code}"};
  opts.search_path = true;
  for (auto& a : args) opts.argv.push_back(std::move(a));
  std::string out, err;
  opts.stdout_sink = [&](std::string_view d) { out.append(d); };
  opts.stderr_sink = [&](std::string_view d) { err.append(d); };
  auto r = RunProcess(Context::Background(), std::move(opts));
  CurlResult c;
  if (!r) return c;
  const size_t nl = out.rfind('\n');
  c.status = std::atoi(out.substr(nl + 1).c_str());
  c.body = out.substr(0, nl);
  c.headers = err;
  return c;
}

}  // namespace quillmar::testing

/*
 * Gets unused TCP ports by binding sockets to port 0 and reading back the kernel's choice, and
 * opens blocking loopback connections; no state outlives a call.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmar::testing {

Result<std::vector<int>> FreeLoopbackPorts(int n) {
  std::vector<int> fds, ports;
  Status st = Ok();
  // Zero or negative n gives an empty list; a failure ends the loop through st, so the sockets
  // already open still get closed.
  for (int i = 0; i < n && st; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      st = Fail(Errorf("no free loopback port: {}", std::strerror(errno)));
    } else {
      ports.push_back(ntohs(addr.sin_port));
    }
    if (fd >= 0) fds.push_back(fd);
  }
  // These sockets never listened or connected, so closing them leaves no TIME_WAIT to delay the
  // server's bind.
  for (int fd : fds) ::close(fd);
  if (!st) return Fail(st.error());
  return ports;
}

Result<int> FreeLoopbackPort() {
  QM_ASSIGN_OR_RETURN(auto ports, FreeLoopbackPorts(1));
  return ports.front();
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The cast keeps the low 16 bits: 65616 would connect to port 80.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace quillmar::testing

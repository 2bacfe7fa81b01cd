#include "pg/cancel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/fd_wait.h"

namespace quillmar::pg {

namespace {

using Clock = std::chrono::steady_clock;

// The leading fields of libpq's PGcancel (struct pg_cancel in libpq-int.h): the server address
// libpq connected to (libpq's SockAddr: the address and its length), the backend's process id
// and its secret key. libpq offers no accessor
// for the key, and this head has had this layout from PostgreSQL 9 to 17; PostgreSQL 18 made
// the key variable in length. Every copy is checked against what the connection itself
// reports (process id, peer address) before it is used.
struct PgSockAddr {
  sockaddr_storage addr;
  socklen_t addr_len;
};
struct PgCancelHead {
  PgSockAddr raddr;
  int be_pid;
  int be_key;
};

struct CancelTarget {
  sockaddr_storage addr;
  socklen_t addr_len;
  uint32_t pid;
  uint32_t key;
};

bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  switch (a.ss_family) {
    case AF_INET: {
      const auto& x = reinterpret_cast<const sockaddr_in&>(a);
      const auto& y = reinterpret_cast<const sockaddr_in&>(b);
      return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    case AF_INET6: {
      const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
      const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
      return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    case AF_UNIX: {
      const auto& x = reinterpret_cast<const sockaddr_un&>(a);
      const auto& y = reinterpret_cast<const sockaddr_un&>(b);
      return std::strncmp(x.sun_path, y.sun_path, sizeof x.sun_path) == 0;
    }
    default:
      return false;
  }
}

std::optional<CancelTarget> ReadCancelTarget(PGconn* conn) {
  if (PQlibVersion() >= 180000) return std::nullopt;
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return std::nullopt;
  PgCancelHead head;
  std::memcpy(&head, cancel, sizeof head);
  PQfreeCancel(cancel);
  const PgSockAddr& raddr = head.raddr;
  if (head.be_pid != PQbackendPID(conn) || raddr.addr_len == 0 || raddr.addr_len > sizeof raddr.addr) {
    return std::nullopt;
  }
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  if (::getpeername(PQsocket(conn), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      !SameAddress(raddr.addr, peer)) {
    return std::nullopt;
  }
  return CancelTarget{raddr.addr, raddr.addr_len, static_cast<uint32_t>(head.be_pid),
                      static_cast<uint32_t>(head.be_key)};
}

// Waits for events on fd until `until`; false on time-out.
Result<bool> WaitFd(int fd, short events, Clock::time_point until) {
  pollfd p{fd, events, 0};
  return PollUntil({&p, 1}, until);
}

Status Send(const CancelTarget& target, Clock::time_point until) {
  const int fd = ::socket(target.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("cancel: socket: {}", std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.addr), target.addr_len) != 0) {
    if (errno != EINPROGRESS) return Fail(Errorf("cancel: connect: {}", std::strerror(errno)));
    QM_ASSIGN_OR_RETURN(bool connected, WaitFd(fd, POLLOUT, until));
    if (!connected) return Fail("cancel: timed out connecting to the server");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(Errorf("cancel: connect: {}", std::strerror(err)));
  }

  // CancelRequest: length 16, code 1234 << 16 | 5678, process id, secret key (network order).
  const uint32_t packet[4] = {htonl(16), htonl((1234u << 16) | 5678u), htonl(target.pid), htonl(target.key)};
  const ssize_t sent = ::send(fd, packet, sizeof packet, MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(sizeof packet)) {
    return Fail(Errorf("cancel: send: {}", sent < 0 ? std::strerror(errno) : "short write"));
  }

  // The server closes the connection once it has acted on the request; until then a later
  // statement could be hit by this cancel.
  for (;;) {
    QM_ASSIGN_OR_RETURN(bool readable, WaitFd(fd, POLLIN, until));
    if (!readable) return Fail("cancel: timed out waiting for the server");
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Ok();
  }
}

}  // namespace

Status SendCancel(PGconn* conn, Clock::time_point until) {
  auto target = ReadCancelTarget(conn);
  if (!target) return Fail("cancel: the connection's cancel key is not available");
  return Send(*target, until);
}

}  // namespace quillmar::pg

/*
 * Runs one background thread that polls a loopback listener, a stop eventfd and both ends of each
 * relayed connection. Start opens the descriptors and launches the thread; Accept sorts each new
 * connection into relays_ or silent_. While the thread runs, only it touches those two lists, so
 * they need no lock, and the destructor reads them after joining. accepted_ is shared with the
 * callers' threads and guarded by mu_.
 */
#include "support/silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/ports.h"

namespace quillmar::testing {

namespace {

// Copies what `from` has ready to `to`; false at the end of the stream or on an error.
bool Pass(int from, int to) {
  char buf[16384];
  const ssize_t n = ::read(from, buf, sizeof buf);
  // An interrupted read moved nothing but leaves the relay alive; 0 is the end of the stream.
  if (n <= 0) return n < 0 && errno == EINTR;
  for (ssize_t off = 0; off < n;) {
    const ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<SilentListener>> SilentListener::Start(SilentListenerOptions options) {
  // The constructor is private, so std::make_unique cannot call it. On an early return the
  // destructor closes whatever was opened so far.
  std::unique_ptr<SilentListener> l(new SilentListener());
  l->options_ = options;
  l->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->listen_fd_ < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one, and getsockname reads it back
  // into addr.
  if (::bind(l->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(l->listen_fd_, 64) != 0 ||
      ::getsockname(l->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(Errorf("listen: {}", std::strerror(errno)));
  }
  l->port_ = ntohs(addr.sin_port);
  l->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (l->stop_fd_ < 0) return Fail(Errorf("eventfd: {}", std::strerror(errno)));
  // Started last, because Run uses both descriptors without a lock. The object lives on the heap,
  // so the pointer stays valid when the unique_ptr moves.
  l->thread_ = std::thread(&SilentListener::Run, l.get());
  return l;
}

SilentListener::~SilentListener() {
  if (thread_.joinable()) {
    // Makes stop_fd_ readable, which wakes the poll that has no timeout. The join must come before
    // the closes below, or the thread could use closed descriptors.
    const uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : silent_) ::close(fd);
  for (const auto& r : relays_) {
    if (r.client >= 0) ::close(r.client);
    if (r.server >= 0) ::close(r.server);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

int SilentListener::Accepted() {
  std::lock_guard lock(mu_);
  return accepted_;
}

bool SilentListener::WaitAccepted(int n, Duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout.Chrono(), [&] { return accepted_ >= n; });
}

void SilentListener::Accept() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  int index = 0;
  {
    std::lock_guard lock(mu_);
    // Zero-based order of arrival: with relays = 1 the first connection gets 0 and is relayed, the
    // second gets 1 and stays silent. A relay whose server cannot be reached uses up its place and
    // turns silent.
    index = accepted_++;
  }
  cv_.notify_all();
  if (index < options_.relays) {
    const int server = ConnectLoopback(options_.relay_port);
    if (server >= 0) {
      relays_.push_back(Relay{fd, server});
      return;
    }
  }
  silent_.push_back(fd);  // held open, never read, never answered
}

void SilentListener::Run() {
  for (;;) {
    // Relay i sits at slots 2 + 2i and 3 + 2i, so relay 1 has 4 and 5. Silent connections are not
    // polled.
    std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& r : relays_) {
      fds.push_back(pollfd{r.client, POLLIN, 0});
      fds.push_back(pollfd{r.server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    // Going backwards, an erase shifts only relays already handled, so the remaining indexes still
    // match fds.
    for (size_t i = relays_.size(); i-- > 0;) {
      Relay& r = relays_[i];
      const bool from_client = fds[2 + 2 * i].revents != 0;
      const bool from_server = fds[3 + 2 * i].revents != 0;
      if ((from_client && !Pass(r.client, r.server)) || (from_server && !Pass(r.server, r.client))) {
        ::close(r.client);
        ::close(r.server);
        relays_.erase(relays_.begin() + static_cast<ptrdiff_t>(i));
      }
    }
    // Comes after the relay loop, since a relay added earlier would have no slot in this round's
    // fds.
    if (fds[1].revents != 0) Accept();
  }
}

}  // namespace quillmar::testing

// A machine without libldap or libgssapi_krb5 (the package only recommends them): this program
// carries the daemon's entry points built to load names that do not exist. An LDAP service
// lookup fails with libpq's own message, a connection that may use GSSAPI goes on without it,
// and one that requires it is refused; nothing crashes.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>

#include "pg/on_demand_test_support.h"

namespace {

using quillmar::pg::testing::ConnectError;
using quillmar::pg::testing::LdapLookupError;
using quillmar::pg::testing::ListenLoopback;
using ::testing::HasSubstr;

TEST(OnDemandMissing, LdapLookupFailsAsLibpqReportsIt) {
  EXPECT_THAT(LdapLookupError(), HasSubstr("could not create LDAP structure"));
}

// A listener that takes one connection and returns the code of the first packet the client
// sends: the startup message's protocol version, or the code of a GSSAPI encryption request.
class FirstPacket {
 public:
  FirstPacket() {
    fd_ = ListenLoopback(&port_);
    if (fd_ < 0) return;
    code_ = std::async(std::launch::async, [fd = fd_] {
      const int peer = accept(fd, nullptr, nullptr);
      if (peer < 0) return uint32_t{0};
      unsigned char head[8];
      size_t got = 0;
      while (got < sizeof head) {
        const ssize_t n = read(peer, head + got, sizeof head - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      close(peer);  // the client sees the server hang up
      if (got < sizeof head) return uint32_t{0};
      uint32_t code;
      std::memcpy(&code, head + 4, sizeof code);
      return ntohl(code);
    });
  }
  ~FirstPacket() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
  int Port() const { return port_; }
  // 0 when no connection or no whole packet came; a client that never connects is given 5 s.
  uint32_t Code() {
    if (!code_.valid()) return 0;
    if (code_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) shutdown(fd_, SHUT_RDWR);
    return code_.get();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::future<uint32_t> code_;
};

constexpr uint32_t kProtocol3 = 3u << 16;
constexpr uint32_t kGssEncRequest = (1234u << 16) | 5680u;

TEST(OnDemandMissing, GssapiIsLeftOutUnlessTheConnectionRequiresIt) {
  {
    FirstPacket server;
    ASSERT_NE(server.Port(), 0);
    ConnectError("host=127.0.0.1 port=" + std::to_string(server.Port()) +
                 " gssencmode=prefer sslmode=disable connect_timeout=2");
    EXPECT_EQ(server.Code(), kProtocol3) << "GSSAPI encryption was asked for (" << kGssEncRequest << ")";
  }
  FirstPacket server;
  ASSERT_NE(server.Port(), 0);
  const std::string error = ConnectError("host=127.0.0.1 port=" + std::to_string(server.Port()) +
                                         " gssencmode=require connect_timeout=2");
  EXPECT_THAT(error, HasSubstr("GSSAPI encryption required but was impossible"));
  EXPECT_EQ(server.Code(), 0u) << "the client sent a packet";
}

}  // namespace

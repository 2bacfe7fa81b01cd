// A machine without libldap or libgssapi_krb5 (the package only recommends them): this program
// carries the daemon's entry points built to load names that do not exist. An LDAP service
// lookup fails with libpq's own message, a connection that may use GSSAPI goes on without it,
// and one that requires it is refused; nothing crashes.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

namespace {

using ::testing::HasSubstr;

std::string ConnectError(const std::string& conninfo) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  std::string error = PQerrorMessage(conn);
  PQfinish(conn);
  return error;
}

TEST(OnDemandMissing, LdapLookupFailsAsLibpqReportsIt) {
  char dir[] = "/tmp/qm-ldap-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/pg_service.conf";
  std::ofstream(file) << "[directory]\nldap://127.0.0.1:1/dc=example?uri?one?(cn=db)\n";
  ASSERT_EQ(setenv("PGSERVICEFILE", file.c_str(), 1), 0);
  const std::string error = ConnectError("service=directory connect_timeout=2");
  unsetenv("PGSERVICEFILE");
  std::filesystem::remove_all(dir);
  EXPECT_THAT(error, HasSubstr("could not create LDAP structure"));
}

// A listener that takes one connection and returns the code of the first packet the client
// sends: the startup message's protocol version, or the code of a GSSAPI encryption request.
class FirstPacket {
 public:
  FirstPacket() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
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
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
  int Port() const { return port_; }
  uint32_t Code() { return code_.get(); }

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

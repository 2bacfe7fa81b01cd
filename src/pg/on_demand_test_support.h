// What the two libpq on-demand test programs share: a connection attempt's error, an LDAP
// service lookup against a directory nobody serves, and a listener on the loopback address.
#pragma once

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quillmar::pg::testing {

inline std::string ConnectError(const std::string& conninfo) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  std::string error = PQerrorMessage(conn);
  PQfinish(conn);
  return error;
}

// Connects through a service whose parameters libpq is to look up in an LDAP directory on port
// 1, where nothing listens, and returns the error.
inline std::string LdapLookupError() {
  char dir[] = "/tmp/qm-ldap-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "mkdtemp failed";
  const std::string file = std::string(dir) + "/pg_service.conf";
  std::ofstream(file) << "[directory]\nldap://127.0.0.1:1/dc=example?uri?one?(cn=db)\n";
  setenv("PGSERVICEFILE", file.c_str(), 1);
  std::string error = ConnectError("service=directory connect_timeout=2");
  unsetenv("PGSERVICEFILE");
  std::filesystem::remove_all(dir);
  return error;
}

// A socket listening on 127.0.0.1 at a port of the system's choice, written to `port`; -1 when
// one cannot be had.
inline int ListenLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace quillmar::pg::testing

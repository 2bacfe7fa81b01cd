// The daemon's libpq (linked statically, as this test is) loads libldap only when a service is
// looked up in an LDAP directory, and the lookup then runs through the real libldap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

bool Mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  const std::string text{std::istreambuf_iterator<char>(maps), {}};
  return text.find("/" + library) != std::string::npos;
}

TEST(LdapOnDemand, LibldapIsLoadedByTheFirstLookupAndAnswersIt) {
  EXPECT_FALSE(Mapped("libldap"));
  EXPECT_FALSE(Mapped("libgnutls"));

  char dir[] = "/tmp/qm-ldap-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/pg_service.conf";
  // Nothing listens on port 1: libldap's bind fails, which libpq takes as a directory it
  // cannot reach, and it goes on to connect with its defaults.
  std::ofstream(file) << "[directory]\nldap://127.0.0.1:1/dc=example?uri?one?(cn=db)\n";
  ASSERT_EQ(setenv("PGSERVICEFILE", file.c_str(), 1), 0);
  PGconn* conn = PQconnectdb("service=directory connect_timeout=2");
  const std::string error = PQerrorMessage(conn);
  PQfinish(conn);
  unsetenv("PGSERVICEFILE");
  std::filesystem::remove_all(dir);

  // Without libldap behind the entry points, libpq would fail the lookup itself ("could not
  // create LDAP structure").
  EXPECT_THAT(error, Not(HasSubstr("LDAP")));
  EXPECT_TRUE(Mapped("libldap"));
}

}  // namespace

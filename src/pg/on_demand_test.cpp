// The daemon's libpq (linked statically, as this test is) loads libldap only when a service is
// looked up in an LDAP directory, and libgssapi_krb5 only when a connection may use GSSAPI; the
// calls then run through the real libraries.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gssapi/gssapi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "pg/on_demand_test_support.h"

namespace {

using quillmar::pg::testing::ConnectError;
using quillmar::pg::testing::LdapLookupError;
using quillmar::pg::testing::ListenLoopback;
using ::testing::HasSubstr;
using ::testing::Not;

bool Mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  const std::string text{std::istreambuf_iterator<char>(maps), {}};
  return text.find("/" + library) != std::string::npos;
}

TEST(OnDemand, NeitherLibraryIsLoadedAtStart) {
  for (const char* library : {"libldap", "libgnutls", "libgssapi_krb5", "libkrb5"}) {
    EXPECT_FALSE(Mapped(library)) << library;
  }
}

TEST(OnDemand, LibldapIsLoadedByTheFirstLookupAndAnswersIt) {
  // Nothing listens on port 1: libldap's bind fails, which libpq takes as a directory it
  // cannot reach, and it goes on to connect with its defaults.
  const std::string error = LdapLookupError();

  // Without libldap behind the entry points, libpq would fail the lookup itself ("could not
  // create LDAP structure").
  EXPECT_THAT(error, Not(HasSubstr("LDAP")));
  EXPECT_TRUE(Mapped("libldap"));
}

TEST(OnDemand, LibgssapiIsLoadedByTheFirstConnectionThatMayUseIt) {
  // A listener that never answers: the connection is made, and libpq asks GSSAPI for
  // credentials before it sends anything.
  int port = 0;
  const int listener = ListenLoopback(&port);
  ASSERT_GE(listener, 0);
  const std::string error = ConnectError("host=127.0.0.1 port=" + std::to_string(port) +
                                         " gssencmode=prefer sslmode=disable connect_timeout=1");
  close(listener);
  EXPECT_THAT(error, HasSubstr("timeout"));
  EXPECT_TRUE(Mapped("libgssapi_krb5"));

  // The program's own copy of the host-based service name type is the library's.
  void* gssapi = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(gssapi, nullptr);
  const auto* theirs = static_cast<gss_OID*>(dlsym(gssapi, "GSS_C_NT_HOSTBASED_SERVICE"));
  ASSERT_NE(theirs, nullptr);
  ASSERT_EQ(GSS_C_NT_HOSTBASED_SERVICE->length, (*theirs)->length);
  EXPECT_EQ(std::memcmp(GSS_C_NT_HOSTBASED_SERVICE->elements, (*theirs)->elements, (*theirs)->length), 0);
  dlclose(gssapi);
}

}  // namespace
